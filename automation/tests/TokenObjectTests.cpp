// The token classes in this process, where no token is needed: the enumerator's handler
// list, and the signed-data and enveloped-data objects in software against signatures and
// envelopes of the openssl command line.
#include <gtest/gtest.h>

#include <functional>

#include "automation/ORVADeviceEnum.h"
#include "automation/ORVAEnvelopedData.h"
#include "automation/ORVAMemberChecks.h"
#include "automation/ORVASignedData.h"
#include "automation/tests/ObjectTestSupport.h"
#include "testing/ChildProcess.h"
#include "testing/TestEnv.h"
#include "testing/TestPki.h"

using namespace orva::testing;
using namespace orva::testing::automation;

namespace {

// A script function as the enumerator sees it: an object whose DISPID 0 takes
// (label, index, event type).
const ORVA_INTERFACE_DESC g_IHandler = {
    "IHandler",
    OrvaGuid("{6A1B0C2D-3E4F-4051-8263-748596A7B8C9}"),
    nullptr,
    {{0, ORVA_DISPATCH_METHOD, "Call", {{"label", "BSTR"}, {"index", "ULONG"}, {"type", "ULONG"}}}}};

class CHandler : public CORVADispatchObject {
 public:
  explicit CHandler(std::vector<std::string>* pLog, std::string name) : CORVADispatchObject(Map()), m_pLog(pLog), m_name(std::move(name)) {}
  static const CORVADispatchMap& Map() {
    static const CORVADispatchMap map(g_IHandler, {OrvaBind(0, ORVA_DISPATCH_METHOD, &CHandler::Call)});
    return map;
  }
  uint32_t Call(const std::u16string& label, uint32_t ulIndex, uint32_t ulType) {
    m_pLog->push_back(m_name + ":" + std::to_string(ulType) + "/" + std::to_string(ulIndex) + "/" + OrvaNarrow(label));
    if (onCall) onCall();
    return 0;
  }
  std::function<void()> onCall;

 private:
  std::vector<std::string>* m_pLog;
  std::string m_name;
};

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

Answer CallObj(const ORVADispatchPtr& obj, const char* member, std::vector<CORVAVariant> args = {}) {
  return Call(obj, member, std::move(args));
}

CORVAVariant Obj(const ORVAUnknownPtr& p) { return CORVAVariant::Object(p, ORVA_VT_DISPATCH); }

}  // namespace

// Handlers are called once each, in the order they were added; a handler that removes itself
// or a later one while it runs is safe and the removed one is not called; the event also
// leaves as the object's DeviceEvent; released, the enumerator and its handlers are gone
// (nothing keeps the server alive).
TEST(DeviceEnumObject, HandlersByIdOverACopy) {
  const size_t before = CORVADispatchObject::LiveObjects();
  {
    std::vector<std::string> log;
    auto e = std::dynamic_pointer_cast<CORVADeviceEnum>(Create("OrvaDesk.ORVADeviceEnum"));
    ASSERT_TRUE(e);
    std::vector<std::string> fired;
    e->SetEventSink([&](const std::string& name, const std::vector<CORVAVariant>& args) {
      fired.push_back(name + ":" + std::to_string(args.at(0).UI4Value()) + "/" + std::to_string(args.at(1).UI4Value()) +
                      "/" + args.at(2).TextValue());
    });
    auto a = std::make_shared<CHandler>(&log, "a");
    auto b = std::make_shared<CHandler>(&log, "b");
    auto c = std::make_shared<CHandler>(&log, "c");
    // Argument checks as a script meets them.
    EXPECT_EQ(CallObj(e, "AddHandler", {Obj(nullptr)}).hr, 0x81000004u);
    EXPECT_EQ(CallObj(e, "RemoveHandler", {Obj(nullptr)}).hr, 0x81000004u);
    EXPECT_EQ(CallObj(e, "RemoveHandler", {Obj(a)}).hr, 0u);  // never added
    // No handler: nothing is fired.
    e->OnDeviceChangedEvent(1, 0, "none");
    EXPECT_TRUE(fired.empty());

    for (const auto& h : {a, a, b, c}) EXPECT_EQ(CallObj(e, "AddHandler", {Obj(h)}).hr, 0u);
    EXPECT_EQ(e->HandlerCount(), 3u);  // a once
    // a removes itself and c during the first event; b stays.
    a->onCall = [&] {
      e->RemoveHandler(a);
      e->RemoveHandler(c);
    };
    e->OnDeviceChangedEvent(2, 1, "Token 标签");
    e->OnDeviceChangedEvent(1, 1, "Token 标签");
    e->OnDeviceChangedEvent(3, 0, "");
    EXPECT_EQ(Join(log), "a:2/1/Token 标签 b:2/1/Token 标签 b:1/1/Token 标签 b:3/0/");
    EXPECT_EQ(Join(fired), "DeviceEvent:2/1/Token 标签 DeviceEvent:1/1/Token 标签 DeviceEvent:3/0/");
    // b removes itself: later events call no one.
    b->onCall = [&] { e->RemoveHandler(b); };
    log.clear();
    e->OnDeviceChangedEvent(2, 0, "x");
    e->OnDeviceChangedEvent(2, 0, "y");
    EXPECT_EQ(Join(log), "b:2/0/x");
    EXPECT_EQ(e->HandlerCount(), 0u);
    // A handler still registered when the enumerator goes goes with it.
    e->AddHandler(c);
    a->onCall = nullptr;
    b->onCall = nullptr;
  }
  EXPECT_EQ(CORVADispatchObject::LiveObjects(), before);
}

// The signed-data object in software over signatures of the command line: content, signer
// certificate, time, key class and type; verification with data, with the carried content
// and refused without either; digests.
TEST(SignedDataObject, SoftwareChecksOfCommandLineSignatures) {
  const std::string dir = MakeTempDir("sigobj");
  const std::string msg = dir + "/msg";
  ASSERT_TRUE(WriteFile(msg, "signed by the command line"));
  auto sh = [&](const std::string& cmd) { return Base64Of(cmd); };
  const std::string key = TestPkiKeyPath("rsa-sign"), cert = TestPkiCertPath("rsa-sign", "pem");
  const std::string detached =
      sh("openssl cms -sign -binary -in '" + msg + "' -signer '" + cert + "' -inkey '" + key + "' -outform DER");
  const std::string attached = sh("openssl cms -sign -binary -nodetach -in '" + msg + "' -signer '" + cert +
                                  "' -inkey '" + key + "' -outform DER");
  const std::string pkcs1 = sh("openssl dgst -sha256 -sign '" + key + "' '" + msg + "'");
  const std::string digest = sh("openssl dgst -sha256 -binary '" + msg + "'");
  const std::string otherDigest = sh("printf other | openssl dgst -sha256 -binary");

  auto s = Create("OrvaDesk.ORVASignedData");
  auto c = Create("OrvaDesk.ORVACertificate");
  ASSERT_EQ(Call(c, "FromString", {T(CertB64("rsa-sign"))}).hr, 0u);
  // Empty: AlgId writes 0 and fails; FromString of nothing.
  Answer a = Call(s, "AlgId");
  EXPECT_EQ(a.hr, 0x8100000Bu);
  EXPECT_EQ(a.Number(), 0u);
  EXPECT_EQ(Call(s, "FromString", {T("")}).hr, 0x81000004u);

  struct Row {
    const char* what;
    std::string sig;
    uint32_t type;
    std::string content;
    uint32_t verifyNoData;  // Verify without data and without a certificate object
  } rows[] = {
      {"detached", detached, 2, "", 0x81000004},
      {"attached", attached, 2, "signed by the command line", 0},
      {"PKCS#1", pkcs1, 1, "", 0x81000004},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(Call(s, "FromString", {T(r.sig)}).hr, 0u);
    EXPECT_EQ(Call(s, "ToString").Text(), r.sig);
    EXPECT_EQ(Call(s, "AlgId").Number(), 1u);
    EXPECT_EQ(Call(s, "type").Number(), r.type);
    a = Call(s, "get_Content", {U(3)});
    EXPECT_EQ(a.hr, 0u);
    EXPECT_EQ(a.Text(), r.content);
    EXPECT_EQ(Call(s, "Verify", {T(""), U(3), Obj(nullptr), T("")}).hr, r.verifyNoData);
    a = Call(s, "Verify", {T("signed by the command line"), U(3), Obj(c), T("")});
    EXPECT_EQ(a.hr, 0u);
    EXPECT_EQ(a.result.BoolValue(), ORVA_VARIANT_TRUE);
    a = Call(s, "Verify", {T("signed by another"), U(3), Obj(c), T("")});
    EXPECT_NE(a.hr, 0u);
    EXPECT_EQ(a.result.BoolValue(), ORVA_VARIANT_FALSE);
    EXPECT_EQ(Call(s, "Verify", {T("x"), U(4), Obj(c), T("")}).hr, 0x81000004u);
  }
  // The PKCS#7 forms carry the signer and the signing time.
  ASSERT_EQ(Call(s, "FromString", {T(attached)}).hr, 0u);
  auto signer = Create("OrvaDesk.ORVACertificate");
  ASSERT_EQ(Call(s, "get_Certificate", {Obj(signer)}).hr, 0u);
  EXPECT_EQ(Call(signer, "SN").Text(), "3001");
  EXPECT_EQ(Call(s, "get_Certificate", {Obj(nullptr)}).hr, 0x81000004u);
  std::string t = Call(s, "LocalTime").Text();
  EXPECT_EQ(t.size(), 19u) << t;
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[13], ':');
  // Digests: the PKCS#1 signature over the message's SHA-256.
  ASSERT_EQ(Call(s, "FromString", {T(pkcs1)}).hr, 0u);
  a = Call(s, "VerifyDigest", {T(digest), U(0x800), Obj(c)});
  EXPECT_EQ(a.hr, 0u);
  EXPECT_EQ(a.result.BoolValue(), ORVA_VARIANT_TRUE);
  a = Call(s, "VerifyDigest", {T(otherDigest), U(0x800), Obj(c)});
  EXPECT_NE(a.hr, 0u);
  EXPECT_EQ(a.result.BoolValue(), ORVA_VARIANT_FALSE);
  EXPECT_EQ(Call(s, "VerifyDigest", {T(""), U(0x800), Obj(c)}).hr, 0x81000004u);
  RemoveTree(dir);
}

// Sealing in software: SM2 certificates seal with SM4 ECB and RSA ones with triple DES CBC,
// each opened by the command line with the recipient's key; a certificate of another key
// class, text that decodes to nothing, and the object's stream.
TEST(EnvelopedDataObject, SealsForTheCertificatesKeyClass) {
  const std::string dir = MakeTempDir("envobj");
  const std::string text = "sealed in software, 信封";
  struct Row {
    const char* cert;
    const char* key;
    std::string open;  // the command line that opens the body with the key in $K
  } rows[] = {
      {"sm2-exch", "sm2-exch", "openssl enc -d -sm4-ecb -K $K"},
      {"rsa-exch", "rsa-exch", "openssl enc -d -des-ede3-cbc -K $K -iv 0000000000000000"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cert);
    auto env = Create("OrvaDesk.ORVAEnvelopedData");
    auto c = Create("OrvaDesk.ORVACertificate");
    ASSERT_EQ(Call(c, "FromString", {T(CertB64(r.cert))}).hr, 0u);
    ASSERT_EQ(Call(env, "Encrypt", {T(text), U(3), Obj(c), U(4)}).hr, 0u);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(CStringConvert::Base64StringToBinary(Call(env, "ToString").Text(), bytes), 0u);
    ASSERT_GT(bytes.size(), 4u);
    uint32_t len = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    ASSERT_LT(4 + len, bytes.size());
    std::vector<uint8_t> wrapped(bytes.begin() + 4, bytes.begin() + 4 + len), body(bytes.begin() + 4 + len, bytes.end());
    // RSA wraps are stored last byte first.
    if (std::string(r.key).starts_with("rsa")) std::reverse(wrapped.begin(), wrapped.end());
    ASSERT_TRUE(WriteFile(dir + "/wrapped", std::string(wrapped.begin(), wrapped.end())));
    ASSERT_TRUE(WriteFile(dir + "/body", std::string(body.begin(), body.end())));
    std::string out;
    ASSERT_EQ(RunProgram({"sh", "-c",
                          "K=$(openssl pkeyutl -decrypt -inkey '" + TestPkiKeyPath(r.key) + "' -in '" + dir +
                              "/wrapped' | xxd -p | tr -d '\\n') && " + r.open + " -in '" + dir + "/body'"},
                         out, 20000),
              0)
        << out;
    EXPECT_EQ(out, text);
    // The object keeps its stream: it is the envelope's home.
    Answer st = Call(env, "get_Stream");
    EXPECT_EQ(st.hr, 0u);
    EXPECT_TRUE(st.result.ObjectValue());
  }
  auto env = Create("OrvaDesk.ORVAEnvelopedData");
  auto other = Create("OrvaDesk.ORVACertificate");
  ASSERT_EQ(Call(other, "FromString", {T(CertB64("ed25519-self"))}).hr, 0u);
  EXPECT_EQ(Call(env, "Encrypt", {T(text), U(3), Obj(other), U(4)}).hr, 0x81000004u);
  EXPECT_EQ(Call(env, "Encrypt", {T(text), U(3), Obj(nullptr), U(4)}).hr, 0x81000004u);
  EXPECT_EQ(Call(env, "EncryptEx", {T(text), U(4), T(CertB64("sm2-exch")), U(0x20), U(1), U(4), U(0)}).hr,
            0x81000004u);  // character set 4
  EXPECT_EQ(Call(env, "EncryptEx", {U(7), U(3), T(CertB64("sm2-exch")), U(0x20), U(1), U(4), U(0)}).hr,
            0x8100000Eu);  // data neither text nor stream
  EXPECT_EQ(Call(env, "FromString", {T("====")}).hr, 0x81000010u);
  EXPECT_EQ(Call(env, "FromString", {T("")}).hr, 0x81000004u);
  EXPECT_EQ(Call(env, "ToString").hr, 0x8100000Bu);  // an empty envelope has nothing to give
  RemoveTree(dir);
}
