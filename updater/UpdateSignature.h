#pragma once
// Detached Ed25519 signatures of update configurations. A configuration's signature is the
// Base64 text of the 64-byte signature over the document's exact bytes, kept beside it with
// ".sig" appended to its name; it counts when one of the pinned keys of the machine-wide
// "UpdateSigningKeys" (Base64 of 32-byte raw public keys, separated by ";") verifies it.
// OpenSSL is reached only here for these checks.
#include <cstdint>
#include <string>
#include <vector>

class CUpdateSignature {
 public:
  static constexpr size_t kSignatureBytes = 64;
  static constexpr size_t kPublicKeyBytes = 32;
  // Longest signature file read: the Base64 text with room for line ends.
  static constexpr uint32_t kMaxSignatureFileBytes = 256;

  // The pinned keys; entries that are not Base64 of 32 bytes are logged and left out.
  static std::vector<std::vector<uint8_t>> SigningKeys();
  // Whether the machine-wide "AllowUnsignedUpdates" is 1 (no default sets it).
  static bool UnsignedUpdatesAllowed();

  // 0 when one of the keys verifies the signature text over the document; 0x82000003 when
  // none does (no keys, a text that is not Base64 of 64 bytes, a wrong signature).
  static uint32_t Verify(const std::string& document, const std::string& signatureText,
                         const std::vector<std::vector<uint8_t>>& keys);
};
