// Issuance on the PKCS#11 token ("Blank B", made blank again after each test): a request whose
// key pair is made on the token, the certificate an outside CA (OpenSSL with the test PKI's
// RSA CA) issues for it placed next to the key, an exchange key pair delivered wrapped to the
// request's key (the platform's key blobs), an LRA package, PKCS#12 files, and containers
// deleted. Packages are checked before a byte of them is used.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "certificates/X509Certificate.h"
#include "crypto/DigestInfo.h"
#include "crypto/SignedData.h"
#include "devices/pkcs11/PKCS11Device.h"
#include "devices/pkcs11/tests/P11TestKit.h"
#include "foundation/ORVAPinLogin.h"
#include "foundation/ResultCodes.h"
#include "platform/OpenSsl.h"
#include "testing/TestEnv.h"
#include "testing/TestPki.h"

using namespace orva::testing;
using namespace orva::testing::p11;

namespace {

using Bytes = std::vector<uint8_t>;

orva::ossl::EvpPkeyPtr KeyFile(const std::string& name) {
  FILE* f = fopen(TestPkiKeyPath(name).c_str(), "r");
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  return orva::ossl::EvpPkeyPtr(k);
}

orva::ossl::X509Ptr CertFile(const std::string& name) {
  Bytes der = TestPkiCertDer(name);
  const unsigned char* p = der.data();
  return orva::ossl::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

void PutLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes Bn(const EVP_PKEY* k, const char* name, size_t width) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, name, &bn);
  Bytes le(width, 0);
  BN_bn2lebinpad(bn, le.data(), static_cast<int>(width));
  BN_clear_free(bn);
  return le;
}

// The platform's PRIVATEKEYBLOB body of an RSA key (without the 8-byte header).
Bytes PrivateKeyBlobBody(const EVP_PKEY* k) {
  const size_t full = 256, half = 128;
  Bytes b;
  PutLe32(b, 0x32415352);
  PutLe32(b, 2048);
  PutLe32(b, 65537);
  for (auto [name, w] : std::vector<std::pair<const char*, size_t>>{{"n", full},        {"rsa-factor1", half},
                                                                    {"rsa-factor2", half}, {"rsa-exponent1", half},
                                                                    {"rsa-exponent2", half}, {"rsa-coefficient1", half},
                                                                    {"d", full}}) {
    Bytes part = Bn(k, name, w);
    b.insert(b.end(), part.begin(), part.end());
  }
  return b;
}

Bytes Cipher(const EVP_CIPHER* c, const Bytes& key, const Bytes& plain) {
  const uint8_t iv[16] = {};
  orva::ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Bytes out(plain.size() + 32);
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx.get(), c, nullptr, key.data(), iv);
  EVP_EncryptUpdate(ctx.get(), out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// RSA PKCS#1 v1.5 encryption to a public key, big-endian.
Bytes RsaEncrypt(EVP_PKEY* pub, const Bytes& data) {
  orva::ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
  size_t n = 0;
  EVP_PKEY_encrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_encrypt(ctx.get(), nullptr, &n, data.data(), data.size());
  Bytes out(n);
  EVP_PKEY_encrypt(ctx.get(), out.data(), &n, data.data(), data.size());
  out.resize(n);
  return out;
}

// A certificate issued by the test PKI's RSA CA for the request's key (outside the program).
Bytes Issue(X509_REQ* req, int usage) {
  auto caKey = KeyFile("rsa-ca");
  auto ca = CertFile("rsa-ca");
  orva::ossl::X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x7700 + usage);
  X509_set_issuer_name(x.get(), X509_get_subject_name(ca.get()));
  X509_set_subject_name(x.get(), X509_REQ_get_subject_name(req));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
  X509_set_pubkey(x.get(), X509_REQ_get0_pubkey(req));
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, ca.get(), x.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_key_usage,
                                            usage == 1 ? "critical,digitalSignature" : "critical,keyEncipherment,dataEncipherment");
  X509_add_ext(x.get(), ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x.get(), caKey.get(), EVP_sha256());
  int n = i2d_X509(x.get(), nullptr);
  Bytes der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

class PKCS11IssuanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpStore();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Shim("reset"), "OK");
    m_proxy = LoadProxy();
    ASSERT_TRUE(m_proxy);
    m_b = DeviceOf(*m_proxy, "Blank B");
    ASSERT_TRUE(m_b);
    m_prompt = std::make_unique<COrvaLoginPromptScope>([](const OrvaTryPinFn& tryPin) {
      uint32_t ulLeft = 0;
      return tryPin(kUserPin, &ulLeft);
    });
  }
  void TearDown() override {
    m_prompt.reset();
    // The token is made blank again for the next test.
    if (m_b) {
      EXPECT_EQ(m_b->Initiliaze("app", "key", kSoPin, kUserPin, 15, "Blank B"), 0u);
    }
    m_b.reset();
    m_proxy.reset();
  }

  // A request on the token; its DER and the parsed request.
  orva::ossl::Ptr<X509_REQ, X509_REQ_free> Request(bool bGen, uint32_t ulBits, const char* subject) {
    uint32_t ulLen = 0;
    EXPECT_EQ(m_b->GenCertRequest(bGen, ALG_RSA, ulBits, subject, nullptr, &ulLen), 0u);
    EXPECT_EQ(ulLen, 4096u);
    Bytes req(ulLen);
    uint32_t ulRes = m_b->GenCertRequest(bGen, ALG_RSA, ulBits, subject, req.data(), &ulLen);
    EXPECT_EQ(ulRes, 0u);
    if (ulRes != 0) return nullptr;
    req.resize(ulLen);
    const unsigned char* p = req.data();
    return orva::ossl::Ptr<X509_REQ, X509_REQ_free>(d2i_X509_REQ(nullptr, &p, static_cast<long>(req.size())));
  }

  std::shared_ptr<CPKCS11Proxy> m_proxy;
  std::shared_ptr<CDeviceFake> m_b;
  std::unique_ptr<COrvaLoginPromptScope> m_prompt;
};

TEST_F(PKCS11IssuanceTest, RequestChecks) {
  uint32_t ulLen = 0;
  Bytes small(100);
  struct Row {
    bool bGen;
    uint32_t ulBits;
    const char* subject;
    uint8_t* buf;
    uint32_t ulLen, ulRes;
  } rows[] = {{true, 4096, "x", nullptr, 0, 0x81000004}, {true, 2048, "", nullptr, 0, 0x81000004},
              {true, 2048, "x", small.data(), 100, 0x81000009}, {false, 2048, "x", nullptr, 0, 0}};
  for (const auto& r : rows) {
    ulLen = r.ulLen;
    EXPECT_EQ(m_b->GenCertRequest(r.bGen, ALG_RSA, r.ulBits, r.subject, r.buf, &ulLen), r.ulRes) << r.ulBits;
  }
  // Without the generate flag the token's signature pair makes the request: "Blank B" has none.
  Bytes buf(4096);
  ulLen = 4096;
  EXPECT_EQ(m_b->GenCertRequest(false, ALG_RSA, 4096, "x", buf.data(), &ulLen), 0x81000015u);
  EXPECT_EQ(m_b->ImportKeyPair(ALG_RSA, buf.data(), 100), 0x8100000Bu);
  EXPECT_EQ(m_b->DecryptLra(buf.data(), 100, nullptr, &ulLen), 0x8100000Bu);
  // With no container on the token a certificate has nowhere to go: never a silent success.
  Bytes cert = TestPkiCertDer("rsa-sign");
  const auto ulCert = static_cast<uint32_t>(cert.size());
  EXPECT_EQ(m_b->ImportCert(ALG_RSA, true, cert.data(), ulCert), 0x81000015u);
  EXPECT_EQ(m_b->ImportDualCert(ALG_RSA, cert.data(), ulCert, cert.data(), ulCert), 0x81000015u);
}

TEST_F(PKCS11IssuanceTest, RequestCertificateAndExchangeKeyPair) {
  for (uint32_t ulBits : {1024u, 2048u}) {
    auto req = Request(true, ulBits, "Zhang San");
    ASSERT_TRUE(req);
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    EXPECT_EQ(EVP_PKEY_get_bits(pub), static_cast<int>(ulBits));
    EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha1WithRSAEncryption);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Zhang San");
  }
  // The last request's key: an exchange pair wrapped to it, then both certificates.
  auto req = Request(true, 2048, "Li Si");
  ASSERT_TRUE(req);
  EVP_PKEY* reqKey = X509_REQ_get0_pubkey(req.get());
  auto exch = KeyFile("rsa-exch");
  Bytes session(24);
  RAND_bytes(session.data(), 24);
  Bytes body = Cipher(EVP_des_ede3_cbc(), session, PrivateKeyBlobBody(exch.get()));
  Bytes wrapped = RsaEncrypt(reqKey, session);
  Bytes pkg;
  PutLe32(pkg, SYMM_3DES_CBC);
  PutLe32(pkg, static_cast<uint32_t>(wrapped.size()));
  pkg.insert(pkg.end(), wrapped.begin(), wrapped.end());
  PutLe32(pkg, static_cast<uint32_t>(body.size()));
  pkg.insert(pkg.end(), body.begin(), body.end());

  // Lengths that do not add up are refused before anything is used.
  struct Bad {
    const char* what;
    std::function<void(Bytes&)> spoil;
    uint32_t ulRes;
  } bad[] = {{"last length one byte more", [](Bytes& p) { p[8 + 256] += 1; }, 0x8100000F},
             {"last length near 4 GiB", [](Bytes& p) { p[8 + 256 + 3] = 0xFF; }, 0x8100000F},
             {"wrapped key length 200", [](Bytes& p) { p[4] = 200; p[5] = 0; }, 0x8100000E},
             {"wrapped key past the end", [](Bytes& p) { p.resize(100); }, 0x8100000F},
             {"unknown cipher", [](Bytes& p) { p[0] = 0x20; }, 0x81000004},
             {"SM1", [](Bytes& p) { p[0] = 0x10; }, 0x81000011}};
  for (const auto& b : bad) {
    Bytes p = pkg;
    b.spoil(p);
    EXPECT_EQ(m_b->ImportKeyPair(ALG_RSA, p.data(), static_cast<uint32_t>(p.size())), b.ulRes) << b.what;
  }
  Bytes tiny(7, 1);
  EXPECT_EQ(m_b->ImportKeyPair(ALG_RSA, tiny.data(), 7), 0x8100000Fu);

  // An LRA package wrapped to the same key (bare wrapped key least significant byte first).
  const std::string lra = "LRA package for the request's key";
  Bytes aes(16);
  RAND_bytes(aes.data(), 16);
  Bytes lraCipher = Cipher(EVP_aes_128_cbc(), aes, Bytes(lra.begin(), lra.end()));
  Bytes lraWrapped = RsaEncrypt(reqKey, aes);
  Bytes lraPkg;
  PutLe32(lraPkg, SYMM_AES128_CBC);
  PutLe32(lraPkg, 256);
  lraPkg.insert(lraPkg.end(), lraWrapped.rbegin(), lraWrapped.rend());
  lraPkg.insert(lraPkg.end(), lraCipher.begin(), lraCipher.end());
  uint32_t ulLen = 0;
  ASSERT_EQ(m_b->DecryptLra(lraPkg.data(), static_cast<uint32_t>(lraPkg.size()), nullptr, &ulLen), 0u);
  EXPECT_EQ(ulLen, lraPkg.size());
  Bytes plain(ulLen);
  ASSERT_EQ(m_b->DecryptLra(lraPkg.data(), static_cast<uint32_t>(lraPkg.size()), plain.data(), &ulLen), 0u);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + ulLen), lra);
  Bytes cut(lraPkg.begin(), lraPkg.begin() + 200);
  ulLen = 4096;
  EXPECT_EQ(m_b->DecryptLra(cut.data(), 200, plain.data(), &ulLen), 0x8100000Fu);

  ASSERT_EQ(m_b->ImportKeyPair(ALG_RSA, pkg.data(), static_cast<uint32_t>(pkg.size())), 0u);
  // The signature certificate goes to the request's container, the exchange one to the new.
  Bytes signCert = Issue(req.get(), 1);
  EXPECT_EQ(m_b->ImportCert(ALG_RSA, true, signCert.data(), static_cast<uint32_t>(signCert.size())), 0u);
  Bytes exchCert = TestPkiCertDer("rsa-exch");
  EXPECT_EQ(m_b->ImportCert(ALG_RSA, false, exchCert.data(), static_cast<uint32_t>(exchCert.size())), 0u);
  uint32_t ulCount = 0;
  ASSERT_EQ(m_b->GetCertCount(&ulCount, true), 0u);
  EXPECT_EQ(ulCount, 2u);
  uint32_t ulStatus = 0;
  EXPECT_EQ(m_b->GetDevStatus(&ulStatus), 0u);
  EXPECT_EQ(ulStatus, DEV_STATUS_USER);

  // The new certificate's key signs; the imported exchange key opens what is sealed to it.
  SessionPtr s;
  ASSERT_EQ(m_b->OpenSession(ALG_RSA, KEY_USAGE_SIGN, s), 0u);
  Bytes digest(32, 0x42);
  std::unique_ptr<CSignedData> sd;
  ASSERT_EQ(s->SignDigest(ALG_RSA | HASH_SHA256, digest.data(), 32, HASH_SHA256, SIGN_TYPE_PKCS1, 0, sd), 0u);
  CX509Certificate issued;
  ASSERT_EQ(issued.FromBuffer(signCert.data(), static_cast<uint32_t>(signCert.size())), 0u);
  uint32_t ulSig = 0;
  sd->GetSignature(nullptr, &ulSig);
  Bytes sig(ulSig);
  sd->GetSignature(sig.data(), &ulSig);
  EXPECT_EQ(s->VerifyDigest(ALG_RSA | HASH_SHA256, digest.data(), 32, HASH_SHA256, sig.data(), ulSig, 0, &issued), 0u);
  SessionPtr e;
  ASSERT_EQ(m_b->OpenSession(ALG_RSA, KEY_USAGE_EXCH, e), 0u);
  CryptoMsgPtr dec;
  ASSERT_EQ(e->CreateMsgHandler(MSG_DECRYPT + 1, 0, nullptr, dec), 0u);
  auto exchPub = CertFile("rsa-exch");
  Bytes sk(16, 0x11);
  Bytes wrappedSk = RsaEncrypt(X509_get0_pubkey(exchPub.get()), sk);
  Bytes leWrapped(wrappedSk.rbegin(), wrappedSk.rend());
  auto out = std::make_shared<CMemoryStream>();
  ASSERT_EQ(dec->Init(SYMM_AES128_CBC, leWrapped.data(), 256, 0, out), 0u);
  Bytes env = Cipher(EVP_aes_128_cbc(), sk, Bytes{'o', 'k'});
  ASSERT_EQ(dec->Update(env.data(), static_cast<uint32_t>(env.size()), true), 0u);
  ASSERT_EQ(dec->Final(nullptr, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(out->Data(), (Bytes{'o', 'k'}));
  m_b->Logout();
}

TEST_F(PKCS11IssuanceTest, Pkcs12FilesAndContainers) {
  const std::string dir = TestPkiDir() + "/p12/";
  for (const char* name : {"rsa-sign-aes", "rsa-sign-legacy"}) {
    std::string data = ReadFile(dir + name + ".p12");
    ASSERT_FALSE(data.empty());
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
    EXPECT_EQ(m_b->ImportPfx12(p, static_cast<uint32_t>(data.size()), "wrong pass"), 0x8100004Fu) << name;
    EXPECT_EQ(m_b->ImportPfx12(p, static_cast<uint32_t>(data.size()), "p12 pass"), 0u) << name;
  }
  EXPECT_EQ(m_b->ImportPfx12(nullptr, 0, "p12 pass"), 0x81000004u);
  // Two containers with the same certificate: the list keeps one per serial number.
  uint32_t ulCount = 0;
  ASSERT_EQ(m_b->GetCertCount(&ulCount, true), 0u);
  EXPECT_EQ(ulCount, 1u);
  CertObjPtr cert;
  ASSERT_EQ(m_b->GetCertObj(0, cert), 0u);
  std::string container;
  cert->get_Container(container);
  EXPECT_EQ(container.size(), 36u);  // a GUID
  SessionPtr s;
  ASSERT_EQ(m_b->OpenSession(ALG_RSA, KEY_USAGE_SIGN, s), 0u);
  Bytes digest(20, 1);
  std::unique_ptr<CSignedData> sd;
  EXPECT_EQ(s->SignDigest(ALG_RSA | HASH_SHA1, digest.data(), 20, HASH_SHA1, SIGN_TYPE_PKCS1, 0, sd), 0u);
  s.reset();

  // Deleting the container takes its certificate and keys; deleting empty ones keeps the other.
  EXPECT_EQ(m_b->DeleteContainer(container.c_str(), false), 0u);
  ASSERT_EQ(m_b->GetCertCount(&ulCount, true), 0u);
  EXPECT_EQ(ulCount, 1u);  // the other container's copy of the certificate
  EXPECT_EQ(m_b->DeleteContainer("", true), 0u);
  ASSERT_EQ(m_b->GetCertCount(&ulCount, true), 0u);
  EXPECT_EQ(ulCount, 1u);
  EXPECT_EQ(m_b->DeleteContainer("NO-SUCH-CONTAINER", false), 0x81000015u);
  m_b->Logout();
}

}  // namespace
