/*
 * Reads the pinned Ed25519 public keys from the machine-wide "UpdateSigningKeys" setting and
 * checks a detached Base64 signature over a document's exact bytes against each key in turn. A
 * caller first gets the keys from SigningKeys and then passes them to Verify.
 * UnsignedUpdatesAllowed is a separate switch read from the same machine scope. DecodeExact is
 * shared by key and signature parsing, so both must be strict Base64 that decodes to an exact byte
 * count.
 */
#include "updater/UpdateSignature.h"

#include <cctype>

#include "foundation/LogFile.h"
#include "foundation/OpenSslFailure.h"
#include "foundation/RegOptions.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"
#include "platform/OpenSsl.h"

namespace {

// Passed as the most characters to read from the setting; a 32-byte key is 44 Base64 characters,
// so with ";" separators this fits about 90 keys.
constexpr size_t kMaxKeysSettingChars = 4096;

// An all-blank text gives an empty string; otherwise the text runs from the first to the last
// non-blank character, so " ab\n" becomes "ab".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Strict Base64: the lenient decoder stops at the first foreign character, so the text is
// also required to consist of Base64 characters only (line ends aside).
bool DecodeExact(const std::string& text, size_t ulWant, std::vector<uint8_t>& out) {
  std::string t = Trim(text);
  // With no "=", pad is npos and every character is checked against the Base64 alphabet; from the
  // first "=" on only "=" may follow, so "AB=C" is refused.
  size_t pad = t.find('=');
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    bool ok = i >= pad ? c == '=' : (isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '\r' ||
                                     c == '\n');
    if (!ok) return false;  // padding only at the end
  }
  std::vector<uint8_t> bin;
  // The exact length check refuses texts that decode to a near size, such as 31 or 33 bytes for a
  // key.
  if (CStringConvert::Base64StringToBinary(t, bin) != ORVA_OK || bin.size() != ulWant) return false;
  out.swap(bin);
  return true;
}

}  // namespace

std::vector<std::vector<uint8_t>> CUpdateSignature::SigningKeys() {
  std::vector<std::vector<uint8_t>> keys;
  std::string setting;
  if (!CRegOptions::ReadString(SettingsScope::Machine, "UpdateSigningKeys", setting, kMaxKeysSettingChars))
    return keys;
  size_t start = 0;
  // "<=" lets a trailing ";" or an empty setting produce one empty item, which is skipped without
  // a log line.
  while (start <= setting.size()) {
    size_t end = setting.find(';', start);
    if (end == std::string::npos) end = setting.size();
    std::string item = Trim(setting.substr(start, end - start));
    std::vector<uint8_t> key;
    // A bad entry is logged (first 48 characters) and skipped; the remaining entries are still
    // used.
    if (DecodeExact(item, kPublicKeyBytes, key))
      keys.push_back(std::move(key));
    else if (!item.empty())
      ORVA_LOG_ERROR("UpdateSigningKeys entry is not a Base64 Ed25519 key! entry=%.48s", item.c_str());
    start = end + 1;
  }
  return keys;
}

bool CUpdateSignature::UnsignedUpdatesAllowed() {
  uint32_t ulValue = 0;
  // A missing or unreadable value, or any value other than 1, means unsigned updates are not
  // allowed.
  return CRegOptions::ReadDword(SettingsScope::Machine, "AllowUnsignedUpdates", ulValue) && ulValue == 1;
}

uint32_t CUpdateSignature::Verify(const std::string& document, const std::string& signatureText,
                                  const std::vector<std::vector<uint8_t>>& keys) {
  ORVA_LOG_BEGIN();
  if (keys.empty()) {
    ORVA_LOG_ERROR("No update signing key is set!");
    return ORVA_E_VERIFY_SIGNATURE;
  }
  std::vector<uint8_t> sig;
  if (!DecodeExact(signatureText, kSignatureBytes, sig)) {
    ORVA_LOG_ERROR("The signature is not Base64 of %zu bytes!", kSignatureBytes);
    return ORVA_E_VERIFY_SIGNATURE;
  }
  // Keys are tried in setting order, and the first one that verifies ends the search; a key
  // OpenSSL cannot load is skipped.
  for (size_t i = 0; i < keys.size(); ++i) {
    orva::ossl::EvpPkeyPtr pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, keys[i].data(), keys[i].size()));
    if (!pkey) {
      ORVA_LOG_OPENSSL_FAILURE("EVP_PKEY_new_raw_public_key", "key=%zu", i);
      continue;
    }
    orva::ossl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // Ed25519 is one-shot only: no digest is named, the whole message goes to EVP_DigestVerify.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
      ORVA_LOG_OPENSSL_FAILURE("EVP_DigestVerifyInit");
      continue;
    }
    int rv = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                              reinterpret_cast<const unsigned char*>(document.data()), document.size());
    orva::ossl::DiscardErrors();  // another key may be the one
    // EVP_DigestVerify gives 0 for a wrong signature and a negative value for an error, and both
    // go on to the next key.
    if (rv == 1) {
      ORVA_LOG_INFO("The signature verifies with update signing key %zu.", i);
      ORVA_LOG_END();
      return ORVA_OK;
    }
  }
  ORVA_LOG_ERROR("EVP_DigestVerify() failed! No update signing key verifies the signature.");
  return ORVA_E_VERIFY_SIGNATURE;
}
