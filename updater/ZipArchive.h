#pragma once
// Zip packages of updates, read through minizip (reached only here). minizip hands entry
// names over exactly as stored ("../x", "/abs", links), so every check is ours:
// UnZipToDirectory refuses the whole archive, before writing anything, when an entry is
// absolute, has a "." or ".." part, a backslash or a control character, is a link or any
// other non-regular file, is encrypted or compressed other than stored or deflated, or when
// the entries add up to more than the size cap; while writing it creates every folder and
// file beneath the target folder only (each part opened without following links, no file
// overwritten) and stops an entry that delivers more than it announced or fails its CRC.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// One entry as the archive describes it.
struct ORVA_ZIP_ENTRY {
  std::string strName;         // as stored
  uint64_t ullSize = 0;        // uncompressed, as announced
  uint32_t ulExternalAttr = 0;
  uint32_t ulMadeBy = 0;       // "version made by": the high byte is the host (3 Unix)
  uint32_t ulFlags = 0;
  uint32_t ulMethod = 0;
  bool bFolder = false;        // trailing "/" or the folder attribute
  uint32_t ulUnixMode = 0;     // st_mode bits when made on Unix, else 0
};

class CZipArchive {
 public:
  // Total unpacked bytes and entries of one archive.
  static constexpr uint64_t kMaxUnpackedBytes = 1ull << 30;
  static constexpr size_t kMaxEntries = 10000;

  CZipArchive() = default;
  ~CZipArchive();
  CZipArchive(const CZipArchive&) = delete;
  CZipArchive& operator=(const CZipArchive&) = delete;

  // minizip's own results (UNZ_OK, UNZ_END_OF_LIST_OF_FILE, negative errors), one line
  // logged per failure with the call's name.
  int Open(const std::string& strPath);
  void Close();
  int GoToFirst();
  int GoToNext();
  int GetCurrent(ORVA_ZIP_ENTRY& entry);
  int OpenCurrent();
  // Bytes read (0 at the end), or a negative error.
  int ReadCurrent(uint8_t* pbBuf, uint32_t ulLen);
  // UNZ_CRCERROR when the whole entry was read and its CRC differs.
  int CloseCurrent();

  // Text of a minizip result for log lines.
  static const char* ErrorText(int iErr);
  // Why an entry may not be unpacked, or nullptr when it may.
  static const char* RefusalReason(const ORVA_ZIP_ENTRY& entry);

 private:
  void* m_hZip = nullptr;
  bool m_bEntryOpen = false;
};

// Unpacks the archive into strTargetFolder (created when missing). 0 on success; a minizip
// error, or -1 for missing arguments, a refused archive, a cap exceeded, a cancel or a file
// that cannot be written.
int UnZipToDirectory(const std::string& strZipFile, const std::string& strTargetFolder,
                     uint64_t ullMaxBytes = CZipArchive::kMaxUnpackedBytes,
                     const std::atomic<bool>* pbCancel = nullptr);
