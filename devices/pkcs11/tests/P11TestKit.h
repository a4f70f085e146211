#pragma once
// The PKCS#11 back end's test bench: one SoftHSM2 store per test binary, reached through
// libp11shim.so loaded in-process, with these tokens (user PIN demo1234, SO PIN admin1234):
//   "RSA A"      container CON_A: the test PKI's RSA signature pair (rsa-sign, CKA_ID 01) and
//                exchange pair (rsa-exch, 02), each with its certificate
//   "RSA Other"  a signature key of another modulus (rsa-leaf) in container OTHER, laid down
//                first, then the rsa-sign pair and certificate in container CON
//   "Blank B"    initialised, no objects
// Shim() drives the shim of this process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/core/DeviceFake.h"
#include "devices/core/DeviceProxy.h"
#include "devices/pkcs11/PKCS11Proxy.h"

namespace orva::testing::p11 {

inline constexpr const char* kUserPin = "demo1234";
inline constexpr const char* kSoPin = "admin1234";

// Sets the store up (once per process) and points the process at it. Fails the test when the
// tools cannot lay down the tokens.
void SetUpStore();
const std::string& StoreDir();

// Runs one control command on the shim of this process; the reply line.
std::string Shim(const std::string& line);

// A loaded binding on the shim (no events unless asked).
std::shared_ptr<CPKCS11Proxy> LoadProxy(bool bWatchEvents = false, ORVA_DEVICE_EVENT_CALLBACK pfn = nullptr,
                                        void* pArg = nullptr, const std::string& csCspName = "Soft RSA CSP");

// The connected device of a token label through a binding (null when absent).
std::shared_ptr<CDeviceFake> DeviceOf(CPKCS11Proxy& proxy, const std::string& label);

// The label of a connected device.
std::string LabelOf(CDeviceFake& device);

}  // namespace orva::testing::p11
