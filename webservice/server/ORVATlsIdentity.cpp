/*
 * Loads and, when needed, creates the loopback service's TLS identity: a per-installation CA and a
 * service certificate and key, stored as three Base64 DER files. Load takes a file lock in the
 * directory, reads and trims the files, and checks them with IsUsable. Anything missing or failing
 * a check leads to Create, still under the lock. Create makes two RSA keys, builds a self-signed
 * CA limited by name constraints, and issues the service certificate from it. It then drops the CA
 * key, encodes the service key as PKCS#8, and writes each file atomically with mode 0600. The
 * anonymous-namespace helpers do the OpenSSL steps and each reports failure as false, null or an
 * empty result.
 */
#include "webservice/server/ORVATlsIdentity.h"

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/OpenSslFailure.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"
#include "platform/AtomicFile.h"
#include "platform/OpenSsl.h"
#include "platform/Paths.h"
#include "webservice/server/ORVAAccessPolicy.h"

namespace {

using namespace orva;

// Twenty years of 365 days plus five, enough to cover the leap days those years can hold: 7305
// days.
constexpr long kTwentyYearsDays = 20 * 365 + 5;

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is passed so that extensions such as authority key identifier ("keyid:always") can
  // read the issuer's subject key identifier. The CA must therefore get its own subject key
  // identifier before it issues the service certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ossl::X509ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool SetRandomSerial(X509* cert) {
  // BN_bin2bn reads big-endian, so raw[0] is the most significant byte that the two lines below
  // adjust.
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return false;
  raw[0] &= 0x7F;  // positive
  if (raw[0] == 0) raw[0] = 1;  // and always 16 bytes long
  ossl::BnPtr bn(BN_bin2bn(raw, sizeof raw, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool SetName(X509_NAME* name, const char* cn, const char* o) {
  // A null organisation adds only the CN, which is how the service certificate's name is built.
  if (o && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(o), -1, -1, 0) != 1)
    return false;
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) == 1;
}

bool SetValidity(X509* cert) {
  // A day of slack before now covers clocks that disagree a little.
  return X509_time_adj_ex(X509_getm_notBefore(cert), -1, 0, nullptr) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(cert), kTwentyYearsDays, 0, nullptr) != nullptr;
}

std::string DerB64(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  // On failure the result is an empty string; on success OpenSslBytesPtr frees the DER buffer that
  // i2d_X509 allocated.
  if (n <= 0) return {};
  ossl::OpenSslBytesPtr hold(der);
  std::string out;
  CStringConvert::BinaryToBase64String(der, static_cast<size_t>(n), out);
  return out;
}

ossl::X509Ptr CertFromB64(const std::string& b64) {
  std::vector<uint8_t> der;
  // A non-zero result from the Base64 decoder counts as a failure and yields a null certificate.
  if (CStringConvert::Base64StringToBinary(b64, der) != 0) return nullptr;
  const unsigned char* p = der.data();
  return ossl::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

ossl::EvpPkeyPtr KeyFromB64(const std::string& b64) {
  std::vector<uint8_t> der;
  if (CStringConvert::Base64StringToBinary(b64, der) != 0) return nullptr;
  const unsigned char* p = der.data();
  ossl::EvpPkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  // The decoded key bytes are wiped before the vector frees them.
  OrvaSecureZero(der);
  return key;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The three files hold a matching, issued pair.
bool IsUsable(const ORVA_SERVICE_IDENTITY& id) {
  ossl::X509Ptr cert = CertFromB64(id.strCertB64);
  ossl::X509Ptr ca = CertFromB64(id.strCaB64);
  ossl::EvpPkeyPtr key = KeyFromB64(id.strKeyB64);
  if (!cert || !ca || !key) return false;
  // The service certificate's public key must match the stored private key.
  if (X509_check_private_key(cert.get(), key.get()) != 1) return false;
  EVP_PKEY* caKey = X509_get0_pubkey(ca.get());
  // The service certificate must verify under the stored CA's public key.
  if (caKey == nullptr || X509_verify(cert.get(), caKey) != 1) return false;
  // Firefox's certificate checks (NSS) refuse an RSA server certificate without
  // keyEncipherment: a pair made before it was added is made again.
  // An expired pair is made again rather than served.
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) return false;
  uint32_t ku = X509_get_key_usage(cert.get());
  // X509_get_key_usage returns UINT32_MAX when the certificate has no key usage extension.
  if (ku == UINT32_MAX || (ku & KU_KEY_ENCIPHERMENT) == 0) return false;
  // The certificate must name ORVA_SERVICE_HOST, which the SAN written by Create provides.
  return X509_check_host(cert.get(), ORVA_SERVICE_HOST, 0, 0, nullptr) == 1;
}

}  // namespace

std::string CORVATlsIdentity::Dir() {
  return platform::JoinPath(platform::UserSettingsDir(), "tls");
}

std::string CORVATlsIdentity::CertPem(const std::string& certB64) {
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // PEM bodies are cut into 64-character lines: 1,000 Base64 characters give fifteen full lines
  // and a last one of 40.
  for (size_t i = 0; i < certB64.size(); i += 64) pem += certB64.substr(i, 64) + "\n";
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

uint32_t CORVATlsIdentity::Create(const std::string& dir, ORVA_SERVICE_IDENTITY& out) {
  ORVA_LOG_BEGIN();
  // Two separate keys: the CA key only signs and is dropped below, while the service key is saved.
  ossl::EvpPkeyPtr caKey(EVP_RSA_gen(2048));
  ossl::EvpPkeyPtr svcKey(EVP_RSA_gen(2048));
  if (!caKey || !svcKey) {
    ORVA_LOG_OPENSSL_FAILURE("EVP_RSA_gen");
    return ORVA_E_CALL_FAILED;
  }

  // The CA: per installation, named with a random tag so that two installations' CAs
  // never share a name, and constrained to the loopback names.
  unsigned char tag[4];
  RAND_bytes(tag, sizeof tag);
  std::string tagHex;
  // Four random bytes give an eight-digit hex suffix for the CA name.
  CStringConvert::BinaryToHexString(tag, sizeof tag, tagHex);
  std::string caName = "OrvaDesk Local CA " + tagHex;
  ossl::X509Ptr ca(X509_new());
  // Version value 2 means X.509 v3, which extensions require. The && chain stops at the first step
  // that fails.
  bool ok = ca && X509_set_version(ca.get(), 2) == 1 && SetRandomSerial(ca.get()) &&
            SetName(X509_get_subject_name(ca.get()), caName.c_str(), "OrvaDesk") &&
            X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1 &&
            SetValidity(ca.get()) && X509_set_pubkey(ca.get(), caKey.get()) == 1 &&
            AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
            AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
            AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
            AddExt(ca.get(), ca.get(), NID_name_constraints,
                   "critical,permitted;DNS:orvadesk.localhost,permitted;DNS:localhost,"
                   "permitted;IP:127.0.0.1/255.255.255.255") &&
            X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0;

  ossl::X509Ptr svc(X509_new());
  // The service certificate's issuer name is the CA's subject, and the CA key signs it.
  ok = ok && svc && X509_set_version(svc.get(), 2) == 1 && SetRandomSerial(svc.get()) &&
       SetName(X509_get_subject_name(svc.get()), ORVA_SERVICE_HOST, nullptr) &&
       X509_set_issuer_name(svc.get(), X509_get_subject_name(ca.get())) == 1 &&
       SetValidity(svc.get()) && X509_set_pubkey(svc.get(), svcKey.get()) == 1 &&
       AddExt(svc.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       AddExt(svc.get(), ca.get(), NID_key_usage,
              "critical,digitalSignature,nonRepudiation,keyEncipherment,keyAgreement") &&
       AddExt(svc.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
       AddExt(svc.get(), ca.get(), NID_subject_alt_name, "DNS:orvadesk.localhost") &&
       AddExt(svc.get(), ca.get(), NID_subject_key_identifier, "hash") &&
       AddExt(svc.get(), ca.get(), NID_authority_key_identifier, "keyid:always") &&
       X509_sign(svc.get(), caKey.get(), EVP_sha256()) > 0;
  // The CA key is of no further use: freeing it clears its numbers (OpenSSL wipes private
  // key material on free).
  caKey.reset();
  // A failure at any step of either certificate lands here.
  if (!ok) {
    ORVA_LOG_OPENSSL_FAILURE("X509_sign");
    return ORVA_E_CALL_FAILED;
  }

  // PKCS#8, as the key file holds it (i2d_PrivateKey would write PKCS#1 for RSA).
  unsigned char* keyDer = nullptr;
  int keyLen = -1;
  // When EVP_PKEY2PKCS8 fails, keyLen stays -1 and the check below reports the failure.
  if (PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(svcKey.get())) {
    keyLen = i2d_PKCS8_PRIV_KEY_INFO(p8, &keyDer);
    PKCS8_PRIV_KEY_INFO_free(p8);
  }
  if (keyLen <= 0) {
    ORVA_LOG_ERROR("i2d_PKCS8_PRIV_KEY_INFO() failed!");
    return ORVA_E_CALL_FAILED;
  }
  ORVA_SERVICE_IDENTITY id;
  CStringConvert::BinaryToBase64String(keyDer, static_cast<size_t>(keyLen), id.strKeyB64);
  // The DER key bytes are wiped before OPENSSL_free releases them, leaving only the Base64 copy in
  // id.
  OrvaSecureZero(keyDer, static_cast<size_t>(keyLen));
  OPENSSL_free(keyDer);
  id.strCertB64 = DerB64(svc.get());
  id.strCaB64 = DerB64(ca.get());

  // The directory is created with mode 0700, so only the owner can list or enter it.
  if (int e = platform::MakeDirs(dir, 0700); e != 0) {
    ORVA_LOG_ERROR("MakeDirs() failed! errno = %d", e);
    OrvaSecureZero(id.strKeyB64);
    return ConvertErrno(e, dir.c_str());
  }
  struct {
    const char* name;
    const std::string* text;
  } files[] = {{"service.key.b64", &id.strKeyB64},
               {"service.crt.b64", &id.strCertB64},
               {"ca.crt.b64", &id.strCaB64}};
  // The key file is written first. If a later write fails, the earlier files stay behind, and the
  // next Load finds the set missing or mismatched and makes a new one.
  for (const auto& f : files) {
    std::string path = platform::JoinPath(dir, f.name);
    if (int e = platform::WriteFileAtomic(path, *f.text, 0600); e != 0) {
      ORVA_LOG_ERROR("WriteFileAtomic() failed! errno = %d", e);
      OrvaSecureZero(id.strKeyB64);
      return ConvertErrno(e, path.c_str());
    }
  }
  ORVA_LOG_INFO("Created the service identity, CA \"%s\".", caName.c_str());
  // out is assigned only after every file is written, so a failed Create leaves the caller's
  // identity untouched.
  out = std::move(id);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVATlsIdentity::Load(ORVA_SERVICE_IDENTITY& out) {
  ORVA_LOG_BEGIN();
  std::string dir = Dir();
  // The directory must exist before the lock file inside it can be created, so the result is not
  // checked here.
  platform::MakeDirs(dir, 0700);
  // Two agents starting at once must not both create a CA.
  platform::FileLock lock(platform::JoinPath(dir, ".lock"));

  ORVA_SERVICE_IDENTITY id;
  // The && stops at the first file that cannot be read, so a missing certificate skips reading the
  // key.
  bool present = platform::ReadWholeFile(platform::JoinPath(dir, "service.crt.b64"), id.strCertB64) == 0 &&
                 platform::ReadWholeFile(platform::JoinPath(dir, "service.key.b64"), id.strKeyB64) == 0 &&
                 platform::ReadWholeFile(platform::JoinPath(dir, "ca.crt.b64"), id.strCaB64) == 0;
  id.strCertB64 = Trimmed(std::move(id.strCertB64));
  id.strKeyB64 = Trimmed(std::move(id.strKeyB64));
  id.strCaB64 = Trimmed(std::move(id.strCaB64));
  // The lock object lives until the function returns, so a competing Load waits until this one has
  // either accepted the files or finished Create.
  if (present && IsUsable(id)) {
    out = std::move(id);
    ORVA_LOG_END();
    return ORVA_OK;
  }
  // Missing files, the first-run case, are not logged as an error; only files that exist but fail
  // IsUsable are.
  if (present) ORVA_LOG_ERROR("The service identity in %s is unusable; making a new one.", dir.c_str());
  // The rejected key text is wiped before Create runs and id goes out of scope.
  OrvaSecureZero(id.strKeyB64);
  uint32_t res = Create(dir, out);
  if (res != 0) {
    ORVA_LOG_ERROR("Create() failed! ulRes = 0x%x", res);
    return res;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
