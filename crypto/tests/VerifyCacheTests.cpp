// The cache of parsed certificates under the software verifier: a hit is the same certificate
// (trailing bytes ignored, other bytes never confused), the bounds hold, an entry pushed out
// stays usable by whoever holds it, and threads verifying with one certificate while the cache
// keeps pushing it out get the right answer every time (run under scripts/test-sanitize thread).
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "certificates/ORVAParsedCache.h"
#include "crypto/OpenSSLDigestVerify.h"
#include "foundation/DeviceTypes.h"
#include "foundation/ResultCodes.h"
#include "platform/OpenSsl.h"

namespace {

using Bytes = std::vector<uint8_t>;
using orva::cert::CORVAParsedCache;

struct Signer {
  Bytes cert;
  Bytes digest;
  Bytes sig;
  Bytes badSig;  // the same signature with one byte changed
  uint32_t alg = 0;
};

// A certificate for a new key (signed by another RSA key: its own signature is not checked
// here) and a signature over a random 32-byte digest.
Signer MakeSigner(bool bSm2, int serial) {
  Signer s;
  orva::ossl::EvpPkeyPtr key(bSm2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")
                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  static orva::ossl::EvpPkeyPtr issuer(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  orva::ossl::X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("cache"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key.get());
  EXPECT_GT(X509_sign(x.get(), issuer.get(), EVP_sha256()), 0);
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  s.cert.assign(der, der + n);
  OPENSSL_free(der);
  s.digest.resize(32);
  RAND_bytes(s.digest.data(), 32);
  orva::ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  EVP_PKEY_sign_init(ctx.get());
  if (!bSm2) EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  size_t len = 0;
  EVP_PKEY_sign(ctx.get(), nullptr, &len, s.digest.data(), 32);
  s.sig.resize(len);
  EVP_PKEY_sign(ctx.get(), s.sig.data(), &len, s.digest.data(), 32);
  s.sig.resize(len);
  s.badSig = s.sig;
  s.badSig[s.badSig.size() / 2] ^= 0x01;
  s.alg = bSm2 ? HASH_SM3 : HASH_SHA256;
  return s;
}

uint32_t Verify(const Signer& s, const Bytes& sig, const Bytes& cert) {
  COpenSSLDigestVerify v;
  return v.verify(s.digest.data(), 32, s.alg, sig.data(), static_cast<uint32_t>(sig.size()), cert.data(),
                  static_cast<uint32_t>(cert.size()));
}

// Restores the process-wide bounds however a test ends.
struct Limits {
  Limits(size_t entries, size_t bytes) { CORVAParsedCache::Instance().SetLimits(entries, bytes); }
  ~Limits() {
    CORVAParsedCache::Instance().SetLimits(CORVAParsedCache::kDefaultMaxEntries, CORVAParsedCache::kDefaultMaxBytes);
  }
};

TEST(ParsedCache, AHitIsTheSameCertificate) {
  CORVAParsedCache& cache = CORVAParsedCache::Instance();
  cache.Clear();
  Signer a = MakeSigner(false, 1), b = MakeSigner(false, 2);
  auto first = cache.Get(a.cert.data(), a.cert.size());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Der(), a.cert);

  Bytes padded = a.cert;
  padded.resize(padded.size() + 64, 0);  // zero padding of token files
  Bytes truncated(a.cert.begin(), a.cert.end() - 1);
  Bytes garbage(a.cert.size(), 0x30);
  Bytes otherByte = a.cert;
  otherByte[otherByte.size() - 3] ^= 0x01;  // same length, one signature byte changed
  struct Row {
    const char* what;
    Bytes bytes;
    bool bParses;
    bool bSameEntry;
  } rows[] = {
      {"the same bytes", a.cert, true, true},
      {"the same certificate followed by padding", padded, true, true},
      {"another certificate", b.cert, true, false},
      {"one byte changed", otherByte, true, false},
      {"cut short", truncated, false, false},
      {"not a certificate", garbage, false, false},
  };
  for (const Row& r : rows) {
    auto pc = cache.Get(r.bytes.data(), r.bytes.size());
    EXPECT_EQ(static_cast<bool>(pc), r.bParses) << r.what;
    if (!pc) continue;
    EXPECT_EQ(pc == first, r.bSameEntry) << r.what;
    EXPECT_EQ(pc->Der(), Bytes(r.bytes.begin(), r.bytes.begin() + static_cast<long>(pc->Der().size()))) << r.what;
    EXPECT_NE(pc->PublicKey(), nullptr) << r.what;
  }
  // The changed byte lies in the signature: the key is the same, the certificate is not.
  EXPECT_EQ(Verify(a, a.sig, otherByte), ORVA_OK);
  EXPECT_EQ(Verify(a, a.sig, b.cert), ORVA_E_SIGNATURE_VERIFY);
}

TEST(ParsedCache, BoundsHoldAndPushedOutEntriesStayUsable) {
  CORVAParsedCache& cache = CORVAParsedCache::Instance();
  cache.Clear();
  std::vector<Signer> signers;
  for (int i = 0; i < 4; ++i) signers.push_back(MakeSigner(false, 10 + i));
  {
    Limits limits(2, CORVAParsedCache::kDefaultMaxBytes);
    auto held = cache.Get(signers[0].cert.data(), signers[0].cert.size());
    for (const Signer& s : signers) ASSERT_TRUE(cache.Get(s.cert.data(), s.cert.size()));
    CORVAParsedCache::Stats st = cache.GetStats();
    EXPECT_EQ(st.entries, 2u);
    EXPECT_GE(st.evictions, 2u);
    // Pushed out, still whole: its key verifies, and asking again parses it anew.
    EXPECT_EQ(held->Der(), signers[0].cert);
    orva::ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(held->PublicKey(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), signers[0].sig.data(), signers[0].sig.size(), signers[0].digest.data(), 32),
              1);
    auto again = cache.Get(signers[0].cert.data(), signers[0].cert.size());
    EXPECT_NE(again, held);
    EXPECT_EQ(again->Der(), held->Der());
  }
  {
    // A byte bound below one certificate keeps nothing, and every answer is still right.
    Limits limits(CORVAParsedCache::kDefaultMaxEntries, 16);
    for (const Signer& s : signers) {
      EXPECT_EQ(Verify(s, s.sig, s.cert), ORVA_OK);
      EXPECT_EQ(Verify(s, s.badSig, s.cert), ORVA_E_SIGNATURE_VERIFY);
    }
    EXPECT_EQ(cache.GetStats().entries, 0u);
    EXPECT_EQ(cache.GetStats().bytes, 0u);
  }
}

// Two threads check signatures with the same two certificates while a third keeps asking for
// other certificates through a cache of one entry: every entry is pushed out while in use.
TEST(VerifyCache, ThreadsSharingCertificatesWhileTheCacheEvicts) {
  CORVAParsedCache::Instance().Clear();
  const Signer rsa = MakeSigner(false, 100), sm2 = MakeSigner(true, 101);
  std::vector<Signer> fillers;
  for (int i = 0; i < 3; ++i) fillers.push_back(MakeSigner(false, 200 + i));
  Limits limits(1, CORVAParsedCache::kDefaultMaxBytes);

  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  auto checker = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      if (Verify(rsa, rsa.sig, rsa.cert) != ORVA_OK) ++wrong;
      if (Verify(rsa, rsa.badSig, rsa.cert) != ORVA_E_SIGNATURE_VERIFY) ++wrong;
      if (i % 8 == 0) {
        if (Verify(sm2, sm2.sig, sm2.cert) != ORVA_OK) ++wrong;
        if (Verify(sm2, sm2.badSig, sm2.cert) != ORVA_E_CALL_FAILED) ++wrong;
        // The RSA key with the SM2 signature, and the other way round.
        if (Verify(sm2, sm2.sig, rsa.cert) == ORVA_OK) ++wrong;
      }
    }
  };
  std::thread evictor([&] {
    size_t i = 0;
    while (!stop.load()) {
      const Signer& f = fillers[i++ % fillers.size()];
      if (Verify(f, f.sig, f.cert) != ORVA_OK) ++wrong;
    }
  });
  std::thread a(checker, 120), b(checker, 120);
  a.join();
  b.join();
  stop = true;
  evictor.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(CORVAParsedCache::Instance().GetStats().evictions, 10u);
}

}  // namespace
