#pragma once
// Fixtures of the updater's tests: Ed25519 keys and detached signatures made by the openssl
// command line, SHA-256 by `openssl dgst`, configuration documents, zip archives written
// entry by entry (hostile names and attributes included), and the machine-wide settings.
#include <cstdint>
#include <string>
#include <vector>

namespace updtest {

struct SigningKey {
  std::string pemPath;    // private key
  std::string rawBase64;  // 32-byte public key, as "UpdateSigningKeys" holds it
};

// A fresh Ed25519 key pair.
SigningKey MakeSigningKey();
// Base64 text of the detached signature of the file's bytes.
std::string SignatureText(const SigningKey& key, const std::string& path);
// Writes the document to `path` and its signature to `path`.sig.
void WriteSigned(const std::string& path, const std::string& document, const SigningKey& key);
// Lower-case hex SHA-256 of a file.
std::string Sha256Hex(const std::string& path);
uint64_t FileSize(const std::string& path);

struct FileRow {
  std::string name;
  int type = 0;
  int sizeKiB = 1;
  std::string sha256;  // attribute left out when empty
  uint64_t bytes = 0;  // attribute left out when 0
  std::string version = "1.0.17.0";
};
// A row for the file at `path`, with its digest and size.
FileRow RowFor(const std::string& name, int type, const std::string& path);

std::string ConfigXml(const std::string& mainVersion, const std::string& force, const std::string& urlPrefix,
                      const std::vector<FileRow>& files);

struct ZipRow {
  std::string name;
  std::string data;
  uint32_t externalAttr = 0;  // 0: a plain file (0644 from Unix)
  uint32_t madeBy = 0x031E;   // Unix
  int method = 8;             // deflated
};
// Writes the archive with minizip's writer; false on failure.
bool MakeZip(const std::string& path, const std::vector<ZipRow>& rows);
// Unix mode in the high half of the external attributes.
inline uint32_t UnixAttr(uint32_t mode) { return mode << 16; }

// Machine-wide and per-user values of the settings key.
void SetMachineString(const std::string& name, const std::string& value);
void SetMachineDword(const std::string& name, uint32_t value);
void DeleteMachineValue(const std::string& name);
void DeleteUserValue(const std::string& name);

// Every regular file beneath a folder, as relative paths, sorted.
std::vector<std::string> ListFiles(const std::string& folder);

}  // namespace updtest
