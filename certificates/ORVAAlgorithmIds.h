#pragma once
// The one table of algorithm identifiers and the program's algorithm numbers (digest bits,
// key bits, or both for a signature algorithm). Each reader of identifiers has always known
// its own set, and callers rely on what each refuses, so every row says which readers know it.
#include <cstdint>
#include <string_view>

#include "platform/OpenSsl.h"

namespace orva::cert {

enum class AlgReader : uint8_t {
  kSignedDataDigest = 1,    // the digest algorithm of a PKCS#7 signer
  kTimestamp = 2,           // any identifier of a time-stamp token (digest, key or signature)
  kCertificateDigest = 4,   // a certificate's signature algorithm, read for its digest only
};

// The number of a dotted identifier for that reader; 0 when the reader does not know it.
// kCertificateDigest gives the digest bits only.
uint32_t AlgorithmOfOid(std::string_view oid, AlgReader reader);
uint32_t AlgorithmOfObject(const ASN1_OBJECT* pObj, AlgReader reader);

}  // namespace orva::cert
