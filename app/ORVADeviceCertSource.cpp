/*
 * Adapts the device manager to the certificate window's source interface: names of the manager's
 * devices, the certificates of one device, the checks on one certificate, and PIN changes and
 * rescans passed through. The manager pointer is the only shared state; m_lock guards it, and
 * after Detach every method finds no device. A Cert's position in the list is the index
 * ValidityStatus expects.
 */
#include "app/ORVADeviceCertSource.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "certificates/X509Certificate.h"
#include "devices/core/Device.h"
#include "devices/core/DeviceManager.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "foundation/SettingsStore.h"

namespace {

// A device text read into 64 bytes, as the window shows it.
std::string Text64(uint32_t (CDevice::*get)(char*, uint32_t*), CDevice& dev) {
  // The buffer starts zeroed and the device is offered 63 bytes, so a full read still ends in a
  // zero; strnlen stops at the first zero. Any failure code yields an empty string.
  char buf[64] = {};
  uint32_t len = sizeof buf - 1;
  if ((dev.*get)(buf, &len) != ORVA_OK) return {};
  return std::string(buf, strnlen(buf, sizeof buf - 1));
}

// Formats seconds since the epoch as the UTC date, e.g. 0 gives "1970-01-01" and 86400 gives
// "1970-01-02"; a time gmtime_r cannot convert yields an empty string.
std::string UtcDate(int64_t llSeconds) {
  time_t t = static_cast<time_t>(llSeconds);
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace

CORVADeviceCertSource::CORVADeviceCertSource(CDeviceManager* pDeviceMngr) : m_pDeviceMngr(pDeviceMngr) {}

void CORVADeviceCertSource::Detach() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_pDeviceMngr = nullptr;
}

std::vector<std::string> CORVADeviceCertSource::DeviceNames() {
  std::vector<std::string> names;
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_pDeviceMngr) return names;
  uint32_t n = m_pDeviceMngr->GetDeviceCount();
  for (uint32_t i = 0; i < n; ++i) {
    DevicePtr dev = m_pDeviceMngr->GetDevice(i);
    if (!dev) continue;
    // E.g. label "Token" and serial "123" give "Token(123)"; a failed read leaves its part empty.
    names.push_back(Text64(&CDevice::GetLabel, *dev) + "(" + Text64(&CDevice::GetSN, *dev) + ")");
  }
  return names;
}

// The lock covers only the lookup, so device calls made with the result, including a revocation
// check that may wait on the network, never hold up Detach.
DevicePtr CORVADeviceCertSource::_Device(size_t ulDevice) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_pDeviceMngr ? m_pDeviceMngr->GetDevice(static_cast<uint32_t>(ulDevice)) : nullptr;
}

bool CORVADeviceCertSource::Certificates(size_t ulDevice, std::vector<Cert>& certs) {
  certs.clear();
  DevicePtr dev = _Device(ulDevice);
  if (!dev) return false;
  uint32_t count = 0;
  uint32_t res = dev->GetCertCount(&count, false);
  if (res != ORVA_OK) {
    ORVA_LOG_ERROR("GetCertCount() failed! ulRes=0x%x", res);
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    CertObjPtr cert;
    Cert c;
    // A certificate that cannot be read still adds an empty Cert, keeping each entry at the index
    // GetCertObj uses.
    if (dev->GetCertObj(i, cert) == ORVA_OK && cert) {
      uint32_t usage = 0;
      cert->get_KeyUsage(&usage);
      c.ulUsage = usage;
      cert->ToBuffer(c.der);
      // The "CN=" values (up to 255 characters) and the validity dates in UTC.
      cert->get_SubjectName("CN", c.subjectCN);
      cert->get_IssuerName("CN", c.issuerCN);
      if (c.subjectCN.size() > 255) c.subjectCN.resize(255);
      if (c.issuerCN.size() > 255) c.issuerCN.resize(255);
      ORVA_CERT_TIME from, to;
      if (cert->get_ValidDate(&from, &to) == ORVA_OK) {
        c.notBefore = UtcDate(from.llUtcSeconds);
        c.notAfter = UtcDate(to.llUtcSeconds);
      }
    }
    certs.push_back(std::move(c));
  }
  return true;
}

uint32_t CORVADeviceCertSource::ValidityStatus(size_t ulDevice, size_t ulCert, uint32_t& ulStatus) {
  DevicePtr dev = _Device(ulDevice);
  if (!dev) return ORVA_E_INVALID_CALL;
  CertObjPtr cert;
  uint32_t res = dev->GetCertObj(static_cast<uint32_t>(ulCert), cert);
  // A failing code is passed on as is; success without an object becomes ORVA_E_NO_CERT.
  if (res != ORVA_OK || !cert) return res ? res : ORVA_E_NO_CERT;
  // The period, then the chain up to an accepted authority key, then the revocation lists
  // (which may be fetched from the network: this runs on the status thread).
  return cert->get_ValidType(ORVA_CERT_CHECK_TIME | ORVA_CERT_CHECK_CHAIN | ORVA_CERT_CHECK_CRL, &ulStatus);
}

uint32_t CORVADeviceCertSource::ChangeUserPin(size_t ulDevice, const COrvaSecret& strOld,
                                              const COrvaSecret& strNew, uint32_t& ulRetries) {
  DevicePtr dev = _Device(ulDevice);
  if (!dev) return ORVA_E_INVALID_CALL;
  // Zeroed first, so the caller reads 0 unless ChangePIN sets it.
  ulRetries = 0;
  return dev->ChangePIN(PIN_USER, strOld.c_str(), strNew.c_str(), &ulRetries);
}

void CORVADeviceCertSource::Rescan() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_pDeviceMngr) m_pDeviceMngr->EnumDevices(kOrvaSettingsKey, 1);
}
