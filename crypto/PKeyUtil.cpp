/*
 * Small OpenSSL wrappers that classify a public key as RSA or SM2, decode a DER certificate, run
 * public-key encryption or decryption, and map hash algorithm bits to OpenSSL digest NIDs.
 */
#include "crypto/PKeyUtil.h"

#include "foundation/DeviceTypes.h"
#include "foundation/OpenSslFailure.h"

namespace orva::crypto {

uint32_t PkeyKind(const EVP_PKEY* pkey) {
  if (pkey == nullptr) return 0;
  if (EVP_PKEY_is_a(pkey, "RSA")) return ALG_RSA;
  if (EVP_PKEY_is_a(pkey, "SM2")) return ALG_SM2;
  return 0;
}

orva::ossl::X509Ptr DecodeCert(const uint8_t* pbDer, uint32_t ulLen) {
  // The upper bound keeps the length positive after the cast to long.
  if (pbDer == nullptr || ulLen == 0 || ulLen > 0x7fffffff) return nullptr;
  const unsigned char* p = pbDer;
  orva::ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(ulLen)));
  if (!x) orva::ossl::DiscardErrors();  // the caller says what it expected
  return x;
}

namespace {
bool PkeyCrypt(bool bEncrypt, EVP_PKEY* pkey, const uint8_t* in, size_t inLen,
               std::vector<uint8_t>& out) {
  orva::ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  size_t n = 0;
  // The first encrypt or decrypt call, with a null output, only gives a size n. The second fills
  // out and sets n to the real length, which the resize below trims to.
  bool ok = ctx && (bEncrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
            (bEncrypt ? EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, inLen)
                      : EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in, inLen)) == 1;
  if (ok) {
    out.assign(n, 0);
    ok = (bEncrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in, inLen)
                   : EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in, inLen)) == 1;
  }
  if (!ok) {
    ORVA_LOG_OPENSSL_FAILURE(bEncrypt ? "EVP_PKEY_encrypt" : "EVP_PKEY_decrypt");
    out.clear();
    return false;
  }
  out.resize(n);
  return true;
}
}  // namespace

bool PkeyEncrypt(EVP_PKEY* pkey, const uint8_t* in, size_t inLen, std::vector<uint8_t>& out) {
  return PkeyCrypt(true, pkey, in, inLen, out);
}
bool PkeyDecrypt(EVP_PKEY* pkey, const uint8_t* in, size_t inLen, std::vector<uint8_t>& out) {
  return PkeyCrypt(false, pkey, in, inLen, out);
}

int DigestNidOf(uint32_t ulAlg) {
  switch (ulAlg) {
    case HASH_MD5: return NID_md5;
    case HASH_SHA1: return NID_sha1;
    case HASH_SHA256: return NID_sha256;
    case HASH_SM3: return NID_sm3;
    default: return NID_undef;
  }
}

}  // namespace orva::crypto
