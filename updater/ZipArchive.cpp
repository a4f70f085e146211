/*
 * Extracts a zip archive into a folder through minizip's unz API, with CZipArchive owning the
 * archive handle and tracking whether an entry is open. UnZipToDirectory makes two passes. The
 * first reads every entry's metadata and refuses the whole archive if RefusalReason rejects any
 * entry, if there are more than kMaxEntries entries, or if the announced sizes total more than the
 * cap. Only then does it create the target and write entries in the same order. Each folder is
 * reached through descriptors opened with O_NOFOLLOW, each file is created with O_EXCL,
 * decompressed bytes are counted against the announced sizes and the cap, and a cancel flag is
 * polled. Any failure returns at once and leaves the files already written in place.
 */
#include "updater/ZipArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <cerrno>
#include <cstring>

#include "foundation/LogFile.h"
#include "foundation/StringConvert.h"
#include "platform/Paths.h"

namespace {

// DOS directory bit of the external attributes; kHostUnix is the "made by" host byte whose upper
// 16 attribute bits hold a Unix mode; 65535 is the most the 16-bit name length field can hold;
// kChunk is the read size.
constexpr uint32_t kAttrFolder = 0x10;
constexpr uint32_t kHostUnix = 3;
constexpr uint32_t kFlagEncrypted = 0x1;
constexpr uint32_t kMethodStored = 0;
constexpr uint32_t kMethodDeflated = 8;
constexpr size_t kMaxNameBytes = 65535;
constexpr size_t kChunk = 64 * 1024;

unzFile Handle(void* h) { return static_cast<unzFile>(h); }

// A file descriptor closed with its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  // The held descriptor is closed before taking the other one's, which lets OpenFolders step down
  // one folder at a time without leaking.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
};

// The parts of a checked entry name ("a/b/c" or "a/b/" for a folder).
std::vector<std::string> SplitName(const std::string& name) {
  // "a/b/" gives {"a","b"} because the loop stops when start reaches the end, while "a//b" or "/a"
  // give an empty part, which RefusalReason rejects.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Opens (creating when missing) each folder of `parts` beneath `root`, one part at a time and
// never through a link. Returns the last folder's descriptor, or -1 with errno.
int OpenFolders(int root, const std::vector<std::string>& parts, size_t count) {
  // Working on a dup lets the loop close cur freely without closing the caller's root; with count
  // 0 the caller gets that dup back.
  Fd cur(dup(root));
  if (cur.fd < 0) return -1;
  for (size_t i = 0; i < count; ++i) {
    // An existing name is accepted here, but the openat below fails if that name is a link
    // (O_NOFOLLOW) or not a folder (O_DIRECTORY).
    if (mkdirat(cur.fd, parts[i].c_str(), 0700) != 0 && errno != EEXIST) return -1;
    Fd next(openat(cur.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return -1;
    cur = std::move(next);
  }
  // Ownership passes to the caller, so cur must not close the descriptor.
  int fd = cur.fd;
  cur.fd = -1;
  return fd;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // Short writes are continued from where they stopped, and EINTR retries the same write.
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A null flag means the work cannot be cancelled.
bool Cancelled(const std::atomic<bool>* pbCancel) { return pbCancel && pbCancel->load(); }

}  // namespace

CZipArchive::~CZipArchive() { Close(); }

const char* CZipArchive::ErrorText(int iErr) {
  static const struct {
    int code;
    const char* text;
  } kTable[] = {
      {UNZ_OK, "ok"},
      {UNZ_END_OF_LIST_OF_FILE, "end of the entry list"},
      {UNZ_ERRNO, "file system error"},
      {UNZ_PARAMERROR, "bad parameter"},
      {UNZ_BADZIPFILE, "not a zip archive or a damaged one"},
      {UNZ_INTERNALERROR, "internal error"},
      {UNZ_CRCERROR, "CRC of an entry differs"},
  };
  for (const auto& row : kTable)
    if (row.code == iErr) return row.text;
  return "unknown error";
}

int CZipArchive::Open(const std::string& strPath) {
  // Reopening closes any archive held before.
  Close();
  m_hZip = unzOpen64(strPath.c_str());
  if (m_hZip == nullptr) {
    ORVA_LOG_ERROR("unzOpen64(%s) failed!", strPath.c_str());
    // Every open failure, including a missing file, is reported as UNZ_BADZIPFILE.
    return UNZ_BADZIPFILE;
  }
  return UNZ_OK;
}

void CZipArchive::Close() {
  if (m_hZip == nullptr) return;
  // An open entry is closed before its archive, and the flag is cleared so a later Close does
  // nothing.
  if (m_bEntryOpen) unzCloseCurrentFile(Handle(m_hZip));
  m_bEntryOpen = false;
  unzClose(Handle(m_hZip));
  m_hZip = nullptr;
}

int CZipArchive::GoToFirst() {
  if (m_hZip == nullptr) return UNZ_PARAMERROR;
  int rc = unzGoToFirstFile(Handle(m_hZip));
  // End of list is returned without a log line because it is the normal end of a walk.
  if (rc != UNZ_OK && rc != UNZ_END_OF_LIST_OF_FILE)
    ORVA_LOG_ERROR("unzGoToFirstFile() failed! err=%d (%s)", rc, ErrorText(rc));
  return rc;
}

int CZipArchive::GoToNext() {
  if (m_hZip == nullptr) return UNZ_PARAMERROR;
  int rc = unzGoToNextFile(Handle(m_hZip));
  if (rc != UNZ_OK && rc != UNZ_END_OF_LIST_OF_FILE)
    ORVA_LOG_ERROR("unzGoToNextFile() failed! err=%d (%s)", rc, ErrorText(rc));
  return rc;
}

int CZipArchive::GetCurrent(ORVA_ZIP_ENTRY& entry) {
  if (m_hZip == nullptr) return UNZ_PARAMERROR;
  unz_file_info64 info{};
  // The buffer has one byte more than minizip may fill, so it always ends in NUL.
  std::vector<char> name(kMaxNameBytes + 1, '\0');
  int rc = unzGetCurrentFileInfo64(Handle(m_hZip), &info, name.data(), kMaxNameBytes, nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) {
    ORVA_LOG_ERROR("unzGetCurrentFileInfo64() failed! err=%d (%s)", rc, ErrorText(rc));
    return rc;
  }
  size_t n = info.size_filename < kMaxNameBytes ? info.size_filename : kMaxNameBytes;
  entry = ORVA_ZIP_ENTRY();
  entry.strName.assign(name.data(), n);  // a stored NUL stays in the name and is refused
  entry.ullSize = info.uncompressed_size;
  entry.ulExternalAttr = static_cast<uint32_t>(info.external_fa);
  entry.ulMadeBy = static_cast<uint32_t>(info.version);
  entry.ulFlags = static_cast<uint32_t>(info.flag);
  entry.ulMethod = static_cast<uint32_t>(info.compression_method);
  // Only Unix-made entries carry a mode; for others ulUnixMode stays 0 and the type checks of
  // RefusalReason are skipped.
  if (((entry.ulMadeBy >> 8) & 0xFF) == kHostUnix) entry.ulUnixMode = entry.ulExternalAttr >> 16;
  // An entry counts as a folder if any of the three signs says so: a trailing "/", the DOS bit, or
  // a Unix directory mode.
  entry.bFolder = (!entry.strName.empty() && entry.strName.back() == '/') || (entry.ulExternalAttr & kAttrFolder) ||
                  (entry.ulUnixMode != 0 && S_ISDIR(entry.ulUnixMode));
  return UNZ_OK;
}

int CZipArchive::OpenCurrent() {
  if (m_hZip == nullptr) return UNZ_PARAMERROR;
  int rc = unzOpenCurrentFile(Handle(m_hZip));
  if (rc != UNZ_OK) {
    ORVA_LOG_ERROR("unzOpenCurrentFile() failed! err=%d (%s)", rc, ErrorText(rc));
    return rc;
  }
  // The flag lets ReadCurrent refuse reads and lets Close and CloseCurrent know an entry needs
  // closing.
  m_bEntryOpen = true;
  return UNZ_OK;
}

int CZipArchive::ReadCurrent(uint8_t* pbBuf, uint32_t ulLen) {
  if (m_hZip == nullptr || !m_bEntryOpen) return UNZ_PARAMERROR;
  // The result is the byte count read, 0 at the end of the entry, and negative on error.
  int rc = unzReadCurrentFile(Handle(m_hZip), pbBuf, ulLen);
  if (rc < 0) ORVA_LOG_ERROR("unzReadCurrentFile() failed! err=%d (%s)", rc, ErrorText(rc));
  return rc;
}

int CZipArchive::CloseCurrent() {
  if (m_hZip == nullptr || !m_bEntryOpen) return UNZ_PARAMERROR;
  // The flag is cleared before closing, so a failed close is not attempted again by Close; the
  // close also reports a CRC mismatch.
  m_bEntryOpen = false;
  int rc = unzCloseCurrentFile(Handle(m_hZip));
  if (rc != UNZ_OK) ORVA_LOG_ERROR("unzCloseCurrentFile() failed! err=%d (%s)", rc, ErrorText(rc));
  return rc;
}

// Returns the first reason found, checked in order, or nullptr when the entry may be written.
const char* CZipArchive::RefusalReason(const ORVA_ZIP_ENTRY& e) {
  const std::string& n = e.strName;
  if (n.empty()) return "an empty name";
  if (n.find('\0') != std::string::npos) return "a NUL in the name";
  if (n[0] == '/') return "an absolute name";
  for (unsigned char c : n)
    if (c < 0x20 || c == 0x7F) return "a control character in the name";
  if (n.find('\\') != std::string::npos) return "a backslash in the name";
  // Only a folder's single trailing "/" is removed, so "dir/" is checked as "dir" and a bare "/"
  // was already refused as absolute.
  std::string body = e.bFolder && n.back() == '/' ? n.substr(0, n.size() - 1) : n;
  if (body.empty()) return "an empty name";
  for (const std::string& part : SplitName(body)) {
    if (part.empty()) return "an empty part in the name";
    if (part == "." || part == "..") return "a \".\" or \"..\" part in the name";
  }
  // Links, devices and pipes are refused only when a Unix mode is present.
  if (e.ulUnixMode != 0) {
    if (S_ISLNK(e.ulUnixMode)) return "a link";
    if (!S_ISREG(e.ulUnixMode) && !S_ISDIR(e.ulUnixMode)) return "not a regular file";
  }
  if (e.ulFlags & kFlagEncrypted) return "an encrypted entry";
  // Files must be stored or deflated; the method of a folder is not checked.
  if (!e.bFolder && e.ulMethod != kMethodStored && e.ulMethod != kMethodDeflated) return "an unknown compression";
  if (e.bFolder && e.ullSize != 0) return "a folder with content";
  return nullptr;
}

// Returns 0, -1, or the minizip code of the step that failed.
int UnZipToDirectory(const std::string& strZipFile, const std::string& strTargetFolder, uint64_t ullMaxBytes,
                     const std::atomic<bool>* pbCancel) {
  ORVA_LOG_BEGIN();
  if (strZipFile.empty() || strTargetFolder.empty()) {
    ORVA_LOG_ERROR("lpcsZipFile or lpcsTargetFolder is NULL!");
    return -1;
  }
  CZipArchive zip;
  int rc = zip.Open(strZipFile);
  if (rc != UNZ_OK) return rc;

  // First pass: every entry is checked before anything is written.
  std::vector<ORVA_ZIP_ENTRY> entries;
  uint64_t ullTotal = 0;
  for (rc = zip.GoToFirst(); rc == UNZ_OK; rc = zip.GoToNext()) {
    ORVA_ZIP_ENTRY e;
    if ((rc = zip.GetCurrent(e)) != UNZ_OK) return rc;
    if (const char* why = CZipArchive::RefusalReason(e)) {
      ORVA_LOG_ERROR("The archive is refused: entry %zu has %s! name=%s", entries.size(), why,
                     CStringConvert::SanitizeUtf8(e.strName).c_str());
      return -1;
    }
    // The check is written as a subtraction because ullTotal never exceeds ullMaxBytes, so it
    // cannot wrap: with a cap of 100 and 60 already counted, an entry of 50 is refused because 50
    // > 40.
    if (entries.size() >= CZipArchive::kMaxEntries || e.ullSize > ullMaxBytes - ullTotal) {
      ORVA_LOG_ERROR("The archive is refused: more than %zu entries or 0x%llx bytes!", CZipArchive::kMaxEntries,
                     static_cast<unsigned long long>(ullMaxBytes));
      return -1;
    }
    ullTotal += e.ullSize;
    entries.push_back(std::move(e));
  }
  // The walk ends either at the end of the list, which means success, or on a minizip error, which
  // is returned.
  if (rc != UNZ_END_OF_LIST_OF_FILE) return rc;

  int err = orva::platform::MakeDirs(strTargetFolder);
  Fd root(open(strTargetFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // errno is reported only when MakeDirs succeeded but open failed.
  if (err != 0 || root.fd < 0) {
    ORVA_LOG_ERROR("The target folder %s cannot be made! errno=%d", strTargetFolder.c_str(), err ? err : errno);
    return -1;
  }

  // Second pass, in archive order. Announced sizes are only claims: the bytes written are
  // counted against them and against the cap.
  std::vector<uint8_t> buf(kChunk);
  uint64_t ullWritten = 0;
  size_t i = 0;
  // i pairs each archive position with its first-pass metadata, and the bound stops the walk at
  // that count even if the archive now lists more entries.
  for (rc = zip.GoToFirst(); rc == UNZ_OK && i < entries.size(); rc = zip.GoToNext(), ++i) {
    if (Cancelled(pbCancel)) {
      ORVA_LOG_ERROR("Unpacking is cancelled!");
      return -1;
    }
    const ORVA_ZIP_ENTRY& e = entries[i];
    // RefusalReason guarantees at least one non-empty part, so parts.back() and parts.size() - 1
    // below are always valid.
    std::vector<std::string> parts = SplitName(e.bFolder && e.strName.back() == '/'
                                                   ? e.strName.substr(0, e.strName.size() - 1)
                                                   : e.strName);
    if (e.bFolder) {
      // A folder entry only creates its path, and the descriptor is closed at once.
      Fd dir(OpenFolders(root.fd, parts, parts.size()));
      if (dir.fd < 0) {
        ORVA_LOG_ERROR("The folder %s cannot be made! errno=%d", e.strName.c_str(), errno);
        return -1;
      }
      continue;
    }
    Fd dir(OpenFolders(root.fd, parts, parts.size() - 1));
    if (dir.fd < 0) {
      ORVA_LOG_ERROR("The folder of %s cannot be made! errno=%d", e.strName.c_str(), errno);
      return -1;
    }
    // Any execute bit makes the file 0700, otherwise 0600: a mode of 0755 gives 0700, and 0644 or
    // no mode at all gives 0600.
    mode_t mode = (e.ulUnixMode & 0111) ? 0700 : 0600;
    // O_EXCL makes creation fail on any existing name, including a link or an earlier entry of the
    // same name, so no entry overwrites anything.
    Fd out(openat(dir.fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0) {
      ORVA_LOG_ERROR("The file %s cannot be created! errno=%d", e.strName.c_str(), errno);
      return -1;
    }
    if ((rc = zip.OpenCurrent()) != UNZ_OK) return rc;
    uint64_t ullEntry = 0;
    for (;;) {
      int n = zip.ReadCurrent(buf.data(), static_cast<uint32_t>(buf.size()));
      if (n < 0) return n;
      if (n == 0) break;
      ullEntry += static_cast<uint64_t>(n);
      ullWritten += static_cast<uint64_t>(n);
      // The check comes before the write, so nothing past the announced size is stored: an entry
      // announcing 100 bytes whose first chunk brings 150 is refused with nothing written.
      if (ullEntry > e.ullSize || ullWritten > ullMaxBytes) {
        ORVA_LOG_ERROR("The entry %s delivers more than it announced!", e.strName.c_str());
        return -1;
      }
      if (!WriteAll(out.fd, buf.data(), static_cast<size_t>(n))) {
        ORVA_LOG_ERROR("write(%s) failed! errno=%d", e.strName.c_str(), errno);
        return -1;
      }
      if (Cancelled(pbCancel)) {
        ORVA_LOG_ERROR("Unpacking is cancelled!");
        return -1;
      }
    }
    if ((rc = zip.CloseCurrent()) != UNZ_OK) return rc;
    // A short entry is refused only after closing it, so minizip's own close result is reported
    // first.
    if (ullEntry != e.ullSize) {
      ORVA_LOG_ERROR("The entry %s is shorter than it announced!", e.strName.c_str());
      return -1;
    }
  }
  // The walk stopped before covering every checked entry; the minizip code that stopped it is
  // returned, or -1 when there is none.
  if (i != entries.size()) {
    ORVA_LOG_ERROR("The archive changed while it was unpacked!");
    return rc != UNZ_OK ? rc : -1;
  }
  ORVA_LOG_INFO("Unpacked %zu entries, 0x%llx bytes into %s", entries.size(),
                static_cast<unsigned long long>(ullWritten), strTargetFolder.c_str());
  ORVA_LOG_END();
  return 0;
}
