#include "certificates/ORVAParsedCache.h"
#include "foundation/OpenSslFailure.h"

#include <climits>
#include <cstring>

namespace orva::cert {

namespace {

// One fetch of the digest per process, one digest context per thread: the implicit fetch of
// EVP_Digest(EVP_sha256()) costs more than hashing a certificate.
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) ORVA_LOG_OPENSSL_FAILURE("EVP_MD_fetch", "SHA256; the built-in digest is used");
    return m != nullptr ? m : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256Digest Sha256Of(const uint8_t* p, size_t n) {
  thread_local orva::ossl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  Sha256Digest out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), Sha256Md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), p, n) != 1 || EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 ||
      len != out.size()) {
    // Without a digest nothing may be found by it: a fresh parse follows.
    ORVA_LOG_OPENSSL_FAILURE("EVP_DigestInit_ex2/EVP_DigestUpdate/EVP_DigestFinal_ex");
    out.fill(0);
  }
  return out;
}

size_t DerValueLength(const uint8_t* p, size_t n) {
  if (p == nullptr || n == 0) return 0;
  const unsigned char* q = p;
  long len = 0;
  int tag = 0, cls = 0;
  int r = ASN1_get_object(&q, &len, &tag, &cls, static_cast<long>(n > LONG_MAX ? LONG_MAX : n));
  if ((r & 0x80) != 0 || r == 0x21) {  // broken, or of indefinite length
    orva::ossl::DiscardErrors();
    return 0;
  }
  size_t total = static_cast<size_t>(q - p) + static_cast<size_t>(len);
  return total <= n ? total : 0;
}

std::shared_ptr<const CParsedCert> CParsedCert::Parse(const uint8_t* p, size_t n, const Sha256Digest* pKnownDigest,
                                                      size_t ulKnownLen) {
  if (p == nullptr || n == 0 || n > 0x7fffffff) return nullptr;
  const unsigned char* q = p;
  orva::ossl::X509Ptr x(d2i_X509(nullptr, &q, static_cast<long>(n)));
  if (!x) {
    orva::ossl::DiscardErrors();  // not a certificate: the caller says so
    return nullptr;
  }
  std::shared_ptr<CParsedCert> pc(new CParsedCert());
  pc->m_der.assign(p, q);
  pc->m_digest = pKnownDigest != nullptr && ulKnownLen == pc->m_der.size()
                     ? *pKnownDigest
                     : Sha256Of(pc->m_der.data(), pc->m_der.size());
  // What OpenSSL works out lazily on a shared certificate (extension flags, its own hash) it
  // works out under the certificate's own lock.
  pc->m_pkey = X509_get0_pubkey(x.get());
  orva::ossl::DiscardErrors();  // a key type OpenSSL does not know is no fault of the certificate
  pc->m_x509 = std::move(x);
  return pc;
}

int CSignatureMemo::CheckedBy(const Sha256Digest& issuer) const {
  std::lock_guard<std::mutex> g(m_lock);
  for (const auto& c : m_checks)
    if (c.first == issuer) return c.second ? 1 : 0;
  return -1;
}

void CSignatureMemo::Note(const Sha256Digest& issuer, bool bVerified) const {
  std::lock_guard<std::mutex> g(m_lock);
  for (const auto& c : m_checks)
    if (c.first == issuer) return;
  if (m_checks.size() >= kMaxIssuers) m_checks.erase(m_checks.begin());
  m_checks.emplace_back(issuer, bVerified);
}

CORVAParsedCache& CORVAParsedCache::Instance() {
  static CORVAParsedCache cache;
  return cache;
}

ParsedCertPtr CORVAParsedCache::Get(const uint8_t* p, size_t n) {
  if (p == nullptr || n == 0) return nullptr;
  size_t len = DerValueLength(p, n);
  if (len == 0 || len > kMaxEntryBytes) return CParsedCert::Parse(p, n);
  Sha256Digest digest = Sha256Of(p, len);
  {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_index.find(digest);
    if (it != m_index.end()) {
      const ParsedCertPtr& pc = *it->second;
      if (pc->Der().size() == len && std::memcmp(pc->Der().data(), p, len) == 0) {
        m_lru.splice(m_lru.begin(), m_lru, it->second);
        ++m_stats.hits;
        return pc;
      }
    }
    ++m_stats.misses;
  }
  // Parsed without the lock: other threads keep using the cache meanwhile.
  ParsedCertPtr pc = CParsedCert::Parse(p, n, &digest, len);
  if (!pc || pc->Der().size() != len) return pc;
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_index.find(digest);
  if (it != m_index.end()) return pc;  // another thread parsed it too (or the same digest): keep theirs
  m_lru.push_front(pc);
  m_index.emplace(digest, m_lru.begin());
  m_bytes += len;
  _TrimLocked();
  return pc;
}

void CORVAParsedCache::_TrimLocked() {
  while (!m_lru.empty() && (m_lru.size() > m_maxEntries || m_bytes > m_maxBytes)) {
    const ParsedCertPtr& last = m_lru.back();
    m_bytes -= last->Der().size();
    m_index.erase(last->Digest());
    m_lru.pop_back();
    ++m_stats.evictions;
  }
}

CORVAParsedCache::Stats CORVAParsedCache::GetStats() const {
  std::lock_guard<std::mutex> g(m_lock);
  Stats s = m_stats;
  s.entries = m_lru.size();
  s.bytes = m_bytes;
  return s;
}

void CORVAParsedCache::SetLimits(size_t maxEntries, size_t maxBytes) {
  std::lock_guard<std::mutex> g(m_lock);
  m_maxEntries = maxEntries;
  m_maxBytes = maxBytes;
  _TrimLocked();
}

void CORVAParsedCache::Clear() {
  std::lock_guard<std::mutex> g(m_lock);
  m_lru.clear();
  m_index.clear();
  m_bytes = 0;
}

}  // namespace orva::cert
