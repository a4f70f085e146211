// ORVACertificate through Invoke: attributes of the test PKI's certificates, validity with
// and without revocation lists, the store, extensions, and binding by handle.
#include <gtest/gtest.h>

#include "automation/ORVACertificate.h"
#include "automation/ORVAHandleTable.h"
#include "automation/tests/ObjectTestSupport.h"
#include "certificates/CertCRLHelper.h"
#include "certificates/CertificateStore.h"
#include "certificates/X509Certificate.h"
#include "foundation/ORVAScriptedUI.h"
#include "platform/Paths.h"
#include "testing/TestEnv.h"

using namespace orva::testing::automation;
using orva::testing::TestPkiCertDer;
using orva::testing::TestPkiDir;

namespace {

ORVADispatchPtr Loaded(const std::string& name, const ORVA_CALLER& caller = {}) {
  ORVADispatchPtr cert = Create("OrvaDesk.ORVACertificate", caller);
  EXPECT_EQ(Call(cert, "FromString", {T(CertB64(name))}).hr, 0u) << name;
  return cert;
}

}  // namespace

TEST(CertificateObject, AttributesThroughInvoke) {
  // Fails early, with a clear message, when the time-zone data this test relies on is not
  // installed.
  ASSERT_EQ(access("/usr/share/zoneinfo/Asia/Shanghai", R_OK), 0) << "tzdata is missing";
  std::string keyId;
  {
    std::vector<uint8_t> der = TestPkiCertDer("sm2-sign");
    CX509Certificate c;
    c.FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
    c.get_KeyIdentifier(keyId);
  }
  // A row names a test certificate, a member, its arguments, the expected return code and the
  // expected result; an empty `want` means only the code is compared.
  struct Row {
    const char* cert;
    const char* member;
    std::vector<CORVAVariant> args;
    uint32_t hr;
    CORVAVariant want;
  } rows[] = {
      {"sm2-sign", "SN", {}, 0, T("1001")},
      {"sm2-names", "SN", {}, 0, T("008F3A0001")},
      {"sm2-sign", "KeyType", {}, 0, U(2)},
      {"rsa-exch", "KeyType", {}, 0, U(1)},
      {"sm2-sign", "KeyUsage", {}, 0, U(1)},
      {"rsa-exch", "KeyUsage", {}, 0, U(2)},
      {"rsa-noku", "KeyUsage", {}, 0, U(0)},
      {"sm2-sign", "DigestAlg", {}, 0, U(0x4000)},
      {"rsa-sha1", "DigestAlg", {}, 0, U(0x400)},
      {"sm2-both", "Subject", {}, 0, T("C=CN, O=OrvaDesk Test, CN=Both Usages")},
      {"sm2-sign", "Issuer", {}, 0, T("C=CN, O=OrvaDesk Test, OU=Test CA, CN=OrvaDesk Test SM2 CA")},
      {"sm2-sign", "KeyIdentifier", {}, 0, T(keyId)},
      {"sm2-dates", "ValidFrom", {}, 0, T("2020-05-25")},
      {"sm2-dates", "ValidUntil", {}, 0, T("2022-05-25")},
      {"sm2-sign", "get_UserNode", {T("CN")}, 0, T("张三")},
      {"sm2-sign", "get_UserNode", {T("")}, 0, T("C=CN, S=Beijing, L=Haidian, O=OrvaDesk Test, OU=Users, CN=张三, E=zhangsan@example.test")},
      {"sm2-sign", "get_IssuerNode", {T("CN")}, 0, T("OrvaDesk Test SM2 CA")},
      // An issuer node that is absent gives no text; a subject node that is absent fails.
      {"sm2-sign", "get_IssuerNode", {T("T")}, 0, T("")},
      {"sm2-sign", "get_UserNode", {T("T")}, ORVA_E_INVALID_PARAM, T("")},
      // Holder type and identity numbers.
      {"id-person-ext", "CertType", {}, 0, U(1)},
      {"id-person-ext", "IDCardNo", {}, 0, T("110101199001011234")},
      {"id-person-ext", "OrgCode", {}, 0, T("")},
      {"id-org-old", "CertType", {}, 0, U(2)},
      {"id-org-old", "OrgCode", {}, 0, T("12345678-X")},
      {"id-org-old", "BrNo", {}, 0, T("110108000000016")},
      {"id-org-ss", "SSNo", {}, 0, T("SS123456")},
      {"id-org-ext", "USCCode", {}, 0, T("91110108MA01ABCD2X")},
      {"id-org-ext", "TaxCode", {}, 0, T("110108123456789")},
      {"id-org-old", "TaxCode", {}, 0, T("")},
      // Extensions: a number, a text, and one the certificate does not have.
      {"sm2-sign", "get_ExtensionByOid", {T("2.5.29.15")}, 0, U(192)},
      {"sm2-sign", "get_ExtensionByOid", {T("2.5.29.19")}, 0,
       T("Subject Type=End Entity; Path Length Constraint=None")},
      {"sm2-sign", "get_ExtensionByOid", {T("1.2.156.10260.4.1.1")}, ORVA_CRYPT_E_NOT_FOUND, {}},
      {"sm2-sign", "get_ExtensionByOid", {T("")}, ORVA_E_INVALID_PARAM, {}},
      // Validity time only: an expired certificate is status 0x02 with success.
      {"sm2-expired", "IsVaild", {U(ORVA_CERT_CHECK_TIME)}, 0, U(ORVA_CERT_STATUS_EXPIRED)},
      {"sm2-notyet", "IsVaild", {U(ORVA_CERT_CHECK_TIME)}, 0, U(ORVA_CERT_STATUS_NOT_YET_VALID)},
      {"sm2-sign", "IsVaild", {U(ORVA_CERT_CHECK_TIME)}, 0, U(0)},
      // No container outside a token: no text.
      {"sm2-sign", "Container", {}, 0, T("")},
      {"sm2-sign", "ToString", {}, 0, T(CertB64("sm2-sign"))},
  };
  // Each row loads a fresh object, so no row can depend on the state another row left behind.
  for (const Row& r : rows) {
    Answer a = Call(Loaded(r.cert), r.member, r.args);
    EXPECT_EQ(a.hr, r.hr) << r.cert << " " << r.member;
    // The extension rows that expect not-found or invalid-parameter leave `want` empty and check
    // only hr.
    if (r.want.vt() != ORVA_VT_EMPTY) {
      EXPECT_TRUE(a.result == r.want) << r.cert << " " << r.member << ": " << a.Text();
    }
  }
}

// Every member except the three that load or bind a certificate must refuse with
// ORVA_E_INVALID_CALL on an object that holds no certificate.
TEST(CertificateObject, EveryMemberNeedsACertificateFirst) {
  ORVADispatchPtr cert = Create("OrvaDesk.ORVACertificate");
  for (const auto& m : g_IORVACertificate.members) {
    std::string name = m.name;
    if (name == "SetCertObj" || name == "GetCertObj" || name == "FromString") continue;
    std::vector<CORVAVariant> args;
    // Arguments are filled up to the member's input count, so the expected refusal comes from the
    // missing certificate and not from a wrong argument count. IsVaild and OpenViewDialog get a
    // single number instead.
    for (size_t i = 0; i < m.InCount(); ++i) args.push_back(T("2.5.29.15"));
    if (name == "IsVaild" || name == "OpenViewDialog") args = {U(1)};
    EXPECT_EQ(cert->Invoke(m.dispid, m.kind, args), ORVA_E_INVALID_CALL) << name;
  }
  // A fresh object has no handle to give: 0, and success.
  Answer h = Call(cert, "GetCertObj");
  EXPECT_EQ(h.hr, 0u);
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_TRUE(h.out[0] == U(0));
}

// The test probes SN after each failed load to tell whether the object is still bound.
TEST(CertificateObject, FromStringOfSomethingElseLeavesItUnbound) {
  ORVADispatchPtr cert = Loaded("sm2-sign");
  struct Row {
    const char* what;
    std::string text;
    uint32_t hr;
  } rows[] = {
      {"not a certificate", B64(std::string("hello, world")), ORVA_CRYPT_E_ASN1_BADTAG},
      {"not Base64", "%%%%", ORVA_E_BASE64},
      {"empty", "", ORVA_E_INVALID_PARAM},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Call(cert, "FromString", {T(r.text)}).hr, r.hr) << r.what;
    // An empty string is refused as an invalid parameter and keeps the earlier certificate, so SN
    // still succeeds. Bytes that are not a certificate, or text that is not Base64, unbind the
    // object, so SN is an invalid call.
    EXPECT_EQ(Call(cert, "SN").hr, r.hr == ORVA_E_INVALID_PARAM ? 0u : ORVA_E_INVALID_CALL) << r.what;
    // Reloads sm2-sign so that every row starts from a bound object.
    Call(cert, "FromString", {T(CertB64("sm2-sign"))});
  }
}

TEST(CertificateObject, BindingByHandle) {
  // The two callers differ only in client id, and a handle binds only for the client it was
  // registered under.
  ORVA_CALLER me, other;
  me.ulClientId = 101;
  other.ulClientId = 102;
  ORVADispatchPtr a = Loaded("sm2-names", me);
  Answer h = Call(a, "GetCertObj");
  ASSERT_EQ(h.hr, 0u);
  uint32_t handle = h.out.at(0).UI4Value();
  ASSERT_NE(handle, 0u);
  EXPECT_TRUE(Call(a, "GetCertObj").out.at(0) == U(handle));  // the same object, the same handle

  ORVADispatchPtr b = Create("OrvaDesk.ORVACertificate", me);
  EXPECT_EQ(Call(b, "SetCertObj", {U(handle)}).hr, 0u);
  EXPECT_EQ(Call(b, "SN").Text(), "008F3A0001");
  // A handle of 0, one never handed out, or one of another client binds nothing and
  // leaves the object unbound.
  ORVADispatchPtr c = Create("OrvaDesk.ORVACertificate", other);
  struct Row {
    CORVADispatchObject* obj;
    uint32_t handle;
  } rows[] = {{b.get(), 0}, {b.get(), handle + 7777}, {c.get(), handle}};
  for (const Row& r : rows) {
    EXPECT_EQ(r.obj->InvokeByName("SetCertObj", ORVA_DISPATCH_METHOD, {U(r.handle)}), ORVA_E_INVALID_PARAM) << r.handle;
    EXPECT_EQ(r.obj->InvokeByName("SN", ORVA_DISPATCH_PROPERTYGET, {}), ORVA_E_INVALID_CALL);
  }
  // A certificate a token holds, bound as a device object binds it: its container shows.
  auto tokenCert = std::make_shared<CX509Certificate>();
  std::vector<uint8_t> der = TestPkiCertDer("sm2-sign");
  ASSERT_EQ(tokenCert->FromBuffer(der.data(), static_cast<uint32_t>(der.size())), 0u);
  ASSERT_EQ(tokenCert->set_ProviderInfo("Soft CSP", "ORVA_ECC_CON"), 0u);
  // Registers the certificate in the handle table under me's client id, the way a device object
  // would. SetCertObj can then bind it, and Container reports the provider container set above.
  uint32_t tokenHandle = CORVAHandleTable::Instance().Register(me.ulClientId, tokenCert);
  ASSERT_EQ(Call(b, "SetCertObj", {U(tokenHandle)}).hr, 0u);
  EXPECT_EQ(Call(b, "Container").Text(), "ORVA_ECC_CON");
  // The object shares the certificate with its owner: it outlives the owner's reference,
  // and the handle lives as long as someone holds it.
  tokenCert.reset();
  // After the test drops its own reference, b still reads the serial number, so the bound object
  // keeps the certificate alive.
  EXPECT_EQ(Call(b, "SN").Text(), "1001");
  ORVADispatchPtr d = Create("OrvaDesk.ORVACertificate", me);
  EXPECT_EQ(Call(d, "SetCertObj", {U(tokenHandle)}).hr, 0u);
  // Once b and d, the last holders, are gone, the handle is no longer registered, and a new object
  // can no longer bind it.
  b.reset();
  d.reset();
  ORVADispatchPtr e = Create("OrvaDesk.ORVACertificate", me);
  EXPECT_EQ(Call(e, "SetCertObj", {U(tokenHandle)}).hr, ORVA_E_INVALID_PARAM);
}

TEST(CertificateObject, StoreRegistrationAndTheView) {
  // Empties the MY store folder so that IsRegisted starts out false.
  orva::testing::RemoveTree(CCertificateStore::StoreFolder("MY"));
  ORVADispatchPtr cert = Loaded("sm2-names");
  Answer a = Call(cert, "IsRegisted");
  EXPECT_EQ(a.hr, 0u);
  EXPECT_TRUE(a.result == CORVAVariant::Bool(false));
  EXPECT_EQ(Call(cert, "RegistToIE").hr, 0u);
  EXPECT_TRUE(Call(cert, "IsRegisted").result == CORVAVariant::Bool(true));
  EXPECT_EQ(Call(cert, "UnregistFromIE").hr, 0u);
  EXPECT_TRUE(Call(cert, "IsRegisted").result == CORVAVariant::Bool(false));
  // The certificate is already gone from the store, so a second removal reports ORVA_E_NO_CERT.
  EXPECT_EQ(Call(cert, "UnregistFromIE").hr, ORVA_E_NO_CERT);

  // A scripted UI records each dialog request in place of the real one. The previous UI is put
  // back before the ASSERT below, so a failing assertion cannot leave the scripted UI installed.
  auto ui = std::make_shared<CORVAScriptedUI>();
  auto previous = SetOrvaUserInterface(ui);
  EXPECT_EQ(Call(cert, "OpenViewDialog").hr, 0u);  // the parent window is optional
  EXPECT_EQ(Call(cert, "OpenViewDialog", {U(0x1234)}).hr, 0u);
  SetOrvaUserInterface(previous);
  auto requests = ui->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].strDialog, "cert");
  // The view request's ulType is compared with the DER length of the loaded certificate.
  EXPECT_EQ(requests[0].ulType, TestPkiCertDer("sm2-names").size());
}

TEST(CertificateObject, ValidityWithRevocationLists) {
  TrustTestPki();
  // Clears the agent cache so that no list from an earlier run is found. The test clears it again
  // at the end so that later tests do not see the lists written here.
  orva::testing::RemoveTree(orva::platform::AgentCacheDir());
  // No list cached, and the directory the certificate names does not answer: the failure,
  // with the status "revocation not checked".
  Answer a = Call(Loaded("crl-sm2-good"), "ValidType");
  EXPECT_EQ(a.hr, ORVA_E_CALL_FAILED);
  EXPECT_TRUE(a.result == U(ORVA_CERT_STATUS_CRL_UNCHECKED));
  a = Call(Loaded("crl-sm2-good"), "IsVaild", {U(ORVA_CERT_CHECK_CRL)});
  EXPECT_EQ(a.hr, ORVA_E_CALL_FAILED);
  EXPECT_TRUE(a.result == U(ORVA_CERT_STATUS_CRL_UNCHECKED));
  // The lists in the cache: a revoked certificate and a good one, all checks.
  const std::string crls = TestPkiDir() + "/crls/";
  ASSERT_TRUE(orva::testing::WriteFile(CCertCRLHelper::CacheFolder("127.0.0.1") + "crl1.crl",
                                       orva::testing::ReadFile(crls + "sm2-ca.crl")));
  ASSERT_TRUE(orva::testing::WriteFile(CCertCRLHelper::CacheFolder("127.0.0.1") + "crl1_Delta.crl",
                                       orva::testing::ReadFile(crls + "sm2-ca-delta.crl")));
  a = Call(Loaded("crl-sm2-revoked"), "ValidType");
  EXPECT_EQ(a.hr, 0u);
  EXPECT_TRUE(a.result == U(ORVA_CERT_STATUS_REVOKED));
  a = Call(Loaded("crl-sm2-good"), "ValidType");
  EXPECT_EQ(a.hr, 0u);
  EXPECT_TRUE(a.result == U(0));
  orva::testing::RemoveTree(orva::platform::AgentCacheDir());
}
