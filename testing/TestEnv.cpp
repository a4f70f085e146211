/*
 * Gives a test process one private temporary root and points HOME, the XDG directories and the
 * ORVADESK_* directory variables into it, so code that follows these variables reads and writes
 * under that root. SetUpIsolatedEnvironment creates the root once and keeps it in g_root. TestRoot
 * and MakeTempDir both go through it, so whichever helper runs first also sets up the environment.
 * The root is removed at process exit unless ORVA_KEEP_TEST_DIR is set. The rest are small file
 * helpers and readers of the source and build directory variables.
 */
#include "testing/TestEnv.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <unistd.h>

#include "platform/AtomicFile.h"
#include "platform/Paths.h"

namespace orva::testing {

namespace {

// Empty until the first SetUpIsolatedEnvironment; after that, the path mkdtemp returned, shared by
// every helper here.
std::string g_root;

// Registered once with atexit. Setting ORVA_KEEP_TEST_DIR to any value, even an empty one, keeps
// the tree, because only a null getenv result removes it.
void RemoveRootAtExit() {
  if (!g_root.empty() && std::getenv("ORVA_KEEP_TEST_DIR") == nullptr) RemoveTree(g_root);
}

}  // namespace

const std::string& SetUpIsolatedEnvironment() {
  // Later calls return the same root and register no second atexit handler, because the handler is
  // added only past this return.
  if (!g_root.empty()) return g_root;
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, so
  // /tmp/orva-test-XXXXXX becomes a unique name such as /tmp/orva-test-a1B2c3.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orva-test-XXXXXX";
  char* made = mkdtemp(tmpl.data());
  // Without a root the tests would run against the real home directory, so the process stops
  // instead.
  if (made == nullptr) std::abort();
  g_root = made;
  auto set = [](const char* name, const std::string& sub) {
    std::string p = g_root + "/" + sub;
    platform::MakeDirs(p);
    // The third argument 1 overwrites any value inherited from the caller's environment.
    setenv(name, p.c_str(), 1);
  };
  set("HOME", "home");
  set("XDG_DATA_HOME", "home/.local/share");
  set("XDG_CONFIG_HOME", "home/.config");
  set("XDG_CACHE_HOME", "home/.cache");
  set("XDG_STATE_HOME", "home/.local/state");
  set("XDG_RUNTIME_DIR", "run");
  set("ORVADESK_MACHINE_DIR", "machine");
  set("ORVADESK_USER_DIR", "user");
  set("ORVADESK_SYSTEM_ROOT", "system");  // machine-wide registration never reaches /usr or /etc
  std::atexit(RemoveRootAtExit);
  return g_root;
}

const std::string& TestRoot() { return SetUpIsolatedEnvironment(); }

std::string MakeTempDir(const std::string& prefix) {
  // The pid and a process-wide counter keep names unique: prefix "http-server" in process 4242
  // gives <root>/http-server-4242-0, then -1.
  static std::atomic<int> counter{0};
  std::string p = TestRoot() + "/" + prefix + "-" + std::to_string(getpid()) + "-" +
                  std::to_string(counter.fetch_add(1));
  platform::MakeDirs(p);
  return p;
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::string parent = platform::ParentPath(path);
  if (!parent.empty()) platform::MakeDirs(parent);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // False when opening or writing failed. Parent folders are made first, so nested paths need no
  // setup.
  return static_cast<bool>(f);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened yields an empty string, the same as an empty file.
  ss << f.rdbuf();
  return ss.str();
}

void RemoveTree(const std::string& path) { platform::RemoveTree(path); }

std::string SourceDir() {
  const char* s = std::getenv("ORVA_SOURCE_DIR");
  // Empty when the variable is unset.
  return s ? s : "";
}

std::string BinaryDir() {
  const char* s = std::getenv("ORVA_BINARY_DIR");
  return s ? s : "";
}

}  // namespace orva::testing
