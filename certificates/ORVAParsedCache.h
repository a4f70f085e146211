#pragma once
// Certificates parsed once per process. Verification, envelope sealing, the certificate object,
// the chain walk and time-stamp checks meet the same few certificates again and again (a
// page's signer, the token's certificates, the authority's issuers); parsing one costs several
// times what checking a signature with its parsed key costs.
//
// CORVAParsedCache keeps the decoded form of the most recently used certificates, keyed by the
// SHA-256 digest of their DER encoding (the bytes are compared as well, so a hit is always the
// same certificate). Entries are shared read-only and owned by shared pointers: an entry pushed
// out of the cache stays valid for everyone still holding it. The cache is bounded by entries
// and by bytes; what it answers never differs from parsing the bytes afresh.
//
// A parsed certificate also remembers the outcome of checking its own signature with the keys
// of issuers it met (a pure function of the two encodings), so the chain walk and the
// revocation check pay for each signature once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/OpenSsl.h"

namespace orva::cert {

using Sha256Digest = std::array<uint8_t, 32>;

// SHA-256 of the bytes (the digest implementation is fetched once per process).
Sha256Digest Sha256Of(const uint8_t* p, size_t n);

// Outcomes of checking one signed object's signature with the keys of issuers, keyed by the
// digest of each issuer certificate's encoding: -1 not checked yet, 0 failed, 1 verified.
// Thread-safe; the oldest outcome leaves when kMaxIssuers are known.
class CSignatureMemo {
 public:
  static constexpr size_t kMaxIssuers = 8;
  int CheckedBy(const Sha256Digest& issuer) const;
  void Note(const Sha256Digest& issuer, bool bVerified) const;

 private:
  mutable std::mutex m_lock;
  mutable std::vector<std::pair<Sha256Digest, bool>> m_checks;
};

class CParsedCert {
 public:
  // Decodes one certificate from the start of the bytes; bytes after its own encoding are
  // not part of it. Null when the bytes do not start with a certificate. `pKnownDigest` is
  // the digest of the first `ulKnownLen` bytes when the caller has it already.
  static std::shared_ptr<const CParsedCert> Parse(const uint8_t* p, size_t n,
                                                  const Sha256Digest* pKnownDigest = nullptr, size_t ulKnownLen = 0);

  CParsedCert(const CParsedCert&) = delete;
  CParsedCert& operator=(const CParsedCert&) = delete;

  // The certificate's own encoding, exactly as given.
  const std::vector<uint8_t>& Der() const { return m_der; }
  const Sha256Digest& Digest() const { return m_digest; }
  // The decoded certificate; shared, never to be changed.
  X509* Cert() const { return m_x509.get(); }
  // Its public key (null when the key does not decode); shared, never to be changed.
  EVP_PKEY* PublicKey() const { return m_pkey; }

  // Outcomes of checking this certificate's own signature with issuers' keys.
  const CSignatureMemo& SignatureChecks() const { return m_checks; }

 private:
  CParsedCert() = default;

  std::vector<uint8_t> m_der;
  Sha256Digest m_digest{};
  orva::ossl::X509Ptr m_x509;
  EVP_PKEY* m_pkey = nullptr;  // owned by m_x509
  CSignatureMemo m_checks;
};

using ParsedCertPtr = std::shared_ptr<const CParsedCert>;

// The total length of the DER value (tag, length and contents) at the start of the bytes, or
// 0 when they do not start with one of definite length that fits.
size_t DerValueLength(const uint8_t* p, size_t n);

class CORVAParsedCache {
 public:
  static constexpr size_t kDefaultMaxEntries = 512;
  static constexpr size_t kDefaultMaxBytes = 4u << 20;
  // Larger certificates are parsed for their caller but not kept.
  static constexpr size_t kMaxEntryBytes = 64u << 10;

  static CORVAParsedCache& Instance();

  // The certificate at the start of the bytes, from the cache or parsed now (and kept).
  // Null when the bytes do not start with a certificate.
  ParsedCertPtr Get(const uint8_t* p, size_t n);

  struct Stats {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;
    size_t entries = 0;
    size_t bytes = 0;
  };
  Stats GetStats() const;
  // Bounds (tests and benchmarks); entries over the new bounds leave at once.
  void SetLimits(size_t maxEntries, size_t maxBytes);
  void Clear();

 private:
  struct KeyHash {
    size_t operator()(const Sha256Digest& d) const {
      size_t h = 0;
      for (size_t i = 0; i < sizeof h; ++i) h = (h << 8) | d[i];
      return h;
    }
  };
  using Lru = std::list<ParsedCertPtr>;

  void _TrimLocked();

  mutable std::mutex m_lock;
  Lru m_lru;  // most recently used first
  std::unordered_map<Sha256Digest, Lru::iterator, KeyHash> m_index;
  size_t m_bytes = 0;
  size_t m_maxEntries = kDefaultMaxEntries;
  size_t m_maxBytes = kDefaultMaxBytes;
  Stats m_stats;
};

}  // namespace orva::cert
