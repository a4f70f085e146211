// Key generation, imports and the token self-test end to end on the software SKF token (SM2):
// the agent as a process, HTTPS requests from a page origin, PIN answers from the scripted
// user interface, and the test authority (testing/authority/orva_authority.py over the openssl
// command line) issuing certificates and protected key pairs for the agent's requests. What the
// new keys sign is checked by `openssl pkeyutl`.
//
// The agent and its two tokens: AgentHarness.h.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/StringConvert.h"
#include "testing/ChildProcess.h"
#include "testing/TestEnv.h"
#include "testing/TestPki.h"
#include "webservice/tests/AgentHarness.h"

using namespace orva::testing;
using namespace orva::testing::agent;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kPin = R"({"dialog":"pin","button":"ok","pin":"demo1234"})";
constexpr const char* kIssuedCn = "CN=Issued SM2";

Bytes FromB64(const std::string& b64) {
  Bytes out;
  CStringConvert::Base64StringToBinary(b64, out);
  return out;
}

std::string Hex(const Bytes& b) {
  std::string s;
  CStringConvert::BinaryToHexString(b.data(), b.size(), s);
  return s;
}

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class KeyGenCommands : public AgentFixture {
 protected:
  static Json::Value Page(const Json::Value& req) { return Cmd(req, kOrigin); }

  // A new SM2 signature key pair on token 0 and its request, the PIN given by the page.
  static std::string NewRequest(int keyIndex = 0) {
    Json::Value r = Page(Req("gen_cert_csr", {{"keyIndex", keyIndex}, {"alg", 2}, {"bits", 256}, {"genKeyPair", 1},
                                              {"subjectName", "CN=Issued SM2"}, {"pin", "demo1234"}}));
    EXPECT_EQ(Res(r), kOk) << Compact(r);
    EXPECT_EQ(r["respType"].asString(), "gen_cert_csr_resp");
    return r["csr"].asString();
  }

  static Json::Value Import(const char* type, const Json::Value& issued, int keyIndex = 0) {
    return Page(Req(type, {{"keyIndex", keyIndex},
                           {"alg", 2},
                           {"signCert", issued["signCert"]},
                           {"exchCert", issued["exchCert"]},
                           {"keyPair", issued["keyPair"]},
                           {"authCode", issued["authCode"]}}));
  }

  // Subjects of the token's certificates, in list order.
  static std::string Subjects(int keyIndex) {
    Json::Value r = Cmd(Req("enum_cert", {{"keyIndex", keyIndex}}));
    std::string s;
    for (const auto& c : r["certs"]) s += (s.empty() ? "" : " | ") + c["dn"].asString();
    return s;
  }

  // The token state of the pristine pair with token 0's containers replaced.
  static void ResetToken0(const std::string& containers) {
    std::string state = PristineState();
    const std::string demo = Container("ORVA_ECC_CON", "sm2-sign", "sm2-sign", "sm2-exch", "sm2-exch");
    state.replace(state.find(demo), demo.size(), containers);
    WriteFile(s_dir + "/custom.json", state);
    std::string out;
    ASSERT_EQ(SoftSkfCtl({"reset", s_dir + "/custom.json"}, out), 0) << out;
    ASSERT_EQ(Res(Cmd(Req("enum_dev", {{"refresh", 1}}))), kOk);
  }

  // `openssl pkeyutl` checks an SM2 DER signature over `text` with a certificate (DER bytes).
  static bool OpensslVerifies(const std::string& text, const Bytes& sig, const Bytes& certDer) {
    std::string dir = MakeTempDir("kg-ossl");
    WriteFile(dir + "/m", text);
    WriteFile(dir + "/s", std::string(sig.begin(), sig.end()));
    WriteFile(dir + "/c.der", std::string(certDer.begin(), certDer.end()));
    std::string out;
    bool ok = RunProgram({"openssl", "x509", "-inform", "DER", "-in", dir + "/c.der", "-out", dir + "/c.pem"}, out,
                         10000) == 0 &&
              RunProgram({"openssl", "pkeyutl", "-verify", "-rawin", "-digest", "sm3", "-certin", "-inkey",
                          dir + "/c.pem", "-in", dir + "/m", "-sigfile", dir + "/s", "-pkeyopt",
                          "distid:1234567812345678"},
                         out, 20000) == 0 &&
              out.find("Signature Verified Successfully") != std::string::npos;
    RemoveTree(dir);
    return ok;
  }

  // Every line the agent logged so far.
  static std::string AgentLog() {
    std::string all;
    for (const auto& f : std::filesystem::directory_iterator(s_dir + "/logs")) all += ReadFile(f.path().string());
    // The log is UTF-16LE: its ASCII lines read as text without their zero bytes.
    std::erase(all, '\0');
    return all;
  }
};

}  // namespace

// Requests: what is refused before the token or a PIN is touched, and what a request holds.
TEST_F(KeyGenCommands, CertificateRequests) {
  struct Refused {
    const char* what;
    Json::Value req;
  } refused[] = {
      {"RSA 4096", Req("gen_cert_csr", {{"keyIndex", 0}, {"alg", 1}, {"bits", 4096}, {"genKeyPair", 1},
                                        {"subjectName", "CN=x"}})},
      {"SM2 2048", Req("gen_cert_csr", {{"keyIndex", 0}, {"alg", 2}, {"bits", 2048}, {"genKeyPair", 1},
                                        {"subjectName", "CN=x"}})},
      {"class 3", Req("gen_cert_csr", {{"keyIndex", 0}, {"alg", 3}, {"bits", 256}, {"subjectName", "CN=x"}})},
      {"no subject", Req("gen_cert_csr", {{"keyIndex", 0}, {"alg", 2}, {"bits", 256}, {"genKeyPair", 1}})},
      {"no token", Req("gen_cert_csr", {{"keyIndex", 7}, {"alg", 2}, {"bits", 256}, {"subjectName", "CN=x"}})},
      {"bits as text", Req("gen_cert_csr", {{"keyIndex", 0}, {"alg", 2}, {"bits", "x"}, {"subjectName", "CN=x"}})},
  };
  size_t mark = Mark();
  for (const auto& f : refused) EXPECT_EQ(Res(Page(f.req)), 0x81000004u) << f.what;
  EXPECT_EQ(Asked(mark), "");
  EXPECT_EQ(Subjects(0).find("Issued"), std::string::npos);

  // Without the authority's certificate no key pair is made for a request that cannot go.
  WriteSettings(false);
  Json::Value r = Page(Req("gen_cert_csr", {{"keyIndex", 0}, {"alg", 2}, {"bits", 256}, {"genKeyPair", 1},
                                            {"subjectName", "CN=x"}}));
  EXPECT_EQ(Res(r), 0x81000005u) << Compact(r);
  EXPECT_EQ(Asked(mark), "");
  WriteSettings(true);

  // The PIN from the dialog: the request is the new signature key's 132-byte blob, a point of
  // the curve, and an import request of this token that the authority reads back.
  Answer({kPin});
  r = Page(Req("gen_cert_csr", {{"keyIndex", 0}, {"alg", 2}, {"bits", 256}, {"genKeyPair", 1},
                                {"subjectName", "CN=Issued SM2"}}));
  ASSERT_EQ(Res(r), kOk) << Compact(r);
  EXPECT_EQ(Asked(mark), "pin=ok");
  EXPECT_EQ(UiRecords(mark).at(0)["origin"].asString(), kOrigin);
  std::string csr = r["csr"].asString();
  size_t bar = csr.find('|');
  ASSERT_NE(bar, std::string::npos) << csr;
  Bytes blob = FromB64(csr.substr(0, bar));
  ASSERT_EQ(blob.size(), 132u);
  EXPECT_EQ(Hex(Bytes(blob.begin(), blob.begin() + 4)), "00010000");
  std::string dir = MakeTempDir("kg-point");
  std::string spki = "3059301306072A8648CE3D020106082A811CCF5501822D03420004" +
                     Hex(Bytes(blob.begin() + 36, blob.begin() + 68)) + Hex(Bytes(blob.begin() + 100, blob.end()));
  Bytes der = FromHex(spki);
  WriteFile(dir + "/k.der", std::string(der.begin(), der.end()));
  std::string out;
  EXPECT_EQ(RunProgram({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", dir + "/k.der", "-pubcheck", "-noout"},
                       out, 10000),
            0)
      << out;
  RemoveTree(dir);
  out.clear();
  EXPECT_EQ(RunProgram({"/usr/bin/python3", SourceDir() + "/testing/authority/orva_authority.py", "code", "--key",
                        TestPkiKeyPath("authority-rsa"), "--req", csr.substr(bar + 1), "--show"},
                       out, 20000),
            0);
  EXPECT_EQ(out, std::string("type=4 sn=") + kSnA + "\n");

  // Without the generate flag the existing signature key is asked for again: the same blob.
  r = Page(Req("gen_cert_csr", {{"keyIndex", 0}, {"alg", 2}, {"bits", 256}, {"genKeyPair", 0},
                                {"subjectName", "CN=Issued SM2"}}));
  ASSERT_EQ(Res(r), kOk) << Compact(r);
  EXPECT_EQ(r["csr"].asString().substr(0, bar), csr.substr(0, bar));
}

// The whole road: request, issue, import of both certificates and the protected exchange key
// pair; the token lists the new certificates, signs with the new key (checked by openssl) and
// passes its self-test; the code cannot be used twice.
TEST_F(KeyGenCommands, IssuanceRoad) {
  Json::Value issued = AuthorityIssue(NewRequest());
  ASSERT_TRUE(issued.isObject());
  size_t mark = Mark();
  Json::Value r = Import("import_dualcert_keypair", issued);
  EXPECT_EQ(Compact(r), "{\"msg\":\"执行成功\",\"res\":0,\"respType\":\"import_dualcert_keypair_resp\"}");
  EXPECT_EQ(Asked(mark), "");  // the request's login is still the page's own

  // One SM2 container is left, with the new certificates.
  std::string subjects = Subjects(0);
  EXPECT_EQ(subjects, "C=CN, O=OrvaDesk Test, OU=Users, CN=Issued SM2 | C=CN, O=OrvaDesk Test, OU=Users, CN=Issued SM2");
  r = Cmd(Req("enum_cert", {{"keyIndex", 0}, {"alg", 2}, {"usage", 1}}));
  ASSERT_EQ(r["certs"].size(), 1u) << Compact(r);

  // A DER signature with the new key verifies against the issued certificate outside.
  const std::string text = "签发后的第一份签名";
  Answer({kPin});
  r = Page(Req("sign_message", {{"keyIndex", 0}, {"alg", 2}, {"type", 4}, {"flags", 0}, {"text", text},
                                {"userId", "1234567812345678"}}));
  ASSERT_EQ(Res(r), kOk) << Compact(r);
  EXPECT_TRUE(OpensslVerifies(text, FromB64(r["sign"].asString()), FromB64(issued["signCert"].asString())));

  // The self-test: signature (1) and envelope (2); 3 runs the signature test only.
  auto count = [](const std::string& what) {
    std::string log = AgentLog();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  for (int usage : {1, 2, 3}) {
    SCOPED_TRACE(usage);
    size_t signs = count("Validation_Sign"), exchs = count("Validation_Exch");
    Answer({kPin});
    r = Page(Req("validation", {{"keyIndex", 0}, {"alg", 2}, {"usage", usage}}));
    EXPECT_EQ(Compact(r), "{\"msg\":\"执行成功\",\"res\":0,\"respType\":\"validation_resp\"}");
    EXPECT_EQ(count("Validation_Sign") > signs, usage != 2);
    EXPECT_EQ(count("Validation_Exch") > exchs, usage == 2);
  }
  EXPECT_EQ(Res(Page(Req("validation", {{"keyIndex", 0}, {"alg", 2}, {"usage", 0}}))), 0x81000004u);
  EXPECT_EQ(Res(Page(Req("validation", {{"keyIndex", 0}, {"alg", 3}, {"usage", 1}}))), 0x81000004u);
  // No RSA certificate on this token: the count is wrong.
  EXPECT_EQ(Res(Page(Req("validation", {{"keyIndex", 0}, {"alg", 1}, {"usage", 1}}))), 0x81000006u);

  // The code was used up with its one-time key: a second import fails in the decryption.
  r = Import("import_dualcert_keypair", issued);
  EXPECT_EQ(Res(r), 0x8100000Bu) << Compact(r);
}

// Protected imports refuse codes of another type or token before anything is written; the
// signature certificate, key pair and encryption certificate go in one by one; certificates
// alone go in without a code when they match a key of the token.
TEST_F(KeyGenCommands, ImportsAndTheirCodes) {
  struct Row {
    const char* what;
    std::vector<std::string> issue;
    uint32_t res;
  } rows[] = {
      {"a code of type 2", {"--type", "2"}, 0x8100000E},
      {"a code for another token", {"--sn", kSnB}, 0x8100000E},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Json::Value issued = AuthorityIssue(NewRequest(), row.issue);
    ASSERT_TRUE(issued.isObject());
    EXPECT_EQ(Res(Import("import_dualcert_keypair", issued)), row.res);
    EXPECT_EQ(Res(Page(Req("import_keypair", {{"keyIndex", 0}, {"alg", 2}, {"keyPair", issued["keyPair"]},
                                              {"authCode", issued["authCode"]}}))),
              0x8100000Bu);  // the first parse used the one-time key up
    EXPECT_EQ(Subjects(0).find("Issued"), std::string::npos);
  }
  // A type-2 code given to "import_keypair" itself.
  Json::Value issued = AuthorityIssue(NewRequest(), {"--type", "2"});
  EXPECT_EQ(Res(Page(Req("import_keypair", {{"keyIndex", 0}, {"alg", 2}, {"keyPair", issued["keyPair"]},
                                            {"authCode", issued["authCode"]}}))),
            0x8100000Eu);

  // Missing texts, in the order the handler names them.
  Json::Value full = AuthorityIssue(NewRequest());
  for (const char* member : {"signCert", "exchCert", "keyPair", "authCode"}) {
    Json::Value req = Req("import_dualcert_keypair_enc", {{"keyIndex", 0}, {"alg", 2}, {"signCert", full["signCert"]},
                                                          {"exchCert", full["exchCert"]}, {"keyPair", full["keyPair"]},
                                                          {"authCode", full["authCode"]}});
    req.removeMember(member);
    EXPECT_EQ(Res(Page(req)), 0x81000004u) << member;
  }
  // Step by step with the same request (the refusals above did not parse the code).
  Json::Value r = Page(Req("import_dualcert_keypair_enc", {{"keyIndex", 0}, {"alg", 2}, {"signCert", full["signCert"]},
                                                           {"exchCert", full["exchCert"]},
                                                           {"keyPair", full["keyPair"]},
                                                           {"authCode", full["authCode"]}}));
  EXPECT_EQ(Compact(r), "{\"msg\":\"执行成功\",\"res\":0,\"respType\":\"import_dualcert_keypair_enc_resp\"}");
  EXPECT_EQ(Cmd(Req("enum_cert", {{"keyIndex", 0}}))["certs"].size(), 2u);
  Answer({kPin});
  EXPECT_EQ(Res(Page(Req("validation", {{"keyIndex", 0}, {"alg", 2}, {"usage", 2}}))), kOk);

  // Certificates alone: the matching one again, then one whose key is not on the token.
  EXPECT_EQ(Res(Page(Req("import_cert", {{"keyIndex", 0}, {"alg", 2}, {"isSignCert", 1}, {"cert", full["signCert"]}}))),
            kOk);
  EXPECT_EQ(Res(Page(Req("import_dualcert", {{"keyIndex", 0}, {"alg", 2}, {"signCert", full["signCert"]},
                                             {"exchCert", full["exchCert"]}}))),
            kOk);
  EXPECT_EQ(Res(Page(Req("import_cert", {{"keyIndex", 0}, {"alg", 2}, {"isSignCert", 1}, {"cert", CertB64("sm2-sign")}}))),
            0x8100000Eu);
  EXPECT_EQ(Res(Page(Req("import_cert", {{"keyIndex", 0}, {"alg", 2}, {"isSignCert", 1}}))), 0x81000004u);
  EXPECT_EQ(Res(Page(Req("import_cert", {{"keyIndex", 0}, {"alg", 4}, {"cert", CertB64("sm2-sign")}}))), 0x81000004u);
  EXPECT_EQ(Res(Page(Req("import_pfxcert", {{"keyIndex", 0}, {"alg", 2}, {"cert", "AAAA"}, {"authCode", "AAAA"}}))),
            0x81000004u);
  EXPECT_EQ(Subjects(0), "C=CN, O=OrvaDesk Test, OU=Users, CN=Issued SM2 | C=CN, O=OrvaDesk Test, OU=Users, CN=Issued SM2");
}

// A key pair the token refuses after the signature certificate went in: the reply carries the
// refusal and the log names the step; the signature pair stays usable.
TEST_F(KeyGenCommands, AFailedStepIsNamed) {
  Json::Value issued = AuthorityIssue(NewRequest());
  Bytes keyPair = FromB64(issued["keyPair"].asString());
  keyPair.resize(keyPair.size() - 1);  // one byte short of its cipher length
  std::string shortPair;
  CStringConvert::BinaryToBase64String(keyPair, shortPair);
  issued["keyPair"] = shortPair;
  Json::Value r = Import("import_dualcert_keypair_enc", issued);
  EXPECT_EQ(Res(r), 0x8100000Eu) << Compact(r);
  EXPECT_NE(AgentLog().find("Step 2 of 3 (the key pair) failed"), std::string::npos);
  // The new signature certificate went in; the container's exchange pair is the one it had.
  Json::Value certs = Cmd(Req("enum_cert", {{"keyIndex", 0}, {"alg", 2}, {"usage", 1}}))["certs"];
  ASSERT_EQ(certs.size(), 1u) << Compact(certs);
  EXPECT_NE(certs[0]["dn"].asString().find(kIssuedCn), std::string::npos);
  Answer({kPin});
  EXPECT_EQ(Res(Page(Req("validation", {{"keyIndex", 0}, {"alg", 2}, {"usage", 1}}))), kOk);
}

// The self-test fails on a token whose certificates do not belong to its keys.
TEST_F(KeyGenCommands, ValidationOfAMismatchedToken) {
  for (int usage : {1, 2}) {
    Answer({kPin});
    EXPECT_EQ(Res(Page(Req("validation", {{"keyIndex", 0}, {"alg", 2}, {"usage", usage}}))), kOk) << usage;
  }
  ResetToken0(Container("ORVA_ECC_CON", "sm2-leaf", "sm2-sign", "sm2-leaf", "sm2-exch"));
  for (int usage : {1, 2}) {
    Answer({kPin});
    EXPECT_EQ(Res(Page(Req("validation", {{"keyIndex", 0}, {"alg", 2}, {"usage", usage}}))), 0x81000006u) << usage;
  }
}

// An upgrade from RSA to SM2: the new pair goes in and every RSA container leaves the token.
TEST_F(KeyGenCommands, UpgradeFromRsaToSm2) {
  // RSA_CON holds two certificates: the container goes once.
  ResetToken0(Container("RSA_CON", "rsa-sign", "rsa-sign", "rsa-exch", "rsa-exch") + "," +
              Container("ECC_OLD", "sm2-leaf", "sm2-expired", "sm2-leaf", "sm2-names"));
  Json::Value issued = AuthorityIssue(NewRequest());
  auto upgrade = [&](int oldAlg, int newAlg) {
    return Page(Req("import_upgraded_certs_keypair",
                    {{"keyIndex", 0}, {"old_alg", oldAlg}, {"new_alg", newAlg}, {"signCert", issued["signCert"]},
                     {"exchCert", issued["exchCert"]}, {"keyPair", issued["keyPair"]},
                     {"authCode", issued["authCode"]}}));
  };
  EXPECT_EQ(Res(upgrade(2, 2)), 0x81000004u);
  EXPECT_EQ(Res(upgrade(1, 1)), 0x81000004u);
  Json::Value r = upgrade(1, 2);
  EXPECT_EQ(Compact(r), "{\"msg\":\"执行成功\",\"res\":0,\"respType\":\"import_upgraded_certs_keypair_resp\"}");
  EXPECT_EQ(Subjects(0), "C=CN, O=OrvaDesk Test, OU=Users, CN=Issued SM2 | C=CN, O=OrvaDesk Test, OU=Users, CN=Issued SM2");
  EXPECT_NE(AgentLog().find("The old alg certificate container: RSA_CON has been deleted!"), std::string::npos);
}
