/*
 * Maps algorithm object identifiers to the program's algorithm numbers through one constant table,
 * in which each row also holds a bit set of the readers that accept it; AlgorithmOfObject turns an
 * OpenSSL object into text and then asks AlgorithmOfOid, which scans the rows in order.
 */
#include "certificates/ORVAAlgorithmIds.h"

#include "certificates/X509Certificate.h"
#include "foundation/DeviceTypes.h"

namespace orva::cert {
namespace {

// The reader values are single bits (1, 2, 4), so rows combine them with | and a lookup tests one
// with &.
constexpr uint8_t P7 = static_cast<uint8_t>(AlgReader::kSignedDataDigest);
constexpr uint8_t TS = static_cast<uint8_t>(AlgReader::kTimestamp);
constexpr uint8_t CERT = static_cast<uint8_t>(AlgReader::kCertificateDigest);

struct AlgRow {
  std::string_view oid;
  uint32_t ulNumber;
  uint8_t readers;
};

constexpr AlgRow kAlgorithms[] = {
    // digests
    {"1.2.840.113549.2.5", HASH_MD5, P7 | TS},
    {"1.3.14.3.2.18", HASH_SHA1, P7},  // OIW's "sha", as some old signers name SHA-1
    {"1.3.14.3.2.26", HASH_SHA1, P7 | TS},
    {"2.16.840.1.101.3.4.2.1", HASH_SHA256, P7 | TS},
    {"2.16.840.1.101.3.4.2.2", HASH_SHA384, P7 | TS},
    {"2.16.840.1.101.3.4.2.3", HASH_SHA512, P7 | TS},
    {"1.2.156.10197.1.401", HASH_SM3, P7 | TS},
    // keys
    {"1.2.840.113549.1.1.1", ALG_RSA, TS},
    {"1.2.156.10197.1.301", ALG_SM2, TS},
    // signatures
    {"1.2.840.113549.1.1.4", HASH_MD5 | ALG_RSA, TS | CERT},
    {"1.3.14.3.2.3", HASH_MD5 | ALG_RSA, TS},
    {"1.2.840.113549.1.1.5", HASH_SHA1 | ALG_RSA, TS | CERT},
    {"1.3.14.3.2.29", HASH_SHA1 | ALG_RSA, TS},
    {"1.2.840.113549.1.1.11", HASH_SHA256 | ALG_RSA, TS | CERT},
    {"1.2.840.113549.1.1.12", HASH_SHA384 | ALG_RSA, TS | CERT},
    {"1.2.840.113549.1.1.13", HASH_SHA512 | ALG_RSA, TS | CERT},
    {"1.2.156.10197.1.501", HASH_SM3 | ALG_SM2, TS | CERT},
};

}  // namespace

uint32_t AlgorithmOfOid(std::string_view oid, AlgReader reader) {
  for (const AlgRow& r : kAlgorithms) {
    // A row whose identifier matches but lacks the reader's bit is skipped, so "1.3.14.3.2.18"
    // gives 0 to the time-stamp reader.
    if (r.oid != oid || (r.readers & static_cast<uint8_t>(reader)) == 0) continue;
    // For the certificate-digest reader, a row of HASH_SHA256 | ALG_RSA is masked with
    // SIGN_ALG_HASH_MASK, leaving only its hash bits.
    return reader == AlgReader::kCertificateDigest ? (r.ulNumber & SIGN_ALG_HASH_MASK) : r.ulNumber;
  }
  return 0;
}

uint32_t AlgorithmOfObject(const ASN1_OBJECT* pObj, AlgReader reader) {
  if (pObj == nullptr) return 0;
  return AlgorithmOfOid(OidText(pObj), reader);
}

}  // namespace orva::cert
