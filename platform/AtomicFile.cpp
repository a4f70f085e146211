/*
 * Small file helpers that return 0 or an errno value. Readers first check that the path is a
 * regular file. Writes and copies fill a temporary file named after the target with a ".XXXXXX"
 * suffix, flush it to disk, then rename it over the target, so the target holds either its old or
 * its new content. RemoveInterruptedWrites deletes temporary files of that shape that were left
 * behind. FileLock holds an exclusive flock on a lock file for as long as the object lives.
 */
#include "platform/AtomicFile.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Paths.h"
#include "platform/UniqueFd.h"

namespace orva::platform {

namespace {

// Opens a regular file for reading: 0 with `fd` and its size, or an errno value (EISDIR for
// anything but a regular file).
int OpenRegular(const std::string& path, COrvaUniqueFd& fd, uint64_t& size) {
  fd.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return errno;
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EISDIR;
  size = static_cast<uint64_t>(st.st_size);
  return 0;
}

}  // namespace

int ReadWholeFile(const std::string& path, std::string& out, uint64_t maxBytes) {
  out.clear();
  COrvaUniqueFd fd;
  uint64_t size = 0;
  if (int e = OpenRegular(path, fd, size)) return e;
  // The size from fstat is checked first, so an oversized file is refused before anything is read.
  if (size > maxBytes) return EFBIG;
  out.reserve(static_cast<size_t>(size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      out.clear();
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file can grow between fstat and the reads, so the running total is checked again here.
    if (out.size() > maxBytes) {
      out.clear();
      return EFBIG;
    }
  }
  return 0;
}

// Appends to `out` and keeps what it already held. For a 10-byte file with ullFrom 4 and
// ulMaxBytes 100, `out` grows by 6 bytes and 0 is returned. When ullFrom equals the size, nothing
// is appended and the result is still 0.
int ReadFileFrom(const std::string& path, uint64_t ullFrom, size_t ulMaxBytes, std::string& out) {
  COrvaUniqueFd fd;
  uint64_t size = 0;
  if (int e = OpenRegular(path, fd, size)) return e;
  if (size < ullFrom) return ERANGE;
  const size_t start = out.size();
  size_t got = 0;
  int e = 0;
  out.resize(start + ulMaxBytes);
  while (got < ulMaxBytes) {
    ssize_t n = pread(fd.Get(), out.data() + start + got, ulMaxBytes - got, static_cast<off_t>(ullFrom + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(start + got);
  return e;
}

int WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  std::string dir = ParentPath(path);
  if (!dir.empty()) {
    int e = MakeDirs(dir);
    if (e != 0) return e;
  }
  // The temporary file sits in the target's own directory, so the rename does not cross
  // filesystems.
  std::string tmpl = path + ".XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      unlink(tmpl.c_str());
      return e;
    }
    off += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the name never points at content that has not reached
  // the disk.
  if (fsync(fd) != 0 || close(fd) != 0) {
    int e = errno;
    unlink(tmpl.c_str());
    return e;
  }
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmpl.c_str());
    return e;
  }
  return 0;
}

// O_NOFOLLOW makes a symbolic link given as the source fail instead of being copied through.
// Unlike WriteFileAtomic, this does not create the destination's parent directories.
int CopyFileAtomic(const std::string& src, const std::string& dst, unsigned mode) {
  int in = open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  int statErr = fstat(in, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EISDIR);
  if (statErr != 0) {
    close(in);
    return statErr;
  }
  std::string tmpl = dst + ".XXXXXX";
  int out = mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) {
    int e = errno;
    close(in);
    return e;
  }
  int e = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) e = errno;
      break;
    }
    for (ssize_t off = 0; off < n && e == 0;) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) e = errno;
      else off += w;
    }
    if (e != 0) break;
  }
  close(in);
  if (e == 0 && fchmod(out, mode) != 0) e = errno;
  if (e == 0 && fsync(out) != 0) e = errno;
  // The output is closed on every path, but a close error is recorded only when no earlier error
  // was.
  if (close(out) != 0 && e == 0) e = errno;
  if (e == 0 && rename(tmpl.c_str(), dst.c_str()) != 0) e = errno;
  if (e != 0) unlink(tmpl.c_str());
  return e;
}

namespace {
// nftw passes no user pointer to its callback, so the first failure is kept in this thread-local
// variable. A RemoveTree running on another thread has its own copy.
thread_local int t_removeError = 0;
int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
  // Returning 0 lets the walk go on past a failure. ENOENT counts as already removed.
  if (::remove(path) != 0 && errno != ENOENT && t_removeError == 0) t_removeError = errno;
  return 0;
}
}  // namespace

int RemoveTree(const std::string& path) {
  struct stat st {};
  // A path that does not exist counts as removed and returns 0.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  t_removeError = 0;
  // FTW_DEPTH removes a directory's entries before the directory itself, and FTW_PHYS removes
  // symbolic links without following them.
  if (nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS) != 0 && t_removeError == 0) t_removeError = errno;
  return t_removeError;
}

int RemoveInterruptedWrites(const std::string& path) {
  std::string dir = ParentPath(path);
  std::string base = path.substr(dir.empty() ? 0 : path.find_last_of('/') + 1);
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  // The names mkostemp makes from WriteFileAtomic's template: six letters or digits.
  auto isTemp = [&base](const std::string& name) {
    // For base "a.json" (6 characters), the name "a.json.Ab12Cd" matches: it is 13 characters
    // long, which is 6 + 7.
    if (name.size() != base.size() + 7 || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '.')
      return false;
    for (size_t i = base.size() + 1; i < name.size(); ++i) {
      char c = name[i];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
        return false;
    }
    return true;
  };
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!isTemp(name)) continue;
    struct stat st {};
    // Only regular files are deleted, and links are not followed. The return value counts
    // deletions, and a directory that cannot be opened gives 0.
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (unlinkat(dirfd(d), name.c_str(), 0) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

// Blocks until the exclusive lock is held. If open or flock fails, m_fd stays -1 and no lock is
// held.
FileLock::FileLock(const std::string& lockPath) {
  std::string dir = ParentPath(lockPath);
  if (!dir.empty()) MakeDirs(dir);
  m_fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m_fd < 0) return;
  while (flock(m_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(m_fd);
      m_fd = -1;
      return;
    }
  }
}

FileLock::~FileLock() {
  if (m_fd >= 0) {
    flock(m_fd, LOCK_UN);
    close(m_fd);
  }
}

}  // namespace orva::platform
