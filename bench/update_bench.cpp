// Update runs on loopback: a package of ORVA_UPDATE_BENCH_MIB MiB (default 64) served over
// HTTPS by the tests' server, downloaded with its size and SHA-256 checked, unpacked and its
// file placed, through the same run the tray drives; against the command lines doing the same
// work (curl, sha256sum, unzip) as the baseline. Prints the best of three of each.
//   build/bench/update_bench
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "foundation/SettingsStore.h"
#include "testing/ChildProcess.h"
#include "testing/TestEnv.h"
#include "testing/TestServers.h"
#include "updater/ORVAUpdateFlow.h"

using orva::testing::MakeTempDir;
using orva::testing::RunProgram;
using orva::testing::WriteFile;

namespace {

void SetMachine(const std::string& name, const std::string& text, uint32_t dword = 0) {
  SettingValue v;
  v.type = text.empty() ? ORVA_REG_DWORD : ORVA_REG_SZ;
  v.text = text;
  v.dword = dword;
  CSettingsStore::Instance().WriteValue(SettingsScope::Machine, kOrvaSettingsKey, name, v);
}

double Seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string Run(const std::vector<std::string>& argv) {
  std::string out;
  if (RunProgram(argv, out, 600000) != 0) {
    std::fprintf(stderr, "failed: %s\n%s\n", argv[0].c_str(), out.c_str());
    std::exit(1);
  }
  return out;
}

}  // namespace

int main() {
  setenv("ORVA_SOURCE_DIR", ORVA_BENCH_SOURCE_DIR, 0);  // the tests' server script
  orva::testing::SetUpIsolatedEnvironment();
  const char* mibText = std::getenv("ORVA_UPDATE_BENCH_MIB");
  const size_t mib = mibText ? std::strtoul(mibText, nullptr, 10) : 64;

  // The package: one incompressible file and the package's own configuration.
  std::string src = MakeTempDir("src");
  std::string www = MakeTempDir("www");
  Run({"sh", "-c", "head -c " + std::to_string(mib) + "M /dev/urandom > '" + src + "/payload.bin'"});
  WriteFile(src + "/UpdateConfig.xml",
            "<Update><Updater><MainVersion>1.0.17.0</MainVersion><ForceUpdate>0</ForceUpdate><UpdateUrl>u/"
            "</UpdateUrl></Updater><UpdateFileList><UpdateFile Name=\"payload.bin\" Version=\"1\" Size=\"1\" "
            "InstallDir=\"0\"/></UpdateFileList></Update>");
  Run({"sh", "-c", "cd '" + src + "' && zip -q -1 '" + www + "/pkg.zip' UpdateConfig.xml payload.bin"});
  std::string pkg = www + "/pkg.zip";
  struct stat st {};
  stat(pkg.c_str(), &st);
  const double mb = static_cast<double>(st.st_size) / (1 << 20);
  std::string sha = Run({"openssl", "dgst", "-sha256", "-r", pkg}).substr(0, 64);

  orva::testing::HttpsFileServer server;
  if (!server.Start(www)) {
    std::fprintf(stderr, "the HTTPS server did not start\n");
    return 1;
  }
  WriteFile(www + "/UpdateConfig.xml",
            "<Update><Updater><MainVersion>1.0.17.0</MainVersion><ForceUpdate>0</ForceUpdate><UpdateUrl>" +
                server.Url("/") + "</UpdateUrl></Updater><UpdateFileList><UpdateFile Name=\"pkg.zip\" "
                "Version=\"1\" Size=\"" + std::to_string(st.st_size / 1024 + 1) + "\" InstallDir=\"2\" SHA256=\"" +
                sha + "\" Bytes=\"" + std::to_string(st.st_size) + "\"/></UpdateFileList></Update>");
  SetMachine("HttpsCAFile", server.CaFile());
  // What is measured is the transfer, the digest, the unpacking and the placement; the
  // configuration's signature costs one Ed25519 check and is left out here.
  SetMachine("AllowUnsignedUpdates", "", 1);

  double best = 1e9, bestBase = 1e9;
  for (int round = 0; round < 3; ++round) {
    std::string app = MakeTempDir("app");
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    ORVA_UPDATE_HOOKS hooks;
    hooks.onCompleted = [&] {
      std::lock_guard<std::mutex> g(lock);
      done = true;
      cv.notify_all();
    };
    CORVAUpdateFlow flow(hooks, app);
    auto t0 = std::chrono::steady_clock::now();
    bool available = false;
    if (flow.OnCheckUpdate(server.Url("/UpdateConfig.xml"), "1.0.16.1", &available) != 0 || !available) {
      std::fprintf(stderr, "no update offered\n");
      return 1;
    }
    {
      std::unique_lock<std::mutex> g(lock);
      cv.wait(g, [&] { return done; });
    }
    flow.OnUpdateCompleted();
    double t = Seconds(t0);
    if (flow.GetLastResult() != 0) {
      std::fprintf(stderr, "the run failed: 0x%x\n", flow.GetLastResult());
      return 1;
    }
    best = std::min(best, t);

    // The same work on the command line.
    std::string base = MakeTempDir("base");
    t0 = std::chrono::steady_clock::now();
    Run({"curl", "-s", "--cacert", server.CaFile(), "-o", base + "/pkg.zip", server.Url("/pkg.zip")});
    Run({"sha256sum", base + "/pkg.zip"});
    Run({"unzip", "-q", base + "/pkg.zip", "-d", base + "/pkg"});
    Run({"cp", base + "/pkg/payload.bin", base + "/payload.bin"});
    bestBase = std::min(bestBase, Seconds(t0));
  }
  std::printf("package %.1f MiB over loopback HTTPS (best of 3)\n", mb);
  std::printf("  update run (check, download + SHA-256, unpack, place): %.3f s, %.0f MiB/s\n", best, mb / best);
  std::printf("  curl + sha256sum + unzip + cp:                        %.3f s, %.0f MiB/s\n", bestBase,
              mb / bestBase);
  return 0;
}
