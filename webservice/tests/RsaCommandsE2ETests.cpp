// The RSA token end to end: the agent as a process with SoftHSM2 behind libp11shim.so as a
// PKCS#11 kit next to the software SKF kit, HTTPS requests from a page origin and from a local
// program, PIN answers from the scripted user interface. What the token signs and seals is
// checked by the openssl command line (dgst, pkeyutl, smime, cms); what openssl seals is opened
// on the token; token events reach a python3-websockets peer. Issuance: the test authority
// (testing/authority) issues for the token's requests.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/StringConvert.h"
#include "testing/ChildProcess.h"
#include "testing/SoftHsm.h"
#include "testing/TestEnv.h"
#include "testing/TestPki.h"
#include "webservice/ORVADeviceHelper.h"
#include "webservice/tests/AgentHarness.h"

using namespace orva::testing;
using namespace orva::testing::agent;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kRsaLabel = "OrvaDesk RSA";
constexpr const char* kPin = R"({"dialog":"pin","button":"ok","pin":"demo1234"})";

Bytes FromB64(const std::string& b64) {
  Bytes out;
  CStringConvert::Base64StringToBinary(b64, out);
  return out;
}

std::string ToB64(const Bytes& bytes) {
  std::string out;
  CStringConvert::BinaryToBase64String(bytes, out);
  return out;
}

void WriteBytes(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

Bytes ReadBytes(const std::string& path) {
  std::string s = ReadFile(path);
  return Bytes(s.begin(), s.end());
}

// The RSA kit and its store: SoftHSM2 behind the shim, one token with the test PKI's RSA
// signature and exchange pairs (user PIN demo1234, SO PIN admin1234).
class RsaKitFixture : public AgentFixture {
 protected:
  static void PrepareRsaKit(const std::string& shimConfig = "") {
    std::string dir = MakeTempDir("rsa-kit");
    SoftHsmStore store(dir + "/hsm");
    std::string err;
    ASSERT_TRUE(store.AddRsaToken(kRsaLabel, "admin1234", "demo1234", "RSA_CON", &err)) << err;
    WriteFile(dir + "/shim.conf", shimConfig);
    s_shimSocket = dir + "/p11.sock";
    s_extraEnv = {store.EnvEntry(), "P11SHIM_CONTROL=" + s_shimSocket, "P11SHIM_CONFIG=" + dir + "/shim.conf"};
  }
  static inline std::string s_shimSocket;
};

class RsaCommands : public RsaKitFixture {
 protected:
  static void SetUpTestSuite() {
    PrepareRsaKit();
    ASSERT_FALSE(HasFatalFailure());
    Json::Value kit(Json::objectValue);
    kit["SDKName"] = "Soft RSA Kit";
    kit["Manufacturer"] = "OrvaDesk";
    kit["DefaultSdkType"] = 2;
    kit["CSPName"] = "OrvaDesk Soft RSA CSP";
    kit["P11Image"] = SoftHsmStore::ShimPath();
    s_extraKits = Json::Value(Json::objectValue);
    s_extraKits["RsaKit"] = kit;
    s_expectedDevices = 3;
    AgentFixture::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    AgentFixture::TearDownTestSuite();
    s_extraKits = Json::Value();
    s_extraEnv.clear();
    s_expectedDevices = 2;
  }
  void SetUp() override {
    ASSERT_EQ(ShimCtl({"reset"}), "OK\n");
    AgentFixture::SetUp();
    m_rsa = IndexOf(kRsaLabel);
    ASSERT_GE(m_rsa, 0);
  }

  static std::string ShimCtl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {SoftHsmStore::ShimCtlPath(), "-s", s_shimSocket};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    RunProgram(argv, out, 10000);
    return out;
  }
  static int IndexOf(const std::string& label) {
    Json::Value r = Cmd(Req("enum_dev"));
    for (Json::ArrayIndex i = 0; i < r["devices"].size(); ++i)
      if (r["devices"][i]["label"].asString() == label) return static_cast<int>(i);
    return -1;
  }
  static Json::Value Page(const Json::Value& req) { return Cmd(req, kOrigin); }

  // The openssl command line: exit code 0 and the output.
  static bool Openssl(const std::vector<std::string>& args, std::string* pOut = nullptr) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int rc = RunProgram(argv, out, 20000);
    if (pOut) *pOut = out;
    return rc == 0;
  }

  int m_rsa = -1;
};

TEST_F(RsaCommands, TokenAndCertificatesAreListed) {
  Json::Value r = Cmd(Req("enum_dev"));
  const Json::Value& d = r["devices"][m_rsa];
  EXPECT_EQ(d["label"].asString(), kRsaLabel);
  EXPECT_EQ(d["manufacturer"].asString(), "SoftHSM project");
  EXPECT_EQ(d["sn"].asString().size(), 16u);

  r = Cmd(Req("enum_cert", {{"keyIndex", m_rsa}, {"alg", 1}, {"usage", 0}}));
  ASSERT_EQ(r["certs"].size(), 2u) << Compact(r);
  int usages = 0;
  for (const auto& c : r["certs"]) {
    EXPECT_EQ(c["keyindex"].asInt(), m_rsa);
    EXPECT_EQ(c["alg"].asInt(), 1);
    usages |= c["usage"].asInt();
  }
  EXPECT_EQ(usages, 3);
  r = Cmd(Req("get_cert", {{"keyIndex", m_rsa}, {"alg", 1}, {"usage", 2}}));
  EXPECT_EQ(FromB64(r["cert"].asString()), TestPkiCertDer("rsa-exch"));
}

TEST_F(RsaCommands, MessagesSignedAsPkcs1AndPkcs7CheckOutside) {
  const std::string text = "签名 RSA message for the openssl command line";
  const Bytes data(text.begin(), text.end());
  std::string dir = MakeTempDir("rsa-sign");
  WriteBytes(dir + "/data", data);

  // PKCS#1: the certificate's digest (SHA-256); one PIN dialog, and the token is left
  // logged out (the next signing asks again).
  for (int round = 0; round < 2; ++round) {
    size_t mark = Mark();
    Answer({kPin});
    Json::Value signed_ = Page(Req("sign_message", {{"keyIndex", m_rsa}, {"alg", 0}, {"type", 1}, {"flags", 0}, {"text", text}}));
    ASSERT_EQ(Res(signed_), kOk) << Compact(signed_);
    EXPECT_EQ(Asked(mark), "pin=ok");
    WriteBytes(dir + "/p1.sig", FromB64(signed_["sign"].asString()));
    std::string out;
    EXPECT_TRUE(Openssl({"dgst", "-sha256", "-verify", TestPkiKeyPath("rsa-sign", true), "-signature", dir + "/p1.sig",
                         dir + "/data"},
                        &out))
        << out;
    // verify_message accepts it on the token and in software; a changed byte fails.
    for (int keyIndex : {m_rsa, -1}) {
      Json::Value v = Page(Req("verify_message", {{"keyIndex", keyIndex}, {"text", text}, {"sign", signed_["sign"]},
                                                  {"cert", CertB64("rsa-sign")}}));
      EXPECT_EQ(Res(v), kOk) << keyIndex << Compact(v);
    }
  }
  Json::Value p1 = Page(Req("sign_message", {{"keyIndex", m_rsa}, {"alg", 1}, {"type", 1}, {"text", text}}));
  // No PIN answer was queued: the dialog was cancelled.
  EXPECT_EQ(Res(p1), 0x81000007u);

  // PKCS#7 with every flag: openssl smime and cms check each.
  for (int flags : {0, 1, 2, 3, 4, 5, 7}) {
    Answer({kPin});
    Json::Value r = Page(Req("sign_message", {{"keyIndex", m_rsa}, {"alg", 1}, {"type", 2}, {"flags", flags}, {"text", text}}));
    ASSERT_EQ(Res(r), kOk) << flags << Compact(r);
    Bytes p7 = FromB64(r["sign"].asString());
    WriteBytes(dir + "/p7.der", p7);
    std::vector<std::string> smime = {"smime", "-verify", "-noverify", "-binary", "-inform", "DER", "-in", dir + "/p7.der",
                                      "-out", dir + "/out"};
    std::vector<std::string> cms = {"cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in", dir + "/p7.der",
                                    "-out", dir + "/out2"};
    if (!(flags & 1)) {
      for (auto* v : {&smime, &cms}) {
        v->push_back("-certfile");
        v->push_back(TestPkiCertPath("rsa-sign", "pem"));
      }
    }
    if (!(flags & 2)) {
      for (auto* v : {&smime, &cms}) {
        v->push_back("-content");
        v->push_back(dir + "/data");
      }
    }
    std::string out;
    EXPECT_TRUE(Openssl(smime, &out)) << flags << " " << out;
    EXPECT_TRUE(Openssl(cms, &out)) << flags << " " << out;
    EXPECT_EQ(ReadBytes(dir + "/out"), data) << flags;
    // And on the token.
    Json::Value v = Page(Req("verify_message", {{"keyIndex", m_rsa}, {"text", text}, {"sign", r["sign"]},
                                                {"cert", CertB64("rsa-sign")}}));
    EXPECT_EQ(Res(v), kOk) << flags << Compact(v);
    if (flags & 1) {
      v = Page(Req("verify_message", {{"keyIndex", -1}, {"text", text}, {"sign", r["sign"]}}));
      EXPECT_EQ(Res(v), kOk) << flags << Compact(v);
    }
    Json::Value bad = Page(Req("verify_message", {{"keyIndex", m_rsa}, {"text", text + "!"}, {"sign", r["sign"]},
                                                  {"cert", CertB64("rsa-sign")}}));
    EXPECT_NE(Res(bad), kOk) << flags;
  }

  // Raw and DER message signatures are not offered for RSA keys (refused before any login).
  for (int type : {3, 4}) {
    Json::Value r = Page(Req("sign_message", {{"keyIndex", m_rsa}, {"alg", 1}, {"type", type}, {"text", text}}));
    EXPECT_EQ(Res(r), 0x81000005u) << type;
  }
  RemoveTree(dir);
}

TEST_F(RsaCommands, DigestsSignedCheckWithPkeyutl) {
  std::string dir = MakeTempDir("rsa-digest");
  const std::string text = "digest me";
  struct Digest_ {
    int alg;
    const char* name;
  } digests[] = {{0x200, "md5"}, {0x400, "sha1"}, {0x800, "sha256"}};
  for (const auto& d : digests) {
    std::string out;
    WriteFile(dir + "/m", text);
    ASSERT_TRUE(Openssl({"dgst", std::string("-") + d.name, "-binary", "-out", dir + "/digest", dir + "/m"}, &out)) << out;
    Bytes digest = ReadBytes(dir + "/digest");
    for (int type : {1, 3, 2}) {
      Answer({kPin});
      Json::Value r = Page(Req("sign_digest", {{"keyIndex", m_rsa}, {"alg", 1}, {"type", type}, {"flags", 5},
                                               {"digestAlg", d.alg}, {"digest", ToB64(digest)}}));
      ASSERT_EQ(Res(r), kOk) << d.name << " " << type << Compact(r);
      WriteBytes(dir + "/sig", FromB64(r["sign"].asString()));
      if (type == 1) {
        EXPECT_TRUE(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", TestPkiKeyPath("rsa-sign", true), "-in",
                             dir + "/digest", "-sigfile", dir + "/sig", "-pkeyopt", std::string("digest:") + d.name},
                            &out))
            << d.name << out;
      }
      if (type == 3) {
        EXPECT_TRUE(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", TestPkiKeyPath("rsa-sign", true), "-in",
                             dir + "/digest", "-sigfile", dir + "/sig"},
                            &out))
            << d.name << out;
      }
      if (type == 2) {
        EXPECT_TRUE(Openssl({"cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in", dir + "/sig",
                             "-content", dir + "/m", "-out", dir + "/o"},
                            &out))
            << d.name << out;
      }
      // verify_digest accepts it on the token (a raw one over the bare digest) and in
      // software; a changed digest fails.
      for (int keyIndex : {m_rsa, -1}) {
        Json::Value v = Page(Req("verify_digest", {{"keyIndex", keyIndex}, {"digestAlg", d.alg}, {"digest", ToB64(digest)},
                                                   {"sign", r["sign"]}, {"cert", CertB64("rsa-sign")}}));
        EXPECT_EQ(Res(v), kOk) << d.name << " " << type << " " << keyIndex << Compact(v);
      }
      Bytes changed = digest;
      changed[0] ^= 1;
      Json::Value v = Page(Req("verify_digest", {{"keyIndex", m_rsa}, {"digestAlg", d.alg}, {"digest", ToB64(changed)},
                                                 {"sign", r["sign"]}, {"cert", CertB64("rsa-sign")}}));
      EXPECT_NE(Res(v), kOk) << d.name << " " << type;
    }
  }
  Answer({kPin});
  Json::Value r = Page(Req("sign_digest", {{"keyIndex", m_rsa}, {"alg", 1}, {"type", 4}, {"digestAlg", 0x800},
                                           {"digest", ToB64(Bytes(32, 1))}}));
  EXPECT_EQ(Res(r), 0x8100000Eu);
  RemoveTree(dir);
}

TEST_F(RsaCommands, EnvelopesBothWays) {
  std::string dir = MakeTempDir("rsa-env");
  const std::string text = "sealed for the RSA exchange certificate 信封";
  WriteFile(dir + "/plain", text);
  std::string out;
  // Sealed by openssl (triple DES and AES), opened on the token.
  for (const char* cipher : {"-des3", "-aes256"}) {
    ASSERT_TRUE(Openssl({"smime", "-encrypt", "-binary", cipher, "-outform", "DER", "-in", dir + "/plain", "-out",
                         dir + "/env.der", TestPkiCertPath("rsa-exch", "pem")},
                        &out))
        << out;
    Answer({kPin});
    Json::Value r = Page(Req("decode_message", {{"keyIndex", m_rsa}, {"algs", 0}, {"cipher", ToB64(ReadBytes(dir + "/env.der"))}}));
    ASSERT_EQ(Res(r), kOk) << cipher << Compact(r);
    EXPECT_EQ(r["text"].asString(), text);
  }
  // Sealed on the token as PKCS#7: openssl opens it with the key file.
  Json::Value r = Page(Req("encode_message", {{"keyIndex", m_rsa}, {"type", 2}, {"cert", CertB64("rsa-exch")}, {"text", text}}));
  ASSERT_EQ(Res(r), kOk) << Compact(r);
  WriteBytes(dir + "/ours.der", FromB64(r["cipher"].asString()));
  ASSERT_TRUE(Openssl({"smime", "-decrypt", "-binary", "-inform", "DER", "-in", dir + "/ours.der", "-recip",
                       TestPkiCertPath("rsa-exch", "pem"), "-inkey", TestPkiKeyPath("rsa-exch"), "-out", dir + "/o"},
                      &out))
      << out;
  EXPECT_EQ(ReadFile(dir + "/o"), text);
  Answer({kPin});
  Json::Value back = Page(Req("decode_message", {{"keyIndex", m_rsa}, {"algs", 0}, {"cipher", r["cipher"]}}));
  EXPECT_EQ(Res(back), kOk) << Compact(back);
  EXPECT_EQ(back["text"].asString(), text);

  // The program's own layout: sealed on the token or in software, opened on the token.
  for (int keyIndex : {m_rsa, -1}) {
    r = Page(Req("encode_message", {{"keyIndex", keyIndex}, {"type", 1}, {"symmAlg", 0x40}, {"cert", CertB64("rsa-exch")},
                                    {"text", text}}));
    ASSERT_EQ(Res(r), kOk) << keyIndex << Compact(r);
    Answer({kPin});
    back = Page(Req("decode_message", {{"keyIndex", m_rsa}, {"algs", 0x41}, {"cipher", r["cipher"]}}));
    EXPECT_EQ(Res(back), kOk) << keyIndex << Compact(back);
    EXPECT_EQ(back["text"].asString(), text);
  }
  RemoveTree(dir);
}

TEST_F(RsaCommands, PinAdministration) {
  // A wrong PIN gives the token's code without remaining tries; the right one logs in.
  Json::Value r = Page(Req("verify_pin", {{"keyIndex", m_rsa}, {"pin", "wrong-1"}}));
  EXPECT_EQ(Res(r), 0x8100004Fu);
  EXPECT_FALSE(r.isMember("leftTimes"));
  r = Page(Req("verify_pin", {{"keyIndex", m_rsa}, {"pin", "demo1234"}}));
  EXPECT_EQ(Res(r), kOk) << Compact(r);
  EXPECT_EQ(r["leftTimes"].asInt(), 0);
  // The page's own login is used by its next signing without a dialog...
  size_t mark = Mark();
  r = Page(Req("sign_message", {{"keyIndex", m_rsa}, {"alg", 1}, {"type", 1}, {"text", "x"}}));
  EXPECT_EQ(Res(r), kOk) << Compact(r);
  EXPECT_EQ(Asked(mark), "");
  // ...but never by another caller.
  r = Page(Req("verify_pin", {{"keyIndex", m_rsa}, {"pin", "demo1234"}}));
  ASSERT_EQ(Res(r), kOk);
  mark = Mark();
  r = Cmd(Req("sign_message", {{"keyIndex", m_rsa}, {"alg", 1}, {"type", 1}, {"text", "x"}}));
  EXPECT_EQ(Res(r), 0x81000007u);
  EXPECT_EQ(Asked(mark), "pin=cancel");

  // Change and back.
  r = Page(Req("change_pin", {{"keyIndex", m_rsa}, {"oldPIN", "demo1234"}, {"newPIN", "Rsa12345"}}));
  ASSERT_EQ(Res(r), kOk) << Compact(r);
  EXPECT_EQ(Res(Page(Req("verify_pin", {{"keyIndex", m_rsa}, {"pin", "demo1234"}}))), 0x8100004Fu);
  EXPECT_EQ(Res(Page(Req("change_pin", {{"keyIndex", m_rsa}, {"oldPIN", "Rsa12345"}, {"newPIN", "demo1234"}}))), kOk);

  // A locked PIN answers its code.
  ASSERT_EQ(ShimCtl({"lock", kRsaLabel}), "OK\n");
  EXPECT_EQ(Res(Page(Req("verify_pin", {{"keyIndex", m_rsa}, {"pin", "demo1234"}}))), 0x81000050u);
}

TEST_F(RsaCommands, TokenPulledDuringSigningAndEventsOnAWebSocket) {
  std::string dir = MakeTempDir("rsa-events");
  ChildProcess py;
  ASSERT_TRUE(py.Start({"/usr/bin/python3", SourceDir() + "/webservice/tests/peers/ws_events.py", std::to_string(s_port),
                        s_dir + "/ca.pem", "2"},
                       {}, dir + "/py.out"));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(dir + "/py.out").find("READY\n") != std::string::npos; }, 15000))
      << ReadFile(dir + "/py.out");

  // The token leaves in the middle of a signing: an error, a removal frame, and the agent
  // keeps serving.
  ASSERT_EQ(ShimCtl({"pull", "\"" + std::string(kRsaLabel) + "\"", "C_Sign"}), "OK\n");
  Answer({kPin});
  Json::Value r = Page(Req("sign_message", {{"keyIndex", m_rsa}, {"alg", 1}, {"type", 1}, {"text", "x"}}));
  EXPECT_EQ(Res(r), 0x8100004Eu) << Compact(r);
  const std::string removed = "{\"eventType\":2,\"keyIndex\":" + std::to_string(m_rsa) + ",\"keyName\":\"" + kRsaLabel +
                              "\",\"respType\":\"device_event_resp\"}";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir + "/py.out").find(removed) != std::string::npos; }, 10000))
      << ReadFile(dir + "/py.out");
  EXPECT_EQ(Cmd(Req("enum_dev"))["devices"].size(), 2u);

  ASSERT_EQ(ShimCtl({"plug", kRsaLabel}), "OK\n");
  const std::string inserted = "{\"eventType\":1,\"keyIndex\":2,\"keyName\":\"" + std::string(kRsaLabel) +
                               "\",\"respType\":\"device_event_resp\"}";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir + "/py.out").find(inserted) != std::string::npos; }, 10000))
      << ReadFile(dir + "/py.out");
  int code = -1;
  EXPECT_TRUE(py.Wait(10000, &code));
  EXPECT_EQ(code, 0) << ReadFile(dir + "/py.out");
  // Listed again at the end, and it signs.
  EXPECT_EQ(IndexOf(kRsaLabel), 2);
  Answer({kPin});
  r = Page(Req("sign_message", {{"keyIndex", 2}, {"alg", 1}, {"type", 1}, {"text", "x"}}));
  EXPECT_EQ(Res(r), kOk) << Compact(r);
  RemoveTree(dir);
}

// Issuance on the RSA token: requests of 1024 and 2048 bits (checked by `openssl req`), the
// test authority's certificates and exchange key pair wrapped to the request's key, the new
// keys listed, signing (checked by openssl) and passing the self-test.
TEST_F(RsaCommands, IssuanceRoad) {
  std::string dir = MakeTempDir("rsa-issue");
  // Refused before the token or a PIN is touched.
  size_t mark = Mark();
  for (int bits : {512, 4096, 256}) {
    Json::Value r = Page(Req("gen_cert_csr", {{"keyIndex", m_rsa}, {"alg", 1}, {"bits", bits}, {"genKeyPair", 1},
                                              {"subjectName", "Wang Wu"}}));
    EXPECT_EQ(Res(r), 0x81000004u) << bits;
  }
  EXPECT_EQ(Asked(mark), "");

  auto request = [&](int bits) {
    Answer({kPin});
    Json::Value r = Page(Req("gen_cert_csr", {{"keyIndex", m_rsa}, {"alg", 1}, {"bits", bits}, {"genKeyPair", 1},
                                              {"subjectName", "Wang Wu"}}));
    EXPECT_EQ(Res(r), kOk) << Compact(r);
    return r["csr"].asString();
  };
  for (int bits : {1024, 2048}) {
    SCOPED_TRACE(bits);
    std::string csr = request(bits);
    size_t bar = csr.find('|');
    ASSERT_NE(bar, std::string::npos);
    WriteBytes(dir + "/req.der", FromB64(csr.substr(0, bar)));
    std::string out;
    EXPECT_TRUE(Openssl({"req", "-inform", "DER", "-in", dir + "/req.der", "-verify", "-noout", "-subject",
                         "-nameopt", "oneline"},
                        &out))
        << out;
    EXPECT_NE(out.find("CN = Wang Wu"), std::string::npos) << out;
    EXPECT_TRUE(Openssl({"req", "-inform", "DER", "-in", dir + "/req.der", "-noout", "-text"}, &out));
    EXPECT_NE(out.find("(" + std::to_string(bits) + " bit)"), std::string::npos);
    // The import request after "|" opens with the authority's key.
    EXPECT_EQ(RunProgram({"/usr/bin/python3", SourceDir() + "/testing/authority/orva_authority.py", "code", "--key",
                          TestPkiKeyPath("authority-rsa"), "--req", csr.substr(bar + 1), "--show"},
                         out, 20000),
              0);
    EXPECT_EQ(out.rfind("type=4 sn=", 0), 0u) << out;
  }

  // The road with the last request (2048 bits).
  std::string csr = request(2048);
  Json::Value issued = AuthorityIssue(csr);
  ASSERT_TRUE(issued.isObject());
  Answer({kPin});
  Json::Value r = Page(Req("import_dualcert_keypair_enc",
                           {{"keyIndex", m_rsa}, {"alg", 1}, {"signCert", issued["signCert"]},
                            {"exchCert", issued["exchCert"]}, {"keyPair", issued["keyPair"]},
                            {"authCode", issued["authCode"]}, {"symmAlg", issued["symmAlg"]},
                            {"symmKey", issued["symmKey"]}}));
  ASSERT_EQ(Res(r), kOk) << Compact(r);
  r = Cmd(Req("enum_cert", {{"keyIndex", m_rsa}, {"alg", 1}, {"usage", 0}}));
  ASSERT_EQ(r["certs"].size(), 2u) << Compact(r);
  for (const auto& c : r["certs"]) EXPECT_NE(c["dn"].asString().find("CN=Wang Wu"), std::string::npos) << Compact(r);

  // The new signature key signs; openssl checks it with the issued certificate.
  WriteBytes(dir + "/sign.der", FromB64(issued["signCert"].asString()));
  ASSERT_TRUE(Openssl({"x509", "-inform", "DER", "-in", dir + "/sign.der", "-pubkey", "-noout", "-out", dir + "/sign.pub"}));
  WriteFile(dir + "/data", "issued");
  Answer({kPin});
  r = Page(Req("sign_message", {{"keyIndex", m_rsa}, {"alg", 1}, {"type", 1}, {"text", "issued"}}));
  ASSERT_EQ(Res(r), kOk) << Compact(r);
  WriteBytes(dir + "/sig", FromB64(r["sign"].asString()));
  std::string out;
  EXPECT_TRUE(Openssl({"dgst", "-sha256", "-verify", dir + "/sign.pub", "-signature", dir + "/sig", dir + "/data"}, &out))
      << out;
  for (int usage : {1, 2}) {
    Answer({kPin});
    r = Page(Req("validation", {{"keyIndex", m_rsa}, {"alg", 1}, {"usage", usage}}));
    EXPECT_EQ(Res(r), kOk) << usage << Compact(r);
  }
  // The self-test left the token logged out: without a PIN answer the dialog is cancelled,
  // which is the user's answer, not a broken key.
  EXPECT_EQ(Res(Page(Req("validation", {{"keyIndex", m_rsa}, {"alg", 1}, {"usage", 1}}))), 0x81000007u);

  // The same code again: its one-time key is gone.
  r = Page(Req("import_dualcert_keypair_enc",
               {{"keyIndex", m_rsa}, {"alg", 1}, {"signCert", issued["signCert"]}, {"exchCert", issued["exchCert"]},
                {"keyPair", issued["keyPair"]}, {"authCode", issued["authCode"]}, {"symmKey", issued["symmKey"]}}));
  EXPECT_EQ(Res(r), 0x8100000Bu) << Compact(r);
  // An RSA key pair needs its wrapped key.
  r = Page(Req("import_dualcert_keypair_enc",
               {{"keyIndex", m_rsa}, {"alg", 1}, {"signCert", issued["signCert"]}, {"exchCert", issued["exchCert"]},
                {"keyPair", issued["keyPair"]}, {"authCode", issued["authCode"]}}));
  EXPECT_EQ(Res(r), 0x81000004u) << Compact(r);
  RemoveTree(dir);
}

// An encryption certificate that does not belong to the delivered key pair: the signature
// pair stays, the exchange key pair that went into a container of its own leaves again.
TEST_F(RsaCommands, AnExchangePairWithoutItsCertificateIsDeleted) {
  Answer({kPin});
  Json::Value r = Page(Req("gen_cert_csr", {{"keyIndex", m_rsa}, {"alg", 1}, {"bits", 1024}, {"genKeyPair", 1},
                                            {"subjectName", "Qian Qi"}}));
  ASSERT_EQ(Res(r), kOk) << Compact(r);
  Json::Value issued = AuthorityIssue(r["csr"].asString());
  Answer({kPin});
  r = Page(Req("import_dualcert_keypair_enc",
               {{"keyIndex", m_rsa}, {"alg", 1}, {"signCert", issued["signCert"]}, {"exchCert", CertB64("rsa-sha1")},
                {"keyPair", issued["keyPair"]}, {"authCode", issued["authCode"]}, {"symmAlg", issued["symmAlg"]},
                {"symmKey", issued["symmKey"]}}));
  EXPECT_EQ(Res(r), 0x8100000Eu) << Compact(r);
  std::string log;
  for (const auto& f : std::filesystem::directory_iterator(s_dir + "/logs")) log += ReadFile(f.path().string());
  std::erase(log, '\0');  // UTF-16LE
  EXPECT_NE(log.find("Step 3 of 3 (the encryption certificate) failed!"), std::string::npos);
  EXPECT_NE(log.find(kOrvaLogOrphanKeyDeleted), std::string::npos);
  // The new signature certificate replaced the earlier ones; no exchange certificate is new.
  r = Cmd(Req("enum_cert", {{"keyIndex", m_rsa}, {"alg", 1}, {"usage", 1}}));
  ASSERT_EQ(r["certs"].size(), 1u) << Compact(r);
  EXPECT_NE(r["certs"][0]["dn"].asString().find("CN=Qian Qi"), std::string::npos);
  r = Cmd(Req("enum_cert", {{"keyIndex", m_rsa}, {"alg", 1}, {"usage", 2}}));
  EXPECT_EQ(Compact(r).find("CN=Qian Qi"), std::string::npos) << Compact(r);
  Answer({kPin});
  EXPECT_EQ(Res(Page(Req("validation", {{"keyIndex", m_rsa}, {"alg", 1}, {"usage", 1}}))), kOk);
}

// PKCS#12 files made by `openssl pkcs12 -export` (current and legacy algorithms) with the
// code's password; the signature pair with a PKCS#12 exchange pair; certificates alone.
TEST_F(RsaCommands, Pkcs12AndCertificateImports) {
  auto newRequest = [&]() {
    Answer({kPin});
    Json::Value r = Page(Req("gen_cert_csr", {{"keyIndex", m_rsa}, {"alg", 1}, {"bits", 1024}, {"genKeyPair", 1},
                                              {"subjectName", "Zhao Liu"}}));
    EXPECT_EQ(Res(r), kOk) << Compact(r);
    return AuthorityIssue(r["csr"].asString());
  };
  for (const char* form : {"pfx", "pfxLegacy"}) {
    SCOPED_TRACE(form);
    Json::Value issued = newRequest();
    Answer({kPin});
    Json::Value r = Page(Req("import_pfxcert", {{"keyIndex", m_rsa}, {"alg", 1}, {"cert", issued[form]},
                                                {"authCode", issued["authCode"]}}));
    EXPECT_EQ(Res(r), kOk) << Compact(r);
    Json::Value certs = Cmd(Req("enum_cert", {{"keyIndex", m_rsa}}));
    EXPECT_NE(Compact(certs).find("CN=Zhao Liu"), std::string::npos) << Compact(certs);
  }
  // The signature certificate with the exchange pair as a PKCS#12 file.
  Json::Value issued = newRequest();
  Answer({kPin});
  Json::Value r = Page(Req("import_dualcert_keypair", {{"keyIndex", m_rsa}, {"alg", 1}, {"signCert", issued["signCert"]},
                                                       {"exchCert", issued["exchCert"]}, {"keyPair", issued["pfx"]},
                                                       {"authCode", issued["authCode"]}}));
  EXPECT_EQ(Res(r), kOk) << Compact(r);
  for (int usage : {1, 2}) {
    Answer({kPin});
    EXPECT_EQ(Res(Page(Req("validation", {{"keyIndex", m_rsa}, {"alg", 1}, {"usage", usage}}))), kOk) << usage;
  }
  // Certificates alone: the issued pair matches keys on the token, another certificate none.
  Answer({kPin, kPin});
  EXPECT_EQ(Res(Page(Req("import_dualcert", {{"keyIndex", m_rsa}, {"alg", 1}, {"signCert", issued["signCert"]},
                                             {"exchCert", issued["exchCert"]}}))),
            kOk);
  Answer({kPin});
  EXPECT_NE(Res(Page(Req("import_cert", {{"keyIndex", m_rsa}, {"alg", 1}, {"isSignCert", 1},
                                         {"cert", CertB64("rsa-sha1")}}))),
            kOk);
  // SM2 files are refused; "import_pfxcert" is RSA only.
  EXPECT_EQ(Res(Page(Req("import_pfxcert", {{"keyIndex", m_rsa}, {"alg", 2}, {"cert", issued["pfx"]},
                                            {"authCode", "AAAA"}}))),
            0x81000004u);
}

// A kit with both libraries where the PKCS#11 slot carries the software SKF token's serial
// number: one device, RSA work on the PKCS#11 view, SM2 work on the SKF view.
class PairedKit : public RsaKitFixture {
 protected:
  static void SetUpTestSuite() {
    // The RSA token poses as the PKCS#11 view of the soft token "OrvaDesk Demo".
    PrepareRsaKit(std::string("serial \"") + kRsaLabel + "\" " + kSnA + "\n");
    ASSERT_FALSE(HasFatalFailure());
    Json::Value kit(Json::objectValue);
    kit["SDKName"] = "Paired Kit";
    kit["Manufacturer"] = "OrvaDesk";
    kit["DefaultSdkType"] = 3;
    kit["CSPName"] = "OrvaDesk Soft RSA CSP";
    kit["P11Image"] = SoftHsmStore::ShimPath();
    kit["SKFImage"] = BinaryDir() + "/tools/softskf/libsoftskf.so";
    s_extraKits = Json::Value(Json::objectValue);
    s_extraKits["SoftKit"] = kit;  // replaces the SKF-only kit
    s_expectedDevices = 2;
    AgentFixture::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    AgentFixture::TearDownTestSuite();
    s_extraKits = Json::Value();
    s_extraEnv.clear();
  }
};

TEST_F(PairedKit, RsaWorkGoesToThePkcs11ViewAndSm2WorkToTheSkfView) {
  Json::Value r = Cmd(Req("enum_dev"));
  ASSERT_EQ(r["devices"].size(), 2u) << Compact(r);
  EXPECT_EQ(r["devices"][0]["sn"].asString(), kSnA);
  // The default view is the SKF one: its certificates are listed.
  r = Cmd(Req("enum_cert", {{"keyIndex", 0}, {"alg", 0}, {"usage", 0}}));
  for (const auto& c : r["certs"]) EXPECT_EQ(c["alg"].asInt(), 2) << Compact(r);

  std::string dir = MakeTempDir("paired");
  WriteFile(dir + "/data", "paired");
  // RSA: the PKCS#11 view's key, checked by openssl with the RSA certificate.
  Answer({kPin});
  r = Cmd(Req("sign_message", {{"keyIndex", 0}, {"alg", 1}, {"type", 1}, {"text", "paired"}}));
  ASSERT_EQ(Res(r), kOk) << Compact(r);
  WriteBytes(dir + "/sig", FromB64(r["sign"].asString()));
  std::string out;
  EXPECT_EQ(RunProgram({"openssl", "dgst", "-sha256", "-verify", TestPkiKeyPath("rsa-sign", true), "-signature",
                        dir + "/sig", dir + "/data"},
                       out),
            0)
      << out;
  // SM2: the SKF view's key (a DER signature of about 70 bytes).
  Answer({kPin});
  r = Cmd(Req("sign_message", {{"keyIndex", 0}, {"alg", 2}, {"type", 4}, {"text", "paired"}, {"userId", "1234567812345678"}}));
  ASSERT_EQ(Res(r), kOk) << Compact(r);
  EXPECT_LE(FromB64(r["sign"].asString()).size(), 74u);
  RemoveTree(dir);
}

}  // namespace
