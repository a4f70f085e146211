#pragma once
// The certificate window's tokens: the device manager's devices in its order, their
// certificates, the period, chain and revocation checks of each certificate and the
// user-PIN change. Detach() cuts it from the manager before the manager goes; a status
// thread still running then finds no device.
#include <mutex>

#include "app/ORVAShowCertDlg.h"

#include "devices/core/Device.h"

class CDeviceManager;

class CORVADeviceCertSource : public CORVACertSource {
 public:
  explicit CORVADeviceCertSource(CDeviceManager* pDeviceMngr);

  std::vector<std::string> DeviceNames() override;
  bool Certificates(size_t ulDevice, std::vector<Cert>& certs) override;
  uint32_t ValidityStatus(size_t ulDevice, size_t ulCert, uint32_t& ulStatus) override;
  uint32_t ChangeUserPin(size_t ulDevice, const COrvaSecret& strOld, const COrvaSecret& strNew,
                         uint32_t& ulRetries) override;
  void Rescan() override;
  void Detach();

 private:
  DevicePtr _Device(size_t ulDevice);

  std::mutex m_lock;
  CDeviceManager* m_pDeviceMngr;
};
