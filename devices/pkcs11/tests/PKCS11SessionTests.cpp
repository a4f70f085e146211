// The PKCS#11 session and the provider's handlers against SoftHSM2 behind the shim, checked by
// OpenSSL's own RSA, PKCS#7 signature and PKCS#7 envelope code: digests signed in every type
// with every digest, the key chosen by the certificate's modulus, checks on the token (also of
// a raw signature), messages signed and checked in pieces, envelopes both ways, the login the
// provider asks for, and a token pulled during a signing.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "certificates/X509Certificate.h"
#include "crypto/OpenSSLMsgEncrypt.h"
#include "crypto/SignedData.h"
#include "devices/pkcs11/PKCS11Device.h"
#include "devices/pkcs11/PKCS11Module.h"
#include "devices/pkcs11/tests/P11TestKit.h"
#include "foundation/ORVAPinLogin.h"
#include "foundation/ResultCodes.h"
#include "foundation/Stream.h"
#include "platform/OpenSsl.h"
#include "testing/TestPki.h"

using namespace orva::testing;
using namespace orva::testing::p11;

namespace {

// Copies the string's characters as bytes, with no terminating zero, so signed messages match what
// OpenSSL is given.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// MD5 and SHA-1 are picked by exact code, and every other code falls to SHA-256. The 64-byte
// buffer holds any of the three (16, 20 or 32 bytes). If EVP_Digest fails, n stays 0 and the
// result is empty.
std::vector<uint8_t> Digest(uint32_t ulAlg, const std::vector<uint8_t>& data) {
  const EVP_MD* md = ulAlg == HASH_MD5 ? EVP_md5() : ulAlg == HASH_SHA1 ? EVP_sha1() : EVP_sha256();
  unsigned char out[64];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::vector<uint8_t>(out, out + n);
}

// Parses a test PKI certificate from DER and returns null if it does not parse. d2i_X509 advances
// p, so a separate pointer is used and the vector itself stays intact.
orva::ossl::X509Ptr CertX509(const std::string& name) {
  std::vector<uint8_t> der = TestPkiCertDer(name);
  const unsigned char* p = der.data();
  return orva::ossl::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Reads a PEM private key with no passphrase. It returns null when the file is missing or
// unreadable, and closes the file in both cases.
orva::ossl::EvpPkeyPtr PrivateKey(const std::string& name) {
  FILE* f = fopen(TestPkiKeyPath(name).c_str(), "r");
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  return orva::ossl::EvpPkeyPtr(k);
}

// PKCS#1 v1.5 check with OpenSSL: over the DigestInfo (md set) or over the bare bytes.
bool RsaVerifies(const std::string& cert, const EVP_MD* md, const std::vector<uint8_t>& tbs,
                 const std::vector<uint8_t>& sig) {
  auto x = CertX509(cert);
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  // With md set, OpenSSL wraps tbs in a DigestInfo for that digest before comparing, so tbs must
  // be the digest itself. With md null, the recovered block must equal tbs byte for byte, which is
  // how a raw signature is checked.
  orva::ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
  bool ok = EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1) &&
            EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), tbs.data(), tbs.size()) == 1;
  // Clears the error queue so that a failed check leaves no stale errors for a later OpenSSL call
  // in the same test.
  ERR_clear_error();
  return ok;
}

// OpenSSL's own PKCS#7 check (the signer's chain is not checked).
bool P7Verifies(const std::vector<uint8_t>& p7der, const std::vector<uint8_t>* detached, const std::string& cert) {
  const unsigned char* p = p7der.data();
  orva::ossl::Ptr<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(p7der.size())));
  if (!p7) return false;
  auto x = CertX509(cert);
  STACK_OF(X509)* certs = sk_X509_new_null();
  // The stack only borrows the certificate; sk_X509_free releases the stack, and x still frees the
  // certificate.
  sk_X509_push(certs, x.get());
  // For an attached signature in stays null, and PKCS7_verify reads the content carried inside the
  // PKCS#7.
  orva::ossl::BioPtr in(detached ? BIO_new_mem_buf(detached->data(), static_cast<int>(detached->size())) : nullptr);
  // PKCS7_NOVERIFY skips the chain check, PKCS7_BINARY compares the detached bytes untranslated,
  // and certs supplies the signer when the PKCS#7 carries none.
  int ok = PKCS7_verify(p7.get(), certs, nullptr, in.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY);
  sk_X509_free(certs);
  ERR_clear_error();
  return ok == 1;
}

// Each test starts from a reset shim and a fresh proxy with the "RSA A" device. Every login the
// provider asks for goes through the prompt below, which is counted.
class PKCS11SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpStore();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Shim("reset"), "OK");
    m_proxy = LoadProxy();
    ASSERT_TRUE(m_proxy);
    m_a = DeviceOf(*m_proxy, "RSA A");
    ASSERT_TRUE(m_a);
    // Counts each login request and always answers with the user PIN. Tests compare m_prompts with
    // 1 to show that the login lasts across operations on the token.
    m_prompt = std::make_unique<COrvaLoginPromptScope>([this](const OrvaTryPinFn& tryPin) {
      ++m_prompts;
      uint32_t ulLeft = 0;
      return tryPin(kUserPin, &ulLeft);
    });
  }
  // The prompt scope is dropped before logout, and the shim is reset only after the device and
  // proxy are released. The reset's result is not checked here.
  void TearDown() override {
    m_prompt.reset();
    if (m_a) m_a->Logout();
    m_a.reset();
    m_proxy.reset();
    Shim("reset");
  }
  // On failure the test is marked failed and a null session is returned, so callers still assert
  // on it.
  SessionPtr Open(CDeviceFake& device, uint32_t ulUsage) {
    SessionPtr s;
    EXPECT_EQ(device.OpenSession(ALG_RSA, ulUsage, s), 0u);
    return s;
  }
  // The digest code goes both into the algorithm word (ORed with ALG_RSA) and in the separate
  // digest argument. GetSignature is called first with a null buffer to learn the length, then to
  // fill it. On failure the result is left in *pulRes and the vector is empty.
  std::vector<uint8_t> SignDigest(CSession& s, uint32_t ulDigestAlg, const std::vector<uint8_t>& digest,
                                  uint32_t ulType, uint32_t ulFlags, uint32_t* pulRes) {
    std::unique_ptr<CSignedData> sd;
    *pulRes = s.SignDigest(ALG_RSA | ulDigestAlg, digest.data(), static_cast<uint32_t>(digest.size()), ulDigestAlg,
                           ulType, ulFlags, sd);
    if (*pulRes != 0) return {};
    uint32_t ulLen = 0;
    sd->GetSignature(nullptr, &ulLen);
    std::vector<uint8_t> sig(ulLen);
    sd->GetSignature(sig.data(), &ulLen);
    sig.resize(ulLen);
    return sig;
  }
  // A whole message through a handler: Init, pieces, Final.
  uint32_t RunMsg(CCryptoMsg& msg, uint32_t ulAlg, const std::vector<uint8_t>& data, size_t piece,
                  std::vector<uint8_t>* out, StreamPtr stream = nullptr, const std::vector<uint8_t>* wrapped = nullptr,
                  const std::vector<uint8_t>* finalData = nullptr) {
    // The whole data length is given at Init, and a wrapped key is passed only for opening
    // envelopes.
    uint32_t r = msg.Init(ulAlg, wrapped ? wrapped->data() : nullptr, wrapped ? static_cast<uint32_t>(wrapped->size()) : 0,
                          data.size(), stream);
    if (r != 0) return r;
    // The extra condition lets empty data pass once, so Update gets zero bytes with the last flag
    // set (0 >= 0). Example: 300000 bytes in pieces of 65537 give four full pieces and a fifth of
    // 37852, and only the fifth is flagged last.
    for (size_t off = 0; off < data.size() || (off == 0 && data.empty()); off += piece) {
      size_t n = std::min(piece, data.size() - off);
      r = msg.Update(data.data() + off, static_cast<uint32_t>(n), off + n >= data.size());
      // A failing Update ends the feed, and its result is returned without calling Final.
      if (r != 0 || data.empty()) break;
    }
    if (r != 0) return r;
    uint32_t ulLen = 0;
    const uint8_t* pf = finalData ? finalData->data() : nullptr;
    uint32_t ulFinal = finalData ? static_cast<uint32_t>(finalData->size()) : 0;
    // With no output vector, Final is called once with a null buffer; this suits handlers that
    // write to the stream.
    if (out == nullptr) return msg.Final(pf, ulFinal, nullptr, &ulLen);
    // Two calls to Final: the first learns the length, the second fills the resized vector, which
    // is then trimmed to the length actually written.
    r = msg.Final(pf, ulFinal, nullptr, &ulLen);
    if (r != 0) return r;
    out->resize(ulLen);
    r = msg.Final(pf, ulFinal, out->data(), &ulLen);
    out->resize(ulLen);
    return r;
  }

  std::shared_ptr<CPKCS11Proxy> m_proxy;
  std::shared_ptr<CDeviceFake> m_a;
  std::unique_ptr<COrvaLoginPromptScope> m_prompt;
  // The number of times the provider has asked for a login.
  int m_prompts = 0;
};

TEST_F(PKCS11SessionTest, DigestSignaturesOfEveryTypeAndDigest) {
  SessionPtr s = Open(*m_a, KEY_USAGE_SIGN);
  ASSERT_TRUE(s);
  const std::vector<uint8_t> msg = Bytes("digest signed on the RSA token");
  // Named with a trailing underscore so the type does not hide the Digest function used in the
  // loop.
  struct Digest_ {
    uint32_t alg;
    const EVP_MD* md;
  } digests[] = {{HASH_MD5, EVP_md5()}, {HASH_SHA1, EVP_sha1()}, {HASH_SHA256, EVP_sha256()}};
  for (const auto& d : digests) {
    std::vector<uint8_t> digest = Digest(d.alg, msg);
    uint32_t ulRes = 0;
    std::vector<uint8_t> p1 = SignDigest(*s, d.alg, digest, SIGN_TYPE_PKCS1, 0, &ulRes);
    ASSERT_EQ(ulRes, 0u);
    // 256 bytes is the size of a 2048-bit modulus.
    EXPECT_EQ(p1.size(), 256u);
    EXPECT_TRUE(RsaVerifies("rsa-sign", d.md, digest, p1)) << std::hex << d.alg;
    std::vector<uint8_t> raw = SignDigest(*s, d.alg, digest, SIGN_TYPE_RAW, 0, &ulRes);
    ASSERT_EQ(ulRes, 0u);
    EXPECT_TRUE(RsaVerifies("rsa-sign", nullptr, digest, raw));
    for (uint32_t ulFlags : {0u, 1u, 3u, 5u}) {
      std::vector<uint8_t> p7 = SignDigest(*s, d.alg, digest, SIGN_TYPE_PKCS7, ulFlags, &ulRes);
      ASSERT_EQ(ulRes, 0u);
      // A digest carries no content: the signature is detached whatever flag 0x2 said.
      CSignedData sd;
      ASSERT_EQ(sd.SetSignature(p7.data(), static_cast<uint32_t>(p7.size())), 0u);
      // Preset to a nonzero value, so a call that leaves the length untouched fails the check.
      uint32_t ulContent = 9;
      sd.GetOrgData(nullptr, &ulContent);
      EXPECT_EQ(ulContent, 0u);
      // msg is passed as the detached content, so OpenSSL hashes the message and compares the
      // result with the digest that was signed.
      EXPECT_TRUE(P7Verifies(p7, &msg, "rsa-sign")) << ulFlags;
      // The signature checks on the token too.
      auto x = std::make_unique<CX509Certificate>();
      auto der = TestPkiCertDer("rsa-sign");
      ASSERT_EQ(x->FromBuffer(der.data(), static_cast<uint32_t>(der.size())), 0u);
      EXPECT_EQ(s->VerifyDigest(ALG_RSA | d.alg, digest.data(), static_cast<uint32_t>(digest.size()), d.alg,
                                p7.data(), static_cast<uint32_t>(p7.size()), 0, x.get()),
                0u);
    }
  }
  EXPECT_EQ(m_prompts, 1);  // one login for all of them
}

TEST_F(PKCS11SessionTest, DigestSignatureRefusals) {
  SessionPtr s = Open(*m_a, KEY_USAGE_SIGN);
  std::vector<uint8_t> digest(32, 0x5A), longDigest(33, 0x5A);
  uint32_t ulRes = 0;
  struct Row {
    uint32_t ulAlg, ulType;
    const std::vector<uint8_t>* d;
    uint32_t ulRes;
  } rows[] = {{ALG_SM2 | HASH_SM3, SIGN_TYPE_PKCS1, &digest, 0x81000011},
              {ALG_RSA | HASH_SHA256, SIGN_TYPE_DER, &digest, 0x8100000E},
              {ALG_RSA | HASH_SHA256, 9, &digest, 0x8100000E},
              {ALG_RSA | HASH_SHA256, SIGN_TYPE_PKCS1, &longDigest, 0x8100000F},
              {ALG_RSA | HASH_SM3, SIGN_TYPE_PKCS1, &digest, 0x81000011}};
  for (const auto& r : rows) {
    std::unique_ptr<CSignedData> sd;
    // The digest code is taken from the algorithm word by the mask, so the SM3 rows also pass SM3
    // as the digest. Each row alters one thing from a valid SHA-256 call: the SM2 algorithm, a
    // signature type outside PKCS#1, raw and PKCS#7, a 33-byte digest where SHA-256 gives 32, or
    // SM3 with RSA.
    ulRes = s->SignDigest(r.ulAlg, r.d->data(), static_cast<uint32_t>(r.d->size()), r.ulAlg & SIGN_ALG_HASH_MASK,
                          r.ulType, 0, sd);
    EXPECT_EQ(ulRes, r.ulRes) << std::hex << r.ulAlg << " " << r.ulType;
  }
  std::unique_ptr<CSignedData> sd;
  // A null digest pointer with a nonzero length is refused with its own code.
  EXPECT_EQ(s->SignDigest(ALG_RSA | HASH_SHA256, nullptr, 32, HASH_SHA256, 1, 0, sd), 0x81000004u);
}

TEST_F(PKCS11SessionTest, VerifyDigestOnTheToken) {
  SessionPtr s = Open(*m_a, KEY_USAGE_SIGN);
  auto cert = std::make_unique<CX509Certificate>();
  auto der = TestPkiCertDer("rsa-sign");
  ASSERT_EQ(cert->FromBuffer(der.data(), static_cast<uint32_t>(der.size())), 0u);
  std::vector<uint8_t> digest = Digest(HASH_SHA256, Bytes("checked on the token"));
  uint32_t ulRes = 0;
  std::vector<uint8_t> p1 = SignDigest(*s, HASH_SHA256, digest, SIGN_TYPE_PKCS1, 0, &ulRes);
  std::vector<uint8_t> raw = SignDigest(*s, HASH_SHA256, digest, SIGN_TYPE_RAW, 0, &ulRes);
  std::vector<uint8_t> p7 = SignDigest(*s, HASH_SHA256, digest, SIGN_TYPE_PKCS7, 5, &ulRes);
  std::vector<uint8_t> changed = p1;
  // Flips one bit in the 256-byte PKCS#1 signature, and the next steps flip one bit of the digest;
  // each change must fail the check on the token.
  changed[100] ^= 1;
  std::vector<uint8_t> otherDigest = digest;
  otherDigest[0] ^= 1;
  struct Row {
    const std::vector<uint8_t>* sig;
    const std::vector<uint8_t>* d;
    uint32_t ulRes;
  } rows[] = {{&p1, &digest, 0},     {&raw, &digest, 0},  // a raw signature is checked over the bare digest
              {&p7, &digest, 0},     {&changed, &digest, 0x8100009E},
              {&p1, &otherDigest, 0x8100009E}, {&p7, &otherDigest, 0x8100009E}};
  for (const auto& r : rows) {
    EXPECT_EQ(s->VerifyDigest(ALG_RSA | HASH_SHA256, r.d->data(), 32, HASH_SHA256, r.sig->data(),
                              static_cast<uint32_t>(r.sig->size()), 0, cert.get()),
              r.ulRes);
  }
  // A 64-byte signature is shorter than the 256-byte modulus and is refused with a code other than
  // a mismatch.
  std::vector<uint8_t> shortSig(64, 1);
  EXPECT_EQ(s->VerifyDigest(ALG_RSA | HASH_SHA256, digest.data(), 32, HASH_SHA256, shortSig.data(), 64, 0, cert.get()),
            0x8100000Fu);
  // With no certificate there is no key to check against, and the call is refused.
  EXPECT_EQ(s->VerifyDigest(ALG_RSA | HASH_SHA256, digest.data(), 32, HASH_SHA256, p1.data(), 256, 0, nullptr),
            0x81000004u);
  EXPECT_EQ(m_prompts, 1);
}

TEST_F(PKCS11SessionTest, SigningKeyIsTheOneOfTheCertificatesModulus) {
  // "RSA Other" lists a signature key of another modulus first.
  auto other = DeviceOf(*m_proxy, "RSA Other");
  ASSERT_TRUE(other);
  SessionPtr s = Open(*other, KEY_USAGE_SIGN);
  ASSERT_TRUE(s);
  std::vector<uint8_t> digest = Digest(HASH_SHA256, Bytes("which key signs?"));
  uint32_t ulRes = 0;
  std::vector<uint8_t> p1 = SignDigest(*s, HASH_SHA256, digest, SIGN_TYPE_PKCS1, 0, &ulRes);
  ASSERT_EQ(ulRes, 0u);
  // The check uses the "rsa-sign" certificate, so a signature from the key listed first on "RSA
  // Other" would fail here.
  EXPECT_TRUE(RsaVerifies("rsa-sign", EVP_sha256(), digest, p1));
  // The provider's handlers pick the same key.
  CryptoMsgPtr msg;
  ASSERT_EQ(s->CreateMsgHandler(MSG_SIGN + SIGN_TYPE_PKCS1, 0, nullptr, msg), 0u);
  std::vector<uint8_t> data = Bytes("message"), sig;
  // The piece size is larger than the 7-byte message, so the handler receives a single Update.
  ASSERT_EQ(RunMsg(*msg, ALG_RSA | HASH_SHA256, data, 1024, &sig), 0u);
  EXPECT_TRUE(RsaVerifies("rsa-sign", EVP_sha256(), Digest(HASH_SHA256, data), sig));
  other->Logout();
}

TEST_F(PKCS11SessionTest, ExportsOfTheContainer) {
  for (uint32_t ulUsage : {KEY_USAGE_SIGN, KEY_USAGE_EXCH}) {
    SessionPtr s = Open(*m_a, ulUsage);
    ASSERT_TRUE(s);
    const std::string name = ulUsage == KEY_USAGE_SIGN ? "rsa-sign" : "rsa-exch";
    std::unique_ptr<CX509Certificate> cert;
    ASSERT_EQ(s->ExportCert(ALG_RSA, ulUsage == KEY_USAGE_SIGN, cert), 0u);
    std::vector<uint8_t> der;
    cert->ToBuffer(der);
    EXPECT_EQ(der, TestPkiCertDer(name));
    std::string container;
    cert->get_Container(container);
    EXPECT_EQ(container, "CON_A");
    // The record in each byte order against the certificate's own.
    for (uint32_t ulOrder : {PUBKEY_RSA_ORDER_BE, PUBKEY_RSA_ORDER_BE_RIGHT, PUBKEY_RSA_ORDER_LE, 0u}) {
      // got and want are given the same order before they are filled, so both modulus buffers use
      // one layout and can be compared byte by byte for each order, including 0.
      ORVA_PUBLIC_KEY_RECORD got{}, want{};
      got.order = want.order = ulOrder;
      ASSERT_EQ(s->ExportPublicKey(ALG_RSA, ulUsage == KEY_USAGE_SIGN, &got), 0u);
      ASSERT_EQ(cert->get_PublicKey(&want), 0u);
      // Packed fields are copied out: a reference to one would be misaligned.
      EXPECT_EQ(got.usage, ulUsage);
      EXPECT_EQ(uint32_t{got.algorithm}, PUBKEY_ALG_RSA);
      EXPECT_EQ(uint32_t{got.order}, uint32_t{want.order});
      EXPECT_EQ(uint32_t{got.u.rsa.bits}, 2048u);
      EXPECT_EQ(uint32_t{got.u.rsa.exponent}, uint32_t{want.u.rsa.exponent});
      EXPECT_EQ(std::memcmp(got.u.rsa.modulus, want.u.rsa.modulus, 256), 0) << ulOrder;
    }
    ORVA_PUBLIC_KEY_RECORD rec{};
    // An SM2 request on an RSA session is refused for both the public key and the certificate.
    EXPECT_EQ(s->ExportPublicKey(ALG_SM2, true, &rec), 0x81000005u);
    EXPECT_EQ(s->ExportCert(ALG_SM2, true, cert), 0x81000005u);
  }
}

TEST_F(PKCS11SessionTest, HandlerKinds) {
  SessionPtr s = Open(*m_a, KEY_USAGE_SIGN);
  CX509Certificate cert;
  struct Row {
    uint32_t ulMsgID;
    CX509Certificate* pCert;
    uint32_t ulRes;
  } rows[] = {{0x1001, nullptr, 0},       {0x1002, nullptr, 0},       {0x1003, nullptr, 0x81000005},
              {0x1004, nullptr, 0x81000005}, {0x2001, nullptr, 0x81000004}, {0x2001, &cert, 0},
              {0x3002, nullptr, 0x81000004}, {0x3002, &cert, 0},       {0x4001, nullptr, 0},
              {0x5001, nullptr, 0},       {0x6001, nullptr, 0x81000004}, {0x4003, nullptr, 0x81000005}};
  for (const auto& r : rows) {
    CryptoMsgPtr msg;
    // Rows pair a message ID with whether a certificate is passed: 0x2001 and 0x3002 succeed only
    // with one, and a default-constructed certificate is accepted at creation. A success must hand
    // back a handler, and a failure must leave none.
    EXPECT_EQ(s->CreateMsgHandler(r.ulMsgID, 0, r.pCert, msg), r.ulRes) << std::hex << r.ulMsgID;
    EXPECT_EQ(msg != nullptr, r.ulRes == 0) << std::hex << r.ulMsgID;
  }
}

TEST_F(PKCS11SessionTest, MessagesSignedAndCheckedInPieces) {
  SessionPtr s = Open(*m_a, KEY_USAGE_SIGN);
  std::vector<uint8_t> data(300000);
  // The cast wraps i * 7 into a byte, so the 300000 bytes follow a fixed pattern and the byte
  // changed at 12345 differs from the original.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  auto der = TestPkiCertDer("rsa-sign");
  CX509Certificate cert;
  ASSERT_EQ(cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size())), 0u);

  // PKCS#1 with each digest, fed in odd pieces.
  for (uint32_t alg : {HASH_SHA1, HASH_SHA256, HASH_MD5}) {
    CryptoMsgPtr sign, verify;
    ASSERT_EQ(s->CreateMsgHandler(MSG_SIGN + 1, 0, nullptr, sign), 0u);
    std::vector<uint8_t> sig;
    // 65537-byte pieces are not a multiple of any block or digest size, so the handler must buffer
    // across piece boundaries.
    ASSERT_EQ(RunMsg(*sign, ALG_RSA | alg, data, 65537, &sig), 0u);
    const EVP_MD* md = alg == HASH_MD5 ? EVP_md5() : alg == HASH_SHA1 ? EVP_sha1() : EVP_sha256();
    EXPECT_TRUE(RsaVerifies("rsa-sign", md, Digest(alg, data), sig));
    ASSERT_EQ(s->CreateMsgHandler(MSG_VERIFY + 1, 0, &cert, verify), 0u);
    std::vector<uint8_t> verdict;
    // The signature goes in as Final's data. The verdict comes back as 4 bytes, and 1 in the first
    // byte means it matches.
    EXPECT_EQ(RunMsg(*verify, ALG_RSA | alg, data, 4096, &verdict, nullptr, nullptr, &sig), 0u);
    ASSERT_EQ(verdict.size(), 4u);
    EXPECT_EQ(verdict[0], 1);
    // A changed byte is an error result, never verdict 0 with result 0.
    CryptoMsgPtr again;
    ASSERT_EQ(s->CreateMsgHandler(MSG_VERIFY + 1, 0, &cert, again), 0u);
    std::vector<uint8_t> changed = data;
    changed[12345] ^= 0x40;
    std::vector<uint8_t> verdict2;
    EXPECT_NE(RunMsg(*again, ALG_RSA | alg, changed, 4096, &verdict2, nullptr, nullptr, &sig), 0u);
  }
  // An unsupported digest for the provider.
  CryptoMsgPtr sm3;
  ASSERT_EQ(s->CreateMsgHandler(MSG_SIGN + 1, 0, nullptr, sm3), 0u);
  // Both an SM3 digest and the SM2 algorithm are refused at Init, before any data is fed.
  EXPECT_EQ(sm3->Init(ALG_RSA | HASH_SM3, nullptr, 0, 0, nullptr), 0x81000011u);
  EXPECT_EQ(sm3->Init(ALG_SM2 | HASH_SHA256, nullptr, 0, 0, nullptr), 0x81000011u);

  // PKCS#7 with every flag: OpenSSL's verifier checks it; the handler checks it with the
  // encoded signature fed first (then the content when detached).
  for (uint32_t ulFlags : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) {
    CryptoMsgPtr sign;
    ASSERT_EQ(s->CreateMsgHandler(MSG_SIGN + 2, ulFlags, nullptr, sign), 0u);
    std::vector<uint8_t> p7;
    ASSERT_EQ(RunMsg(*sign, ALG_RSA | HASH_SHA256, data, 100000, &p7), 0u);
    // Only the attach flag decides whether OpenSSL gets the content inside the signature or the
    // data as detached content.
    bool bAttached = (ulFlags & ORVA_SIGNATTACH_MSG) != 0;
    EXPECT_TRUE(P7Verifies(p7, bAttached ? nullptr : &data, "rsa-sign")) << ulFlags;
    CSignedData sd;
    ASSERT_EQ(sd.SetSignature(p7.data(), static_cast<uint32_t>(p7.size())), 0u);
    uint32_t ulDigest = 0;
    sd.GetDigestAlg(&ulDigest);
    EXPECT_EQ(ulDigest, HASH_SHA1);  // the provider's signer uses SHA-1

    CryptoMsgPtr verify;
    ASSERT_EQ(s->CreateMsgHandler(MSG_VERIFY + 2, 0, &cert, verify), 0u);
    // The handler is initialised with SHA-1 to match the signer's digest found above.
    ASSERT_EQ(verify->Init(ALG_RSA | HASH_SHA1, nullptr, 0, 0, nullptr), 0u);
    // The encoded signature is fed first, without the last flag; detached content follows it as
    // the last piece.
    ASSERT_EQ(verify->Update(p7.data(), static_cast<uint32_t>(p7.size()), false), 0u);
    if (!bAttached) {
      ASSERT_EQ(verify->Update(data.data(), static_cast<uint32_t>(data.size()), true), 0u);
    }
    uint32_t ulVerdict = 0, ulLen = 4;
    // Final is given the encoded signature again and a 4-byte buffer for the verdict.
    EXPECT_EQ(verify->Final(p7.data(), static_cast<uint32_t>(p7.size()), reinterpret_cast<uint8_t*>(&ulVerdict), &ulLen),
              0u)
        << ulFlags;
    EXPECT_EQ(ulVerdict, 1u);
  }
  EXPECT_EQ(m_prompts, 1);
}

TEST_F(PKCS11SessionTest, EnvelopesOpenOnTheToken) {
  SessionPtr s = Open(*m_a, KEY_USAGE_EXCH);
  ASSERT_TRUE(s);
  auto der = TestPkiCertDer("rsa-exch");
  CX509Certificate cert;
  ASSERT_EQ(cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size())), 0u);
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);

  // Seals the data to the exchange certificate into a memory stream. No output vector is passed,
  // so RunMsg calls Final only once.
  auto seal = [&](uint32_t ulFormat, uint32_t ulSymm, std::vector<uint8_t>& env) {
    CryptoMsgPtr enc;
    EXPECT_EQ(s->CreateMsgHandler(MSG_ENCRYPT + ulFormat, 0, &cert, enc), 0u);
    auto out = std::make_shared<CMemoryStream>();
    uint32_t r = RunMsg(*enc, ulSymm, data, 1000, nullptr, out);
    env = out->Data();
    return r;
  };
  auto open = [&](uint32_t ulFormat, uint32_t ulSymm, const std::vector<uint8_t>& env, std::vector<uint8_t>& plain) {
    CryptoMsgPtr dec;
    EXPECT_EQ(s->CreateMsgHandler(MSG_DECRYPT + ulFormat, 0, nullptr, dec), 0u);
    auto out = std::make_shared<CMemoryStream>();
    uint32_t r;
    if (ulFormat == 1) {
      // A format-1 envelope begins with a 32-bit little-endian length of the key blob. For
      // example, 268 puts the blob at bytes 4 to 271 and the body from byte 272. The blob goes to
      // Init as the wrapped key, and only the body is fed.
      uint32_t L = env[0] | env[1] << 8 | env[2] << 16 | env[3] << 24;
      std::vector<uint8_t> wrapped(env.begin() + 4, env.begin() + 4 + L);
      std::vector<uint8_t> body(env.begin() + 4 + L, env.end());
      // 777-byte pieces cut across cipher blocks, so padding is handled at the last piece.
      r = RunMsg(*dec, ulSymm, body, 777, nullptr, out, &wrapped);
    } else {
      r = RunMsg(*dec, ulSymm, env, 777, nullptr, out);
    }
    plain = out->Data();
    return r;
  };

  // Format 1: the platform's key blob; each cipher of the provider both ways.
  for (uint32_t ulSymm : {SYMM_3DES_CBC, SYMM_DES_CBC, SYMM_AES128_CBC, SYMM_AES192_CBC, SYMM_AES256_CBC,
                          SYMM_DES_ECB, SYMM_3DES_ECB, SYMM_AES256_ECB}) {
    std::vector<uint8_t> env, plain;
    ASSERT_EQ(seal(1, ulSymm, env), 0u) << std::hex << ulSymm;
    EXPECT_EQ(env[0] | env[1] << 8, 268);  // 12-byte header and a 2048-bit key
    ASSERT_EQ(open(1, ulSymm, env, plain), 0u) << std::hex << ulSymm;
    EXPECT_EQ(plain, data);
  }
  std::vector<uint8_t> env, plain;
  // SM4-ECB is refused when sealing format 1.
  EXPECT_EQ(seal(1, SYMM_SM4_ECB, env), 0x81000004u);
  // A blob whose algorithm is not the one asked for is refused.
  ASSERT_EQ(seal(1, SYMM_AES128_CBC, env), 0u);
  // Opening the AES-128 envelope while asking for 3DES-CBC must fail with its own code, not
  // produce wrong plaintext.
  EXPECT_EQ(open(1, SYMM_3DES_CBC, env, plain), 0x8100000Eu);

  // The software sealer's envelope (bare wrapped key, PKCS#7 padding) opens too.
  {
    COpenSSLMsgEncrypt soft;
    soft.set_CryptoCert(&cert);
    soft.set_EnvelopType(1);
    soft.set_Padding(1);
    auto out = std::make_shared<CMemoryStream>();
    ASSERT_EQ(RunMsg(soft, SYMM_3DES_CBC, data, 4096, nullptr, out), 0u);
    // The software sealer's length field is 256, the bare wrapped key with no 12-byte header. The
    // same opener must accept this form as well as the 268-byte one.
    EXPECT_EQ(out->Data()[0] | out->Data()[1] << 8, 256);
    ASSERT_EQ(open(1, SYMM_3DES_CBC, out->Data(), plain), 0u);
    EXPECT_EQ(plain, data);
  }

  // Format 2: OpenSSL opens ours with the key file, and ours open OpenSSL's, also with the
  // key-wrap identifier as content cipher.
  ASSERT_EQ(seal(2, SYMM_AES256_CBC, env), 0u);
  {
    const unsigned char* p = env.data();
    orva::ossl::Ptr<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(env.size())));
    ASSERT_TRUE(p7);
    // Our format-2 envelope uses 3DES-CBC for the content even though AES-256-CBC was passed to
    // the sealer.
    EXPECT_EQ(OBJ_obj2nid(p7->d.enveloped->enc_data->algorithm->algorithm), NID_des_ede3_cbc);
    auto key = PrivateKey("rsa-exch");
    auto x = CertX509("rsa-exch");
    orva::ossl::BioPtr out(BIO_new(BIO_s_mem()));
    // OpenSSL needs the recipient certificate together with the key file to find the matching
    // recipient entry.
    ASSERT_EQ(PKCS7_decrypt(p7.get(), key.get(), x.get(), out.get(), PKCS7_BINARY), 1);
    char* pp = nullptr;
    long n = BIO_get_mem_data(out.get(), &pp);
    EXPECT_EQ(std::vector<uint8_t>(pp, pp + n), data);
  }
  // The opener is told 3DES-CBC here and in every variant below, including the AES-256 one.
  ASSERT_EQ(open(2, SYMM_3DES_CBC, env, plain), 0u);
  EXPECT_EQ(plain, data);
  for (int variant = 0; variant < 3; ++variant) {
    auto x = CertX509("rsa-exch");
    STACK_OF(X509)* certs = sk_X509_new_null();
    // The stack borrows x and is freed right after encryption, so x is freed only once.
    sk_X509_push(certs, x.get());
    orva::ossl::BioPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    orva::ossl::Ptr<PKCS7, PKCS7_free> p7(
        PKCS7_encrypt(certs, in.get(), variant == 1 ? EVP_aes_256_cbc() : EVP_des_ede3_cbc(), PKCS7_BINARY));
    sk_X509_free(certs);
    ASSERT_TRUE(p7);
    if (variant == 2) {
      // Variant 2 frees the content cipher's identifier and puts the key-wrap one in its place;
      // the encrypted bytes stay 3DES-CBC.
      ASN1_OBJECT_free(p7->d.enveloped->enc_data->algorithm->algorithm);
      p7->d.enveloped->enc_data->algorithm->algorithm = OBJ_txt2obj("1.2.840.113549.1.9.16.3.6", 1);
    }
    // The first call gives the DER length; the second writes it, and q advances while theirs keeps
    // the start.
    int n = i2d_PKCS7(p7.get(), nullptr);
    std::vector<uint8_t> theirs(static_cast<size_t>(n));
    unsigned char* q = theirs.data();
    i2d_PKCS7(p7.get(), &q);
    ASSERT_EQ(open(2, SYMM_3DES_CBC, theirs, plain), 0u) << variant;
    EXPECT_EQ(plain, data);
  }
  // Damaged envelopes are refused without a crash.
  std::vector<uint8_t> cut(env.begin(), env.begin() + env.size() / 2);
  // Half an envelope must end in an error result.
  EXPECT_NE(open(2, SYMM_3DES_CBC, cut, plain), 0u);
  std::vector<uint8_t> wrongLen(100, 7);
  CryptoMsgPtr dec;
  ASSERT_EQ(s->CreateMsgHandler(MSG_DECRYPT + 1, 0, nullptr, dec), 0u);
  // A 100-byte wrapped key matches neither key form seen above and is refused at Init.
  EXPECT_EQ(dec->Init(SYMM_3DES_CBC, wrongLen.data(), 100, 0, std::make_shared<CMemoryStream>()), 0x8100000Fu);
  EXPECT_EQ(m_prompts, 1);
}

TEST_F(PKCS11SessionTest, ProviderAsksForTheLoginOnlyWhenTheTokenIsLoggedOut) {
  SessionPtr s = Open(*m_a, KEY_USAGE_SIGN);
  std::vector<uint8_t> digest(32, 1);
  uint32_t ulRes = 0;
  SignDigest(*s, HASH_SHA256, digest, SIGN_TYPE_PKCS1, 0, &ulRes);
  EXPECT_EQ(ulRes, 0u);
  // The second signing uses the same login, so the prompt count stays at 1.
  SignDigest(*s, HASH_SHA256, digest, SIGN_TYPE_PKCS1, 0, &ulRes);
  EXPECT_EQ(m_prompts, 1);
  ASSERT_EQ(m_a->Logout(), 0u);
  // After a logout the provider asks again, and the count rises to 2.
  SignDigest(*s, HASH_SHA256, digest, SIGN_TYPE_PKCS1, 0, &ulRes);
  EXPECT_EQ(m_prompts, 2);
  // A prompt that gives up ends the signing with its result.
  m_a->Logout();
  // This scope answers the prompt while it lives, and the cancel result ends the signing.
  COrvaLoginPromptScope cancel([](const OrvaTryPinFn&) { return ORVA_E_CANCELLED; });
  SignDigest(*s, HASH_SHA256, digest, SIGN_TYPE_PKCS1, 0, &ulRes);
  EXPECT_EQ(ulRes, 0x81000007u);
  // A wrong PIN is the token's code.
  COrvaLoginPromptScope wrong([](const OrvaTryPinFn& tryPin) {
    uint32_t ulLeft = 0;
    return tryPin("not-the-pin", &ulLeft);
  });
  SignDigest(*s, HASH_SHA256, digest, SIGN_TYPE_PKCS1, 0, &ulRes);
  EXPECT_EQ(ulRes, 0x8100004Fu);
}

TEST_F(PKCS11SessionTest, TokenPulledDuringSigning) {
  SessionPtr s = Open(*m_a, KEY_USAGE_SIGN);
  std::vector<uint8_t> digest(32, 2);
  uint32_t ulRes = 0;
  SignDigest(*s, HASH_SHA256, digest, SIGN_TYPE_PKCS1, 0, &ulRes);
  ASSERT_EQ(ulRes, 0u);
  // The shim is told to pull "RSA A" at C_Sign, so the next signing fails with its own code.
  ASSERT_EQ(Shim("pull \"RSA A\" C_Sign"), "OK");
  SignDigest(*s, HASH_SHA256, digest, SIGN_TYPE_PKCS1, 0, &ulRes);
  EXPECT_EQ(ulRes, 0x8100004Eu);
  // The old session still fails afterwards; only a nonzero result is required.
  SignDigest(*s, HASH_SHA256, digest, SIGN_TYPE_PKCS1, 0, &ulRes);
  EXPECT_NE(ulRes, 0u);
  // Back in: a new device of the token signs again.
  ASSERT_EQ(Shim("plug RSA A"), "OK");
  auto again = DeviceOf(*m_proxy, "RSA A");
  ASSERT_TRUE(again);
  SessionPtr s2 = Open(*again, KEY_USAGE_SIGN);
  ASSERT_TRUE(s2);
  SignDigest(*s2, HASH_SHA256, digest, SIGN_TYPE_PKCS1, 0, &ulRes);
  EXPECT_EQ(ulRes, 0u);
  // The new device is logged out here, and m_a is logged out by TearDown.
  again->Logout();
}

}  // namespace
