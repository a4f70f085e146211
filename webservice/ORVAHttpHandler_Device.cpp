// Device and certificate commands: tokens by their index in the device manager's list,
// their certificates by index, algorithm and usage or by serial number, and certificates
// the page supplies, parsed once into the certificate cache and named by handles.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "certificates/ORVACertHelper.h"
#include "certificates/X509Certificate.h"
#include "devices/core/DeviceManager.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "foundation/SettingsStore.h"
#include "foundation/StringConvert.h"
#include "webservice/ORVACertCache.h"
#include "webservice/ORVAHttpHandler.h"

namespace {

// Cuts a UTF-8 text to at most `max` bytes without splitting a character.
std::string CutUtf8(std::string s, size_t max) {
  // Returns the text untouched when it already fits in `max` bytes.
  if (s.size() <= max) return s;
  // Starts at the first byte that would be dropped and steps back over UTF-8 continuation bytes
  // (10xxxxxx), so the cut always lands before a lead byte. Example: with max 47 and "é" (C3 A9)
  // at bytes 46 and 47, s[47] is A9, so n drops to 46; s[46] is C3, so the loop stops and the
  // whole "é" goes.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// A device text: read with the size the back end asks for (a failing read gives ""), at
// most 47 bytes as the reply's fields hold.
std::string DeviceText(CDevice& dev, uint32_t (CDevice::*fn)(char*, uint32_t*)) {
  // The back end is called twice: first with no buffer to learn the length, then with a buffer of
  // that size.
  uint32_t ulLen = 0;
  // A failing length query, a length of 0 or one above 4096 gives "" rather than an error, so one
  // unreadable field does not spoil the device list.
  if ((dev.*fn)(nullptr, &ulLen) != ORVA_OK || ulLen == 0 || ulLen > 4096) return {};
  // One extra zero byte, so the text still ends even when the back end fills all ulLen bytes.
  std::vector<char> buf(ulLen + 1, '\0');
  if ((dev.*fn)(buf.data(), &ulLen) != ORVA_OK) return {};
  // strnlen stops at the first zero inside the buffer, so a length that counts a terminator or
  // padding adds no zero bytes to the text.
  return CutUtf8(std::string(buf.data(), strnlen(buf.data(), buf.size())), 47);
}

// Uses only the local-time year, month and day of the certificate time, as "YYYY-MM-DD"; 32 bytes
// leave room for any 16-bit values.
std::string FormatDate(const ORVA_CERT_TIME& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.stLocal.wYear, t.stLocal.wMonth, t.stLocal.wDay);
  return buf;
}

// The certificate matches the filter: 0 means any algorithm or usage.
bool Matches(const CX509Certificate& cert, uint32_t ulAlg, uint32_t ulUsage) {
  // A getter that fails leaves its value at 0, and 0 passes only a filter of 0.
  uint32_t ulType = 0, ulCertUsage = 0;
  cert.get_KeyType(&ulType);
  cert.get_KeyUsage(&ulCertUsage);
  // Both tests use exact equality, not bit tests: usage 2 matches only certificates whose whole
  // usage value is 2.
  return (ulAlg == 0 || ulAlg == ulType) && (ulUsage == 0 || ulUsage == ulCertUsage);
}

// The "cert" member of a reply: Base64 of the DER encoding.
uint32_t CertToBase64(const CX509Certificate& cert, std::string& strB64) {
  std::vector<uint8_t> der;
  uint32_t ulRes = cert.ToBuffer(der);
  // A conversion that reports success but yields no bytes also fails here.
  if (ulRes != ORVA_OK || der.empty()) {
    ORVA_LOG_ERROR("pCert->ToBuffer() failed! ret = 0x%x", ulRes);
    return ORVA_E_INVALID_CALL;
  }
  ulRes = CStringConvert::BinaryToBase64String(der, strB64);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CStringConvert::BinaryToBase64String() failed! ret = 0x%x", ulRes);
    return ulRes;
  }
  return ORVA_OK;
}

// Decodes a page's Base64 certificate into a new object ("decode_cert", "show_cert",
// "verify_cert").
uint32_t LoadCertificate(const std::string& strB64, std::unique_ptr<CX509Certificate>& pCert) {
  if (strB64.empty()) {
    ORVA_LOG_ERROR("lptsCertBase64 is NULL!");
    return ORVA_E_BAD_INPUT;
  }
  std::vector<uint8_t> der;
  uint32_t ulRes = CStringConvert::Base64StringToBinary(strB64, der);
  if (ulRes != ORVA_OK || der.empty()) {
    ORVA_LOG_ERROR("Base64StringToBinary() failed! ret = 0x%x", ulRes);
    // A decoder that reports success with no bytes still gives an error, ORVA_E_BASE64.
    return ulRes ? ulRes : ORVA_E_BASE64;
  }
  // FromBuffer takes a 32-bit length, so a longer decoding is refused before the cast.
  if (der.size() > UINT32_MAX) return ORVA_E_DATA_TOO_LONG;
  auto p = std::make_unique<CX509Certificate>();
  ulRes = p->FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("FromBuffer() failed! ret = 0x%x", ulRes);
    return ulRes;
  }
  // pCert is set only on success, so on any failure the caller's pointer stays as it was.
  pCert = std::move(p);
  return ORVA_OK;
}

}  // namespace

uint32_t CORVAHttpHandler::OnEnunDevice(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  // The device manager is checked before any parameter is read.
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  int32_t lRefresh = ParamInt(jsonReq, "refresh");
  // Any nonzero "refresh" is passed as 1.
  uint32_t ulRes = m_pUsingDeviceMngr->EnumDevices(kOrvaSettingsKey, lRefresh != 0 ? 1 : 0);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("EnumDevices() failed! ulRes = 0x%x", ulRes);
    return ulRes;
  }
  Json::Value devices(Json::arrayValue);
  // The count is read after enumeration, so it reflects the refreshed list.
  uint32_t ulCount = m_pUsingDeviceMngr->GetDeviceCount();
  for (uint32_t i = 0; i < ulCount; ++i) {
    DevicePtr pDevice = m_pUsingDeviceMngr->GetDevice(i);
    // An empty slot is skipped; the entries carry no index, so later tokens move up one place in
    // the reply.
    if (!pDevice) continue;
    Json::Value dev(Json::objectValue);
    dev["sn"] = toUtf8(DeviceText(*pDevice, &CDevice::GetSN));
    dev["label"] = toUtf8(DeviceText(*pDevice, &CDevice::GetLabel));
    dev["manufacturer"] = toUtf8(DeviceText(*pDevice, &CDevice::GetManufacturer));
    devices.append(dev);
  }
  // An empty list is sent as null, not [].
  jsonResp["devices"] = devices.empty() ? Json::Value() : devices;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnEnunCertificate(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  // -1 lists every token; any other value lists only the token at that position.
  int32_t lKeyIndex = ParamInt(jsonReq, "keyIndex");
  uint32_t ulAlg = static_cast<uint32_t>(ParamInt(jsonReq, "alg"));
  uint32_t ulUsage = static_cast<uint32_t>(ParamInt(jsonReq, "usage"));
  // The result is that of the last certificate-list call, so a failing token is reported
  // even when others listed their certificates.
  uint32_t ulRes = ORVA_OK;
  Json::Value certs(Json::arrayValue);
  uint32_t ulCount = m_pUsingDeviceMngr->GetDeviceCount();
  for (uint32_t i = 0; i < ulCount; ++i) {
    // Another negative index such as -2 becomes 0xFFFFFFFE, which matches no position below the
    // count, so nothing is listed.
    if (lKeyIndex != -1 && static_cast<uint32_t>(lKeyIndex) != i) continue;
    DevicePtr pDevice = m_pUsingDeviceMngr->GetDevice(i);
    if (!pDevice) continue;
    uint32_t ulCerts = 0;
    ulRes = pDevice->GetCertCount(&ulCerts, false);
    if (ulRes != ORVA_OK) continue;
    for (uint32_t j = 0; j < ulCerts; ++j) {
      CertObjPtr pCert;
      // A failing certificate read also sets ulRes, so a failure on the last certificate read
      // makes the whole command fail.
      ulRes = pDevice->GetCertObj(j, pCert);
      if (ulRes != ORVA_OK || !pCert) continue;
      if (!Matches(*pCert, ulAlg, ulUsage)) continue;
      std::string sn, dn, issuer;
      pCert->get_SN(sn);
      pCert->get_SubjectName(nullptr, dn);
      pCert->get_IssuerName(nullptr, issuer);
      ORVA_CERT_TIME nb, na;
      pCert->get_ValidDate(&nb, &na);
      uint32_t ulType = 0, ulCertUsage = 0;
      pCert->get_KeyType(&ulType);
      pCert->get_KeyUsage(&ulCertUsage);
      Json::Value c(Json::objectValue);
      // Serial numbers are cut to 63 bytes and names to 255 bytes before conversion.
      c["sn"] = toUtf8(CutUtf8(sn, 63));
      c["dn"] = toUtf8(CutUtf8(dn, 255));
      c["issuer"] = toUtf8(CutUtf8(issuer, 255));
      c["start"] = FormatDate(nb);
      c["end"] = FormatDate(na);
      c["alg"] = Json::Value(static_cast<Json::Int>(ulType));
      c["usage"] = Json::Value(static_cast<Json::Int>(ulCertUsage));
      // keyindex is the token's position in the device manager's list; the other commands take it
      // as their keyIndex.
      c["keyindex"] = Json::Value(static_cast<Json::Int>(i));
      certs.append(c);
    }
  }
  // The list is written even when the command then fails, though an error reply may not keep it.
  jsonResp["certs"] = certs.empty() ? Json::Value() : certs;
  if (ulRes == ORVA_OK) ORVA_LOG_END();
  return ulRes;
}

uint32_t CORVAHttpHandler::OnGetCertificate(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  int32_t lKeyIndex = ParamInt(jsonReq, "keyIndex");
  uint32_t ulAlg = static_cast<uint32_t>(ParamInt(jsonReq, "alg"));
  uint32_t ulUsage = static_cast<uint32_t>(ParamInt(jsonReq, "usage"));
  // A negative index is never looked up; it falls into the not-found branch.
  DevicePtr pDevice = lKeyIndex < 0 ? nullptr : m_pUsingDeviceMngr->GetDevice(static_cast<uint32_t>(lKeyIndex));
  if (!pDevice) {
    ORVA_LOG_ERROR("m_pUsingDeviceMngr->GetDevice() failed! keyIndex = 0x%x", static_cast<uint32_t>(lKeyIndex));
    return ORVA_E_BAD_INPUT;
  }
  uint32_t ulCerts = 0;
  // A failing count is treated as no certificates, so it ends in ORVA_E_NO_CERT.
  if (pDevice->GetCertCount(&ulCerts, false) != ORVA_OK) ulCerts = 0;
  // Only the first certificate that matches is returned; later matches are never seen.
  for (uint32_t j = 0; j < ulCerts; ++j) {
    CertObjPtr pCert;
    if (pDevice->GetCertObj(j, pCert) != ORVA_OK || !pCert) continue;
    if (!Matches(*pCert, ulAlg, ulUsage)) continue;
    std::string strB64;
    uint32_t ulRes = CertToBase64(*pCert, strB64);
    // A conversion failure ends the command; the search does not go on to the next match.
    if (ulRes != ORVA_OK) return ulRes;
    jsonResp["cert"] = strB64;
    ORVA_LOG_END();
    return ORVA_OK;
  }
  ORVA_LOG_ERROR("Can't find certificate! keyIndex = 0x%x, certAlg = 0x%x, certUsge = 0x%x",
                 static_cast<uint32_t>(lKeyIndex), ulAlg, ulUsage);
  return ORVA_E_NO_CERT;
}

uint32_t CORVAHttpHandler::OnGetCertificateBySn(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  int32_t lKeyIndex = ParamInt(jsonReq, "keyIndex");
  std::string strSN = ParamText(jsonReq, "cert_sn");
  // An empty serial number is refused before any token is searched.
  if (strSN.empty()) {
    ORVA_LOG_ERROR("cert_sn is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulCount = m_pUsingDeviceMngr->GetDeviceCount();
  for (uint32_t i = 0; i < ulCount; ++i) {
    // The same index rule as the certificate list: -1 searches every token in list order.
    if (lKeyIndex != -1 && static_cast<uint32_t>(lKeyIndex) != i) continue;
    DevicePtr pDevice = m_pUsingDeviceMngr->GetDevice(i);
    if (!pDevice) continue;
    uint32_t ulCerts = 0;
    if (pDevice->GetCertCount(&ulCerts, false) != ORVA_OK) continue;
    for (uint32_t j = 0; j < ulCerts; ++j) {
      CertObjPtr pCert;
      if (pDevice->GetCertObj(j, pCert) != ORVA_OK || !pCert) continue;
      std::string sn;
      // The serial number must match its text byte for byte; a certificate whose serial cannot be
      // read is passed over.
      if (pCert->get_SN(sn) != ORVA_OK || sn != strSN) continue;
      std::string strB64;
      uint32_t ulRes = CertToBase64(*pCert, strB64);
      if (ulRes != ORVA_OK) return ulRes;
      jsonResp["cert"] = strB64;
      ORVA_LOG_END();
      return ORVA_OK;
    }
  }
  // The serial is cut to 256 bytes before it goes into the log.
  ORVA_LOG_ERROR("Can't find certificate! keyIndex = 0x%x, sn = %s", static_cast<uint32_t>(lKeyIndex),
                 CutUtf8(strSN, 256).c_str());
  return ORVA_E_NO_CERT;
}

uint32_t CORVAHttpHandler::OnDecodeCertificate(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  std::string strB64 = ParamText(jsonReq, "cert");
  std::unique_ptr<CX509Certificate> pCert;
  // The certificate is decoded before the cache is checked, so bad input is reported ahead of a
  // missing cache.
  uint32_t ulRes = LoadCertificate(strB64, pCert);
  if (ulRes != ORVA_OK) return ulRes;
  if (m_pCertCache == nullptr) {
    ORVA_LOG_ERROR("m_pCertCache is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  int32_t lHandle = 0;
  // The object is stored under the caller's key, so only callers of the same origin, or local
  // programs, can name it later.
  ulRes = m_pCertCache->Add(_CallerKey(), std::move(pCert), &lHandle);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("m_pCertCache->Add() failed! ret = 0x%x", ulRes);
    return ulRes;
  }
  // The handle is the only reference the page keeps; every later attribute, extension or release
  // call passes it back as "obj".
  jsonResp["obj"] = Json::Value(static_cast<Json::Int>(lHandle));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnCertAttributes(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  int32_t lHandle = ParamInt(jsonReq, "obj");
  std::string strName = ParamText(jsonReq, "name");
  std::string strParam = ParamText(jsonReq, "param");
  uint32_t ulRes = ORVA_OK;
  std::string strValue;
  // Use runs the lambda only when this caller's key holds the handle; a missing cache counts as
  // not found, and ulRes then stays ORVA_OK.
  bool bFound = m_pCertCache != nullptr && m_pCertCache->Use(_CallerKey(), lHandle, [&](CX509Certificate& cert) {
    ulRes = CORVACertHelper::GetCertAttribute(strName.c_str(), strParam.c_str(), &cert, strValue);
  });
  // An unknown handle, or a handle that belongs to another caller, gives ORVA_E_INVALID_PARAM.
  if (!bFound) {
    ORVA_LOG_ERROR("Can't find the certificate object! Handle = 0x%x", static_cast<uint32_t>(lHandle));
    return ORVA_E_INVALID_PARAM;
  }
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("GetCertAttribute() failed! ret = 0x%x", ulRes);
    return ulRes;
  }
  jsonResp["value"] = toUtf8(strValue);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnCertExtension(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  int32_t lHandle = ParamInt(jsonReq, "obj");
  std::string strName = ParamText(jsonReq, "name");
  uint32_t ulRes = ORVA_OK;
  std::string strValue;
  // The same lookup as OnCertAttributes: the extension is read while the cache holds the object.
  bool bFound = m_pCertCache != nullptr && m_pCertCache->Use(_CallerKey(), lHandle, [&](CX509Certificate& cert) {
    ulRes = CORVACertHelper::GetCertExtension(strName.c_str(), &cert, strValue);
  });
  if (!bFound) {
    ORVA_LOG_ERROR("Can't find the certificate object! Handle = 0x%x", static_cast<uint32_t>(lHandle));
    return ORVA_E_INVALID_PARAM;
  }
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("GetCertExtension() failed! ret = 0x%x", ulRes);
    return ulRes;
  }
  jsonResp["value"] = toUtf8(strValue);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnReleaseCertificate(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  // Removes the handle only from this caller's objects; with no cache the command still succeeds.
  int32_t lHandle = ParamInt(jsonReq, "obj");
  // An unknown or already released handle is no error.
  if (m_pCertCache != nullptr && !m_pCertCache->Remove(_CallerKey(), lHandle))
    ORVA_LOG_INFO("No certificate object has the handle 0x%x.", static_cast<uint32_t>(lHandle));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnShowCertificate(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  std::string strB64 = ParamText(jsonReq, "cert");
  // The window number goes through uint32_t first, so -1 becomes 0xFFFFFFFF and is not
  // sign-extended.
  int32_t lParentWnd = ParamInt(jsonReq, "parentWnd");
  std::unique_ptr<CX509Certificate> pCert;
  uint32_t ulRes = LoadCertificate(strB64, pCert);
  if (ulRes != ORVA_OK) return ulRes;
  // Blocks this connection only, until the user closes the view.
  pCert->OpenViewDialog(static_cast<uintptr_t>(static_cast<uint32_t>(lParentWnd)));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnVerifyCertificate(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  std::string strB64 = ParamText(jsonReq, "cert");
  // The flags go unchanged to get_ValidType, and the status comes back as its number.
  uint32_t ulFlags = static_cast<uint32_t>(ParamInt(jsonReq, "flags"));
  std::unique_ptr<CX509Certificate> pCert;
  // The decoded certificate is not cached; it is freed when the command returns.
  uint32_t ulRes = LoadCertificate(strB64, pCert);
  if (ulRes != ORVA_OK) return ulRes;
  uint32_t ulStatus = 0;
  ulRes = pCert->get_ValidType(ulFlags, &ulStatus);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("get_ValidType() failed! ret = 0x%x", ulRes);
    return ulRes;
  }
  jsonResp["status"] = Json::Value(static_cast<Json::Int>(ulStatus));
  ORVA_LOG_END();
  return ORVA_OK;
}
