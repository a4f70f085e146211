// The software crypto paths against OpenSSL doing the same work by hand, in one run:
//   hashing 64 MiB with SM3 and SHA-256 through COpenSSLMsgHash vs raw EVP (1 MiB updates);
//   sealing 16 MiB with SM4-CBC through COpenSSLMsgEncrypt vs raw EVP (1 MiB pieces, both
//   writing to the same discarding stream; ours also makes and wraps the session key);
//   SM2 and RSA-2048 verification through COpenSSLDigestVerify vs parse-certificate, take-key,
//   verify by hand; plus the parse and the verification alone. COpenSSLDigestVerify keeps parsed
//   certificates: "_DigestVerify" is a repeated certificate (the usual case), "_FirstTime" one
//   the cache has never seen (emptied before every check, outside the timing).
// Keys and certificates are made here; nothing is read from disk.
//   build/bench/crypto_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "certificates/ORVAParsedCache.h"
#include "certificates/X509Certificate.h"
#include "crypto/OpenSSLDigestVerify.h"
#include "crypto/OpenSSLMsgEncrypt.h"
#include "crypto/OpenSSLMsgHash.h"
#include "crypto/OpenSSLMsgVerify.h"
#include "foundation/DeviceTypes.h"
#include "foundation/Stream.h"
#include "platform/OpenSsl.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Every hash update and seal piece is 1 MiB, so 64 MiB is 64 updates and 16 MiB is 16 pieces; the
// loops feed only whole pieces, so buffer sizes must be multiples of this.
constexpr size_t kPiece = 1 << 20;

// One shared random buffer is grown on demand and never shrunk, and each growth refills the whole
// of it. Because 64 MiB is the largest request, HashOurs and HashRaw can use data.size(), while
// the seal benchmarks use kSealBytes and ignore any extra length.
const Bytes& Data(size_t n) {
  static Bytes data;
  if (data.size() < n) {
    data.resize(n);
    RAND_bytes(data.data(), static_cast<int>(n));
  }
  return data;
}

// A stream that counts and drops what is written.
class NullStream : public IStream {
 public:
  // Nothing is ever read back; only the writes matter.
  uint32_t Read(void*, uint32_t, uint32_t* pcb) override {
    if (pcb) *pcb = 0;
    return 0;
  }
  // Every byte offered is accepted and counted; m_total is what the benchmarks pass to
  // DoNotOptimize.
  uint32_t Write(const void*, uint32_t cb, uint32_t* pcb) override {
    m_total += cb;
    if (pcb) *pcb = cb;
    return 0;
  }
  // The offset and origin are ignored, and the position reported is always the running byte count.
  uint32_t Seek(int64_t, uint32_t, uint64_t* p) override {
    if (p) *p = m_total;
    return 0;
  }
  uint32_t Commit(uint32_t) override { return 0; }
  uint64_t m_total = 0;
};

// One key with its DER certificate, a random 32-byte digest, and that key's signature over the
// digest.
struct Signer {
  orva::ossl::EvpPkeyPtr key;
  Bytes certDer;
  Bytes digest;  // 32 bytes
  Bytes sig;
};

// A certificate for `key` (signed by an RSA key: the certificate's own signature is not checked)
// and a signature over a 32-byte digest.
Signer MakeSigner(bool bSm2) {
  // A new SM2 or 2048-bit RSA key is generated, a certificate is built around it, and the digest
  // is signed with it.
  Signer s;
  s.key.reset(bSm2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2") : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  // The issuer key is made once and shared by both signers, so only one extra RSA key is
  // generated.
  static orva::ossl::EvpPkeyPtr issuer(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  orva::ossl::X509Ptr x(X509_new());
  // The version field is zero-based, so 2 marks an X.509 v3 certificate.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  // The issuer name equals the subject name, but the certificate is signed with the separate
  // issuer key.
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  // The certificate is valid from now for 86400 seconds, which is one day.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), s.key.get());
  X509_sign(x.get(), issuer.get(), EVP_sha256());
  unsigned char* der = nullptr;
  // With *der null, i2d_X509 allocates the output; it is copied into certDer and then freed with
  // OPENSSL_free.
  int n = i2d_X509(x.get(), &der);
  s.certDer.assign(der, der + n);
  OPENSSL_free(der);
  s.digest.resize(32);
  RAND_bytes(s.digest.data(), 32);
  orva::ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(s.key.get(), nullptr));
  EVP_PKEY_sign_init(ctx.get());
  // RSA needs the digest algorithm to build its PKCS#1 DigestInfo; SM2 signs the 32 bytes exactly
  // as given.
  if (!bSm2) EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  size_t len = 0;
  // The first call, with a null output, only reports the maximum length; the second writes the
  // signature, and the resize trims to the real length because DER-encoded SM2 signatures vary in
  // size.
  EVP_PKEY_sign(ctx.get(), nullptr, &len, s.digest.data(), 32);
  s.sig.resize(len);
  EVP_PKEY_sign(ctx.get(), s.sig.data(), &len, s.digest.data(), 32);
  s.sig.resize(len);
  return s;
}

// Function-local statics generate each key once, on first use.
const Signer& Sm2Signer() {
  static Signer s = MakeSigner(true);
  return s;
}
const Signer& RsaSigner() {
  static Signer s = MakeSigner(false);
  return s;
}

// ---- hashing ---------------------------------------------------------------------------------

void HashOurs(benchmark::State& state, uint32_t alg) {
  // A fresh hash object is made each iteration, so its Init is part of the timing; the 32-byte
  // output fits both SM3 and SHA-256.
  const Bytes& data = Data(64 << 20);
  for (auto _ : state) {
    COpenSSLMsgHash h;
    h.Init(alg, nullptr, 0);
    for (size_t at = 0; at < data.size(); at += kPiece) h.Update(data.data() + at, kPiece);
    uint8_t out[32];
    uint32_t len = 32;
    if (h.Final(out, &len) != 0) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(out);
  }
  // The byte count lets the report show throughput rather than only time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

// This is written with the same loop shape as HashOurs, so the difference between them is the
// wrapper's overhead.
void HashRaw(benchmark::State& state, const EVP_MD* md) {
  const Bytes& data = Data(64 << 20);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (size_t at = 0; at < data.size(); at += kPiece) EVP_DigestUpdate(ctx, data.data() + at, kPiece);
    uint8_t out[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_Hash_SM3_MsgHash(benchmark::State& s) { HashOurs(s, HASH_SM3); }
void BM_Hash_SM3_RawEvp(benchmark::State& s) { HashRaw(s, EVP_sm3()); }
void BM_Hash_SHA256_MsgHash(benchmark::State& s) { HashOurs(s, HASH_SHA256); }
void BM_Hash_SHA256_RawEvp(benchmark::State& s) { HashRaw(s, EVP_sha256()); }

// ---- envelope sealing ------------------------------------------------------------------------

constexpr size_t kSealBytes = 16 << 20;

// The certificate is parsed once, outside the timing; each iteration makes a new sink and
// encryptor. Init is given the total length, and Update's last flag becomes true only on the piece
// that starts at 15 MiB, where at + kPiece equals kSealBytes.
void BM_Seal_SM4CBC_MsgEncrypt(benchmark::State& state) {
  const Bytes& data = Data(kSealBytes);
  CX509Certificate cert;
  const Signer& s = Sm2Signer();
  cert.FromBuffer(s.certDer.data(), static_cast<uint32_t>(s.certDer.size()));
  for (auto _ : state) {
    auto out = std::make_shared<NullStream>();
    COpenSSLMsgEncrypt enc;
    enc.set_CryptoCert(&cert);
    enc.set_Padding(1);
    if (enc.Init(SYMM_SM4_CBC, nullptr, 0, kSealBytes, out) != 0) state.SkipWithError("Init failed");
    for (size_t at = 0; at < kSealBytes; at += kPiece) enc.Update(data.data() + at, kPiece, at + kPiece == kSealBytes);
    enc.Final(nullptr, 0, nullptr, nullptr);
    benchmark::DoNotOptimize(out->m_total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSealBytes));
}

// A random key and a zero IV are used per iteration, with no key wrapping; buf has 32 spare bytes
// because EVP_EncryptUpdate may write up to one block more than its input.
void BM_Seal_SM4CBC_RawEvp(benchmark::State& state) {
  const Bytes& data = Data(kSealBytes);
  Bytes buf(kPiece + 32);
  for (auto _ : state) {
    auto out = std::make_shared<NullStream>();
    uint8_t key[16], iv[16] = {};
    RAND_bytes(key, 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key, iv);
    int n = 0;
    uint32_t w = 0;
    for (size_t at = 0; at < kSealBytes; at += kPiece) {
      EVP_EncryptUpdate(ctx, buf.data(), &n, data.data() + at, static_cast<int>(kPiece));
      out->Write(buf.data(), static_cast<uint32_t>(n), &w);
    }
    // With OpenSSL's default padding on and 16 MiB a multiple of the 16-byte SM4 block, Final
    // writes one full padding block.
    EVP_EncryptFinal_ex(ctx, buf.data(), &n);
    out->Write(buf.data(), static_cast<uint32_t>(n), &w);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out->m_total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSealBytes));
}

// ---- verification ----------------------------------------------------------------------------

void VerifyOurs(benchmark::State& state, const Signer& s, uint32_t alg) {
  // One verifier is reused across iterations, so after the first check its parsed-certificate
  // cache already holds this certificate.
  COpenSSLDigestVerify v;
  for (auto _ : state) {
    uint32_t r = v.verify(s.digest.data(), 32, alg, s.sig.data(), static_cast<uint32_t>(s.sig.size()),
                          s.certDer.data(), static_cast<uint32_t>(s.certDer.size()));
    if (r != 0) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Parse the certificate, take its key, verify: what the verifier does, written plainly.
void VerifyByHand(benchmark::State& state, const Signer& s, bool bRsa) {
  // The certificate is parsed and freed again on every iteration, with no caching anywhere.
  for (auto _ : state) {
    const unsigned char* p = s.certDer.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(s.certDer.size()));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(x), nullptr);
    EVP_PKEY_verify_init(ctx);
    if (bRsa) EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    int ok = EVP_PKEY_verify(ctx, s.sig.data(), s.sig.size(), s.digest.data(), 32);
    EVP_PKEY_CTX_free(ctx);
    X509_free(x);
    if (ok != 1) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A certificate seen for the first time: the cache is emptied before each check.
void VerifyFirstTime(benchmark::State& state, const Signer& s, uint32_t alg) {
  COpenSSLDigestVerify v;
  for (auto _ : state) {
    state.PauseTiming();
    // The shared cache is emptied while timing is paused, so each timed verify must parse the
    // certificate again.
    orva::cert::CORVAParsedCache::Instance().Clear();
    state.ResumeTiming();
    uint32_t r = v.verify(s.digest.data(), 32, alg, s.sig.data(), static_cast<uint32_t>(s.sig.size()),
                          s.certDer.data(), static_cast<uint32_t>(s.certDer.size()));
    if (r != 0) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The verification alone with a key parsed once, written plainly.
void VerifyParsedKey(benchmark::State& state, const Signer& s, bool bRsa) {
  // The certificate is parsed once, before the loop; only the key context and the verify are
  // timed.
  const unsigned char* p = s.certDer.data();
  orva::ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(s.certDer.size())));
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(x.get()), nullptr);
    EVP_PKEY_verify_init(ctx);
    if (bRsa) EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    int ok = EVP_PKEY_verify(ctx, s.sig.data(), s.sig.size(), s.digest.data(), 32);
    EVP_PKEY_CTX_free(ctx);
    if (ok != 1) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A short message signed with SM3 and the GM identity, as "verify_message" checks it: the
// certificate object made from the page's bytes, then COpenSSLMsgVerify (Z, hash, check).
const std::string kMessage = "OrvaDesk verification benchmark";
// The identity is passed with an explicit length of 16, so the terminating zero is not part of it.
// The signer and both verifiers must use the same identity, or the Z value differs and the
// signature will not verify.
const char kGmId[] = "1234567812345678";

struct MessageSigner {
  Bytes certDer;
  Bytes sig;
};
const MessageSigner& Sm2MessageSigner() {
  // The signature is computed once, on first use, with the SM2 signer's key, and that signer's
  // certificate is reused.
  static MessageSigner m = [] {
    MessageSigner out;
    const Signer& s = Sm2Signer();
    out.certDer = s.certDer;
    orva::ossl::EvpMdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // EVP_DigestSignInit hands back pctx, which belongs to md's context and is not freed
    // separately; the identity must be set before signing so that Z includes it.
    EVP_DigestSignInit(md.get(), &pctx, EVP_sm3(), nullptr, s.key.get());
    EVP_PKEY_CTX_set1_id(pctx, kGmId, 16);
    size_t len = 0;
    EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMessage.data()), kMessage.size());
    out.sig.resize(len);
    EVP_DigestSign(md.get(), out.sig.data(), &len, reinterpret_cast<const unsigned char*>(kMessage.data()),
                   kMessage.size());
    out.sig.resize(len);
    return out;
  }();
  return m;
}

// Each iteration builds the certificate object and the verifier anew, so parsing is inside the
// timing. Init takes the combined algorithm flags and the identity, Update marks its single chunk
// as the last, and Final is given the signature and a 4-byte verdict buffer.
void BM_MsgVerify_SM2(benchmark::State& state) {
  const MessageSigner& m = Sm2MessageSigner();
  for (auto _ : state) {
    CX509Certificate cert;
    cert.FromBuffer(m.certDer.data(), static_cast<uint32_t>(m.certDer.size()));
    COpenSSLMsgVerify v;
    v.set_VerifyCert(&cert);
    uint32_t verdict = 0, len = sizeof verdict;
    if (v.Init(ALG_SM2 | HASH_SM3, reinterpret_cast<const uint8_t*>(kGmId), 16, 0, nullptr) != 0 ||
        v.Update(reinterpret_cast<const uint8_t*>(kMessage.data()), static_cast<uint32_t>(kMessage.size()), true) !=
            0 ||
        v.Final(m.sig.data(), static_cast<uint32_t>(m.sig.size()), reinterpret_cast<uint8_t*>(&verdict), &len) != 0)
      state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The same check by hand with a key parsed once: DigestVerify with SM3 and the identity.
void BM_MsgVerify_SM2_ParsedKey(benchmark::State& state) {
  const MessageSigner& m = Sm2MessageSigner();
  const unsigned char* p = m.certDer.data();
  orva::ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(m.certDer.size())));
  for (auto _ : state) {
    // pctx belongs to md and is released when md is freed.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestVerifyInit(md, &pctx, EVP_sm3(), nullptr, X509_get0_pubkey(x.get()));
    EVP_PKEY_CTX_set1_id(pctx, kGmId, 16);
    int ok = EVP_DigestVerify(md, m.sig.data(), m.sig.size(), reinterpret_cast<const unsigned char*>(kMessage.data()),
                              kMessage.size());
    EVP_MD_CTX_free(md);
    if (ok != 1) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// SM2 pairs with HASH_SM3 and RSA with HASH_SHA256; for the by-hand variants, false means no
// signature digest is set on the context.
void BM_Verify_SM2_DigestVerify(benchmark::State& s) { VerifyOurs(s, Sm2Signer(), HASH_SM3); }
void BM_Verify_SM2_FirstTime(benchmark::State& s) { VerifyFirstTime(s, Sm2Signer(), HASH_SM3); }
void BM_Verify_SM2_ParsedKey(benchmark::State& s) { VerifyParsedKey(s, Sm2Signer(), false); }
void BM_Verify_RSA2048_FirstTime(benchmark::State& s) { VerifyFirstTime(s, RsaSigner(), HASH_SHA256); }
void BM_Verify_SM2_ByHand(benchmark::State& s) { VerifyByHand(s, Sm2Signer(), false); }
void BM_Verify_RSA2048_DigestVerify(benchmark::State& s) { VerifyOurs(s, RsaSigner(), HASH_SHA256); }
void BM_Verify_RSA2048_ByHand(benchmark::State& s) { VerifyByHand(s, RsaSigner(), true); }

// The two halves of the RSA check, for the cache question.
void BM_RSA2048_ParseCertOnly(benchmark::State& state) {
  // This times only the DER parse and the public-key extraction, with no verify.
  const Signer& s = RsaSigner();
  for (auto _ : state) {
    const unsigned char* p = s.certDer.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(s.certDer.size()));
    benchmark::DoNotOptimize(X509_get0_pubkey(x));
    X509_free(x);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// This is the other half: it and BM_RSA2048_ParseCertOnly together roughly make up
// BM_Verify_RSA2048_ByHand.
void BM_RSA2048_VerifyParsedKey(benchmark::State& s) { VerifyParsedKey(s, RsaSigner(), true); }

}  // namespace

// MinTime(2) runs each benchmark for at least two seconds; bulk work is reported in milliseconds
// and verifications in microseconds.
BENCHMARK(BM_Hash_SM3_MsgHash)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Hash_SM3_RawEvp)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Hash_SHA256_MsgHash)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Hash_SHA256_RawEvp)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Seal_SM4CBC_MsgEncrypt)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Seal_SM4CBC_RawEvp)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Verify_SM2_DigestVerify)->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_Verify_SM2_ByHand)->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_Verify_SM2_FirstTime)->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_Verify_SM2_ParsedKey)->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_MsgVerify_SM2)->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_MsgVerify_SM2_ParsedKey)->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_Verify_RSA2048_DigestVerify)->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_Verify_RSA2048_ByHand)->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_Verify_RSA2048_FirstTime)->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_RSA2048_ParseCertOnly)->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_RSA2048_VerifyParsedKey)->Unit(benchmark::kMicrosecond)->MinTime(2);

// BENCHMARK_MAIN supplies main, which parses flags such as --benchmark_filter.
BENCHMARK_MAIN();
