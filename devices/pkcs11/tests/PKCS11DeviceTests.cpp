// The PKCS#11 binding and device against SoftHSM2 behind the shim: the call layer (one result
// table, C_Initialize with the system's locks and counted per library), the device's
// information and PIN work, the certificate list with its containers, and the maker's
// container attribute.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "certificates/X509Certificate.h"
#include "devices/pkcs11/PKCS11Device.h"
#include "devices/pkcs11/PKCS11Module.h"
#include "devices/pkcs11/tests/P11TestKit.h"
#include "foundation/ResultCodes.h"
#include "testing/SoftHsm.h"

using namespace orva::testing;
using namespace orva::testing::p11;

namespace {

// Each test starts with the store set up, a fresh binding and a reset shim; TearDown resets the
// shim again and, once the binding is released, requires that no CPKCS11Module remains loaded, so
// a test that keeps a device or a second binding fails there.
class PKCS11DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpStore();
    // SetUpStore's ASSERT only returns from that helper, so HasFatalFailure is what stops SetUp
    // after a failed store.
    ASSERT_FALSE(HasFatalFailure());
    m_proxy = LoadProxy();
    ASSERT_TRUE(m_proxy);
    ASSERT_EQ(Shim("reset"), "OK");
  }
  void TearDown() override {
    Shim("reset");
    // Tests that released m_proxy themselves leave it null here, and reset on a null pointer does
    // nothing.
    m_proxy.reset();
    EXPECT_EQ(CPKCS11Module::LoadedCount(), 0u) << "a device or binding kept the module";
  }
  std::shared_ptr<CPKCS11Proxy> m_proxy;
};

// Standard results map onto codes from 0x81000000, two vendor values share codes with other
// results (0x8100004F and, like CKR_PIN_LOCKED, 0x81000050), CKR_VENDOR_DEFINED itself has its own
// code, and anything else, including CKR_VENDOR_DEFINED + 1 and 0x1234, falls to 0x81000001.
TEST(PKCS11ResultTable, TranslatesEveryKindOfResult) {
  struct Row {
    CK_RV rv;
    uint32_t ulRes;
  } rows[] = {
      {CKR_OK, 0},
      {CKR_FUNCTION_CANCELED, 0x81000007},
      {CKR_FUNCTION_FAILED, 0x81000006},
      {CKR_NO_EVENT, 0x8100004D},
      {CKR_ATTRIBUTE_TYPE_INVALID, 0x81000085},
      {CKR_ENCRYPTED_DATA_LEN_RANGE, 0x8100000F},
      {CKR_DEVICE_MEMORY, 0x8100005D},
      {CKR_DEVICE_REMOVED, 0x8100004E},
      {CKR_FUNCTION_REJECTED, 0x81000005},
      {CKR_KEY_CHANGED, 0x8100008D},
      {CKR_KEY_NEEDED, 0x8100008C},
      {CKR_OBJECT_HANDLE_INVALID, 0x81000064},
      {CKR_PIN_LOCKED, 0x81000050},
      {0x8800003D, 0x8100004F},
      {0x8800003E, 0x81000050},
      {CKR_SESSION_READ_WRITE_SO_EXISTS, 0x8100009D},
      {CKR_SIGNATURE_INVALID, 0x8100009E},
      {CKR_TOKEN_WRITE_PROTECTED, 0x810000A4},
      {CKR_USER_TOO_MANY_TYPES, 0x810000AE},
      {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, 0x810000AC},
      {CKR_STATE_UNSAVEABLE, 0x810000B2},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, 0x81000003},
      {CKR_VENDOR_DEFINED, 0x810000B7},
      {CKR_VENDOR_DEFINED + 1, 0x81000001},
      {0x1234, 0x81000001},
  };
  for (const auto& r : rows) EXPECT_EQ(CPKCS11Module::TranslateResult(r.rv), r.ulRes) << std::hex << r.rv;
}

TEST_F(PKCS11DeviceTest, InitialisedOncePerLibraryAndFinalisedByTheLastUser) {
  // Replies to count read "OK <n>"; the final check strips the first three characters to reach the
  // number.
  const std::string before = Shim("count C_Finalize");
  auto second = LoadProxy();
  ASSERT_TRUE(second);
  // Both bindings on the same library share one module object, so its initialisation is counted
  // rather than repeated.
  EXPECT_EQ(second->GetModule(), m_proxy->GetModule());
  EXPECT_TRUE(m_proxy->GetModule()->InitializedWithLocking());
  EXPECT_TRUE(m_proxy->GetModule()->OwnsInitialization());
  // One kit goes: the other keeps a working library.
  auto device = DeviceOf(*m_proxy, "RSA A");
  ASSERT_TRUE(device);
  second.reset();
  // The second binding going does not finalise the library while m_proxy and the device still use
  // it, as the random draw below shows.
  EXPECT_EQ(Shim("count C_Finalize"), before);
  uint8_t r[8];
  EXPECT_EQ(device->GenRandom(r, sizeof r), 0u);
  // The last user lets it go: finalised once.
  device.reset();
  m_proxy.reset();
  EXPECT_EQ(std::stoul(Shim("count C_Finalize").substr(3)), std::stoul(before.substr(3)) + 1);
}

TEST_F(PKCS11DeviceTest, LibraryThatCannotLockIsInitialisedWithoutArguments) {
  m_proxy.reset();
  // With locking refused, loading still succeeds and the module falls back to C_Initialize without
  // the system's locks.
  ASSERT_EQ(Shim("locking refuse"), "OK");
  auto proxy = LoadProxy();
  ASSERT_TRUE(proxy);
  EXPECT_FALSE(proxy->GetModule()->InitializedWithLocking());
  proxy.reset();
  // The p11-kit proxy's way: only with the system's locks.
  ASSERT_EQ(Shim("locking require"), "OK");
  proxy = LoadProxy();
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(proxy->GetModule()->InitializedWithLocking());
}

// The test initialises the library itself first, so the binding must report that it does not own
// the initialisation and must not finalise it; the test finalises it at the end.
TEST_F(PKCS11DeviceTest, LibraryInitialisedBySomeoneElseIsNeverFinalised) {
  m_proxy.reset();
  // Another user of the process initialises the library first.
  void* h = dlopen(SoftHsmStore::ShimPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr);
  CK_FUNCTION_LIST_PTR f = nullptr;
  ASSERT_EQ(reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"))(&f), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  // Events queued before the binding came are drained at load.
  ASSERT_EQ(Shim("unplug Blank B"), "OK");
  ASSERT_EQ(Shim("plug Blank B"), "OK");
  const std::string before = Shim("count C_Finalize");
  auto proxy = LoadProxy();
  ASSERT_TRUE(proxy);
  EXPECT_FALSE(proxy->GetModule()->OwnsInitialization());
  CK_SLOT_ID slot = 0;
  // CKR_NO_EVENT shows that the binding consumed the unplug and plug events at load, so none is
  // left for the library's first user.
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  proxy.reset();
  EXPECT_EQ(Shim("count C_Finalize"), before);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  dlclose(h);
}

// Each bad path gets its own result from Load; a null start-argument pointer is rejected with
// 0x81000004 even for the working shim.
TEST_F(PKCS11DeviceTest, LoadFailures) {
  struct Row {
    std::string path;
    uint32_t ulRes;
  } rows[] = {{"", 0x81000004}, {"/nonexistent/libp11.so", 3}, {"relative/lib.so", 87}, {"/etc/hostname", 193}};
  for (const auto& r : rows) {
    CPKCS11Proxy proxy("CSP");
    ORVA_PROXY_START_ARGS args;
    EXPECT_EQ(proxy.Load(r.path, "", &args), r.ulRes) << r.path;
  }
  CPKCS11Proxy proxy("CSP");
  EXPECT_EQ(proxy.Load(SoftHsmStore::ShimPath(), "", nullptr), 0x81000004u);
}

TEST_F(PKCS11DeviceTest, DeviceInformation) {
  auto a = DeviceOf(*m_proxy, "RSA A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetDevType(), SDK_PKCS11);
  EXPECT_EQ(a->GetCspName(), "Soft RSA CSP");

  // Length convention: a null buffer asks, 16 bytes are one too few for the serial.
  uint32_t ulLen = 0;
  char buf[64] = {};
  struct Row {
    uint32_t (CDeviceFake::*fn)(char*, uint32_t*);
    uint32_t ulNeed;
  } rows[] = {{&CDeviceFake::GetSN, 17}, {&CDeviceFake::GetLabel, 33}, {&CDeviceFake::GetManufacturer, 33}};
  for (const auto& r : rows) {
    ulLen = 0;
    EXPECT_EQ(((*a).*r.fn)(nullptr, &ulLen), 0u);
    EXPECT_EQ(ulLen, r.ulNeed);
    ulLen = r.ulNeed - 1;
    // One byte short of the needed length fails with 0x81000009 rather than writing a cut string.
    EXPECT_EQ(((*a).*r.fn)(buf, &ulLen), 0x81000009u);
  }
  ulLen = sizeof buf;
  ASSERT_EQ(a->GetLabel(buf, &ulLen), 0u);
  EXPECT_STREQ(buf, "RSA A");  // blank padding trimmed
  ulLen = sizeof buf;
  ASSERT_EQ(a->GetManufacturer(buf, &ulLen), 0u);
  EXPECT_STREQ(buf, "SoftHSM project");
  ulLen = sizeof buf;
  ASSERT_EQ(a->GetSN(buf, &ulLen), 0u);
  // On success the length comes back without the terminator: 16 for the serial against the 17
  // asked for.
  EXPECT_EQ(ulLen, 16u);
  // SetLabel returns 0x81000005, the code the result table gives CKR_FUNCTION_REJECTED.
  EXPECT_EQ(a->SetLabel("x"), 0x81000005u);

  bool bDefault = true;
  EXPECT_EQ(a->IsDefaultPIN(&bDefault), 0u);
  EXPECT_FALSE(bDefault);
  uint8_t r1[32] = {}, r2[32] = {};
  EXPECT_EQ(a->GenRandom(r1, sizeof r1), 0u);
  EXPECT_EQ(a->GenRandom(r2, sizeof r2), 0u);
  // Two 32-byte draws from the token are expected to differ; equal draws would fail the test.
  EXPECT_NE(std::memcmp(r1, r2, sizeof r1), 0);

  // A rewritten maker and serial show through, trimmed.
  ASSERT_EQ(Shim("serial \"RSA A\"  SN-WITH-BLANKS"), "OK");
  // The device is fetched again so its serial is read from the rewritten token information.
  a = DeviceOf(*m_proxy, "RSA A");
  ulLen = sizeof buf;
  ASSERT_EQ(a->GetSN(buf, &ulLen), 0u);
  EXPECT_STREQ(buf, "SN-WITH-BLANKS");
}

TEST_F(PKCS11DeviceTest, StatusAndCertificatesWithTheirContainers) {
  auto a = DeviceOf(*m_proxy, "RSA A");
  auto b = DeviceOf(*m_proxy, "Blank B");
  ASSERT_TRUE(a && b);
  uint32_t ulStatus = 0;
  EXPECT_EQ(a->GetDevStatus(&ulStatus), 0u);
  // "RSA A" reads as DEV_STATUS_USER and "Blank B", with no objects, as DEV_STATUS_INITIALIZED.
  EXPECT_EQ(ulStatus, DEV_STATUS_USER);
  EXPECT_EQ(b->GetDevStatus(&ulStatus), 0u);
  EXPECT_EQ(ulStatus, DEV_STATUS_INITIALIZED);

  uint32_t ulCount = 0;
  ASSERT_EQ(a->GetCertCount(&ulCount, true), 0u);
  ASSERT_EQ(ulCount, 2u);
  uint32_t ulUsages = 0;
  for (uint32_t i = 0; i < ulCount; ++i) {
    CertObjPtr cert;
    ASSERT_EQ(a->GetCertObj(i, cert), 0u);
    std::string container;
    cert->get_Container(container);
    EXPECT_EQ(container, "CON_A");
    EXPECT_EQ(cert->get_Provider(), "Soft RSA CSP");
    uint32_t ulUsage = 0;
    cert->get_KeyUsage(&ulUsage);
    ulUsages |= ulUsage;
  }
  // OR-ing the usages proves that the two certificates are one signature and one exchange
  // certificate.
  EXPECT_EQ(ulUsages, KEY_USAGE_SIGN | KEY_USAGE_EXCH);
  CertObjPtr none;
  // Index 2 is one past the count of 2 and is rejected as a bad argument.
  EXPECT_EQ(a->GetCertObj(2, none), 0x81000004u);

  // A session of each usage on the certificate's container; none for a token without one.
  for (uint32_t ulUsage : {KEY_USAGE_SIGN, KEY_USAGE_EXCH}) {
    SessionPtr s;
    EXPECT_EQ(a->OpenSession(ALG_RSA, ulUsage, s), 0u);
    ASSERT_TRUE(s);
    EXPECT_EQ(a->CloseSession(s.get()), 0u);
  }
  SessionPtr s;
  // A token with no certificate container has no session to give, and an SM2 request on the RSA
  // token is refused with its own code.
  EXPECT_EQ(b->OpenSession(ALG_RSA, KEY_USAGE_SIGN, s), 0x81000015u);
  EXPECT_EQ(a->OpenSession(ALG_SM2, KEY_USAGE_SIGN, s), 0x81000011u);
}

TEST_F(PKCS11DeviceTest, MakersContainerAttribute) {
  // A "Longmai" token names containers with its own attribute; the label reads empty there.
  ASSERT_EQ(Shim("manufacturer \"RSA A\" Longmai Technologies"), "OK");
  ASSERT_EQ(Shim("vendor \"RSA A\" 0x80000066"), "OK");
  auto a = DeviceOf(*m_proxy, "RSA A");
  ASSERT_TRUE(a);
  auto* p11 = static_cast<CPKCS11Device*>(a.get());
  // After the maker and vendor rewrite, the token reads container names from attribute 0x80000066
  // and gives 0x10 as its extended algorithm ID.
  EXPECT_EQ(p11->GetToken()->GetContainerNameCKA(), 0x80000066u);
  EXPECT_EQ(p11->GetToken()->GetExtendedAlgID(), 0x10u);
  uint32_t ulCount = 0;
  ASSERT_EQ(a->GetCertCount(&ulCount, true), 0u);
  ASSERT_EQ(ulCount, 2u);
  CertObjPtr cert;
  ASSERT_EQ(a->GetCertObj(0, cert), 0u);
  std::string container;
  cert->get_Container(container);
  // The container still reads CON_A, now through the attribute the vendor command set instead of
  // the label.
  EXPECT_EQ(container, "CON_A");
  SessionPtr s;
  EXPECT_EQ(a->OpenSession(ALG_RSA, KEY_USAGE_SIGN, s), 0u);

  struct Row {
    const char* maker;
    CK_ATTRIBUTE_TYPE attr;
    uint32_t ulExt;
  } rows[] = {{"Feitian Technologies", 0x80455053, 0x6666},
              {"Haitai Co.", 107, 0x6666},
              {"Longmai", 0x80000066, 0x10},
              {"feitian", CKA_LABEL, 0},  // case-sensitive
              {"SoftHSM project", CKA_LABEL, 0}};
  // The static lookups go by the maker string alone: the listed makers get their own attribute and
  // ID, and a lower-case name or any other maker falls back to CKA_LABEL and 0.
  for (const auto& r : rows) {
    EXPECT_EQ(CP11Token::ContainerNameCKAOf(r.maker), r.attr) << r.maker;
    EXPECT_EQ(CP11Token::ExtendedAlgIDOf(r.maker), r.ulExt) << r.maker;
  }
}

TEST_F(PKCS11DeviceTest, EnvelopeTypesByWrappedKeyLength) {
  auto a = DeviceOf(*m_proxy, "RSA A");
  ASSERT_TRUE(a);
  struct Row {
    uint32_t ulLen, ulRes, ulAlg, ulType;
  } rows[] = {{128, 0, 1, 1}, {140, 0, 1, 1}, {256, 0, 1, 1}, {268, 0, 1, 1}, {257, 0, 1, 2},
              {300, 0, 1, 2}, {200, 0x8100000E, 0, 0}, {0, 0x8100000E, 0, 0}};
  for (const auto& r : rows) {
    uint32_t ulAlg = 9, ulType = 9;
    EXPECT_EQ(a->GetEnvelopType(r.ulLen, &ulAlg, &ulType), r.ulRes) << r.ulLen;
    EXPECT_EQ(ulAlg, r.ulAlg) << r.ulLen;
    EXPECT_EQ(ulType, r.ulType) << r.ulLen;
  }
  EXPECT_EQ(a->GetEnvelopType(128, nullptr, nullptr), 0x81000004u);
}

TEST_F(PKCS11DeviceTest, PinFlow) {
  auto a = DeviceOf(*m_proxy, "RSA A");
  ASSERT_TRUE(a);
  uint32_t ulLeft = 77;
  struct Row {
    uint32_t ulType;
    const char* pin;
    uint32_t ulRes;
  } rows[] = {{PIN_USER, "", 0x81000004},     {5, kUserPin, 0x81000004}, {PIN_USER, "wrong-pin", 0x8100004F},
              {PIN_ADMIN, "wrong-pin", 0x8100004F}, {PIN_USER, kUserPin, 0},     {PIN_ADMIN, kSoPin, 0x810000AD}};
  for (const auto& r : rows) EXPECT_EQ(a->VerifyPIN(r.ulType, r.pin, &ulLeft), r.ulRes) << r.pin;
  EXPECT_EQ(ulLeft, 77u);  // no retry count through PKCS#11

  // Change and back; a locked PIN; unlock with the administrator PIN.
  a->Logout();
  EXPECT_EQ(a->ChangePIN(PIN_USER, "wrong-pin", "new-pin-1", &ulLeft), 0x8100004Fu);
  EXPECT_EQ(a->ChangePIN(PIN_USER, kUserPin, "new-pin-1", &ulLeft), 0u);
  // After the change the old PIN fails like any wrong PIN.
  EXPECT_EQ(a->VerifyPIN(PIN_USER, kUserPin, &ulLeft), 0x8100004Fu);
  EXPECT_EQ(a->VerifyPIN(PIN_USER, "new-pin-1", &ulLeft), 0u);
  a->Logout();
  // The PIN is changed back so that later tests find kUserPin on "RSA A"; a null old PIN or type 7
  // is rejected as a bad argument.
  EXPECT_EQ(a->ChangePIN(PIN_USER, "new-pin-1", kUserPin, &ulLeft), 0u);
  EXPECT_EQ(a->ChangePIN(PIN_USER, nullptr, kUserPin, &ulLeft), 0x81000004u);
  EXPECT_EQ(a->ChangePIN(7, kUserPin, kUserPin, &ulLeft), 0x81000004u);

  ASSERT_EQ(Shim("lock RSA A"), "OK");
  // A locked PIN gives 0x81000050, CKR_PIN_LOCKED's code in the result table, even with the right
  // PIN; UnLockPIN with the SO PIN sets the user PIN again.
  EXPECT_EQ(a->VerifyPIN(PIN_USER, kUserPin, &ulLeft), 0x81000050u);
  EXPECT_EQ(a->UnLockPIN("wrong-so", kUserPin, &ulLeft), 0x8100004Fu);
  EXPECT_EQ(a->UnLockPIN(kSoPin, kUserPin, &ulLeft), 0u);
  EXPECT_EQ(a->VerifyPIN(PIN_USER, kUserPin, &ulLeft), 0u);
  EXPECT_EQ(a->Logout(), 0u);
}

TEST_F(PKCS11DeviceTest, InitialiseChecksAndReinitialisesTheToken) {
  auto b = DeviceOf(*m_proxy, "Blank B");
  ASSERT_TRUE(b);
  struct Row {
    const char *so, *user, *label;
  } rows[] = {{"", "u12345678", "L"},
              {"12345678901234567", "u12345678", "L"},
              {kSoPin, "", "L"},
              {kSoPin, "u12345678", ""},
              {kSoPin, "u12345678", "123456789012345678901234567890123"}};
  // An empty SO PIN, a 17-character SO PIN, an empty user PIN, an empty label or a 33-character
  // label, one past the 32-byte label field, are each rejected before the token is touched.
  for (const auto& r : rows) EXPECT_EQ(b->Initiliaze("app", "key", r.so, r.user, 15, r.label), 0x81000004u);
  ASSERT_EQ(b->Initiliaze("app", "key", kSoPin, "newuser1", 15, "Blank B"), 0u);
  uint32_t ulLeft = 0;
  EXPECT_EQ(b->VerifyPIN(PIN_USER, "newuser1", &ulLeft), 0u);
  b->Logout();
  // Reinitialised with kUserPin and its old label so that later tests find "Blank B" as the store
  // laid it down.
  ASSERT_EQ(b->Initiliaze("app", "key", kSoPin, kUserPin, 15, "Blank B"), 0u);
  EXPECT_EQ(LabelOf(*b), "Blank B");
}

}  // namespace
