// What a page's PIN leaves in the agent's memory: the agent as a process (AgentHarness.h),
// PINs sent through the web door over TLS, and then every readable page of the agent read
// through /proc/PID/mem and searched for them. A PIN is wiped from every buffer that carried
// it (the TLS records, the request, the body, the parsed tree, the parameters) once the
// reply is out, whatever the command made of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "webservice/tests/AgentHarness.h"

using namespace orva::testing;
using namespace orva::testing::agent;

namespace {

constexpr uint64_t kLargestMapping = uint64_t{4} << 30;

// Where copies of `needle` are in the readable memory of process `pid`: one "<region>@<offset>"
// entry per copy.
std::vector<std::string> CopiesInMemory(int pid, const std::string& needle) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (fd < 0 || !maps) {
    found.push_back("cannot read the process's memory");
    if (fd >= 0) close(fd);
    return found;
  }
  std::string line;
  std::vector<char> buf;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode;
    std::getline(in >> std::ws, path);
    if (perms.empty() || perms[0] != 'r' || path == "[vvar]" || path == "[vsyscall]") continue;
    const size_t dash = range.find('-');
    const uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // Terabytes of reserved address space (a sanitizer's shadow) hold no buffer of ours.
    if (end - start > kLargestMapping) continue;
    buf.resize(static_cast<size_t>(end - start));
    ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(start));
    if (n <= 0) continue;
    const std::string_view mem(buf.data(), static_cast<size_t>(n));
    for (size_t at = mem.find(needle); at != std::string_view::npos; at = mem.find(needle, at + 1)) {
      // The bytes around a copy tell whose buffer it is (a JSON text, a bare string).
      std::string around(mem.substr(at < 24 ? 0 : at - 24, 48 + needle.size()));
      for (char& c : around)
        if (c < 0x20 || c > 0x7e) c = '.';
      std::ostringstream where;
      where << (path.empty() ? "[anonymous]" : path) << "@0x" << std::hex << start + at << " \"" << around << "\"";
      found.push_back(where.str());
    }
  }
  close(fd);
  return found;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += (s.empty() ? "" : ", ") + e;
  return s;
}

class PinResidue : public AgentFixture {};

}  // namespace

// Each row sends PINs that the tokens do not hold (so a copy found can only be one the
// request left) through a command that uses them, or refuses the request before the token
// sees them.
TEST_F(PinResidue, NoCopyOfAPagesPinOutlivesTheReply) {
  ASSERT_EQ(CopiesInMemory(s_agent->Pid(), "demo1234").empty(), false)
      << "the token's own PIN should be visible: the search reads the agent's memory";
  struct Row {
    const char* what;
    Json::Value req;
    std::vector<std::string> pins;
    uint32_t res;
  } rows[] = {
      {"wrong PIN", Req("verify_pin", {{"keyIndex", 0}, {"pin", "Wq7Zr2Kp9Xv4"}}), {"Wq7Zr2Kp9Xv4"}, 0x8100004F},
      {"wrong old PIN in a change",
       Req("change_pin", {{"keyIndex", 0}, {"oldPIN", "Jh3Tn8Bq5Lm6"}, {"newPIN", "Fd4Gs9Vc2Yx7"}}),
       {"Jh3Tn8Bq5Lm6", "Fd4Gs9Vc2Yx7"},
       0x8100004F},
      {"unlock refused before the token", Req("unlock_device", {{"keyIndex", 0}, {"authCode", "AAAA"}, {"pin", "Pc6Rk3Nw8Hz5"}}),
       {"Pc6Rk3Nw8Hz5"},
       0x8100000B},
      {"a PIN longer than a short string's inline buffer",
       Req("verify_pin", {{"keyIndex", 1}, {"pin", "Ue5Mb7Qa2Ws9Dx4Ct6Gy"}}),
       {"Ue5Mb7Qa2Ws9Dx4Ct6Gy"},
       0x8100004F},
  };
  for (const auto& r : rows) {
    Json::Value reply = Cmd(r.req, kOrigin);
    EXPECT_EQ(Res(reply), r.res) << r.what << ": " << Compact(reply);
    for (const auto& pin : r.pins) {
      std::vector<std::string> copies;
      // The reply is written before the last buffers go: a moment is allowed for that.
      WaitFor([&] { return (copies = CopiesInMemory(s_agent->Pid(), pin)).empty(); }, 2000);
      std::cout << "[ residue  ] " << r.what << " " << pin << ": " << copies.size() << " "
                << Join(copies) << "\n";
      EXPECT_TRUE(copies.empty()) << r.what << ": " << copies.size() << " copies of " << pin << ": "
                                  << Join(copies);
    }
  }
}
