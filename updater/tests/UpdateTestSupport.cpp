/*
 * Builds the fixtures that the updater's tests feed to the code under test. Keys, signatures and
 * digests come from running the openssl command line through RunProgram, with EXPECT checks that
 * record a failed step and let the test go on. RowFor combines FileSize and Sha256Hex into a
 * FileRow, which ConfigXml turns into one UpdateFile element. MakeZip writes archives with minizip
 * entry by entry, with the attributes, method and host field each row chooses. The settings
 * helpers write or delete values of kOrvaSettingsKey through CSettingsStore, and ListFiles gives a
 * sorted view of a folder for comparisons.
 */
#include "updater/tests/UpdateTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>

#include "foundation/SettingsStore.h"
#include "foundation/StringConvert.h"
#include "testing/ChildProcess.h"
#include "testing/TestEnv.h"

namespace updtest {

using orva::testing::MakeTempDir;
using orva::testing::ReadFile;
using orva::testing::RunProgram;
using orva::testing::WriteFile;

SigningKey MakeSigningKey() {
  SigningKey key;
  std::string dir = MakeTempDir("key");
  key.pemPath = dir + "/ed25519.pem";
  std::string out;
  // EXPECT rather than ASSERT: a failed step is recorded with the program's output in `out`, and
  // the function still returns a key.
  EXPECT_EQ(RunProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.pemPath}, out), 0) << out;
  std::string der = dir + "/pub.der";
  EXPECT_EQ(RunProgram({"openssl", "pkey", "-in", key.pemPath, "-pubout", "-outform", "DER", "-out", der}, out), 0)
      << out;
  std::string spki = ReadFile(der);
  EXPECT_EQ(spki.size(), 44u);  // SubjectPublicKeyInfo: 12 bytes of header, then the raw key
  // The raw key is the last 32 bytes of the DER; a file shorter than that yields an empty string,
  // so substr never runs out of range.
  std::string raw = spki.size() >= 32 ? spki.substr(spki.size() - 32) : std::string();
  CStringConvert::BinaryToBase64String(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), key.rawBase64);
  return key;
}

std::string SignatureText(const SigningKey& key, const std::string& path) {
  std::string sigPath = MakeTempDir("sig") + "/sig.bin";
  std::string out;
  EXPECT_EQ(RunProgram({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key.pemPath, "-in", path, "-out", sigPath},
                       out),
            0)
      << out;
  std::string sig = ReadFile(sigPath);
  EXPECT_EQ(sig.size(), 64u);
  std::string text;
  CStringConvert::BinaryToBase64String(reinterpret_cast<const uint8_t*>(sig.data()), sig.size(), text);
  // The signature file holds the Base64 text followed by one newline.
  return text + "\n";
}

void WriteSigned(const std::string& path, const std::string& document, const SigningKey& key) {
  ASSERT_TRUE(WriteFile(path, document));
  // The signature is made from the file just written, so the document must be on disk before
  // SignatureText reads it.
  ASSERT_TRUE(WriteFile(path + ".sig", SignatureText(key, path)));
}

std::string Sha256Hex(const std::string& path) {
  std::string out;
  EXPECT_EQ(RunProgram({"openssl", "dgst", "-sha256", "-r", path}, out), 0) << out;
  // With -r, openssl prints the hex digest first and then the file name, so the first 64
  // characters are the digest.
  return out.substr(0, 64);
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  // A missing or unreadable file counts as 0 bytes, which ConfigXml then leaves out of the Bytes
  // attribute.
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

FileRow RowFor(const std::string& name, int type, const std::string& path) {
  FileRow row;
  row.name = name;
  row.type = type;
  row.bytes = FileSize(path);
  // Rounds up to whole KiB: 1025 bytes give (1025 + 1023) / 1024 = 2, 1024 bytes give 1, and an
  // empty file gives 0.
  row.sizeKiB = static_cast<int>((row.bytes + 1023) / 1024);
  row.sha256 = Sha256Hex(path);
  return row;
}

std::string ConfigXml(const std::string& mainVersion, const std::string& force, const std::string& urlPrefix,
                      const std::vector<FileRow>& files) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Update>\n<Updater><MainVersion>" + mainVersion +
                  "</MainVersion><ForceUpdate>" + force + "</ForceUpdate><UpdateUrl>" + urlPrefix +
                  "</UpdateUrl></Updater>\n<UpdateFileList>\n";
  for (const FileRow& f : files) {
    x += "<UpdateFile Name=\"" + f.name + "\" Version=\"" + f.version + "\" Size=\"" + std::to_string(f.sizeKiB) +
         "\" InstallDir=\"" + std::to_string(f.type) + "\"";
    if (!f.sha256.empty()) x += " SHA256=\"" + f.sha256 + "\"";
    if (f.bytes) x += " Bytes=\"" + std::to_string(f.bytes) + "\"";
    x += "/>\n";
  }
  return x + "</UpdateFileList>\n</Update>\n";
}

bool MakeZip(const std::string& path, const std::vector<ZipRow>& rows) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zf == nullptr) return false;
  bool ok = true;
  for (const ZipRow& r : rows) {
    zip_fileinfo zi{};
    // A value of 0 stands for a plain file: mode 0644 placed in the high half by UnixAttr.
    zi.external_fa = r.externalAttr ? r.externalAttr : UnixAttr(S_IFREG | 0644);
    // Method 0 stores the entry at level 0, and any other method uses level 6. -MAX_WBITS asks for
    // raw deflate streams, and madeBy sets the host field.
    ok = ok && zipOpenNewFileInZip4_64(zf, r.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, r.method,
                                       r.method ? 6 : 0, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                       r.madeBy, 0, 0) == ZIP_OK;
    if (ok && !r.data.empty())
      ok = zipWriteInFileInZip(zf, r.data.data(), static_cast<unsigned>(r.data.size())) == ZIP_OK;
    // Once ok is false, the short circuit skips opening, writing and closing every later entry,
    // but the archive is still closed below.
    ok = ok && zipCloseFileInZip(zf) == ZIP_OK;
  }
  // zipClose runs whenever the archive opened, so the handle is released even after a failed
  // entry.
  return zipClose(zf, nullptr) == ZIP_OK && ok;
}

static void WriteSetting(SettingsScope scope, const std::string& name, const SettingValue& v) {
  // The fatal assertion returns from this helper only; the value's name is printed with the
  // failure.
  ASSERT_EQ(CSettingsStore::Instance().WriteValue(scope, kOrvaSettingsKey, name, v), 0u) << name;
}

void SetMachineString(const std::string& name, const std::string& value) {
  SettingValue v;
  v.type = ORVA_REG_SZ;
  v.text = value;
  WriteSetting(SettingsScope::Machine, name, v);
}

void SetMachineDword(const std::string& name, uint32_t value) {
  SettingValue v;
  v.type = ORVA_REG_DWORD;
  v.dword = value;
  WriteSetting(SettingsScope::Machine, name, v);
}

void DeleteMachineValue(const std::string& name) {
  // The result is ignored, so deleting a value that does not exist goes unreported.
  CSettingsStore::Instance().DeleteValue(SettingsScope::Machine, kOrvaSettingsKey, name);
}

void DeleteUserValue(const std::string& name) {
  CSettingsStore::Instance().DeleteValue(SettingsScope::User, kOrvaSettingsKey, name);
}

std::vector<std::string> ListFiles(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads end the walk instead of throwing, so a missing folder yields an empty
  // list.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symbolic links are listed as well, by their own relative path; folders are not.
    if (it->is_regular_file() || it->is_symlink())
      out.push_back(std::filesystem::relative(it->path(), folder).string());
  }
  // Sorted so that a test can compare the result against a fixed list, whatever order the
  // directory walk takes.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace updtest
