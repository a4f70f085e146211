// Benchmark of RSA-2048 signing on a PKCS#11 token (SoftHSM2; the agent reaches it through the
// PKCS#11 shim): "sign_message" of 1 KiB as PKCS#1 over HTTPS keep-alive and through the
// dispatcher in this process, against C_Sign called directly on the same token. Every agent
// signing logs the token in and out (the agent leaves no login behind), so the direct figure
// is also given with C_Login, the key search and C_Logout around C_Sign; the agent's share is the HTTPS time
// less that.
// Usage: build/bench/p11_sign_bench [requests]   (default 300; writes build/bench-p11-sign/)
#include <dlfcn.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "crypto/DigestInfo.h"
#include "devices/core/DeviceManager.h"
#include "devices/pkcs11/PKCS11Proxy.h"
#include "foundation/SettingsStore.h"
#include "testing/ChildProcess.h"
#include "tools/p11shim/P11ShimControl.h"
#include "testing/SoftHsm.h"
#include "testing/TestEnv.h"
#include "webservice/ORVACertCache.h"
#include "webservice/ORVAHttpHandler.h"
#include "webservice/server/ORVATlsIdentity.h"
#include "webservice/tests/TlsTestClient.h"

using namespace orva::testing;
using Clock = std::chrono::steady_clock;

namespace {

// One scripted answer to a PIN dialog; PinAnswers writes it once per line, and its PIN is the user
// PIN that main gives the token and that Direct logs in with.
constexpr const char* kPinLine = R"({"dialog":"pin","button":"ok","pin":"demo1234"})";
// The label is exactly eight characters, which is why Direct compares only the first eight bytes
// of each token's label; main also gives it to InitToken and waits for it in the enum_dev reply.
constexpr const char* kLabel = "BenchRSA";

// Leaves through std::exit, so the destructors of main's local objects do not run.
void Die(const std::string& why) {
  std::fprintf(stderr, "p11_sign_bench: %s\n", why.c_str());
  std::exit(1);
}

// Takes a copy so that sorting leaves the caller's samples in their order; for an even count it
// returns the upper middle value (4 samples give index 2), and an empty set gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Nearest rank with rounding: for 300 samples and p = 0.99 the index is 0.99 * 299 + 0.5 = 296.51,
// truncated to 296; p = 0 gives the minimum, and std::min clamps the index at the last sample.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// Writes n identical answers and removes the ".log" file beside the script, so each phase starts
// from a new script with no log left over.
void PinAnswers(const std::string& path, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += std::string(kPinLine) + "\n";
  WriteFile(path, text);
  unlink((path + ".log").c_str());
}

// Calls of each PKCS#11 function so far, as the shim in this process counts them.
const char* const kCounted[] = {"C_OpenSession", "C_CloseSession", "C_Login", "C_Logout", "C_GetSessionInfo",
                                "C_GetTokenInfo", "C_FindObjectsInit", "C_GetAttributeValue", "C_SignInit",
                                "C_Sign", "C_DigestInit"};
std::vector<long> ShimCounts() {
  std::vector<long> out;
  // RTLD_NOLOAD returns a handle only if the shim is already loaded in this process and never
  // loads it; without it, or without the symbol, every count comes back as -1.
  void* shim = dlopen(SoftHsmStore::ShimPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto command = shim ? reinterpret_cast<PFN_P11SHIM_Command>(dlsym(shim, "P11SHIM_Command")) : nullptr;
  for (const char* fn : kCounted) {
    char reply[64] = "";
    // The count is read with atol from the fourth character of the reply on; a failing command
    // gives -1 for that function only, and the order of the result follows kCounted.
    out.push_back(command && command((std::string("count ") + fn).c_str(), reply, sizeof reply) == 0
                      ? std::atol(reply + 3)
                      : -1);
  }
  // Drops the reference that this dlopen added.
  if (shim) dlclose(shim);
  return out;
}

// CPU time (user + system) in ms: of this process, and of another one from /proc. On a busy
// machine wall times mostly measure the wait for a core; CPU time is what each side spends.
double OwnCpuMs() {
  timespec ts{};
  // The clock sums the CPU time of every thread in this process, so threads the device code starts
  // are counted too.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // Example: 1 s and 500000000 ns give 1000 + 500 = 1500 ms.
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ProcessCpuMs(int pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself contain spaces or ')', so the split starts after
  // the last ')'; a missing or unreadable file gives 0.
  size_t p = stat.rfind(')');
  if (p == std::string::npos) return 0;
  std::vector<std::string> fields;
  // Skips the ')' and the space after it, so fields[0] is the state.
  size_t start = p + 2;
  while (start < stat.size()) {
    size_t end = stat.find(' ', start);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(start, end - start));
    start = end + 1;
  }
  // Fields from the state on: utime and stime are the 12th and 13th.
  if (fields.size() < 13) return 0;
  // The times are in clock ticks: 250 ticks with a tick rate of 100 per second give 250 * 1000 /
  // 100 = 2500 ms.
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) * 1e3 / sysconf(_SC_CLK_TCK);
}

// A textual check: the reply counts as success only if it has the member res with the value 0
// followed by a comma, so a res that is the last member would not match.
bool IsOk(const std::string& reply) { return reply.find("\"res\":0,") != std::string::npos; }

// C_Sign called directly on SoftHSM2: per-operation times in ms, with and without the login.
void Direct(int n, const std::vector<uint8_t>& message, std::vector<double>& sign, std::vector<double>& withLogin,
            double& cpuSign, double& cpuWithLogin) {
  // RTLD_LOCAL keeps the module's symbols out of the global namespace.
  void* lib = dlopen(SoftHsmStore::ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) Die("SoftHSM2 is missing");
  CK_FUNCTION_LIST_PTR f = nullptr;
  reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"))(&f);
  CK_C_INITIALIZE_ARGS args{};
  // With no mutex callbacks given, this flag lets the module use the operating system's own
  // locking.
  args.flags = CKF_OS_LOCKING_OK;
  if (f->C_Initialize(&args) != CKR_OK) Die("C_Initialize failed");
  // count goes in as the capacity of slots and comes back as the number of slots that hold a
  // token; the loop stops at the first token whose label matches, and h stays 0 if none does.
  CK_ULONG count = 8;
  CK_SLOT_ID slots[8];
  f->C_GetSlotList(CK_TRUE, slots, &count);
  CK_SESSION_HANDLE h = 0;
  for (CK_ULONG i = 0; i < count && h == 0; ++i) {
    CK_TOKEN_INFO t;
    // The label field is 32 bytes padded with blanks, so only its first eight bytes are compared.
    if (f->C_GetTokenInfo(slots[i], &t) == CKR_OK && std::string(reinterpret_cast<char*>(t.label), 8) == kLabel)
      f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
  }
  if (h == 0) Die("no bench token");
  CK_UTF8CHAR pin[] = "demo1234";
  // The length 8 leaves out the array's terminating NUL.
  auto login = [&] { return f->C_Login(h, CKU_USER, pin, 8); };
  if (login() != CKR_OK) Die("C_Login failed");
  // A private key's handle lasts only as long as the login, so each login finds it again.
  CK_OBJECT_HANDLE key = 0;
  // Takes the first private key the search returns; with at most one object asked for, found is 0
  // or 1, so it dies only when the token has no private key.
  auto find = [&] {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_ULONG found = 0;
    f->C_FindObjectsInit(h, t, 1);
    f->C_FindObjects(h, &key, 1, &found);
    f->C_FindObjectsFinal(h);
    if (found != 1) Die("no bench key");
  };
  find();
  // CKM_RSA_PKCS pads but does not hash, so each call hashes the message with SHA-256 and prefixes
  // the DigestInfo itself; that hashing falls inside the timing. C_SignInit comes before every
  // C_Sign, because a finished C_Sign ends the operation.
  auto once = [&] {
    unsigned char digest[32];
    unsigned int dl = 0;
    EVP_Digest(message.data(), message.size(), digest, &dl, EVP_sha256(), nullptr);
    std::vector<uint8_t> tbs(std::begin(orva::crypto::kDigestInfoSha256), std::end(orva::crypto::kDigestInfoSha256));
    tbs.insert(tbs.end(), digest, digest + dl);
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    // 512 bytes hold a signature of up to 4096 bits; an RSA-2048 signature fills 256 of them.
    CK_BYTE sig[512];
    CK_ULONG sl = sizeof sig;
    CK_RV rv = f->C_SignInit(h, &mech, key);
    if (rv == CKR_OK) rv = f->C_Sign(h, tbs.data(), tbs.size(), sig, &sl);
    if (rv != CKR_OK) Die("C_Sign failed: rv=" + std::to_string(rv));
  };
  // Ten untimed signatures warm up the module and the caches first.
  for (int i = 0; i < 10; ++i) once();
  double c0 = OwnCpuMs();
  // Each signature gets its own wall time, while CPU time is read once around the whole loop and
  // divided by n.
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    once();
    sign.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  cpuSign = (OwnCpuMs() - c0) / n;
  // Logging out here makes every pass of the next loop start logged out, as an agent signing does.
  f->C_Logout(h);
  c0 = OwnCpuMs();
  // Each pass logs in, searches for the key again, signs and logs out, which is the full cost that
  // the agent's share is later measured against.
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (login() != CKR_OK) Die("C_Login failed");
    find();
    once();
    f->C_Logout(h);
    withLogin.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  cpuWithLogin = (OwnCpuMs() - c0) / n;
  f->C_CloseSession(h);
  f->C_Finalize(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument is the number of timed requests in each phase, 300 by default.
  const int requests = argc > 1 ? std::atoi(argv[1]) : 300;
  // The last argument 0 keeps any value already set in the environment.
  setenv("ORVA_SOURCE_DIR", ORVA_BENCH_SOURCE_DIR, 0);
  setenv("ORVA_BINARY_DIR", ORVA_BENCH_BINARY_DIR, 0);
  const std::string work = BinaryDir() + "/bench-p11-sign";
  // The work tree is removed and rebuilt, so no token, settings or script from an earlier run
  // remains.
  RemoveTree(work);
  mkdir(work.c_str(), 0755);
  for (const char* d : {"/machine", "/user"}) mkdir((work + d).c_str(), 0755);
  SoftHsmStore store(work + "/hsm");
  std::string err;
  // The key pair and the certificate are imported under the same names and id; the first failure
  // stops the run with its message.
  if (!store.InitToken(kLabel, "admin1234", "demo1234", &err) ||
      !store.ImportKeyPair(kLabel, "demo1234", "rsa-sign", "RSA_CON", "01", &err) ||
      !store.ImportCert(kLabel, "demo1234", "rsa-sign", "RSA_CON", "01", &err))
    Die(err);
  store.UseInProcess();
  // The port is chosen once here and written into the machine settings as ServicePort, and later
  // it is the port the HTTPS client waits for and connects to.
  const int port = FreeLoopbackPort();
  setenv("ORVADESK_MACHINE_DIR", (work + "/machine").c_str(), 1);
  setenv("ORVADESK_USER_DIR", (work + "/user").c_str(), 1);
  setenv("ORVADESK_UI_SCRIPT", (work + "/ui-local.jsonl").c_str(), 1);
  // The settings hold the port, turn logging off and describe one kit whose P11Image is the shim
  // path; logging off keeps log writes out of the timings.
  WriteFile(CSettingsStore::FilePath(SettingsScope::Machine),
            "{\"SOFTWARE\\\\ORVA\\\\OrvaDesk\":{\"ServicePort\":" + std::to_string(port) +
                ",\"LogEnabled\":0},\"SOFTWARE\\\\ORVA\\\\OrvaDesk\\\\Bench\":{\"SDKName\":\"Bench Kit\","
                "\"Manufacturer\":\"OrvaDesk\",\"DefaultSdkType\":2,\"CSPName\":\"Bench CSP\",\"P11Image\":\"" +
                SoftHsmStore::ShimPath() + "\"}}");

  std::string text(1024, 'a');
  // The message cycles 'a' to 'z' (index 26 is 'a' again), plain ASCII that needs no escaping when
  // placed as is in the JSON body.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  const std::vector<uint8_t> message(text.begin(), text.end());
  const std::string signBody =
      "{\"msgType\":\"sign_message\",\"keyIndex\":0,\"alg\":1,\"type\":1,\"flags\":0,\"text\":\"" + text + "\"}";

  // 1. C_Sign directly.
  std::vector<double> direct, directLogin;
  double cpuDirect = 0, cpuDirectLogin = 0, cpuLocal = 0, cpuAgent = 0, cpuClient = 0;
  // The direct figures are taken first, before the dispatcher is set up in this process.
  Direct(requests, message, direct, directLogin, cpuDirect, cpuDirectLogin);

  // 2. The dispatcher in this process.
  OrvaRegisterP11Binding();
  CDeviceManager* pMgr = CDeviceManager::GetInstance();
  pMgr->EnumDevices(kOrvaSettingsKey, 1);
  pMgr->WaitForLoad(10000);
  // Waits at most 10000 for the kit to load and stops if no device has been listed by then.
  if (pMgr->GetDevice(0) == nullptr) Die("the token is not listed in-process");
  std::vector<double> local;
  {
    CORVACertCache cache;
    CORVAHttpHandler handler(pMgr, &cache);
    // Enough answers for the five warm-up requests and every timed one, with five to spare, should
    // each request ask for the PIN once.
    PinAnswers(work + "/ui-local.jsonl", requests + 10);
    std::string reply;
    // Only the last warm-up reply is checked.
    for (int i = 0; i < 5; ++i) handler.ProcessHttpMsg(reply, signBody);
    if (!IsOk(reply)) Die("in-process signing failed: " + reply);
    // Counting before and after gives the average calls per request: 600 C_Login calls over 300
    // requests print 2.0.
    const std::vector<long> before = ShimCounts();
    const double c0 = OwnCpuMs();
    for (int i = 0; i < requests; ++i) {
      auto t0 = Clock::now();
      handler.ProcessHttpMsg(reply, signBody);
      local.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!IsOk(reply)) Die("in-process signing failed: " + reply);
    }
    cpuLocal = (OwnCpuMs() - c0) / requests;
    const std::vector<long> after = ShimCounts();
    std::printf("PKCS#11 calls per sign_message in this process:");
    for (size_t i = 0; i < after.size(); ++i)
      std::printf(" %s %.1f", kCounted[i], static_cast<double>(after[i] - before[i]) / requests);
    std::printf("\n");
  }
  // The device manager is released before the agent starts.
  CDeviceManager::ReleaseInstance();

  // 3. The agent over HTTPS keep-alive.
  ChildProcess agent;
  PinAnswers(work + "/ui-agent.jsonl", requests + 10);
  // The agent gets the token's environment entry, its own PIN script and empty display variables,
  // and its output goes to agent.out, which is shown if it never listens.
  if (!agent.Start({BinaryDir() + "/app/orvadesk"},
                   {store.EnvEntry(), "ORVADESK_UI_SCRIPT=" + work + "/ui-agent.jsonl", "DISPLAY=", "WAYLAND_DISPLAY=",
                    "QT_QPA_PLATFORM="},
                   work + "/agent.out"))
    Die("the agent did not start");
  if (!WaitForPort(port, 10000)) Die("the agent does not listen: " + ReadFile(work + "/agent.out"));
  ORVA_SERVICE_IDENTITY id;
  if (CORVATlsIdentity::Load(id) != 0) Die("no service identity");
  TlsTestClient client;
  // The TLS connection is checked against the CA certificate of the service identity loaded from
  // disk.
  if (!client.Connect(static_cast<uint16_t>(port), CORVATlsIdentity::CertPem(id.strCaB64))) Die("no TLS connection");
  // Every request goes over the one keep-alive connection; a failed send or no reply within 10000
  // ends the run.
  auto post = [&](const std::string& body) {
    std::string head, out;
    if (!client.Send(HttpPost(body)) || !client.ReadResponse(head, out, 10000)) Die("no reply over HTTPS");
    return out;
  };
  // Asks enum_dev up to 50 times, 100 ms apart, about 5 s, until the label shows; if it never
  // shows, the warm-up signing below fails instead.
  for (int i = 0; i < 50 && post("{\"msgType\":\"enum_dev\"}").find(kLabel) == std::string::npos; ++i) usleep(100000);
  std::string reply;
  for (int i = 0; i < 5; ++i) reply = post(signBody);
  if (!IsOk(reply)) Die("signing over HTTPS failed: " + reply);
  std::vector<double> https;
  // The agent's CPU time comes from /proc before and after the timed loop, so it covers that whole
  // process, not only the signing.
  const double a0 = ProcessCpuMs(agent.Pid()), c0 = OwnCpuMs();
  for (int i = 0; i < requests; ++i) {
    auto t0 = Clock::now();
    reply = post(signBody);
    https.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!IsOk(reply)) Die("signing over HTTPS failed: " + reply);
  }
  cpuAgent = (ProcessCpuMs(agent.Pid()) - a0) / requests;
  cpuClient = (OwnCpuMs() - c0) / requests;
  // SIGTERM asks the agent to stop, then the run waits up to 10000 for it.
  agent.Signal(SIGTERM);
  agent.Wait(10000, nullptr);

  std::printf("RSA-2048 sign_message 1 KiB PKCS#1 (SHA-256), %d requests; wall median / min / p99, CPU per "
              "signature, in ms\n", requests);
  auto row = [](const char* what, const std::vector<double>& v, double cpu) {
    // Percentile 0 is the minimum and 0.99 the p99 of the wall times.
    std::printf("  %-38s %8.3f / %8.3f / %8.3f   CPU %7.3f\n", what, Median(v), Percentile(v, 0), Percentile(v, 0.99),
                cpu);
  };
  row("C_Sign directly", direct, cpuDirect);
  row("C_Login + find + C_Sign + C_Logout", directLogin, cpuDirectLogin);
  row("dispatcher in this process", local, cpuLocal);
  row("agent over HTTPS keep-alive", https, cpuAgent);
  std::printf("  client CPU per request %.3f ms\n", cpuClient);
  // Both shares subtract the direct run with login, since each agent signing logs in and out: an
  // agent CPU of 1.2 ms against 0.9 ms direct gives 0.3 ms.
  std::printf("agent's share per signature (target <= 0.3 ms): CPU %.3f ms (agent - direct with login), "
              "wall %.3f ms (median HTTPS - median direct with login)\n",
              cpuAgent - cpuDirectLogin, Median(https) - Median(directLogin));
  return 0;
}
