/*
 * Lays down the SoftHSM2 store once per process, loads the shim into the process and hands tests
 * their bindings and devices. SetUpStore has to run before the other helpers: it fills g_storeDir,
 * which StoreDir returns, and it keeps the shim loaded so that Shim can find it with RTLD_NOLOAD.
 * LoadProxy and DeviceOf then reach the tokens through that shim, and DeviceOf connects each
 * device it looks at while matching labels.
 */
#include "devices/pkcs11/tests/P11TestKit.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/LogFile.h"
#include "testing/SoftHsm.h"
#include "testing/TestEnv.h"
#include "tools/p11shim/P11ShimControl.h"

namespace orva::testing::p11 {

namespace {

std::string g_storeDir;

}  // namespace

void SetUpStore() {
  static std::once_flag once;
  // error is static, so every later call sees the first run's failure, and the assert below fails
  // each test after a broken setup, not just the first one.
  static std::string error;
  std::call_once(once, [] {
    g_storeDir = MakeTempDir("p11store");
    SoftHsmStore store(g_storeDir);
    // Each step stops at its first failure with error filled, leaving the later tokens, the shim
    // load and the binding registration undone.
    if (!store.AddRsaToken("RSA A", kSoPin, kUserPin, "CON_A", &error)) return;
    // rsa-leaf is imported before rsa-sign, so the key of the other modulus is laid down first in
    // the token.
    if (!store.InitToken("RSA Other", kSoPin, kUserPin, &error) ||
        !store.ImportKeyPair("RSA Other", kUserPin, "rsa-leaf", "OTHER", "03", &error) ||
        !store.ImportKeyPair("RSA Other", kUserPin, "rsa-sign", "CON", "01", &error) ||
        !store.ImportCert("RSA Other", kUserPin, "rsa-sign", "CON", "01", &error))
      return;
    if (!store.InitToken("Blank B", kSoPin, kUserPin, &error)) return;
    store.UseInProcess();
    // ORVA_TEST_LOG=<folder> keeps the program's log of a run for debugging.
    if (const char* log = std::getenv("ORVA_TEST_LOG")) CLogFile::Instance().Init(true, 0, log);
    unsetenv("P11SHIM_CONTROL");
    unsetenv("P11SHIM_CONFIG");
    // The shim stays loaded for the whole run, so that its controls answer between tests.
    if (dlopen(SoftHsmStore::ShimPath().c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) error = dlerror();
    OrvaRegisterP11Binding();
  });
  ASSERT_TRUE(error.empty()) << error;
}

const std::string& StoreDir() { return g_storeDir; }

std::string Shim(const std::string& line) {
  // RTLD_NOLOAD only finds the copy SetUpStore loaded and never loads one, so before setup the
  // reply is the error line; the dlclose below drops only the reference this call added.
  void* h = dlopen(SoftHsmStore::ShimPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (h == nullptr) return "ERR shim not loaded";
  auto cmd = reinterpret_cast<PFN_P11SHIM_Command>(dlsym(h, "P11SHIM_Command"));
  // Zeroed so that a missing P11SHIM_Command symbol gives an empty reply rather than garbage.
  char reply[512] = {};
  if (cmd) cmd(line.c_str(), reply, sizeof reply);
  dlclose(h);
  return reply;
}

std::shared_ptr<CPKCS11Proxy> LoadProxy(bool bWatchEvents, ORVA_DEVICE_EVENT_CALLBACK pfn, void* pArg,
                                        const std::string& csCspName) {
  auto proxy = std::make_shared<CPKCS11Proxy>(csCspName);
  ORVA_PROXY_START_ARGS args;
  args.bWatchEvents = bWatchEvents;
  args.pfnCallback = pfn;
  args.pArg = pArg;
  uint32_t ulRes = proxy->Load(SoftHsmStore::ShimPath(), "", &args);
  EXPECT_EQ(ulRes, 0u);
  // On failure EXPECT_EQ marks the test failed and the caller gets null, which the fixtures then
  // assert on.
  return ulRes == 0 ? proxy : nullptr;
}

std::string LabelOf(CDeviceFake& device) {
  char label[64] = {};
  uint32_t ulLen = sizeof label;
  if (device.GetLabel(label, &ulLen) != 0) return {};
  // strnlen stops at 64, so a label that fills the buffer with no terminator is still read within
  // bounds.
  return std::string(label, strnlen(label, sizeof label));
}

std::shared_ptr<CDeviceFake> DeviceOf(CPKCS11Proxy& proxy, const std::string& label) {
  std::vector<std::shared_ptr<CDeviceFake>> devices;
  if (proxy.GetDevices(devices) != 0) return nullptr;
  // Connect runs on each device until one matches; devices looked at before the match are
  // connected and then dropped.
  for (auto& d : devices)
    if (d->Connect() == 0 && LabelOf(*d) == label) return d;
  return nullptr;
}

}  // namespace orva::testing::p11
