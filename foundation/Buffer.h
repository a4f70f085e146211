#pragma once
// The output-buffer convention shared by every operation that writes into a caller's
// buffer: a null buffer asks for the needed length (result 0); a buffer that is too small
// gives 0x81000009 and is left untouched; on success the length receives the bytes written.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CallSite.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

// The caller's own log texts of a size query, written under the caller's call site. Each
// takes the needed length and then the caller's length, as unsigned 32-bit numbers (a text
// may use fewer, or name them by position); a null text logs nothing.
struct OrvaOutTexts {
  const char* lpcsQuery = nullptr;  // a null buffer asked for the length (information)
  const char* lpcsTooSmall = "Buffer is too small! Requested length: 0x%x, *pulLen = 0x%x";  // (error)
};

// What the check half found: `bWrite`, go on and write at most the needed bytes; otherwise
// `ulRes` is the answer to return.
struct OrvaOutCheck {
  uint32_t ulRes;
  bool bWrite;
};

// The check half, for a writer that makes its output after the check: a null buffer receives
// the length (0); a buffer shorter than `ullNeed` gives 0x81000009 and is left untouched; no
// length gives 0x81000004, a need beyond 32 bits 0x8100000A.
inline OrvaOutCheck OrvaCheckOut(const OrvaCallSite& site, const void* pbOut, uint32_t* pulLen, uint64_t ullNeed,
                                 const OrvaOutTexts& texts = {}) {
  if (pulLen == nullptr) return {ORVA_E_INVALID_PARAM, false};
  if (ullNeed > UINT32_MAX) return {ORVA_E_DATA_TOO_LONG, false};
  const uint32_t ulNeed = static_cast<uint32_t>(ullNeed);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  if (pbOut == nullptr) {
    *pulLen = ulNeed;
    if (texts.lpcsQuery != nullptr) OrvaLogInfoAt(site, texts.lpcsQuery, ulNeed, *pulLen);
    return {ORVA_OK, false};
  }
  if (*pulLen < ulNeed) {
    if (texts.lpcsTooSmall != nullptr) OrvaLogErrorAt(site, texts.lpcsTooSmall, ulNeed, *pulLen);
    return {ORVA_E_BUFFER_TOO_SMALL, false};
  }
#pragma GCC diagnostic pop
  return {ORVA_OK, true};
}

// Both halves: the check, then the `n` bytes of `src` copied and the length set to `n`.
inline uint32_t OrvaCopyOut(const OrvaCallSite& site, const void* src, size_t n, void* pbOut, uint32_t* pulLen,
                            const OrvaOutTexts& texts = {}) {
  const OrvaOutCheck check = OrvaCheckOut(site, pbOut, pulLen, n, texts);
  if (!check.bWrite) return check.ulRes;
  if (n != 0 && pbOut != nullptr) std::memcpy(pbOut, src, n);
  *pulLen = static_cast<uint32_t>(n);
  return ORVA_OK;
}

// A text and its terminating zero: the check counts the zero, a copy sets the length to the
// text's length without it.
inline uint32_t OrvaCopyTextOut(const OrvaCallSite& site, std::string_view text, char* pOut, uint32_t* pulLen,
                                const OrvaOutTexts& texts = {}) {
  const OrvaOutCheck check = OrvaCheckOut(site, pOut, pulLen, text.size() + 1, texts);
  if (!check.bWrite) return check.ulRes;
  if (!text.empty()) std::memcpy(pOut, text.data(), text.size());
  pOut[text.size()] = '\0';
  *pulLen = static_cast<uint32_t>(text.size());
  return ORVA_OK;
}

inline uint32_t OrvaCopyOut(const OrvaCallSite& site, const std::vector<uint8_t>& v, void* pbOut, uint32_t* pulLen,
                            const OrvaOutTexts& texts = {}) {
  return OrvaCopyOut(site, v.data(), v.size(), pbOut, pulLen, texts);
}

// A 32-bit little-endian field (envelope and blob lengths, registry-style numbers); the
// caller has checked that four bytes are there.
inline uint32_t OrvaReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void OrvaWriteLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Wipes secrets (PINs, keys) so the compiler cannot drop the stores. explicit_bzero is
// memset's speed with that promise; a byte loop through a volatile pointer cost more than
// parsing the request it wiped.
inline void OrvaSecureZero(void* p, size_t n) {
  if (n != 0) explicit_bzero(p, n);
}
inline void OrvaSecureZero(std::string& s) {
  OrvaSecureZero(s.data(), s.size());
  s.clear();
}
inline void OrvaSecureZero(std::vector<uint8_t>& v) {
  OrvaSecureZero(v.data(), v.size());
  v.clear();
}
