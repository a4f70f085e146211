// The software token's controls: exported functions for tests in the same process, and the
// same controls as one-line text commands on the Unix socket named by SOFTSKF_CONTROL:
//   plug NAME[,NAME...]    unplug NAME[,NAME...]    reset FILE    fail FUNCTION CODE
//   event NAME[,NAME...] TYPE    count FUNCTION    waiters
// Each command gets one reply line: "OK", "OK <number>" or "ERR 0x<code> <text>". Only
// processes of the same user may connect (the socket is mode 0600 and peers are checked).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "tools/control/ControlSocket.h"
#include "tools/softskf/SoftSkfControl.h"
#include "tools/softskf/SoftToken.h"

#define SOFTSKF_EXPORT extern "C" __attribute__((visibility("default")))

using namespace softskf;

namespace {

std::vector<std::string> SplitNames(const char* szNames) {
  std::vector<std::string> names;
  if (szNames == nullptr) return names;
  std::string s(szNames, strnlen(szNames, 4096));
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    std::string n = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!n.empty()) names.push_back(n);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return names;
}

ULONG PlugNames(const char* szNames, bool present) {
  std::vector<std::string> names = SplitNames(szNames);
  if (names.empty()) return SAR_INVALIDPARAMERR;
  Token& t = Token::Get();
  std::lock_guard<std::mutex> g(t.lock);
  return t.Plug(names, present);
}

}  // namespace

SOFTSKF_EXPORT ULONG SOFTSKF_Plug(const char* szNames) { return PlugNames(szNames, true); }

SOFTSKF_EXPORT ULONG SOFTSKF_Unplug(const char* szNames) { return PlugNames(szNames, false); }

SOFTSKF_EXPORT ULONG SOFTSKF_Reset(const char* szPath) {
  Token& t = Token::Get();
  std::lock_guard<std::mutex> g(t.lock);
  if (szPath == nullptr || *szPath == '\0') return t.ResetText("");
  return t.Reset(szPath);
}

SOFTSKF_EXPORT ULONG SOFTSKF_ResetJson(const char* szJson) {
  Token& t = Token::Get();
  std::lock_guard<std::mutex> g(t.lock);
  return t.ResetText(szJson ? szJson : "");
}

SOFTSKF_EXPORT ULONG SOFTSKF_FailNext(const char* szFunction, ULONG ulCode) {
  if (szFunction == nullptr || *szFunction == '\0') return SAR_INVALIDPARAMERR;
  Token::Get().FailNext(szFunction, ulCode);
  return SAR_OK;
}

SOFTSKF_EXPORT ULONG SOFTSKF_PostEvent(const char* szNames, ULONG ulType) {
  Token::Get().PostEvent(SplitNames(szNames), ulType);
  return SAR_OK;
}

SOFTSKF_EXPORT ULONG SOFTSKF_CallCount(const char* szFunction) {
  return szFunction ? Token::Get().CallCount(szFunction) : 0;
}

SOFTSKF_EXPORT ULONG SOFTSKF_Waiters(void) { return static_cast<ULONG>(Token::Get().Waiters()); }

namespace softskf {

std::string RunControlLine(const std::string& line) {
  std::string cmd = line.substr(0, line.find(' '));
  std::string rest = cmd.size() < line.size() ? line.substr(cmd.size() + 1) : "";
  auto reply = [](ULONG rv, const char* what) {
    if (rv == SAR_OK) return std::string("OK");
    char buf[96];
    std::snprintf(buf, sizeof buf, "ERR 0x%08X %s", rv, what);
    return std::string(buf);
  };
  // The last word of "fail" and "event" is a number; the rest is the name.
  auto splitLast = [&](std::string& head, ULONG& num) {
    size_t sp = rest.find_last_of(' ');
    if (sp == std::string::npos) return false;
    head = rest.substr(0, sp);
    char* end = nullptr;
    std::string tail = rest.substr(sp + 1);
    errno = 0;
    unsigned long v = std::strtoul(tail.c_str(), &end, 0);
    if (tail.empty() || *end != '\0' || errno || v > 0xFFFFFFFFul) return false;
    num = static_cast<ULONG>(v);
    return !head.empty();
  };
  if (cmd == "plug") return reply(SOFTSKF_Plug(rest.c_str()), "plug failed");
  if (cmd == "unplug") return reply(SOFTSKF_Unplug(rest.c_str()), "unplug failed");
  if (cmd == "reset") return reply(SOFTSKF_Reset(rest.c_str()), "reset failed");
  if (cmd == "fail" || cmd == "event") {
    std::string head;
    ULONG num = 0;
    if (!splitLast(head, num)) return reply(SAR_INVALIDPARAMERR, "usage: fail FUNCTION CODE | event NAMES TYPE");
    return reply(cmd == "fail" ? SOFTSKF_FailNext(head.c_str(), num) : SOFTSKF_PostEvent(head.c_str(), num),
                 "failed");
  }
  if (cmd == "count") return "OK " + std::to_string(SOFTSKF_CallCount(rest.c_str()));
  if (cmd == "waiters") return "OK " + std::to_string(SOFTSKF_Waiters());
  return reply(SAR_INVALIDPARAMERR, "unknown command");
}

void StartControlServer(const std::string& path) {
  // The control thread lives until the process ends, so OpenSSL's state of that thread (made
  // by a reset's key reads) would never be handed back: it goes after each command.
  orva::tools::StartControlServer(
      path,
      [](const std::string& line) {
        std::string answer = RunControlLine(line);
        OPENSSL_thread_stop();
        return answer;
      },
      "softskf");
}

void StopControlServer() { orva::tools::StopControlServer(); }

}  // namespace softskf

// Unloading the library ends the control thread and frees the token.
__attribute__((destructor)) static void SoftSkfUnload() { Token::Shutdown(); }
