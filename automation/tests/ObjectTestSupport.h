/*
 * Lets the object tests create automation objects by ProgID and call their members by name as a
 * script would, returning the status code, result and out values together in one Answer. It also
 * builds argument variants, Base64 and hex texts of test PKI material, and runs shell pipelines
 * whose output serves as an outside check. TrustTestPki rewrites the CA and root store folders and
 * the machine AuthorityKeys setting, so every fixture that calls it from SetUp starts from the
 * same trust state before any token or certificate is loaded.
 */
#pragma once
// Calls of automation objects through IDispatch::Invoke by member name, as a script makes
// them, for the object tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/ORVAClassFactory.h"
#include "certificates/CertificateStore.h"
#include "certificates/X509Certificate.h"
#include "foundation/SettingsStore.h"
#include "platform/Paths.h"
#include "testing/TestEnv.h"
#include "foundation/StringConvert.h"
#include "testing/ChildProcess.h"
#include "testing/TestPki.h"

namespace orva::testing::automation {

// The status code is kept apart from the result so a table row can compare it alone, and out holds
// whatever by-reference arguments the member filled.
struct Answer {
  uint32_t hr = 0;
  CORVAVariant result;
  std::vector<CORVAVariant> out;
  std::string Text() const { return result.TextValue(); }
  uint32_t Number() const { return result.UI4Value(); }
};

// A failed creation is reported with its ProgID as a non-fatal failure, so the test goes on with
// whatever obj holds.
inline ORVADispatchPtr Create(const char* progId, const ORVA_CALLER& caller = {}) {
  ORVADispatchPtr obj;
  EXPECT_EQ(OrvaCreateObject(progId, caller, &obj), 0u) << progId;
  return obj;
}

inline Answer Call(const ORVADispatchPtr& obj, const char* member, std::vector<CORVAVariant> args = {}) {
  Answer a;
  // Method and property-get flags are passed together, so one helper serves both plain members
  // such as Verify and attributes such as LocalTime.
  a.hr = obj->InvokeByName(member, ORVA_DISPATCH_METHOD | ORVA_DISPATCH_PROPERTYGET, args, &a.result, &a.out);
  return a;
}

inline CORVAVariant T(const std::string& utf8) { return CORVAVariant::Text(utf8); }
inline CORVAVariant U(uint32_t v) { return CORVAVariant::UI4(v); }

inline std::string B64(const std::vector<uint8_t>& bytes) {
  std::string s;
  CStringConvert::BinaryToBase64String(bytes, s);
  return s;
}
inline std::string B64(const std::string& bytes) { return B64(std::vector<uint8_t>(bytes.begin(), bytes.end())); }
inline std::string CertB64(const std::string& name) { return B64(TestPkiCertDer(name)); }

// `base64 -w0` of the output of a shell pipeline (the command line as the outside check).
inline std::string Base64Of(const std::string& shell) {
  std::string out;
  // A non-zero exit status is reported together with whatever output was captured, which helps
  // when a pipeline prints an error.
  EXPECT_EQ(RunProgram({"sh", "-c", shell + " | base64 -w0"}, out), 0) << out;
  return out;
}

// Gives the public key bits as hex, the form in which TrustTestPki joins four keys with ';' into
// AuthorityKeys.
inline std::string KeyHex(const std::string& name) {
  std::vector<uint8_t> der = TestPkiCertDer(name), bits;
  CX509Certificate c;
  c.FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
  c.GetPublicKeyBits(bits);
  std::string hex;
  CStringConvert::BinaryToHexString(bits.data(), bits.size(), hex);
  return hex;
}

inline void SetMachineString(const char* name, const std::string& value) {
  SettingValue v;
  v.type = ORVA_REG_SZ;
  v.text = value;
  ASSERT_EQ(CSettingsStore::Instance().WriteValue(SettingsScope::Machine, kOrvaSettingsKey, name, v), 0u);
}

// The SM2 and RSA hierarchies of the test PKI in the CA and root stores, their keys
// accepted as the authority's.
inline void TrustTestPki() {
  // Clearing the certstore folder under the user settings directory first drops whatever earlier
  // tests may have stored there.
  RemoveTree(orva::platform::JoinPath(orva::platform::UserSettingsDir(), "certstore"));
  // Two CA and two root certificates are written as DER files named after the test PKI entry, and
  // any failed write stops the setup.
  for (auto [store, name] : {std::pair{"CA", "rsa-ca"}, {"CA", "sm2-ca"}, {"ROOT", "rsa-root"}, {"ROOT", "sm2-root"}}) {
    std::vector<uint8_t> der = TestPkiCertDer(name);
    ASSERT_TRUE(WriteFile(CCertificateStore::StoreFolder(store) + "/" + name + ".der", std::string(der.begin(), der.end())));
  }
  SetMachineString("AuthorityKeys",
                   KeyHex("rsa-ca") + ";" + KeyHex("rsa-root") + ";" + KeyHex("sm2-ca") + ";" + KeyHex("sm2-root"));
}

}  // namespace orva::testing::automation
