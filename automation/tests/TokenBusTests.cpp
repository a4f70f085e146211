// The token classes over the bus: the agent as a process with the software SKF token and
// scripted dialogs, its door on a private session bus, scripts in Python. Both doors of the
// one agent are used: what a script signs or seals is checked by the web door and by the
// openssl command line, and what the web door makes is checked by the script.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <fstream>

#include "automation/tests/BusTestSupport.h"
#include "foundation/StringConvert.h"
#include "testing/ChildProcess.h"
#include "testing/SoftHsm.h"
#include "testing/TestEnv.h"
#include "testing/TestPki.h"
#include "webservice/tests/AgentHarness.h"

using namespace orva::testing;
using namespace orva::testing::agent;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kUserId = "1234567812345678";
constexpr const char* kPin = R"({"dialog":"pin","button":"ok","pin":"demo1234"})";

Bytes FromB64(const std::string& b64) {
  Bytes out;
  CStringConvert::Base64StringToBinary(b64, out);
  return out;
}

void WriteBytes(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// DER INTEGER of an unsigned big-endian value.
Bytes DerInteger(Bytes v) {
  while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  Bytes out = {0x02, static_cast<uint8_t>(v.size())};
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// The GM/T 0016 signature blob (r and s right-aligned in 64-byte fields) as DER.
Bytes RawToDer(const Bytes& raw) {
  Bytes r(raw.begin() + 32, raw.begin() + 64), s(raw.begin() + 96, raw.begin() + 128);
  Bytes body = DerInteger(r), si = DerInteger(s);
  body.insert(body.end(), si.begin(), si.end());
  Bytes out = {0x30, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// openssl pkeyutl over the message with SM3 and the identity.
bool OpensslVerifies(const Bytes& message, const Bytes& derSig, const std::string& cert) {
  std::string dir = MakeTempDir("ossl");
  WriteBytes(dir + "/m", message);
  WriteBytes(dir + "/s", derSig);
  std::string out;
  int rc = RunProgram({"openssl", "pkeyutl", "-verify", "-rawin", "-digest", "sm3", "-certin", "-inkey",
                       TestPkiCertPath(cert, "pem"), "-in", dir + "/m", "-sigfile", dir + "/s", "-pkeyopt",
                       std::string("distid:") + kUserId},
                      out, 20000);
  RemoveTree(dir);
  return rc == 0 && out.find("Signature Verified Successfully") != std::string::npos;
}

// sm-crypto's check of an SM2 PKCS#7 signature of sm2-sign (content given when detached).
std::string NodeVerifiesP7(const Bytes& p7, const Bytes& content) {
  std::string dir = MakeTempDir("p7");
  WriteBytes(dir + "/p7", p7);
  WriteBytes(dir + "/cert", TestPkiCertDer("sm2-sign"));
  std::vector<std::string> argv = {"node", SourceDir() + "/crypto/tests/sm2-p7-verify.js", dir + "/p7", "",
                                   dir + "/cert"};
  if (!content.empty()) {
    WriteBytes(dir + "/c", content);
    argv[3] = dir + "/c";
  }
  std::string out;
  int rc = RunProgram(argv, out, 20000, {"NODE_PATH=" + SourceDir() + "/testing/node_modules", "SM2_Z_DIGEST=1"});
  RemoveTree(dir);
  return std::to_string(rc) + " " + out;
}

// The envelope's session key unwrapped with the exchange key by openssl, the body opened by
// openssl enc (SM4 ECB).
std::string OpensslOpensSm2Envelope(const Bytes& env) {
  uint32_t len = env[0] | env[1] << 8 | env[2] << 16 | static_cast<uint32_t>(env[3]) << 24;
  if (4 + len >= env.size()) return "(short envelope)";
  std::string dir = MakeTempDir("env");
  WriteBytes(dir + "/wrapped", Bytes(env.begin() + 4, env.begin() + 4 + len));
  WriteBytes(dir + "/body", Bytes(env.begin() + 4 + len, env.end()));
  std::string out;
  if (RunProgram({"openssl", "pkeyutl", "-decrypt", "-inkey", TestPkiKeyPath("sm2-exch"), "-in", dir + "/wrapped",
                  "-out", dir + "/key"},
                 out, 20000) != 0)
    return "(unwrap failed) " + out;
  std::string keyHex;
  for (char b : ReadFile(dir + "/key")) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", static_cast<uint8_t>(b));
    keyHex += h;
  }
  if (RunProgram({"openssl", "enc", "-d", "-sm4-ecb", "-K", keyHex, "-in", dir + "/body", "-out", dir + "/plain"},
                 out, 20000) != 0)
    return "(decrypt failed) " + out;
  std::string plain = ReadFile(dir + "/plain");
  RemoveTree(dir);
  return plain;
}

class TokensOnBus : public AgentFixture {
 protected:
  static void SetUpTestSuite() {
    s_bus = std::make_unique<bus::PrivateBus>();
    ASSERT_TRUE(s_bus->Start());
    s_extraEnv = s_rsaEnv;
    s_extraEnv.push_back("DBUS_SESSION_BUS_ADDRESS=" + s_bus->Address());
    AgentFixture::SetUpTestSuite();
    ASSERT_TRUE(WaitFor(
        [] {
          std::string out;
          bus::RunOnBus(s_bus->Address(),
                        {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "org.orva.OrvaDesk"},
                        out);
          return out == "(true,)\n";
        },
        10000));
  }
  static void TearDownTestSuite() {
    AgentFixture::TearDownTestSuite();
    s_bus.reset();
  }

  // A script with the module and a helper that binds a device object to token `i`.
  static std::string Py(const std::string& body, int timeoutMs = 60000) {
    const std::string prelude =
        "import base64, subprocess, sys\n"
        "import orvadesk\n"
        "from orvadesk import AutomationError\n"
        "def device(i):\n"
        "    e = orvadesk.create('OrvaDesk.ORVADeviceEnum')\n"
        "    e.EnumDevices(2, 0)\n"
        "    d = orvadesk.create('OrvaDesk.ORVADevice')\n"
        "    e.get_Item(i, d)\n"
        "    return d\n"
        "def cert(name_b64):\n"
        "    c = orvadesk.create('OrvaDesk.ORVACertificate')\n"
        "    c.FromString(name_b64)\n"
        "    return c\n"
        "def hr(f, *a):\n"
        "    try:\n"
        "        r = f(*a)\n"
        "        return '0 %s' % (r,)\n"
        "    except AutomationError as e:\n"
        "        return '%#x %s' % (e.hresult, e.result)\n";
    std::string out;
    int rc = bus::RunPython(s_bus->Address(), prelude + body, out, {}, timeoutMs);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  static std::vector<std::string> Lines(const std::string& out) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      lines.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  static size_t PinPrompts(size_t from) {
    size_t n = 0;
    for (const auto& r : UiRecords(from)) n += r["dialog"].asString() == "pin";
    return n;
  }

  static inline std::unique_ptr<bus::PrivateBus> s_bus;
  static inline std::vector<std::string> s_rsaEnv;  // the RSA kit's environment, when a suite has one
};

}  // namespace

// The enumerator lists both tokens and binds device objects to them; token removal and
// insertion reach the script's handlers in order, each handler once however often it was
// added, a handler may remove itself while it runs, and a device object whose token went
// answers 0x8100000B.
TEST_F(TokensOnBus, EnumeratorListsTokensAndHearsEvents) {
  const std::string ctl = BinaryDir() + "/tools/softskf/softskfctl";
  std::string out = Py(
      "e = orvadesk.create('OrvaDesk.ORVADeviceEnum')\n"
      "e.EnumDevices(2, 0)\n"
      "print(e.Count)\n"
      "devs = []\n"
      "for i in range(e.Count):\n"
      "    d = orvadesk.create('OrvaDesk.ORVADevice')\n"
      "    e.get_Item(i, d)\n"
      "    c = orvadesk.create('OrvaDesk.ORVACertificate')\n"
      "    d.get_Certificate(0, c)\n"
      "    print(d.SN, repr(d.Label), d.Manufacturer, d.CertificateCount, c.SN)\n"
      "    devs.append(d)\n"
      "print(hr(e.get_Item, e.Count, orvadesk.create('OrvaDesk.ORVADevice')))\n"
      "print(hr(e.AddHandler, None))\n"
      "print(hr(e.RemoveHandler, lambda *a: None))\n"
      "events, once = [], []\n"
      "def heard(label, index, kind):\n"
      "    events.append((kind, index, label))\n"
      "def first_only(label, index, kind):\n"
      "    once.append(kind)\n"
      "    e.RemoveHandler(first_only)\n"
      "e.AddHandler(heard)\n"
      "e.AddHandler(heard)\n"
      "e.AddHandler(first_only)\n"
      "subprocess.run(['" + ctl + "', '-s', '" + s_dir + "/ctl.sock', 'unplug', 'TokenB'], check=True, stdout=subprocess.DEVNULL)\n"
      "print(orvadesk.pump(10, until=lambda: len(events) >= 1))\n"
      "print(hr(lambda: devs[1].SN))\n"
      "print(devs[0].SN)\n"
      "subprocess.run(['" + ctl + "', '-s', '" + s_dir + "/ctl.sock', 'plug', 'TokenB'], check=True, stdout=subprocess.DEVNULL)\n"
      "print(orvadesk.pump(10, until=lambda: len(events) >= 2))\n"
      "orvadesk.pump(0.5)\n"
      "print(events, once, e.Count)\n"
      "e.RemoveHandler(heard)\n");
  std::vector<std::string> lines = Lines(out);
  ASSERT_GE(lines.size(), 11u) << out;
  EXPECT_EQ(lines[0], "2");
  EXPECT_EQ(lines[1], std::string(kSnA) + " 'OrvaDesk Demo' OrvaDesk Soft Token 2 1001") << out;
  EXPECT_EQ(lines[2].rfind(std::string(kSnB) + " '' ", 0), 0u) << out;
  EXPECT_EQ(lines[3], "0x81000006 None");  // an index equal to Count
  EXPECT_EQ(lines[4].substr(0, 10), "0x81000004");
  EXPECT_EQ(lines[5], "0 None");  // a handler never added
  EXPECT_EQ(lines[6], "True");
  EXPECT_EQ(lines[7], "0x8100000b ") << "a device object of a removed token";
  EXPECT_EQ(lines[8], kSnA);
  EXPECT_EQ(lines[9], "True");
  EXPECT_EQ(lines[10], "[(2, 1, ''), (1, 1, '')] [2] 2") << out;
}

// SM2 signatures made through the device object in every form: checked by openssl and
// sm-crypto, by the signed-data object in software, and by the web door; a signature the web
// door made verifies through the device object. Each signing asks for the PIN, in a dialog
// that names the script's program.
TEST_F(TokensOnBus, SignaturesVerifyThroughBothDoors) {
  const std::string text = "签名 through the bus";
  const Bytes bytes(text.begin(), text.end());
  struct Row {
    int type, flags;
  } rows[] = {{3, 0}, {4, 0}, {2, 0}, {2, 3}, {2, 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE("type " + std::to_string(row.type) + " flags " + std::to_string(row.flags));
    size_t mark = Mark();
    Answer({kPin});
    std::string out = Py(
        "d = device(0)\n"
        "s = orvadesk.create('OrvaDesk.ORVASignedData')\n"
        "d.Sign(2, '" + text + "', 3, '" + kUserId + "', " + std::to_string(row.type) + ", " +
        std::to_string(row.flags) + ", s)\n"
        "print(s.ToString())\n"
        "print(s.AlgId, s.type, repr(s.get_Content(3)))\n"
        "c = cert('" + CertB64("sm2-sign") + "')\n"
        "print(s.Verify('" + text + "', 3, c, '" + kUserId + "'), hr(s.Verify, '" + text + "!', 3, c, '" + kUserId +
        "'))\n"
        "print(d.Verify('" + text + "', 3, s.ToString(), '" + kUserId + "', c))\n");
    std::vector<std::string> lines = Lines(out);
    ASSERT_EQ(lines.size(), 4u) << out;
    EXPECT_EQ(PinPrompts(mark), 1u) << Asked(mark);
    ASSERT_FALSE(UiRecords(mark).empty());
    EXPECT_NE(UiRecords(mark)[0]["origin"].asString().find("python3"), std::string::npos);
    const Bytes sig = FromB64(lines[0]);
    const bool attached = row.type == 2 && (row.flags & 2);
    if (row.type == 3) {
      ASSERT_EQ(sig.size(), 128u);
      EXPECT_TRUE(OpensslVerifies(bytes, RawToDer(sig), "sm2-sign"));
    } else if (row.type == 4) {
      EXPECT_TRUE(OpensslVerifies(bytes, sig, "sm2-sign"));
    } else {
      std::string verdict = NodeVerifiesP7(sig, attached ? Bytes() : bytes);
      EXPECT_EQ(verdict.substr(0, 4), "0 OK") << verdict;
    }
    EXPECT_EQ(lines[1], "2 " + std::to_string(row.type) + " " + (attached ? "'" + text + "'" : "''"));
    // A changed text does not verify: the verifier's code, the verdict false.
    EXPECT_EQ(lines[2].substr(0, 9), "True 0x81") << lines[2];
    EXPECT_TRUE(lines[2].ends_with(" False")) << lines[2];
    EXPECT_EQ(lines[3], "True");
    // The web door verifies the script's signature, in software and on the token.
    for (int keyIndex : {-1, 0}) {
      Json::Value v = Cmd(Req("verify_message", {{"keyIndex", keyIndex}, {"text", text}, {"userId", kUserId},
                                                 {"sign", lines[0]}, {"cert", CertB64("sm2-sign")}}),
                          kOrigin);
      EXPECT_EQ(Res(v), kOk) << keyIndex << " " << Compact(v);
    }
    // And the script verifies the web door's signature of the same bytes.
    Answer({kPin});
    Json::Value w = Cmd(Req("sign_message", {{"keyIndex", 0}, {"alg", 2}, {"type", row.type}, {"flags", row.flags},
                                             {"text", text}, {"userId", kUserId}}),
                        kOrigin);
    ASSERT_EQ(Res(w), kOk) << Compact(w);
    out = Py("d = device(0)\n"
             "c = cert('" + CertB64("sm2-sign") + "')\n"
             "s = orvadesk.create('OrvaDesk.ORVASignedData')\n"
             "s.FromString('" + w["sign"].asString() + "')\n"
             "print(d.Verify('" + text + "', 3, '" + w["sign"].asString() + "', '" + kUserId + "', c),"
             " s.Verify('" + text + "', 3, c, '" + kUserId + "'))\n");
    EXPECT_EQ(out, "True True\n");
  }
}

// Digests, streams, the signature carried content and the refusals before the token.
TEST_F(TokensOnBus, DigestsStreamsAndRefusals) {
  const std::string dir = MakeTempDir("busfiles");
  const std::string file = dir + "/data.bin";
  std::string content(0x100000 + 33, 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(WriteFile(file, content));
  Bytes digest(32);
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 5 + 3);
  std::string digestB64;
  CStringConvert::BinaryToBase64String(digest, digestB64);
  Bytes changed = digest;
  changed[0] ^= 1;
  std::string changedB64;
  CStringConvert::BinaryToBase64String(changed, changedB64);

  size_t mark = Mark();
  Answer({kPin, kPin, kPin});
  std::string out = Py(
      "d = device(0)\n"
      "f = orvadesk.create('OrvaDesk.ORVAStreamFactory')\n"
      "c = cert('" + CertB64("sm2-sign") + "')\n"
      "s = orvadesk.create('OrvaDesk.ORVASignedData')\n"
      // A stream with the attach flag is refused before the token and its PIN.
      "print(hr(d.Sign, 2, f.GetFileStream('" + file + "', 1), 0, '', 4, 2, s))\n"
      "print(hr(d.Sign, 3, 'x', 0, '', 4, 0, s))\n"
      "print(hr(d.Sign, 2, 42, 0, '', 4, 0, s))\n"
      "print(hr(d.Sign, 2, 'x', 4, '', 4, 0, s))\n"
      "print(hr(d.Sign, 2, 'x', 0, '', 4, 0, None))\n"
      "print(hr(lambda: s.AlgId))\n"
      // A file stream in pieces.
      "d.Sign(2, f.GetFileStream('" + file + "', 1), 0, '', 4, 0, s)\n"
      "print(s.ToString())\n"
      "print(s.Verify(f.GetFileStream('" + file + "', 1), 0, c, ''))\n"
      "print(d.Verify(f.GetFileStream('" + file + "', 1), 0, s.ToString(), '', c))\n"
      // Attached content verifies without data, on the token and in software.
      "d.Sign(2, 'carried', 3, '', 2, 3, s)\n"
      "print(d.Verify('', 3, s.ToString(), '', c), s.Verify('', 3, None, ''))\n"
      "print(hr(d.Verify, 'carried', 3, s.ToString(), '', None))\n"
      // Digests.
      "d.SignDigest(2, '" + digestB64 + "', 0, 4, 0, s)\n"
      "print(d.VerifyDigest('" + digestB64 + "', 0x4000, s.ToString(), c), s.VerifyDigest('" + digestB64 +
      "', 0x4000, c))\n"
      "print(hr(d.VerifyDigest, '" + changedB64 + "', 0x4000, s.ToString(), c)[:4],"
      " hr(s.VerifyDigest, '" + changedB64 + "', 0x4000, c)[:4])\n");
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 13u) << out;
  EXPECT_EQ(lines[0], "0x81000004 None");
  EXPECT_EQ(lines[1], "0x81000004 None");  // class 3
  EXPECT_EQ(lines[2], "0x8100000e None");  // data neither text nor stream
  EXPECT_EQ(lines[3], "0x81000004 None");  // encoding 4
  EXPECT_EQ(lines[4].substr(0, 4), "0x81");
  EXPECT_EQ(lines[5], "0x8100000b 0");  // an empty signed-data object writes 0 and fails
  EXPECT_TRUE(OpensslVerifies(Bytes(content.begin(), content.end()), FromB64(lines[6]), "sm2-sign"));
  EXPECT_EQ(lines[7], "True");
  EXPECT_EQ(lines[8], "True");
  EXPECT_EQ(lines[9], "True True");
  EXPECT_EQ(lines[10], "0x81000004 False");  // the device's Verify needs a certificate object
  EXPECT_EQ(lines[11], "True True");
  EXPECT_EQ(lines[12], "0x81 0x81");  // a changed digest: the verifier's code
  EXPECT_EQ(PinPrompts(mark), 3u) << Asked(mark);
  RemoveTree(dir);
}

// Envelopes sealed on the token and in software, opened on the token, by the web door and by
// openssl; hostile envelopes and wrong output arguments are refused.
TEST_F(TokensOnBus, EnvelopesThroughBothDoors) {
  const std::string text = "信封 through the bus";
  const std::string dir = MakeTempDir("busenv");
  size_t mark = Mark();
  Answer({kPin, kPin, kPin, kPin, kPin});
  std::string out = Py(
      "d = device(0)\n"
      "c = cert('" + CertB64("sm2-exch") + "')\n"
      "env = orvadesk.create('OrvaDesk.ORVAEnvelopedData')\n"
      "d.Encrypt('" + text + "', 3, c, 4, env)\n"
      "print(env.ToString())\n"
      "soft = orvadesk.create('OrvaDesk.ORVAEnvelopedData')\n"
      "soft.Encrypt('" + text + "', 3, c, 4)\n"
      "print(soft.ToString())\n"
      "print(d.Decrypt(0, env.ToString(), 3, None))\n"
      "print(d.DecryptEx(0, soft.ToString(), 3, 1, 0, 0, None))\n"
      // To a stream, and from one.
      "f = orvadesk.create('OrvaDesk.ORVAStreamFactory')\n"
      "print(repr(d.DecryptEx(0, soft.ToString(), 3, 1, 0, 0, f.GetFileStream('" + dir + "/plain', 2))))\n"
      "f.WriteFile('" + dir + "/env', soft.ToString(), True)\n"
      "print(d.DecryptEx(0, f.GetFileStream('" + dir + "/env', 1), 3, 1, 0, 0, None))\n"
      // Refusals: a number as output, a length field beyond the data, nothing decoded.
      "print(hr(d.DecryptEx, 0, soft.ToString(), 3, 1, 0, 0, 7))\n"
      "print(hr(d.DecryptEx, 0, base64.b64encode(b'\\xff\\x00\\x00\\x00abc').decode(), 3, 1, 0, 0, None)[:4])\n"
      "print(hr(soft.FromString, '!!!!'))\n"
      "print(hr(lambda: soft.ToString()))\n"
      "print(hr(d.EncryptEx, 'x', 3, '', 0x20, 1, 4, 0, env), hr(d.EncryptEx, 'x', 3, 'QUJD', 0, 1, 4, 0, env))\n");
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 11u) << out;
  EXPECT_EQ(OpensslOpensSm2Envelope(FromB64(lines[0])), text);
  EXPECT_EQ(OpensslOpensSm2Envelope(FromB64(lines[1])), text);
  EXPECT_EQ(lines[2], text);
  EXPECT_EQ(lines[3], text);
  EXPECT_EQ(lines[4], "''");
  EXPECT_EQ(ReadFile(dir + "/plain"), text);
  EXPECT_EQ(lines[5], text);
  EXPECT_EQ(lines[6], "0x81000004 ");
  EXPECT_EQ(lines[7].substr(0, 4), "0x81");
  EXPECT_EQ(lines[8], "0x81000010 None");
  EXPECT_EQ(lines[9], "0 " + lines[1]);  // text that decodes to nothing leaves the envelope as it was
  EXPECT_EQ(lines[10], "0x81000004 None 0x81000004 None");
  EXPECT_EQ(PinPrompts(mark), 5u) << Asked(mark);  // the SM2 sealing and each opening

  // The web door opens the script's envelope; the script opens the web door's.
  Answer({kPin});
  Json::Value d = Cmd(Req("decode_message", {{"keyIndex", 0}, {"algs", 0}, {"padding", 1}, {"cipher", lines[0]}}),
                      kOrigin);
  EXPECT_EQ(Res(d), kOk) << Compact(d);
  EXPECT_EQ(d["text"].asString(), text);
  Json::Value e = Cmd(Req("encode_message", {{"keyIndex", -1}, {"type", 4}, {"padding", 1},
                                             {"cert", CertB64("sm2-exch")}, {"text", text}}),
                      kOrigin);
  ASSERT_EQ(Res(e), kOk) << Compact(e);
  Answer({kPin});
  EXPECT_EQ(Py("print(device(0).Decrypt(0, '" + e["cipher"].asString() + "', 3, None))\n"), text + "\n");
  RemoveTree(dir);
}

// PIN verification and change through the device object, with the web door's answers and
// retry counts; the weak-PIN question names the script's program.
TEST_F(TokensOnBus, PinVerifyAndChange) {
  size_t mark = Mark();
  std::string out = Py(
      "d = device(0)\n"
      "print(hr(d.VerifyPIN, 2, 'demo1234'))\n"
      "print(hr(d.VerifyPIN, 1, 'demo1234'))\n"
      "print(hr(d.VerifyPIN, 1, 'wrong1234'))\n"
      "print(hr(d.ChangePIN, 1, '', 'abcd1234'))\n"
      "print(hr(d.ChangePIN, 0, 'admin1234', 'abcd1234'))\n"
      "print(hr(d.ChangePIN, 1, 'demo1234', 'abc'))\n"
      "print(hr(d.ChangePIN, 1, 'demo1234', 'demo5678'))\n"
      "print(hr(d.VerifyPIN, 1, 'demo5678'), hr(d.VerifyPIN, 1, 'demo1234'))\n"
      "print(hr(d.ChangePIN, 1, 'demo5678', 'demo1234'))\n"
      "print(d.IsDefaultPIN, d.DevStatus)\n");
  // The web door's answers: no remaining tries are told for a wrong PIN; a PIN change
  // reports the tries the token then has.
  EXPECT_EQ(out,
            "0x81000004 0\n"
            "0 0\n"
            "0x8100004f 0\n"
            "0x81000004 0\n"
            "0x81000004 0\n"
            "0x81000052 0\n"
            "0 10\n"
            "0 0 0x8100004f 0\n"
            "0 10\n"
            "False 3\n")
      << out;
  EXPECT_EQ(Asked(mark), "");

  // Token B's PIN is right but weak: the question, cancelled, leaves the token logged out.
  mark = Mark();
  Answer({R"({"dialog":"message","id":172,"button":"cancel"})"});
  out = Py("d = device(1)\nprint(hr(d.VerifyPIN, 1, 'abcdef'))\n");
  EXPECT_EQ(out, "0x81000007 0\n");
  EXPECT_EQ(Asked(mark), "message:172=cancel");
  // The dialog's PIN, with a wrong one first and Retry.
  mark = Mark();
  Answer({R"({"dialog":"pin","button":"ok","pin":"nope1234"})", R"({"dialog":"message","id":150,"button":"retry"})",
          kPin});
  out = Py("d = device(0)\nprint(hr(d.VerifyPIN, 1, ''))\n");
  EXPECT_EQ(out, "0 0\n");
  EXPECT_EQ(Asked(mark), "pin=ok message:150=retry pin=ok");
  for (const auto& rec : UiRecords(mark)) {
    if (rec["dialog"] == "pin") {
      EXPECT_NE(rec["origin"].asString().find("python3"), std::string::npos);
    }
  }
}

// Unlock and initialisation through the device object with codes of the test authority: the
// one-time key of the request is the token's, used once; codes of another type are refused
// before the token is written.
TEST_F(TokensOnBus, UnlockAndInitialiseWithAuthorisationCodes) {
  const std::string issue = "def issue(req, *extra):\n"
                            "    return subprocess.run(['/usr/bin/python3', '" + SourceDir() +
                            "/testing/authority/issue-auth-code.py', '--key', '" + TestPkiKeyPath("authority-rsa") +
                            "', '--req', req] + list(extra), capture_output=True, text=True, check=True).stdout.strip()\n";
  size_t mark = Mark();
  std::string out = Py(issue +
                       "d = device(0)\n"
                       "for i in range(10):\n"
                       "    hr(d.VerifyPIN, 1, 'wrong123')\n"
                       "print(hr(d.VerifyPIN, 1, 'demo1234'))\n"
                       "print(hr(d.GenAuthReqCode, 3), hr(d.UnLockPIN, '', 'unlock123'))\n"
                       "print(hr(d.UnLockPIN, issue(d.GenAuthReqCode(2), '--type', '4', '--admin-pin', 'admin1234')))\n"
                       "print(hr(d.UnLockPIN, issue(d.GenAuthReqCode(2), '--admin-pin', 'admin1234'), 'bad pin1'))\n"
                       "code = issue(d.GenAuthReqCode(2), '--admin-pin', 'admin1234')\n"
                       "print(hr(d.UnLockPIN, code, 'unlock123'))\n"
                       "print(hr(d.UnLockPIN, code, 'unlock456') != '0 None', hr(d.VerifyPIN, 1, 'unlock123'))\n"
                       "d1 = device(1)\n"
                       "key = ['--admin-pin', 'admin9999', '--device-key', '1234567812345678']\n"
                       "print(hr(d1.Initiliaze, issue(d1.GenAuthReqCode(1), *key), 'init1234', 'x' * 33))\n"
                       "print(hr(d1.Initiliaze, issue(d1.GenAuthReqCode(2), '--admin-pin', 'admin5678'), 'init1234', ''))\n"
                       "print(d1.CertificateCount)\n"
                       "print(hr(d1.Initiliaze, issue(d1.GenAuthReqCode(1), *key), 'init1234', ''))\n"
                       "print(d1.Label, hr(d1.VerifyPIN, 1, 'init1234'))\n");
  EXPECT_EQ(out,
            "0x81000050 0\n"
            "0x81000004  0x8100000b None\n"
            "0x8100000e None\n"
            "0x81000051 None\n"
            "0 None\n"
            "True 0 0\n"
            "0x81000004 None\n"
            "0x8100000e None\n"
            "3\n"
            "0 None\n"
            "UKey 0 0\n")
      << out;
  EXPECT_EQ(Asked(mark), "");
}

// Requests, the self-test and the administration members' refusals before the token.
TEST_F(TokensOnBus, RequestsSelfTestAndRefusals) {
  size_t mark = Mark();
  std::string out = Py(
      "d = device(0)\n"
      "r = d.GenCertRequestEx(2, False, 256, 'CN=bus', 'demo1234').split('|')\n"
      "print(len(r), all(len(base64.b64decode(x)) > 0 for x in r))\n"
      "print(hr(d.GenCertRequestEx, 2, False, 256, '', 'demo1234'))\n"
      "print(hr(d.Validation, 3, 1, ''), hr(d.Validation, 2, 1, ''), hr(d.Validation, 2, 0, ''))\n"
      "print(hr(d.ImportEncryptedLRA, '', 'x'), hr(d.ImportEncryptedLRA, 'QUJD', ''))\n"
      "print(hr(d.ImportUpgradedCertsAndKeyPair, 2, 1, 'a', 'b', 'c', 0, '', 'd'))\n"
      "print(hr(d.ImportCert, 2, True, ''), hr(d.ImportDualCert, 2, 'QUJD', '', ''))\n"
      "print(hr(d.ImportKeyPair, 2, '', 0, '', 'x'), hr(d.ImportPfxCert, 1, True, 'QUJD', ''))\n"
      "print(hr(d.ImportDualCertAndKeyPair, 1, 'a', 'b', 'c', ''))\n"
      "print(d.CertificateCount)\n");
  EXPECT_EQ(out,
            "2 True\n"
            "0x81000004 \n"
            "0x81000004 None 0 None 0x81000004 None\n"
            "0x81000004 None 0x81000004 None\n"
            "0x81000004 None\n"
            "0x81000004 None 0x81000004 None\n"
            "0x81000004 None 0x81000004 None\n"
            "0x81000004 None\n"
            "2\n")
      << out;
  // The request's login (its PIN given) stays the script's: the self-test signs on it without
  // asking again. A self-test of neither usage is refused, as the web door refuses it.
  EXPECT_EQ(Asked(mark), "");
}

namespace {

constexpr const char* kRsaLabel = "OrvaDesk RSA";

// The same agent with SoftHSM2 behind the PKCS#11 shim as a second kit: one RSA token with
// the test PKI's signature and exchange pairs (user PIN demo1234).
class RsaTokensOnBus : public TokensOnBus {
 protected:
  static void SetUpTestSuite() {
    std::string dir = MakeTempDir("rsa-kit");
    SoftHsmStore store(dir + "/hsm");
    std::string err;
    ASSERT_TRUE(store.AddRsaToken(kRsaLabel, "admin1234", "demo1234", "RSA_CON", &err)) << err;
    WriteFile(dir + "/shim.conf", "");
    Json::Value kit(Json::objectValue);
    kit["SDKName"] = "Soft RSA Kit";
    kit["Manufacturer"] = "OrvaDesk";
    kit["DefaultSdkType"] = 2;
    kit["CSPName"] = "OrvaDesk Soft RSA CSP";
    kit["P11Image"] = SoftHsmStore::ShimPath();
    s_extraKits = Json::Value(Json::objectValue);
    s_extraKits["RsaKit"] = kit;
    s_expectedDevices = 3;
    s_rsaEnv = {store.EnvEntry(), "P11SHIM_CONTROL=" + dir + "/p11.sock", "P11SHIM_CONFIG=" + dir + "/shim.conf"};
    TokensOnBus::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    TokensOnBus::TearDownTestSuite();
    s_extraKits = Json::Value();
    s_extraEnv.clear();
    s_rsaEnv.clear();
    s_expectedDevices = 2;
  }
  static int RsaIndex() {
    Json::Value r = Cmd(Req("enum_dev"));
    for (Json::ArrayIndex i = 0; i < r["devices"].size(); ++i)
      if (r["devices"][i]["label"].asString() == kRsaLabel) return static_cast<int>(i);
    return -1;
  }
};

}  // namespace

// RSA signatures through the device object, checked by openssl dgst and cms and in software;
// an RSA PKCS#7 signature that carries its content verifies without data.
TEST_F(RsaTokensOnBus, SignaturesCheckOutside) {
  const int rsa = RsaIndex();
  ASSERT_GE(rsa, 0);
  const std::string text = "签名 RSA through the bus";
  const std::string dir = MakeTempDir("rsa-bus");
  ASSERT_TRUE(WriteFile(dir + "/data", text));
  Answer({kPin, kPin, kPin, kPin});
  std::string out = Py(
      "d = device(" + std::to_string(rsa) + ")\n"
      "c = cert('" + CertB64("rsa-sign") + "')\n"
      "print(d.Label, d.CertificateCount)\n"
      "s = orvadesk.create('OrvaDesk.ORVASignedData')\n"
      "d.Sign(1, '" + text + "', 3, '', 1, 0, s)\n"
      "print(s.ToString())\n"
      "print(s.AlgId, s.type, s.Verify('" + text + "', 3, c, ''), d.Verify('" + text + "', 3, s.ToString(), '', c))\n"
      "d.Sign(1, '" + text + "', 3, '', 2, 3, s)\n"
      "print(s.ToString())\n"
      "print(s.type, d.Verify('', 3, s.ToString(), '', c), s.Verify('', 3, None, ''), repr(s.get_Content(3)))\n"
      "print(hr(d.Sign, 1, '" + text + "', 3, '', 3, 0, s))\n");
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 6u) << out;
  EXPECT_EQ(lines[0], std::string(kRsaLabel) + " 2");
  EXPECT_EQ(lines[2], "1 1 True True");
  EXPECT_EQ(lines[4], "2 True True '" + text + "'");
  EXPECT_EQ(lines[5], "0x81000005 None");  // raw signatures are not offered for RSA keys
  std::string sh;
  WriteBytes(dir + "/p1.sig", FromB64(lines[1]));
  EXPECT_EQ(RunProgram({"openssl", "dgst", "-sha256", "-verify", TestPkiKeyPath("rsa-sign", true), "-signature",
                        dir + "/p1.sig", dir + "/data"},
                       sh, 20000),
            0)
      << sh;
  WriteBytes(dir + "/p7.der", FromB64(lines[3]));
  EXPECT_EQ(RunProgram({"openssl", "cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in", dir + "/p7.der",
                        "-out", dir + "/out"},
                       sh, 20000),
            0)
      << sh;
  EXPECT_EQ(ReadFile(dir + "/out"), text);
  RemoveTree(dir);
}

// RSA envelopes: openssl's PKCS#7 envelope opened through the device object (its first bytes
// read as a length beyond 268), the program's layout sealed on the token and in software.
TEST_F(RsaTokensOnBus, EnvelopesBothWays) {
  const int rsa = RsaIndex();
  ASSERT_GE(rsa, 0);
  const std::string text = "sealed for the RSA exchange certificate 信封";
  const std::string dir = MakeTempDir("rsa-bus-env");
  ASSERT_TRUE(WriteFile(dir + "/plain", text));
  std::string sh;
  ASSERT_EQ(RunProgram({"openssl", "smime", "-encrypt", "-binary", "-des3", "-outform", "DER", "-in", dir + "/plain",
                        "-out", dir + "/env.der", TestPkiCertPath("rsa-exch", "pem")},
                       sh, 20000),
            0)
      << sh;
  std::string p7;
  const std::string der = ReadFile(dir + "/env.der");
  CStringConvert::BinaryToBase64String(Bytes(der.begin(), der.end()), p7);
  Answer({kPin, kPin, kPin});
  std::string out = Py(
      "d = device(" + std::to_string(rsa) + ")\n"
      "c = cert('" + CertB64("rsa-exch") + "')\n"
      "print(d.DecryptEx(0, '" + p7 + "', 3, 1, 0, 0, None))\n"
      "env = orvadesk.create('OrvaDesk.ORVAEnvelopedData')\n"
      "d.EncryptEx('" + text + "', 3, '" + CertB64("rsa-exch") + "', 0x40, 1, 1, 0, env)\n"
      "print(d.Decrypt(0x41, env.ToString(), 3, None))\n"
      "soft = orvadesk.create('OrvaDesk.ORVAEnvelopedData')\n"
      "soft.Encrypt('" + text + "', 3, c, 4)\n"
      "print(d.Decrypt(0, soft.ToString(), 3, None))\n");
  EXPECT_EQ(out, text + "\n" + text + "\n" + text + "\n");
  RemoveTree(dir);
}
