// The shim against SoftHSM2: what it adds (pulled tokens, slot events, identity rewrites, the
// vendor container attribute, injected failures) and that it stays a plain module for an outside
// caller (pkcs11-tool signs through it, openssl checks the signature).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "testing/ChildProcess.h"
#include "testing/SoftHsm.h"
#include "testing/TestEnv.h"
#include "testing/TestPki.h"
#include "tools/p11shim/P11ShimControl.h"

using namespace orva::testing;

namespace {

constexpr const char* kUserPin = "demo1234";
constexpr const char* kSoPin = "admin1234";

// Polls every 10 ms for ms / 10 rounds, then checks once more, so a true condition is never missed
// at the deadline. With the default 5000 that is 500 polls and about five seconds; an ms below 10
// skips the loop and leaves only the final check.
bool WaitForCondition(const std::function<bool()>& pred, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Token information fields are fixed-width, blank-padded and not NUL-terminated, so the whole
// field is copied and only trailing blanks are cut. A 32-byte label holding "Shim A" plus 26
// blanks gives "Shim A"; inner blanks stay.
std::string Text(const unsigned char* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class P11ShimTest : public ::testing::Test {
 protected:
  // Builds the store once for the whole suite: token "Shim A" gets an RSA key under container
  // CON_A, and "Shim B" is only initialised. An ASSERT here leaves this function early and fails
  // the suite.
  static void SetUpTestSuite() {
    s_dir = MakeTempDir("shim");
    s_store = new SoftHsmStore(s_dir + "/hsm");
    std::string err;
    ASSERT_TRUE(s_store->AddRsaToken("Shim A", kSoPin, kUserPin, "CON_A", &err)) << err;
    ASSERT_TRUE(s_store->InitToken("Shim B", kSoPin, kUserPin, &err)) << err;
    s_store->UseInProcess();
    // Set before the module is loaded; the same socket path is handed to p11shimctl in the socket
    // test.
    setenv("P11SHIM_CONTROL", (s_dir + "/ctl.sock").c_str(), 1);
    s_lib = dlopen(SoftHsmStore::ShimPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(s_lib, nullptr) << dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(s_lib, "C_GetFunctionList"));
    // Taken from the same handle as C_GetFunctionList, so the controls act on the very module
    // instance that s_f calls into.
    s_cmd = reinterpret_cast<PFN_P11SHIM_Command>(dlsym(s_lib, "P11SHIM_Command"));
    ASSERT_TRUE(get && s_cmd);
    ASSERT_EQ(get(&s_f), CKR_OK);
  }
  static void TearDownTestSuite() {
    // The shim (and SoftHSM2 behind it) stays loaded: unloaded, what their globals still hold
    // would read as leaks.
    delete s_store;
  }

  // Each test starts from a fresh C_Initialize with OS locking and a reset, so every token is in
  // and nothing is armed. Slots are looked up by label each time. SlotOf returns 0 when a label is
  // missing, so two misses would compare equal, and the ASSERT_NE catches that.
  void SetUp() override {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(s_f->C_Initialize(&args), CKR_OK);
    ASSERT_EQ(Cmd("reset"), "OK");
    m_slotA = SlotOf("Shim A");
    m_slotB = SlotOf("Shim B");
    ASSERT_NE(m_slotA, m_slotB);
  }
  // Reset comes before C_Finalize so a test that ends with a token pulled or a failure armed
  // leaves nothing for the next one; the C_Finalize result is ignored.
  void TearDown() override {
    Cmd("reset");
    s_f->C_Finalize(nullptr);
  }

  // The reply is cut to 255 bytes plus the terminator. The int result is dropped, and callers
  // compare the reply text instead.
  static std::string Cmd(const std::string& line) {
    char reply[256] = {};
    s_cmd(line.c_str(), reply, sizeof reply);
    return reply;
  }
  // Uses the usual two-call pattern: first ask for the count, then fill the buffer. The vector is
  // shrunk to the second n, which may come back smaller. CK_TRUE lists only slots holding a token.
  std::vector<CK_SLOT_ID> Slots(CK_BBOOL present) {
    CK_ULONG n = 0;
    EXPECT_EQ(s_f->C_GetSlotList(present, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> v(n);
    if (n) {
      EXPECT_EQ(s_f->C_GetSlotList(present, v.data(), &n), CKR_OK);
    }
    v.resize(n);
    return v;
  }
  // Searches every slot, including empty ones; an empty slot fails C_GetTokenInfo and is skipped.
  // When nothing matches, it records a nonfatal failure and returns 0.
  CK_SLOT_ID SlotOf(const std::string& label) {
    for (CK_SLOT_ID s : Slots(CK_FALSE)) {
      CK_TOKEN_INFO t;
      if (s_f->C_GetTokenInfo(s, &t) == CKR_OK && Text(t.label, sizeof t.label) == label) return s;
    }
    ADD_FAILURE() << "no token " << label;
    return 0;
  }
  CK_SESSION_HANDLE Open(CK_SLOT_ID slot) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(s_f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  // C_Login takes a non-const pointer, hence the const_cast. The length comes from size(), so no
  // terminator is passed.
  CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const std::string& pin) {
    return s_f->C_Login(h, type, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
  }
  // Label objects of a class whose `attr` equals `value`.
  CK_ULONG CountObjects(CK_SESSION_HANDLE h, CK_ATTRIBUTE_TYPE attr, const std::string& value) {
    // The value is passed without its terminator, with ulValueLen set to the string size. One
    // C_FindObjects call with room for 16 handles means any count above 16 reads as 16.
    CK_ATTRIBUTE t[] = {{attr, const_cast<char*>(value.data()), value.size()}};
    EXPECT_EQ(s_f->C_FindObjectsInit(h, t, 1), CKR_OK);
    CK_OBJECT_HANDLE objs[16];
    CK_ULONG n = 0;
    EXPECT_EQ(s_f->C_FindObjects(h, objs, 16, &n), CKR_OK);
    s_f->C_FindObjectsFinal(h);
    return n;
  }

  // Shared by all tests of the suite; only m_slotA and m_slotB are per test.
  static inline std::string s_dir;
  static inline SoftHsmStore* s_store = nullptr;
  static inline void* s_lib = nullptr;
  static inline CK_FUNCTION_LIST_PTR s_f = nullptr;
  static inline PFN_P11SHIM_Command s_cmd = nullptr;
  CK_SLOT_ID m_slotA = 0, m_slotB = 0;
};

TEST_F(P11ShimTest, OnlyInitialisedTokensAreListed) {
  // SoftHSM2 always adds a spare slot with an uninitialised token; the shim never shows it.
  EXPECT_EQ(Slots(CK_TRUE).size(), 2u);
  // Both lists having two entries shows the spare slot is hidden even from the list that includes
  // empty slots.
  EXPECT_EQ(Slots(CK_FALSE).size(), 2u);
}

TEST_F(P11ShimTest, PulledTokenLeavesSlotAndEndsSessions) {
  CK_SESSION_HANDLE h = Open(m_slotA);
  ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
  ASSERT_EQ(Cmd("unplug Shim A"), "OK");

  // The pulled slot leaves the present list but stays in the full list, where it reports no token.
  EXPECT_EQ(Slots(CK_TRUE), std::vector<CK_SLOT_ID>{m_slotB});
  EXPECT_EQ(Slots(CK_FALSE).size(), 2u);
  CK_SLOT_INFO si;
  ASSERT_EQ(s_f->C_GetSlotInfo(m_slotA, &si), CKR_OK);
  EXPECT_EQ(si.flags & CKF_TOKEN_PRESENT, 0u);
  CK_TOKEN_INFO ti;
  EXPECT_EQ(s_f->C_GetTokenInfo(m_slotA, &ti), CKR_TOKEN_NOT_PRESENT);
  CK_SESSION_HANDLE h2 = 0;
  EXPECT_EQ(s_f->C_OpenSession(m_slotA, CKF_SERIAL_SESSION, nullptr, nullptr, &h2), CKR_TOKEN_NOT_PRESENT);
  CK_BYTE r[8];
  // While the token is out, a session opened before answers CKR_DEVICE_REMOVED rather than an
  // invalid handle.
  EXPECT_EQ(s_f->C_GenerateRandom(h, r, sizeof r), CKR_DEVICE_REMOVED);

  // Back in: the old session stays gone, a new one starts logged out.
  ASSERT_EQ(Cmd("plug Shim A"), "OK");
  // After the token goes back in, the same handle is no longer known.
  EXPECT_EQ(s_f->C_GenerateRandom(h, r, sizeof r), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE h3 = Open(m_slotA);
  CK_SESSION_INFO info;
  ASSERT_EQ(s_f->C_GetSessionInfo(h3, &info), CKR_OK);
  EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
  EXPECT_EQ(s_f->C_CloseSession(h), CKR_OK);
}

TEST_F(P11ShimTest, SlotEventsBlockingAndNot) {
  CK_SLOT_ID slot = 0;
  // The queue is empty at the start of a test, after initialisation and reset.
  EXPECT_EQ(s_f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  auto waiter = std::async(std::launch::async, [&] {
    CK_SLOT_ID s = 0;
    CK_RV rv = s_f->C_WaitForSlotEvent(0, &s, nullptr);
    return std::make_pair(rv, s);
  });
  // Waits until the thread is really blocked, so the unplug event reaches a waiting caller instead
  // of sitting queued beforehand.
  ASSERT_TRUE(WaitForCondition([] { return Cmd("waiters") == "OK 1"; }));
  ASSERT_EQ(Cmd("unplug Shim B"), "OK");
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [rv, s] = waiter.get();
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(s, m_slotB);
  // Queued events are handed out without blocking too.
  ASSERT_EQ(Cmd("plug Shim B"), "OK");
  EXPECT_EQ(s_f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, m_slotB);
  // One plug gives one event; the second non-blocking call shows the queue is drained.
  EXPECT_EQ(s_f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

TEST_F(P11ShimTest, FinalizeEndsBlockingWaitAndUnsupportedWaitAnswers54) {
  auto waiter = std::async(std::launch::async, [&] {
    CK_SLOT_ID s = 0;
    return s_f->C_WaitForSlotEvent(0, &s, nullptr);
  });
  ASSERT_TRUE(WaitForCondition([] { return Cmd("waiters") == "OK 1"; }));
  ASSERT_EQ(s_f->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Finalize wakes the blocked wait with CKR_CRYPTOKI_NOT_INITIALIZED. The library is then
  // initialised again, so the rest of the test and TearDown have a live module.
  EXPECT_EQ(waiter.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(s_f->C_Initialize(&args), CKR_OK);

  ASSERT_EQ(Cmd("wait unsupported"), "OK");
  CK_SLOT_ID s = 0;
  EXPECT_EQ(s_f->C_WaitForSlotEvent(0, &s, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  // In unsupported mode only the blocking form is refused; the non-blocking form still answers
  // normally.
  EXPECT_EQ(s_f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr), CKR_NO_EVENT);
}

TEST_F(P11ShimTest, IdentityRewrite) {
  CK_TOKEN_INFO before;
  // Read before the rewrite to learn the real serial number.
  ASSERT_EQ(s_f->C_GetTokenInfo(m_slotA, &before), CKR_OK);
  ASSERT_EQ(Cmd("manufacturer \"Shim A\" Feitian Technologies"), "OK");
  ASSERT_EQ(Cmd("serial \"Shim A\" ORVATESTA0000001"), "OK");
  CK_TOKEN_INFO t;
  ASSERT_EQ(s_f->C_GetTokenInfo(m_slotA, &t), CKR_OK);
  EXPECT_EQ(Text(t.manufacturerID, sizeof t.manufacturerID), "Feitian Technologies");
  EXPECT_EQ(Text(t.serialNumber, sizeof t.serialNumber), "ORVATESTA0000001");
  // The real serial still names the slot for the controls.
  EXPECT_EQ(Cmd("unplug " + Text(before.serialNumber, sizeof before.serialNumber)), "OK");
  EXPECT_EQ(Slots(CK_TRUE).size(), 1u);
}

TEST_F(P11ShimTest, VendorContainerAttribute) {
  const CK_ATTRIBUTE_TYPE kVendor = 0x80000066;
  // The same value as kVendor above, given in the command's text form.
  ASSERT_EQ(Cmd("vendor \"Shim A\" 0x80000066"), "OK");
  CK_SESSION_HANDLE h = Open(m_slotA);
  // Searches by the vendor attribute find the container; the label proper reads empty.
  EXPECT_EQ(CountObjects(h, kVendor, "CON_A"), 4u);  // certificates and public keys; private keys hide
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
  ASSERT_EQ(s_f->C_FindObjectsInit(h, t, 1), CKR_OK);
  CK_OBJECT_HANDLE obj = 0;
  CK_ULONG n = 0;
  ASSERT_EQ(s_f->C_FindObjects(h, &obj, 1, &n), CKR_OK);
  s_f->C_FindObjectsFinal(h);
  ASSERT_EQ(n, 1u);
  char vendor[64] = {}, label[64] = {};
  CK_ATTRIBUTE read[] = {{kVendor, vendor, sizeof vendor}, {CKA_LABEL, label, sizeof label}};
  ASSERT_EQ(s_f->C_GetAttributeValue(h, obj, read, 2), CKR_OK);
  EXPECT_EQ(std::string(vendor, read[0].ulValueLen), "CON_A");
  // A zero length shows CKA_LABEL reads empty while the container name is served only through the
  // vendor attribute.
  EXPECT_EQ(read[1].ulValueLen, 0u);
}

TEST_F(P11ShimTest, InjectedFailures) {
  CK_SESSION_HANDLE h = Open(m_slotA);
  // The next call of a function answers the code, once.
  ASSERT_EQ(Cmd("fail C_GenerateRandom 0x30"), "OK");
  CK_BYTE r[4];
  // The armed code answers exactly one call; the next call goes through to the token.
  EXPECT_EQ(s_f->C_GenerateRandom(h, r, sizeof r), CKR_DEVICE_ERROR);
  EXPECT_EQ(s_f->C_GenerateRandom(h, r, sizeof r), CKR_OK);

  // Lockout after two wrong PINs in a row; the administrator's new user PIN ends it.
  ASSERT_EQ(Cmd("tries \"Shim A\" 2"), "OK");
  EXPECT_EQ(Login(h, CKU_USER, "wrong-1"), CKR_PIN_INCORRECT);
  CK_TOKEN_INFO t;
  ASSERT_EQ(s_f->C_GetTokenInfo(m_slotA, &t), CKR_OK);
  // After the first wrong PIN with a limit of two, the token reports that one try is left.
  EXPECT_NE(t.flags & CKF_USER_PIN_FINAL_TRY, 0u);
  EXPECT_EQ(Login(h, CKU_USER, "wrong-2"), CKR_PIN_LOCKED);
  // While locked, even the right PIN is refused; only the SO setting a new user PIN clears it.
  EXPECT_EQ(Login(h, CKU_USER, kUserPin), CKR_PIN_LOCKED);
  ASSERT_EQ(Login(h, CKU_SO, kSoPin), CKR_OK);
  // 8 is the length of "demo1234".
  ASSERT_EQ(s_f->C_InitPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)), 8), CKR_OK);
  ASSERT_EQ(s_f->C_Logout(h), CKR_OK);
  EXPECT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);

  // "lock" locks at once.
  s_f->C_Logout(h);
  ASSERT_EQ(Cmd("lock Shim A"), "OK");
  EXPECT_EQ(Login(h, CKU_USER, kUserPin), CKR_PIN_LOCKED);
}

TEST_F(P11ShimTest, TokenPulledAtTheNextCallOfAFunction) {
  CK_SESSION_HANDLE h = Open(m_slotA);
  ASSERT_EQ(Cmd("pull \"Shim A\" C_GenerateRandom"), "OK");
  CK_BYTE r[4];
  EXPECT_EQ(s_f->C_GenerateRandom(h, r, sizeof r), CKR_DEVICE_REMOVED);
  EXPECT_EQ(Slots(CK_TRUE), std::vector<CK_SLOT_ID>{m_slotB});
  CK_SLOT_ID s = 0;
  // A pull at a function call queues a slot event, just as unplug does.
  EXPECT_EQ(s_f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr), CKR_OK);
  EXPECT_EQ(s, m_slotA);
}

TEST_F(P11ShimTest, LockingModesOfInitialize) {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  struct Row {
    const char* mode;
    CK_RV withoutArgs, withLocking;
  } rows[] = {{"locking require", CKR_CANT_LOCK, CKR_OK},
              {"locking refuse", CKR_OK, CKR_CANT_LOCK},
              {"locking any", CKR_OK, CKR_OK}};
  // Each row finalises the running library, then tries both forms. A refused C_Initialize(&args)
  // is followed by C_Initialize(nullptr), which then returns OK in every row, so the next row and
  // TearDown find it initialised. For "locking refuse": nullptr gives OK and is finalised, &args
  // gives CKR_CANT_LOCK, and nullptr again gives OK.
  for (const auto& r : rows) {
    ASSERT_EQ(Cmd(r.mode), "OK");
    ASSERT_EQ(s_f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(s_f->C_Initialize(nullptr), r.withoutArgs) << r.mode;
    if (r.withoutArgs == CKR_OK) {
      ASSERT_EQ(s_f->C_Finalize(nullptr), CKR_OK);
    }
    EXPECT_EQ(s_f->C_Initialize(&args), r.withLocking) << r.mode;
    if (r.withLocking != CKR_OK) {
      ASSERT_EQ(s_f->C_Initialize(nullptr), CKR_OK);
    }
  }
}

TEST_F(P11ShimTest, ControlsTable) {
  struct Row {
    const char* line;
    const char* replyStart;
  } rows[] = {
      {"unplug Nobody", "ERR 0x00000003"},    {"fail C_Sign", "ERR 0x00000007"},
      {"fail C_Sign zero", "ERR 0x00000007"}, {"wait sometimes", "ERR 0x00000007"},
      {"tries \"Shim A\" many", "ERR 0x00000007"}, {"frobnicate", "ERR 0x00000007"},
      {"count C_Initialize", "OK "},          {"slots", "OK "},
  };
  // rfind with position 0 is a starts-with test. On a mismatch Cmd runs a second time only to
  // print the reply. Unknown names and malformed arguments get different codes.
  for (const auto& r : rows) EXPECT_EQ(Cmd(r.line).rfind(r.replyStart, 0), 0u) << r.line << " -> " << Cmd(r.line);
}

TEST_F(P11ShimTest, ControlSocketAndAnOutsideCallerThroughTheShim) {
  // The control command reaches the module of this process through its socket.
  std::string out;
  // -s names the socket explicitly. Exit status 0 and "OK" mean the unplug went through the
  // socket, and this process's slot list shows the effect.
  ASSERT_EQ(RunProgram({SoftHsmStore::ShimCtlPath(), "-s", s_dir + "/ctl.sock", "unplug", "Shim B"}, out), 0) << out;
  EXPECT_EQ(out, "OK\n");
  EXPECT_EQ(Slots(CK_TRUE).size(), 1u);
  // Exit status 1 is p11shimctl's code for a refused command.
  EXPECT_EQ(RunProgram({SoftHsmStore::ShimCtlPath(), "-s", s_dir + "/ctl.sock", "frobnicate"}, out), 1);

  // pkcs11-tool signs through the shim in a process of its own; openssl checks the signature.
  std::string data = s_dir + "/data.bin", sig = s_dir + "/data.sig";
  WriteFile(data, "message signed through the shim");
  // The child gets the store's environment entry and an empty P11SHIM_CONTROL, so it does not
  // inherit this process's socket path. Its own module instance still shows "Shim A" by label.
  int code = RunProgram({"pkcs11-tool", "--module", SoftHsmStore::ShimPath(), "--token-label", "Shim A", "--login",
                         "--pin", kUserPin, "--sign", "--mechanism", "SHA256-RSA-PKCS", "--id", "01", "--input-file",
                         data, "--output-file", sig},
                        out, 30000, {s_store->EnvEntry(), "P11SHIM_CONTROL="});
  ASSERT_EQ(code, 0) << out;
  // openssl checks the signature against the public key of the PKI's "rsa-sign" pair, which must
  // match the key on "Shim A" that has id 01.
  code = RunProgram({"openssl", "dgst", "-sha256", "-verify", TestPkiKeyPath("rsa-sign", true), "-signature", sig, data},
                    out);
  EXPECT_EQ(code, 0) << out;
}

}  // namespace
