// ORVATimestamp through Invoke with the test PKI's tokens: RSA ones from `openssl ts
// -reply`, SM2 ones from the generator; digests and Base64 texts from the command line.
#include <gtest/gtest.h>

#include <map>

#include "automation/ORVATimestamp.h"
#include "automation/tests/ObjectTestSupport.h"
#include "webservice/ORVAFileAccess.h"

using namespace orva::testing::automation;
using orva::testing::ReadFile;
using orva::testing::TestPkiDir;

namespace {

// Responses, signatures and messages for these tests sit in the ts folder of the test PKI.
std::string TsPath(const std::string& name) { return TestPkiDir() + "/ts/" + name; }
// The Base64 text of a response, made once per response.
std::string Token(const std::string& name) {
  // Each Base64Of starts a shell and many rows share a token, so the text is kept for the life of
  // the test program and a response file is read at most once.
  static std::map<std::string, std::string> made;
  auto it = made.find(name);
  if (it == made.end()) it = made.emplace(name, Base64Of("cat '" + TsPath(name + ".tsr") + "'")).first;
  return it->second;
}

// Each call gives a fresh object; a failed load is reported with the token name, and the object is
// returned anyway.
ORVADispatchPtr Loaded(const std::string& name, const ORVA_CALLER& caller = {}) {
  ORVADispatchPtr ts = Create("OrvaDesk.ORVATimestamp", caller);
  EXPECT_EQ(Call(ts, "FromString", {T(Token(name))}).hr, 0u) << name;
  return ts;
}

class TimestampObject : public ::testing::Test {
 protected:
  // Verification rows need the test PKI's CA and root certificates and authority keys in place,
  // and resetting them for each test keeps tests independent.
  void SetUp() override { TrustTestPki(); }
};

}  // namespace

TEST_F(TimestampObject, Attributes) {
  const std::string sm3 = Base64Of("openssl dgst -sm3 -binary '" + TsPath("msg.txt") + "'");
  const std::string sha256 = Base64Of("openssl dgst -sha256 -binary '" + TsPath("msg.txt") + "'");
  struct Row {
    const char* token;
    const char* member;
    uint32_t hr;
    // The whole variant is compared, so the type matters as well: the algorithm rows expect UI4
    // and the others text.
    CORVAVariant want;
  } rows[] = {
      // Made at 12:00:00 UTC, read in Shanghai time.
      {"rsa-sha256", "LocalTime", 0, T("2026-06-01 20:00:00")},
      {"rsa-sha256", "messageImprint", 0, T(sha256)},
      {"rsa-sha256", "messageImprintAlg", 0, U(0x800)},
      {"sm2-sm3", "messageImprint", 0, T(sm3)},
      {"sm2-sm3", "messageImprintAlg", 0, U(0x4000)},
      {"rsa-sha256", "certificate", 0, T(CertB64("tsa-rsa"))},
      {"rsa-nocert", "certificate", 0, T("")},
      {"sm2-sm3", "signature", 0, T(Base64Of("cat '" + TsPath("sm2-sm3.sig") + "'"))},
      {"rsa-sha256", "ToString", 0, T(Token("rsa-sha256"))},
  };
  for (const Row& r : rows) {
    Answer a = Call(Loaded(r.token), r.member);
    EXPECT_EQ(a.hr, r.hr) << r.token << " " << r.member;
    // On a mismatch the result's text form is printed beside the token and member.
    EXPECT_TRUE(a.result == r.want) << r.token << " " << r.member << ": " << a.Text();
  }
}

TEST_F(TimestampObject, Verification) {
  // The raw message bytes, passed as text to verifyWithMessage.
  const std::string msg = ReadFile(TsPath("msg.txt"));
  const std::string sha256 = Base64Of("openssl dgst -sha256 -binary '" + TsPath("msg.txt") + "'");
  // A digest of a different message, the same length as the real one but a different value, so
  // only the comparison can fail.
  const std::string otherDigest = Base64Of("printf other | openssl dgst -sha256 -binary");
  // An empty string is passed wherever no digest, certificate or user ID is given.
  const std::string none;
  struct Row {
    const char* what;
    const char* token;
    const char* member;
    std::vector<CORVAVariant> args;
    uint32_t hr;
  } rows[] = {
      {"RSA alone", "rsa-sha256", "Verify", {T(none)}, 0},
      {"SM2 alone", "sm2-sm3", "Verify", {T(none)}, 0},
      {"no TSA certificate anywhere", "rsa-nocert", "Verify", {T(none)}, ORVA_E_INVALID_PARAM},
      {"TSA certificate given", "rsa-nocert", "Verify", {T(CertB64("tsa-rsa"))}, 0},
      {"TSA certificate not Base64", "rsa-nocert", "Verify", {T("!!!!")}, ORVA_E_BASE64},
      {"made at the TSA certificate's not-after", "rsa-at-notafter", "Verify", {T(none)}, ORVA_E_VERIFY_TIME},
      {"digest", "rsa-sha256", "verifyWithDigest", {T(sha256), U(0), T(none)}, 0},
      {"another digest", "rsa-sha256", "verifyWithDigest", {T(otherDigest), U(0x800), T(none)}, ORVA_E_VERIFY_DIGEST},
      {"no digest", "rsa-sha256", "verifyWithDigest", {T(none), U(0x800), T(none)}, ORVA_E_INVALID_PARAM},
      {"message", "rsa-sha256", "verifyWithMessage", {T(msg), U(0), U(0x800), T(none), T(none), T(none)}, 0},
      {"SM2 message", "sm2-sm3", "verifyWithMessage", {T(msg), U(3), U(0x4000), T(none), T(none), T(none)}, 0},
      {"another message", "rsa-sha256", "verifyWithMessage", {T(msg + "!"), U(0), U(0x800), T(none), T(none), T(none)},
       ORVA_E_VERIFY_DIGEST},
      {"message in UTF-16", "rsa-sha256", "verifyWithMessage", {T(msg), U(2), U(0x800), T(none), T(none), T(none)},
       ORVA_E_VERIFY_DIGEST},
      {"character set 4", "rsa-sha256", "verifyWithMessage", {T(msg), U(4), U(0x800), T(none), T(none), T(none)},
       ORVA_E_INVALID_PARAM},
      {"the signer's Z value", "sm2-z", "verifyWithMessage",
       {T(msg), U(0), U(0x4000), T(none), T("alice@orva.test"), T(CertB64("sm2-sign"))}, 0},
      {"the wrong user ID", "sm2-z", "verifyWithMessage",
       {T(msg), U(0), U(0x4000), T(none), T("bob@orva.test"), T(CertB64("sm2-sign"))}, ORVA_E_VERIFY_DIGEST},
      {"file", "rsa-sha256", "verifyWithFile", {T(TsPath("msg.txt")), U(0x800), T(none), T(none), T(none)}, 0},
      {"file of many pieces", "sm2-big", "verifyWithFile", {T(TsPath("big.txt")), U(0x4000), T(none), T(none), T(none)},
       0},
      {"another file", "rsa-sha256", "verifyWithFile", {T(TsPath("big.txt")), U(0x800), T(none), T(none), T(none)},
       ORVA_E_VERIFY_DIGEST},
      {"a missing file", "rsa-sha256", "verifyWithFile", {T(TsPath("none")), U(0x800), T(none), T(none), T(none)},
       ORVA_E_FILE_NOT_FOUND},
      {"no file", "rsa-sha256", "verifyWithFile", {T(none), U(0x800), T(none), T(none), T(none)}, ORVA_E_INVALID_PARAM},
  };
  // Every row loads its token afresh, so no verification sees state left by another.
  for (const Row& r : rows) EXPECT_EQ(Call(Loaded(r.token), r.member, r.args).hr, r.hr) << r.what;
}

TEST_F(TimestampObject, WithoutATokenAndAfterAFailedLoad) {
  const std::string none;
  // Created but never loaded, so it holds no token.
  ORVADispatchPtr ts = Create("OrvaDesk.ORVATimestamp");
  struct Row {
    const char* member;
    std::vector<CORVAVariant> args;
    uint32_t hr;
  } empty[] = {
      {"ToString", {}, ORVA_E_INVALID_CALL},
      {"LocalTime", {}, ORVA_E_INVALID_CALL},
      {"certificate", {}, ORVA_E_INVALID_CALL},
      {"Verify", {T(none)}, ORVA_E_INVALID_CALL},
      // The token is missing before the digest is looked at ...
      {"verifyWithDigest", {T(none), U(0), T(none)}, ORVA_E_INVALID_CALL},
      // ... but after the message and file checks.
      {"verifyWithMessage", {T(none), U(0), U(0x800), T(none), T(none), T(none)}, ORVA_E_INVALID_PARAM},
      {"verifyWithMessage", {T("m"), U(0), U(0x800), T(none), T(none), T(none)}, ORVA_E_INVALID_CALL},
      {"verifyWithFile", {T(none), U(0x800), T(none), T(none), T(none)}, ORVA_E_INVALID_PARAM},
      {"verifyWithFile", {T("/nowhere"), U(0x800), T(none), T(none), T(none)}, ORVA_E_INVALID_CALL},
      {"signWithFile", {T(none), T("/f"), U(0x800), T(none), T(none)}, ORVA_E_INVALID_CALL},
  };
  // All rows share the same unloaded object.
  for (const Row& r : empty) EXPECT_EQ(Call(ts, r.member, r.args).hr, r.hr) << r.member;

  // Bytes that are no time-stamp response: the load fails and the empty token stays held.
  EXPECT_EQ(Call(ts, "FromString", {T(B64(std::string("not a response")))}).hr, ORVA_E_CALL_FAILED);
  // ToString still finds nothing, so the failed load did not leave a partial token behind.
  EXPECT_EQ(Call(ts, "ToString").hr, ORVA_E_INVALID_CALL);
  // Text that is not Base64 fails with a different code from bytes that decode but do not parse,
  // and empty text is refused as an argument.
  EXPECT_EQ(Call(ts, "FromString", {T("%%%%")}).hr, ORVA_E_BASE64);
  EXPECT_EQ(Call(ts, "FromString", {T(none)}).hr, ORVA_E_INVALID_PARAM);
}

TEST_F(TimestampObject, SigningIsNotOffered) {
  // Thirty-two 'd' bytes in Base64; their value does not matter because signing is refused.
  const std::string digest = B64(std::string(32, 'd'));
  ORVADispatchPtr ts = Loaded("rsa-sha256");
  // signWithFile keeps the token it holds.
  EXPECT_EQ(Call(ts, "signWithFile", {T("svc"), T("/f"), U(0x800), T(""), T("")}).hr, ORVA_E_NOT_SUPPORTED);
  // LocalTime still answers, which shows the token survived the refused signWithFile.
  EXPECT_EQ(Call(ts, "LocalTime").Text(), "2026-06-01 20:00:00");
  // An empty file path is refused as a bad argument rather than as an unsupported call.
  EXPECT_EQ(Call(ts, "signWithFile", {T("svc"), T(""), U(0x800), T(""), T("")}).hr, ORVA_E_INVALID_PARAM);
  // signWithDigest and signWithMessage replace it and hold none afterwards.
  EXPECT_EQ(Call(ts, "signWithDigest", {T("svc"), T(digest), U(0x800)}).hr, ORVA_E_NOT_SUPPORTED);
  // After signWithDigest nothing is held, so reading the time fails.
  EXPECT_EQ(Call(ts, "LocalTime").hr, ORVA_E_INVALID_CALL);
  // Reloaded so the signWithMessage rows start with a token again.
  ts = Loaded("rsa-sha256");
  // Character set 4 is refused here as it is in verifyWithMessage, before anything is replaced.
  EXPECT_EQ(Call(ts, "signWithMessage", {T("svc"), T("m"), U(4), U(0x800), T(""), T("")}).hr, ORVA_E_INVALID_PARAM);
  EXPECT_EQ(Call(ts, "LocalTime").hr, 0u);  // a refused argument changes nothing
  // With an accepted character set the call reaches NOT_SUPPORTED and drops the token.
  EXPECT_EQ(Call(ts, "signWithMessage", {T("svc"), T("m"), U(1), U(0x800), T(""), T("")}).hr, ORVA_E_NOT_SUPPORTED);
  EXPECT_EQ(Call(ts, "LocalTime").hr, ORVA_E_INVALID_CALL);
  // An empty digest is refused as an argument even though no token is held now.
  EXPECT_EQ(Call(ts, "signWithDigest", {T("svc"), T(""), U(0x800)}).hr, ORVA_E_INVALID_PARAM);
}

TEST_F(TimestampObject, AWebOriginVerifiesOnlyFilesItsUserChose) {
  // Grants belong to the process-wide CORVAFileAccess instance, so they are cleared before and
  // after to keep this test's grant from reaching others.
  CORVAFileAccess::Instance().ResetRunGrants();
  ORVA_CALLER page;
  page.ulClientId = 9;
  page.origin = "https://portal.example";
  ORVADispatchPtr ts = Loaded("rsa-sha256", page);
  std::vector<CORVAVariant> args = {T(TsPath("msg.txt")), U(0x800), T(""), T(""), T("")};
  // The token is loaded, but the web caller is still refused the message file it never chose.
  EXPECT_EQ(Call(ts, "verifyWithFile", args).hr, ORVA_E_INVALID_CALL);
  // Granting this origin the file directly is enough for the same call to succeed.
  CORVAFileAccess::Instance().GrantChosen(*page.origin, TsPath("msg.txt"), false);
  EXPECT_EQ(Call(ts, "verifyWithFile", args).hr, 0u);
  CORVAFileAccess::Instance().ResetRunGrants();
}
