// libp11shim.so: a PKCS#11 module for tests and the demo. It forwards every call to SoftHSM2
// (or the module named by P11SHIM_MODULE) and adds what SoftHSM2 lacks:
//   - slot events: a blocking C_WaitForSlotEvent (woken by C_Finalize with
//     CKR_CRYPTOKI_NOT_INITIALIZED) and the non-blocking form; "wait unsupported" makes the
//     blocking form answer CKR_FUNCTION_NOT_SUPPORTED as SoftHSM2 and the p11-kit proxy do;
//   - tokens that can be pulled out and put back ("unplug", "plug"): a pulled token's slot
//     stays listed without CKF_TOKEN_PRESENT, its sessions end (calls on them answer
//     CKR_DEVICE_REMOVED) and its login is gone;
//   - a per-slot rewrite of the manufacturer ID and the serial number, so one slot can pose as
//     a vendor's token or as the PKCS#11 view of a software SKF token with the same serial;
//   - a vendor container attribute: for a slot given one, the attribute is served from the
//     objects' CKA_LABEL (reads, searches and templates) and CKA_LABEL itself reads empty;
//   - injected failures: PIN lockout ("lock", or "tries N" wrong PINs), the next call of a
//     function answering a code ("fail"), a token pulled at the next call of a function
//     ("pull"), C_Initialize refusing to run without, or with, CKF_OS_LOCKING_OK ("locking");
//   - a call held inside the library ("hold FUNCTION MS": its next call sleeps outside the
//     shim's lock), with "held" (calls being held now) and "overlaps" (C_Finalize calls made
//     while a call was held: what a library without the shim's lock would not survive).
// Slots whose token is not initialised (SoftHSM2's spare slot) are never listed.
//
// Controls are one-line commands (P11SHIM_Command in-process, or the Unix socket named by
// P11SHIM_CONTROL, see p11shimctl); P11SHIM_CONFIG names a file of such lines applied at the
// first successful C_Initialize. A slot is named by its token label or its real serial number.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "tools/control/ControlSocket.h"
#include "tools/p11shim/P11ShimControl.h"

// Marks the two C entry points for export with C linkage; everything in the anonymous namespace
// stays internal.
#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Used when P11SHIM_MODULE is unset or empty.
constexpr const char* kDefaultModule = "/usr/lib/softhsm/libsofthsm2.so";

// Per-slot overrides keyed by the real slot ID. operator[] creates an entry on first lookup, so a
// slot never configured behaves as present, with no rewrite and no lockout.
struct Slot {
  // True while the token is pulled out.
  bool hidden = false;
  bool rewriteManufacturer = false;
  std::string manufacturer;
  bool rewriteSerial = false;
  std::string serial;
  CK_ATTRIBUTE_TYPE vendorAttr = 0;  // 0: none
  bool locked = false;
  // Wrong user PINs since the last successful login, lock or unlock, tries command, C_InitToken or
  // C_InitPIN.
  unsigned wrongPins = 0;
  unsigned maxTries = 0;  // 0: never locks
  std::string pullOn;     // function whose next call on this slot pulls the token
};

// How C_Initialize takes CKF_OS_LOCKING_OK: as SoftHSM2 does (any), only with it (as the
// p11-kit proxy), or never (a library that cannot use the system's locks).
enum class Locking { Any, Require, Refuse };

// All shim state, guarded by `lock`. cv wakes blocked C_WaitForSlotEvent calls when events are
// queued, on C_Finalize and when the wait mode changes.
struct Shim {
  std::mutex lock;
  std::condition_variable cv;
  // dlopen handle of the forwarded module; `real` is its function list. Both are loaded once and
  // kept across C_Finalize.
  void* module = nullptr;
  CK_FUNCTION_LIST_PTR real = nullptr;
  bool initialized = false;
  // Set at the first successful C_Initialize and never cleared, so the config file runs once per
  // process, even across re-initialisation.
  bool configApplied = false;
  // Threads inside C_WaitForSlotEvent now, reported by the waiters command.
  int waiters = 0;
  std::map<CK_SLOT_ID, Slot> slots;
  std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessions;  // live sessions
  // Kept so that later calls on these handles answer CKR_DEVICE_REMOVED while the token is out and
  // CKR_SESSION_HANDLE_INVALID once it is back.
  std::map<CK_SESSION_HANDLE, CK_SLOT_ID> removed;   // sessions ended by a pull
  // Slot IDs of tokens pulled or plugged, in order; each C_WaitForSlotEvent takes one.
  std::deque<CK_SLOT_ID> events;
  // Function name to the return code of its next call, used once.
  std::map<std::string, CK_RV> failNext;
  // Calls per function name, including injected failures; read by the count command.
  std::map<std::string, unsigned long> counts;
  std::map<std::string, unsigned long> holdNext;  // function -> ms its next call is held
  // Calls sleeping in Hold now; read by the held command and by C_Finalize.
  int held = 0;
  unsigned long overlaps = 0;
  bool blockingWait = true;
  Locking locking = Locking::Any;
};

Shim& S() {
  static Shim* s = new Shim();  // lives to process exit: calls may come from late threads
  return *s;
}

// Fixed-width PKCS#11 text fields are blank-padded and not NUL-terminated. strnlen keeps the read
// within n, and trailing blanks and NULs go, so "MyToken" followed by 25 blanks becomes "MyToken".
std::string Trim(const unsigned char* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Fills the whole field with blanks, then copies at most n bytes without a terminator; longer text
// is cut.
void Pad(unsigned char* dst, size_t n, const std::string& s) {
  std::memset(dst, ' ', n);
  std::memcpy(dst, s.data(), std::min(n, s.size()));
}

bool LoadReal(Shim& s) {
  // Loaded once per process; later C_Initialize calls reuse the same module.
  if (s.real) return true;
  const char* path = std::getenv("P11SHIM_MODULE");
  if (path == nullptr || *path == '\0') path = kDefaultModule;
  // RTLD_LOCAL keeps the forwarded module's symbols, including its own C_GetFunctionList, from
  // resolving references in libraries loaded later.
  s.module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (s.module == nullptr) {
    std::fprintf(stderr, "p11shim: cannot load %s: %s\n", path, dlerror());
    return false;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(s.module, "C_GetFunctionList"));
  // A failure leaves real null, so nothing is forwarded and the next C_Initialize tries to load
  // again.
  if (getList == nullptr || getList(&s.real) != CKR_OK || s.real == nullptr) {
    std::fprintf(stderr, "p11shim: %s has no function list\n", path);
    s.real = nullptr;
    return false;
  }
  return true;
}

// Counts the call and takes an armed failure (lock held).
bool TakeFailure(Shim& s, const char* fn, CK_RV& rv) {
  // Counted before the failure check, so a call failed by injection still shows in count.
  ++s.counts[fn];
  auto it = s.failNext.find(fn);
  if (it == s.failNext.end()) return false;
  rv = it->second;
  // Used once: only the next call of that function gets the code, and the one after is forwarded.
  s.failNext.erase(it);
  return true;
}

// Holds an armed call inside the library for its time, the shim's lock released.
void Hold(Shim& s, std::unique_lock<std::mutex>& g, const char* fn) {
  auto it = s.holdNext.find(fn);
  if (it == s.holdNext.end()) return;
  auto ms = std::chrono::milliseconds(it->second);
  s.holdNext.erase(it);
  ++s.held;
  // The lock is released while the call sleeps, so other threads, C_Finalize and control commands
  // included, can run meanwhile; that is the overlap that overlaps counts.
  g.unlock();
  std::this_thread::sleep_for(ms);
  // The state may have changed while the lock was out, for example through C_Finalize, so callers
  // check initialized after Hold.
  g.lock();
  --s.held;
}

// Pulls a token: its sessions end, an event is queued (lock held).
void Pull(Shim& s, CK_SLOT_ID id, bool bEvent) {
  Slot& slot = s.slots[id];
  // Pulling a token already out does nothing and queues no event.
  if (slot.hidden) return;
  slot.hidden = true;
  slot.pullOn.clear();
  // Ends the token's sessions in the real module too, which also ends its login there; skipped
  // before C_Initialize.
  if (s.initialized) s.real->C_CloseAllSessions(id);
  // Moves each of the slot's live sessions to removed, so later calls on them are answered by the
  // shim instead of reaching the module with a closed handle.
  for (auto it = s.sessions.begin(); it != s.sessions.end();) {
    if (it->second == id) {
      s.removed[it->first] = id;
      it = s.sessions.erase(it);
    } else {
      ++it;
    }
  }
  // Without an event, as while the config is applied, the token is simply out from the start.
  if (bEvent) {
    s.events.push_back(id);
    s.cv.notify_all();
  }
}

void Plug(Shim& s, CK_SLOT_ID id, bool bEvent) {
  Slot& slot = s.slots[id];
  // Plugging a token that is already in does nothing and queues no event.
  if (!slot.hidden) return;
  slot.hidden = false;
  if (bEvent) {
    s.events.push_back(id);
    s.cv.notify_all();
  }
}

// Entry of a call on a session: the count, an armed failure, a pulled token (lock held).
CK_RV SessionEntry(Shim& s, const char* fn, CK_SESSION_HANDLE h, CK_SLOT_ID* pSlot = nullptr) {
  CK_RV rv = CKR_OK;
  // Order matters: not-initialised comes before an injected failure, which comes before a removed
  // session.
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (TakeFailure(s, fn, rv)) return rv;
  auto r = s.removed.find(h);
  // A handle ended by a pull answers CKR_DEVICE_REMOVED while the token is out and
  // CKR_SESSION_HANDLE_INVALID after it is plugged back.
  if (r != s.removed.end()) return s.slots[r->second].hidden ? CKR_DEVICE_REMOVED : CKR_SESSION_HANDLE_INVALID;
  auto it = s.sessions.find(h);
  // A handle the shim never saw opened passes through unchecked with *pSlot untouched, and the
  // real module judges it.
  if (it != s.sessions.end()) {
    Slot& slot = s.slots[it->second];
    // Here "pull NAME FUNCTION" takes effect: the call itself fails, the token is out and an event
    // is queued.
    if (!slot.pullOn.empty() && slot.pullOn == fn) {
      Pull(s, it->second, true);
      return CKR_DEVICE_REMOVED;
    }
    if (pSlot) *pSlot = it->second;
  }
  return CKR_OK;
}

CK_ATTRIBUTE_TYPE VendorAttrOf(Shim& s, CK_SESSION_HANDLE h) {
  auto it = s.sessions.find(h);
  // 0 for a handle the shim does not know, so its templates pass unchanged.
  return it == s.sessions.end() ? 0 : s.slots[it->second].vendorAttr;
}

// A template with the vendor attribute served by CKA_LABEL.
std::vector<CK_ATTRIBUTE> MapTemplate(CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_ATTRIBUTE_TYPE vendor) {
  // Copies the caller's template (nothing for a null pointer) so the vendor type can become
  // CKA_LABEL without changing the caller's array. The value pointers still point at the caller's
  // buffers.
  std::vector<CK_ATTRIBUTE> out(t, t + (t ? n : 0));
  if (vendor != 0)
    for (auto& a : out)
      if (a.type == vendor) a.type = CKA_LABEL;
  return out;
}

// Initialised token in the slot (spare slots are never shown).
bool TokenInitialised(Shim& s, CK_SLOT_ID id) {
  CK_TOKEN_INFO info;
  // A failing C_GetTokenInfo also counts as not initialised.
  return s.real->C_GetTokenInfo(id, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED);
}

// Slot of a control name: the token label or the real serial number (lock held).
bool FindSlot(Shim& s, const std::string& name, CK_SLOT_ID& id) {
  if (!s.initialized) return false;
  CK_ULONG n = 0;
  // Asks for the real, unfiltered list, so a pulled token can still be named. Matching uses the
  // real label and serial, not the rewritten ones.
  if (s.real->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK) return false;
  std::vector<CK_SLOT_ID> ids(n);
  if (n && s.real->C_GetSlotList(CK_FALSE, ids.data(), &n) != CKR_OK) return false;
  ids.resize(n);
  for (CK_SLOT_ID sid : ids) {
    CK_TOKEN_INFO info;
    if (s.real->C_GetTokenInfo(sid, &info) != CKR_OK) continue;
    // The first slot whose label or serial matches wins.
    if (Trim(info.label, sizeof info.label) == name || Trim(info.serialNumber, sizeof info.serialNumber) == name) {
      id = sid;
      return true;
    }
  }
  return false;
}

// Ok() gives "OK" and Ok("3") gives "OK 3".
std::string Ok(const std::string& text = "") { return text.empty() ? "OK" : "OK " + text; }
std::string Err(CK_RV rv, const char* what) {
  char buf[160];
  // The code is printed as 8 hex digits: rv 7 gives "ERR 0x00000007 " followed by the text.
  std::snprintf(buf, sizeof buf, "ERR 0x%08lX %s", static_cast<unsigned long>(rv), what);
  return buf;
}

bool ParseNumber(const std::string& text, unsigned long& v) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes decimal, 0x hex and leading-0 octal: "16" and "0x10" give the same value, and
  // "010" gives 8.
  v = std::strtoul(text.c_str(), &end, 0);
  // Trailing text such as "12ms" and values out of range are refused.
  return *end == '\0' && errno == 0;
}

// One control line (lock held). `bEvents` false while the start-up configuration is applied.
std::string RunLine(Shim& s, const std::string& line, bool bEvents) {
  std::istringstream in(line);
  std::string cmd, name;
  in >> cmd;
  // rest returns what is left of the line with leading blanks stripped, so names and texts may
  // contain spaces.
  auto rest = [&]() {
    std::string r;
    std::getline(in, r);
    size_t b = r.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : r.substr(b);
  };
  if (cmd == "wait") {
    std::string mode = rest();
    if (mode != "blocking" && mode != "unsupported") return Err(CKR_ARGUMENTS_BAD, "usage: wait blocking|unsupported");
    // Switching to unsupported wakes blocked waiters, which then answer
    // CKR_FUNCTION_NOT_SUPPORTED.
    s.blockingWait = mode == "blocking";
    s.cv.notify_all();
    return Ok();
  }
  if (cmd == "locking") {
    std::string mode = rest();
    if (mode != "require" && mode != "refuse" && mode != "any")
      return Err(CKR_ARGUMENTS_BAD, "usage: locking require|refuse|any");
    s.locking = mode == "require" ? Locking::Require : mode == "refuse" ? Locking::Refuse : Locking::Any;
    return Ok();
  }
  if (cmd == "fail") {
    std::string fn, code;
    unsigned long v = 0;
    in >> fn >> code;
    if (fn.empty() || !ParseNumber(code, v)) return Err(CKR_ARGUMENTS_BAD, "usage: fail FUNCTION CODE");
    // A code of 0 removes an armed failure instead of arming one.
    if (v == 0) s.failNext.erase(fn);
    else s.failNext[fn] = v;
    return Ok();
  }
  if (cmd == "hold") {
    std::string fn, ms;
    unsigned long v = 0;
    in >> fn >> ms;
    // At most 60000 ms; 0 removes an armed hold.
    if (fn.empty() || !ParseNumber(ms, v) || v > 60000) return Err(CKR_ARGUMENTS_BAD, "usage: hold FUNCTION MS");
    if (v == 0) s.holdNext.erase(fn);
    else s.holdNext[fn] = v;
    return Ok();
  }
  if (cmd == "held") return Ok(std::to_string(s.held));
  if (cmd == "overlaps") return Ok(std::to_string(s.overlaps));
  if (cmd == "reset") {
    // Every token in, no rewrite, no injected failure; sessions ended by pulls are forgotten.
    for (auto& [id, slot] : s.slots) slot = Slot();
    s.removed.clear();
    s.failNext.clear();
    s.holdNext.clear();
    s.overlaps = 0;
    s.blockingWait = true;
    s.locking = Locking::Any;
    s.cv.notify_all();
    return Ok();
  }
  // The function name is the rest of the line; a name never called reads 0.
  if (cmd == "count") return Ok(std::to_string(s.counts[rest()]));
  if (cmd == "waiters") return Ok(std::to_string(s.waiters));
  // Lists only slots that already have a Slot entry, such as "0:in;1:out"; a slot never looked up
  // does not appear.
  if (cmd == "slots") {
    std::string out;
    for (const auto& [id, slot] : s.slots) {
      if (!out.empty()) out += ";";
      out += std::to_string(id) + (slot.hidden ? ":out" : ":in");
    }
    return Ok(out);
  }
  // NAME: a word, or a text in double quotes; the commands that take nothing after it take
  // the rest of the line.
  in >> std::ws;
  // A quoted name ends at the next quote, so further arguments can follow it: serial "My Token"
  // 1234.
  if (in.peek() == '"') {
    in.get();
    std::getline(in, name, '"');
  } else if (cmd == "unplug" || cmd == "plug" || cmd == "lock" || cmd == "unlock") {
    name = rest();
  } else {
    in >> name;
  }
  if (name.empty()) return Err(CKR_ARGUMENTS_BAD, "usage: COMMAND NAME [ARGS]");
  CK_SLOT_ID id = 0;
  // Needs an initialised module, so any command that names a slot fails before C_Initialize.
  if (!FindSlot(s, name, id)) return Err(CKR_SLOT_ID_INVALID, "no such token");
  Slot& slot = s.slots[id];
  if (cmd == "unplug") {
    Pull(s, id, bEvents);
    return Ok();
  }
  if (cmd == "plug") {
    Plug(s, id, bEvents);
    return Ok();
  }
  if (cmd == "manufacturer") {
    // An empty text still turns the rewrite on, giving a field of blanks.
    slot.manufacturer = rest();
    slot.rewriteManufacturer = true;
    return Ok();
  }
  if (cmd == "serial") {
    slot.serial = rest();
    slot.rewriteSerial = true;
    return Ok();
  }
  if (cmd == "vendor") {
    unsigned long v = 0;
    if (!ParseNumber(rest(), v)) return Err(CKR_ARGUMENTS_BAD, "usage: vendor NAME ATTRIBUTE");
    // 0 turns the mapping off again.
    slot.vendorAttr = v;
    return Ok();
  }
  if (cmd == "lock" || cmd == "unlock") {
    slot.locked = cmd == "lock";
    // Both lock and unlock clear the wrong-PIN count.
    slot.wrongPins = 0;
    return Ok();
  }
  if (cmd == "tries") {
    unsigned long v = 0;
    if (!ParseNumber(rest(), v)) return Err(CKR_ARGUMENTS_BAD, "usage: tries NAME N");
    // 0 means the slot never locks. With tries T 3, the first wrong PIN sets
    // CKF_USER_PIN_COUNT_LOW, the second adds CKF_USER_PIN_FINAL_TRY, and the third locks.
    slot.maxTries = static_cast<unsigned>(v);
    slot.wrongPins = 0;
    return Ok();
  }
  if (cmd == "pull") {
    // Compared exactly with the name SessionEntry receives, such as C_Sign, so only calls that go
    // through SessionEntry can set it off.
    slot.pullOn = rest();
    if (slot.pullOn.empty()) return Err(CKR_ARGUMENTS_BAD, "usage: pull NAME FUNCTION");
    return Ok();
  }
  return Err(CKR_ARGUMENTS_BAD, "unknown command");
}

void ApplyConfig(Shim& s) {
  // Runs once per process, at the first successful C_Initialize, while the caller holds the shim's
  // lock.
  if (s.configApplied) return;
  s.configApplied = true;
  const char* path = std::getenv("P11SHIM_CONFIG");
  if (path == nullptr || *path == '\0') return;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    // Blank lines and lines starting with # are skipped. A failing line is reported on stderr and
    // the lines after it still run.
    if (line.empty() || line[0] == '#') continue;
    // Events are off here, so tokens the config pulls are out from the start rather than reported
    // as removed.
    std::string reply = RunLine(s, line, false);
    if (reply.rfind("OK", 0) != 0) std::fprintf(stderr, "p11shim: %s: %s\n", line.c_str(), reply.c_str());
  }
}

// Serves both P11SHIM_Command and the socket thread; each line runs under the shim's lock, between
// module calls.
std::string Command(const std::string& line) {
  Shim& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  return RunLine(s, line, true);
}

void StartControl() {
  static std::once_flag once;
  // Started at most once per process, at the first C_GetFunctionList, and only when
  // P11SHIM_CONTROL names a path.
  std::call_once(once, [] {
    const char* path = std::getenv("P11SHIM_CONTROL");
    if (path && *path) orva::tools::StartControlServer(path, Command, "p11shim");
  });
}

// ---------------------------------------------------------------------------------------
// The module's functions.

#define LOCKED() \
  Shim& s = S(); \
  std::unique_lock<std::mutex> g(s.lock)

CK_RV Shim_C_Initialize(CK_VOID_PTR pInitArgs) {
  LOCKED();
  CK_RV rv = CKR_OK;
  // An injected failure comes before the module is loaded, so even the first C_Initialize can be
  // made to fail.
  if (TakeFailure(s, "C_Initialize", rv)) return rv;
  if (!LoadReal(s)) return CKR_GENERAL_ERROR;
  auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs);
  bool bLocking = args != nullptr && (args->flags & CKF_OS_LOCKING_OK);
  // Refused before the real module is initialised, so after CKR_CANT_LOCK nothing is initialised.
  if ((s.locking == Locking::Require && !bLocking) || (s.locking == Locking::Refuse && bLocking)) return CKR_CANT_LOCK;
  rv = s.real->C_Initialize(pInitArgs);
  // A failed module call leaves the shim's initialized flag as it was.
  if (rv != CKR_OK) return rv;
  s.initialized = true;
  // The config can name slots only once the module is initialised, so it runs after the flag is
  // set.
  ApplyConfig(s);
  return CKR_OK;
}

CK_RV Shim_C_Finalize(CK_VOID_PTR pReserved) {
  LOCKED();
  CK_RV rv = CKR_OK;
  if (TakeFailure(s, "C_Finalize", rv)) return rv;
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // A call still sleeping in Hold while finalisation goes ahead is what overlaps counts.
  if (s.held > 0) ++s.overlaps;
  s.initialized = false;
  // Queued events, live sessions and pulled sessions are forgotten. Per-slot state such as a
  // pulled token or a rewrite lasts through re-initialisation.
  s.events.clear();
  s.sessions.clear();
  s.removed.clear();
  // Wakes blocked C_WaitForSlotEvent calls, which then answer CKR_CRYPTOKI_NOT_INITIALIZED.
  s.cv.notify_all();
  // Forwarded with the lock held, so no other locked shim call runs while the module finalises.
  return s.real->C_Finalize(pReserved);
}

CK_RV Shim_C_GetInfo(CK_INFO_PTR pInfo) {
  LOCKED();
  CK_RV rv = CKR_OK;
  if (TakeFailure(s, "C_GetInfo", rv)) return rv;
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  rv = s.real->C_GetInfo(pInfo);
  // Only the description is replaced; versions and the manufacturer come from the real module.
  if (rv == CKR_OK && pInfo) Pad(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "p11shim over SoftHSM2");
  return rv;
}

CK_RV Shim_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

CK_RV Shim_C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  LOCKED();
  CK_RV rv = CKR_OK;
  if (TakeFailure(s, "C_GetSlotList", rv)) return rv;
  // Hold comes before the initialised check, so a held C_GetSlotList can see C_Finalize happen
  // meanwhile and return CKR_CRYPTOKI_NOT_INITIALIZED.
  Hold(s, g, "C_GetSlotList");
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  CK_ULONG n = 0;
  // Always asks for every slot and filters here: tokenPresent cannot be passed on, because a
  // pulled token is still present to the real module.
  rv = s.real->C_GetSlotList(CK_FALSE, nullptr, &n);
  if (rv != CKR_OK) return rv;
  std::vector<CK_SLOT_ID> all(n);
  if (n && (rv = s.real->C_GetSlotList(CK_FALSE, all.data(), &n)) != CKR_OK) return rv;
  all.resize(n);
  std::vector<CK_SLOT_ID> shown;
  for (CK_SLOT_ID id : all) {
    if (!TokenInitialised(s, id)) continue;
    // With real slots 0, 1 and 2, where 2 is spare and 1 is pulled, tokenPresent lists 0 and all
    // slots lists 0 and 1.
    if (tokenPresent && s.slots[id].hidden) continue;
    shown.push_back(id);
  }
  if (pSlotList == nullptr) {
    *pulCount = shown.size();
    return CKR_OK;
  }
  // The usual two-call size protocol: a short buffer gets the needed count with
  // CKR_BUFFER_TOO_SMALL.
  if (*pulCount < shown.size()) {
    *pulCount = shown.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(shown.begin(), shown.end(), pSlotList);
  *pulCount = shown.size();
  return CKR_OK;
}

CK_RV Shim_C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  LOCKED();
  CK_RV rv = CKR_OK;
  if (TakeFailure(s, "C_GetSlotInfo", rv)) return rv;
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  rv = s.real->C_GetSlotInfo(slotID, pInfo);
  if (rv == CKR_OK && pInfo) {
    // Every slot claims a removable device, so callers expect tokens to come and go.
    pInfo->flags |= CKF_REMOVABLE_DEVICE;
    // Clears the present flag of a pulled token, which the real module still reports as present.
    if (s.slots[slotID].hidden) pInfo->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
  }
  return rv;
}

CK_RV Shim_C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  LOCKED();
  CK_RV rv = CKR_OK;
  if (TakeFailure(s, "C_GetTokenInfo", rv)) return rv;
  Hold(s, g, "C_GetTokenInfo");
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Slot& slot = s.slots[slotID];
  // Checked after Hold, so a token pulled while the call slept is reported absent.
  if (slot.hidden) return CKR_TOKEN_NOT_PRESENT;
  rv = s.real->C_GetTokenInfo(slotID, pInfo);
  if (rv != CKR_OK || pInfo == nullptr) return rv;
  // The rewrites change only what the caller sees; FindSlot still matches the real serial.
  if (slot.rewriteManufacturer) Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, slot.manufacturer);
  if (slot.rewriteSerial) Pad(pInfo->serialNumber, sizeof pInfo->serialNumber, slot.serial);
  // The PIN flags come from the shim's counters: with maxTries 3, one wrong PIN gives COUNT_LOW,
  // two give COUNT_LOW and FINAL_TRY.
  if (slot.locked) pInfo->flags |= CKF_USER_PIN_LOCKED;
  if (slot.wrongPins > 0) pInfo->flags |= CKF_USER_PIN_COUNT_LOW;
  if (slot.maxTries > 0 && slot.wrongPins + 1 == slot.maxTries) pInfo->flags |= CKF_USER_PIN_FINAL_TRY;
  return rv;
}

CK_RV Shim_C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  LOCKED();
  CK_RV rv = CKR_OK;
  if (TakeFailure(s, "C_WaitForSlotEvent", rv)) return rv;
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pSlot == nullptr) return CKR_ARGUMENTS_BAD;
  bool bDontBlock = (flags & CKF_DONT_BLOCK) != 0;
  // In unsupported mode only the blocking form is refused; CKF_DONT_BLOCK still works.
  if (!bDontBlock && !s.blockingWait) return CKR_FUNCTION_NOT_SUPPORTED;
  ++s.waiters;
  s.cv.notify_all();
  // The blocking form releases the lock and sleeps until an event is queued, C_Finalize runs, or
  // the mode turns to unsupported; the non-blocking form never waits.
  s.cv.wait(g, [&] { return bDontBlock || !s.initialized || !s.events.empty() || !s.blockingWait; });
  --s.waiters;
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // Woken by a mode switch with nothing queued, the blocking form answers
  // CKR_FUNCTION_NOT_SUPPORTED; the non-blocking form with nothing queued answers CKR_NO_EVENT.
  if (s.events.empty()) return bDontBlock ? CKR_NO_EVENT : CKR_FUNCTION_NOT_SUPPORTED;
  *pSlot = s.events.front();
  s.events.pop_front();
  return CKR_OK;
}

CK_RV Shim_C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount) {
  LOCKED();
  CK_RV rv = CKR_OK;
  if (TakeFailure(s, "C_GetMechanismList", rv)) return rv;
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (s.slots[slotID].hidden) return CKR_TOKEN_NOT_PRESENT;
  // Mechanism queries reach the module without the lock, so they can overlap other shim calls.
  g.unlock();
  return s.real->C_GetMechanismList(slotID, pList, pulCount);
}

CK_RV Shim_C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  LOCKED();
  CK_RV rv = CKR_OK;
  if (TakeFailure(s, "C_GetMechanismInfo", rv)) return rv;
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (s.slots[slotID].hidden) return CKR_TOKEN_NOT_PRESENT;
  g.unlock();
  return s.real->C_GetMechanismInfo(slotID, type, pInfo);
}

CK_RV Shim_C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  LOCKED();
  CK_RV rv = CKR_OK;
  if (TakeFailure(s, "C_InitToken", rv)) return rv;
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (s.slots[slotID].hidden) return CKR_TOKEN_NOT_PRESENT;
  rv = s.real->C_InitToken(slotID, pPin, ulPinLen, pLabel);
  // A token initialised again starts unlocked with no wrong PINs; its maxTries stays.
  if (rv == CKR_OK) {
    s.slots[slotID].locked = false;
    s.slots[slotID].wrongPins = 0;
  }
  return rv;
}

CK_RV Shim_C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                         CK_SESSION_HANDLE_PTR phSession) {
  LOCKED();
  CK_RV rv = CKR_OK;
  if (TakeFailure(s, "C_OpenSession", rv)) return rv;
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (s.slots[slotID].hidden) return CKR_TOKEN_NOT_PRESENT;
  rv = s.real->C_OpenSession(slotID, flags, pApplication, Notify, phSession);
  if (rv == CKR_OK && phSession) {
    s.removed.erase(*phSession);  // the module reuses handles
    // Recorded so SessionEntry can map later calls to the slot; a pull moves the handle to
    // removed.
    s.sessions[*phSession] = slotID;
  }
  return rv;
}

CK_RV Shim_C_CloseSession(CK_SESSION_HANDLE hSession) {
  LOCKED();
  CK_RV rv = CKR_OK;
  // Unlike most calls, the initialised check comes before the failure check, so a call after
  // C_Finalize is not counted and leaves an armed failure in place.
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (TakeFailure(s, "C_CloseSession", rv)) return rv;
  if (s.removed.erase(hSession)) return CKR_OK;  // ended by the pull already
  rv = s.real->C_CloseSession(hSession);
  // The shim forgets the handle only when the module agreed; after a failure it is still treated
  // as live.
  if (rv == CKR_OK) s.sessions.erase(hSession);
  return rv;
}

CK_RV Shim_C_CloseAllSessions(CK_SLOT_ID slotID) {
  LOCKED();
  CK_RV rv = CKR_OK;
  if (TakeFailure(s, "C_CloseAllSessions", rv)) return rv;
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // A pulled token's sessions are already in removed, so there is nothing to close.
  if (s.slots[slotID].hidden) return CKR_TOKEN_NOT_PRESENT;
  rv = s.real->C_CloseAllSessions(slotID);
  if (rv == CKR_OK)
    for (auto it = s.sessions.begin(); it != s.sessions.end();) it = it->second == slotID ? s.sessions.erase(it) : ++it;
  return rv;
}

CK_RV Shim_C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  LOCKED();
  CK_SLOT_ID id = 0;
  CK_RV rv = SessionEntry(s, "C_Login", hSession, &id);
  if (rv != CKR_OK) return rv;
  // Only user logins on sessions the shim knows count toward the lockout; other user types pass
  // straight through.
  bool bUser = userType == CKU_USER && s.sessions.count(hSession);
  // A locked slot refuses without asking the module, so the module's own PIN state is not touched.
  if (bUser && s.slots[id].locked) return CKR_PIN_LOCKED;
  // The login runs without the lock; the slot's counters are updated after it is taken again.
  g.unlock();
  rv = s.real->C_Login(hSession, userType, pPin, ulPinLen);
  if (!bUser) return rv;
  g.lock();
  Slot& slot = s.slots[id];
  // A success, or an answer that the user is already logged in, clears the wrong-PIN count.
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
    slot.wrongPins = 0;
  } else if (rv == CKR_PIN_INCORRECT && slot.maxTries > 0 && ++slot.wrongPins >= slot.maxTries) {
    slot.locked = true;
    rv = CKR_PIN_LOCKED;
  }
  return rv;
}

CK_RV Shim_C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  LOCKED();
  CK_SLOT_ID id = 0;
  CK_RV rv = SessionEntry(s, "C_InitPIN", hSession, &id);
  if (rv != CKR_OK) return rv;
  g.unlock();
  rv = s.real->C_InitPIN(hSession, pPin, ulPinLen);
  g.lock();
  // A new user PIN unlocks the slot, if the session is still live after the call.
  if (rv == CKR_OK && s.sessions.count(hSession)) {
    s.slots[id].locked = false;
    s.slots[id].wrongPins = 0;
  }
  return rv;
}

CK_RV Shim_C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount) {
  LOCKED();
  CK_RV rv = SessionEntry(s, "C_GetAttributeValue", hSession);
  if (rv != CKR_OK) return rv;
  CK_ATTRIBUTE_TYPE vendor = VendorAttrOf(s, hSession);
  g.unlock();
  // Without a vendor mapping the caller's template goes through unchanged.
  if (vendor == 0 || pTemplate == nullptr) return s.real->C_GetAttributeValue(hSession, hObject, pTemplate, ulCount);
  std::vector<CK_ATTRIBUTE> t = MapTemplate(pTemplate, ulCount, vendor);
  // The module writes values into the caller's buffers through the copied template, so only the
  // lengths need copying back.
  rv = s.real->C_GetAttributeValue(hSession, hObject, t.data(), ulCount);
  // With a template of the vendor attribute and CKA_LABEL, on an object labelled "c1", the lengths
  // come back as 2 and 0.
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    // The label proper reads empty: only the vendor attribute names the container.
    pTemplate[i].ulValueLen = pTemplate[i].type == CKA_LABEL && t[i].ulValueLen != CK_UNAVAILABLE_INFORMATION
                                  ? 0
                                  : t[i].ulValueLen;
  }
  return rv;
}

CK_RV Shim_C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  LOCKED();
  CK_RV rv = SessionEntry(s, "C_FindObjectsInit", hSession);
  if (rv != CKR_OK) return rv;
  // A search by the vendor attribute becomes a search by CKA_LABEL.
  std::vector<CK_ATTRIBUTE> t = MapTemplate(pTemplate, ulCount, VendorAttrOf(s, hSession));
  g.unlock();
  // A null template stays null instead of pointing into an empty vector.
  return s.real->C_FindObjectsInit(hSession, pTemplate ? t.data() : nullptr, ulCount);
}

CK_RV Shim_C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                          CK_OBJECT_HANDLE_PTR phObject) {
  LOCKED();
  CK_RV rv = SessionEntry(s, "C_CreateObject", hSession);
  if (rv != CKR_OK) return rv;
  // A vendor attribute given at creation is stored as the object's CKA_LABEL.
  std::vector<CK_ATTRIBUTE> t = MapTemplate(pTemplate, ulCount, VendorAttrOf(s, hSession));
  g.unlock();
  return s.real->C_CreateObject(hSession, pTemplate ? t.data() : nullptr, ulCount, phObject);
}

CK_RV Shim_C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount) {
  LOCKED();
  CK_RV rv = SessionEntry(s, "C_SetAttributeValue", hSession);
  if (rv != CKR_OK) return rv;
  std::vector<CK_ATTRIBUTE> t = MapTemplate(pTemplate, ulCount, VendorAttrOf(s, hSession));
  g.unlock();
  return s.real->C_SetAttributeValue(hSession, hObject, pTemplate ? t.data() : nullptr, ulCount);
}

CK_RV Shim_C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  LOCKED();
  CK_RV rv = SessionEntry(s, "C_CopyObject", hSession);
  if (rv != CKR_OK) return rv;
  std::vector<CK_ATTRIBUTE> t = MapTemplate(pTemplate, ulCount, VendorAttrOf(s, hSession));
  g.unlock();
  return s.real->C_CopyObject(hSession, hObject, pTemplate ? t.data() : nullptr, ulCount, phNewObject);
}

CK_RV Shim_C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                             CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                             CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  LOCKED();
  CK_RV rv = SessionEntry(s, "C_GenerateKeyPair", hSession);
  if (rv != CKR_OK) return rv;
  CK_ATTRIBUTE_TYPE vendor = VendorAttrOf(s, hSession);
  // Both templates are mapped, so the container name lands in the label of each key of the pair.
  std::vector<CK_ATTRIBUTE> pub = MapTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount, vendor);
  std::vector<CK_ATTRIBUTE> priv = MapTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, vendor);
  g.unlock();
  return s.real->C_GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate ? pub.data() : nullptr,
                                   ulPublicKeyAttributeCount, pPrivateKeyTemplate ? priv.data() : nullptr,
                                   ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
}

// Calls on a session that the shim only counts, fails on request and refuses once pulled.
#define SHIM_SESSION_FORWARD(fn, params, args)        \
  CK_RV Shim_##fn params {                             \
    LOCKED();                                          \
    CK_RV rv = SessionEntry(s, #fn, hSession);         \
    if (rv != CKR_OK) return rv;                       \
    g.unlock();                                        \
    return s.real->fn args;                            \
  }

// The macro maps no templates, so C_GenerateKey, C_UnwrapKey and C_DeriveKey below forward their
// templates as given.
SHIM_SESSION_FORWARD(C_SetPIN,
                     (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                      CK_ULONG ulNewLen),
                     (hSession, pOldPin, ulOldLen, pNewPin, ulNewLen))
SHIM_SESSION_FORWARD(C_GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo), (hSession, pInfo))
SHIM_SESSION_FORWARD(C_GetOperationState,
                     (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pState, CK_ULONG_PTR pulLen),
                     (hSession, pState, pulLen))
SHIM_SESSION_FORWARD(C_SetOperationState,
                     (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pState, CK_ULONG ulLen, CK_OBJECT_HANDLE hEnc,
                      CK_OBJECT_HANDLE hAuth),
                     (hSession, pState, ulLen, hEnc, hAuth))
SHIM_SESSION_FORWARD(C_Logout, (CK_SESSION_HANDLE hSession), (hSession))
SHIM_SESSION_FORWARD(C_DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject), (hSession, hObject))
SHIM_SESSION_FORWARD(C_GetObjectSize,
                     (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize),
                     (hSession, hObject, pulSize))
SHIM_SESSION_FORWARD(C_FindObjects,
                     (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMax, CK_ULONG_PTR pulCount),
                     (hSession, phObject, ulMax, pulCount))
SHIM_SESSION_FORWARD(C_FindObjectsFinal, (CK_SESSION_HANDLE hSession), (hSession))
SHIM_SESSION_FORWARD(C_EncryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMech, CK_OBJECT_HANDLE hKey),
                     (hSession, pMech, hKey))
SHIM_SESSION_FORWARD(C_Encrypt,
                     (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                      CK_ULONG_PTR pulOutLen),
                     (hSession, pData, ulDataLen, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_EncryptUpdate,
                     (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                      CK_ULONG_PTR pulOutLen),
                     (hSession, pData, ulDataLen, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_EncryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen),
                     (hSession, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_DecryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMech, CK_OBJECT_HANDLE hKey),
                     (hSession, pMech, hKey))
SHIM_SESSION_FORWARD(C_Decrypt,
                     (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                      CK_ULONG_PTR pulOutLen),
                     (hSession, pData, ulDataLen, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_DecryptUpdate,
                     (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                      CK_ULONG_PTR pulOutLen),
                     (hSession, pData, ulDataLen, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_DecryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen),
                     (hSession, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMech), (hSession, pMech))
SHIM_SESSION_FORWARD(C_Digest,
                     (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                      CK_ULONG_PTR pulOutLen),
                     (hSession, pData, ulDataLen, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen),
                     (hSession, pPart, ulPartLen))
SHIM_SESSION_FORWARD(C_DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey), (hSession, hKey))
SHIM_SESSION_FORWARD(C_DigestFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen),
                     (hSession, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_SignInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMech, CK_OBJECT_HANDLE hKey),
                     (hSession, pMech, hKey))
SHIM_SESSION_FORWARD(C_Sign,
                     (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                      CK_ULONG_PTR pulOutLen),
                     (hSession, pData, ulDataLen, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen),
                     (hSession, pPart, ulPartLen))
SHIM_SESSION_FORWARD(C_SignFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen),
                     (hSession, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_SignRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMech, CK_OBJECT_HANDLE hKey),
                     (hSession, pMech, hKey))
SHIM_SESSION_FORWARD(C_SignRecover,
                     (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                      CK_ULONG_PTR pulOutLen),
                     (hSession, pData, ulDataLen, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_VerifyInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMech, CK_OBJECT_HANDLE hKey),
                     (hSession, pMech, hKey))
SHIM_SESSION_FORWARD(C_Verify,
                     (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSig,
                      CK_ULONG ulSigLen),
                     (hSession, pData, ulDataLen, pSig, ulSigLen))
SHIM_SESSION_FORWARD(C_VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen),
                     (hSession, pPart, ulPartLen))
SHIM_SESSION_FORWARD(C_VerifyFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSig, CK_ULONG ulSigLen),
                     (hSession, pSig, ulSigLen))
SHIM_SESSION_FORWARD(C_VerifyRecoverInit,
                     (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMech, CK_OBJECT_HANDLE hKey),
                     (hSession, pMech, hKey))
SHIM_SESSION_FORWARD(C_VerifyRecover,
                     (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSig, CK_ULONG ulSigLen, CK_BYTE_PTR pOut,
                      CK_ULONG_PTR pulOutLen),
                     (hSession, pSig, ulSigLen, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_DigestEncryptUpdate,
                     (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pOut,
                      CK_ULONG_PTR pulOutLen),
                     (hSession, pPart, ulPartLen, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_DecryptDigestUpdate,
                     (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pOut,
                      CK_ULONG_PTR pulOutLen),
                     (hSession, pPart, ulPartLen, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_SignEncryptUpdate,
                     (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pOut,
                      CK_ULONG_PTR pulOutLen),
                     (hSession, pPart, ulPartLen, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_DecryptVerifyUpdate,
                     (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pOut,
                      CK_ULONG_PTR pulOutLen),
                     (hSession, pPart, ulPartLen, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_GenerateKey,
                     (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMech, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phKey),
                     (hSession, pMech, pTemplate, ulCount, phKey))
SHIM_SESSION_FORWARD(C_WrapKey,
                     (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMech, CK_OBJECT_HANDLE hWrapping,
                      CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen),
                     (hSession, pMech, hWrapping, hKey, pOut, pulOutLen))
SHIM_SESSION_FORWARD(C_UnwrapKey,
                     (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMech, CK_OBJECT_HANDLE hUnwrapping,
                      CK_BYTE_PTR pWrapped, CK_ULONG ulWrappedLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phKey),
                     (hSession, pMech, hUnwrapping, pWrapped, ulWrappedLen, pTemplate, ulCount, phKey))
SHIM_SESSION_FORWARD(C_DeriveKey,
                     (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMech, CK_OBJECT_HANDLE hBase,
                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey),
                     (hSession, pMech, hBase, pTemplate, ulCount, phKey))
SHIM_SESSION_FORWARD(C_SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen),
                     (hSession, pSeed, ulSeedLen))
SHIM_SESSION_FORWARD(C_GenerateRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulLen),
                     (hSession, pData, ulLen))
SHIM_SESSION_FORWARD(C_GetFunctionStatus, (CK_SESSION_HANDLE hSession), (hSession))
SHIM_SESSION_FORWARD(C_CancelFunction, (CK_SESSION_HANDLE hSession), (hSession))

CK_FUNCTION_LIST g_functionList = {
    {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
    Shim_C_Initialize, Shim_C_Finalize, Shim_C_GetInfo, Shim_C_GetFunctionList, Shim_C_GetSlotList,
    Shim_C_GetSlotInfo, Shim_C_GetTokenInfo, Shim_C_GetMechanismList, Shim_C_GetMechanismInfo, Shim_C_InitToken,
    Shim_C_InitPIN, Shim_C_SetPIN, Shim_C_OpenSession, Shim_C_CloseSession, Shim_C_CloseAllSessions,
    Shim_C_GetSessionInfo, Shim_C_GetOperationState, Shim_C_SetOperationState, Shim_C_Login, Shim_C_Logout,
    Shim_C_CreateObject, Shim_C_CopyObject, Shim_C_DestroyObject, Shim_C_GetObjectSize, Shim_C_GetAttributeValue,
    Shim_C_SetAttributeValue, Shim_C_FindObjectsInit, Shim_C_FindObjects, Shim_C_FindObjectsFinal,
    Shim_C_EncryptInit, Shim_C_Encrypt, Shim_C_EncryptUpdate, Shim_C_EncryptFinal, Shim_C_DecryptInit,
    Shim_C_Decrypt, Shim_C_DecryptUpdate, Shim_C_DecryptFinal, Shim_C_DigestInit, Shim_C_Digest,
    Shim_C_DigestUpdate, Shim_C_DigestKey, Shim_C_DigestFinal, Shim_C_SignInit, Shim_C_Sign, Shim_C_SignUpdate,
    Shim_C_SignFinal, Shim_C_SignRecoverInit, Shim_C_SignRecover, Shim_C_VerifyInit, Shim_C_Verify,
    Shim_C_VerifyUpdate, Shim_C_VerifyFinal, Shim_C_VerifyRecoverInit, Shim_C_VerifyRecover,
    Shim_C_DigestEncryptUpdate, Shim_C_DecryptDigestUpdate, Shim_C_SignEncryptUpdate, Shim_C_DecryptVerifyUpdate,
    Shim_C_GenerateKey, Shim_C_GenerateKeyPair, Shim_C_WrapKey, Shim_C_UnwrapKey, Shim_C_DeriveKey,
    Shim_C_SeedRandom, Shim_C_GenerateRandom, Shim_C_GetFunctionStatus, Shim_C_CancelFunction,
    Shim_C_WaitForSlotEvent,
};

// Works before C_Initialize and is the first call a PKCS#11 loader makes, so the control server is
// started here.
CK_RV Shim_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  StartControl();
  *ppFunctionList = &g_functionList;
  return CKR_OK;
}

}  // namespace

// The only PKCS#11 symbol exported; every other function is reached through the returned list.
SHIM_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  return Shim_C_GetFunctionList(ppFunctionList);
}

SHIM_EXPORT int P11SHIM_Command(const char* szLine, char* szReply, size_t ulReplyLen) {
  // The line is cut at 4096 bytes. A null line runs as an empty command and gets the usage error.
  std::string reply = Command(szLine ? std::string(szLine, strnlen(szLine, 4096)) : std::string());
  if (szReply && ulReplyLen) {
    // The reply is cut to ulReplyLen - 1 bytes and always NUL-terminated: a 16-byte buffer gets at
    // most 15 characters. The return value is taken from the full reply.
    size_t n = std::min(reply.size(), ulReplyLen - 1);
    std::memcpy(szReply, reply.data(), n);
    szReply[n] = '\0';
  }
  // 0 for a reply starting with OK, 1 for any other.
  return reply.rfind("OK", 0) == 0 ? 0 : 1;
}

// Unloading the library ends the control thread.
__attribute__((destructor)) static void P11ShimUnload() { orva::tools::StopControlServer(); }
