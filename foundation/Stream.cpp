/*
 * Implements the stream interface over two backings: an open file descriptor and a growable byte
 * vector, plus two helpers any stream user can call. CFileStream passes each Read, Write and Seek
 * to the matching POSIX call and turns errno into Windows error numbers through the platform map.
 * OpenFile must succeed first; until then Read, Write, Seek and Commit return ORVA_E_INVALID_CALL.
 * CMemoryStream keeps a position that may lie past the end of its data: Write grows the vector to
 * reach it, and Read there yields zero bytes. GetStreamSize leaves the stream at position zero.
 */
#include "foundation/Stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/LogFile.h"
#include "platform/ErrnoMap.h"

// The size is found by seeking to the end and then rewinding to the start, so the stream ends at
// position 0 whatever position it had before. If either seek fails, pullSize is left unchanged and
// the position may be at the end.
uint32_t GetStreamSize(IStream* pStream, uint64_t* pullSize) {
  if (pStream == nullptr || pullSize == nullptr) return ORVA_E_INVALID_PARAM;
  uint64_t end = 0;
  uint32_t r = pStream->Seek(0, STREAM_SEEK_END, &end);
  if (r != 0) return r;
  r = pStream->Seek(0, STREAM_SEEK_SET, nullptr);
  if (r != 0) return r;
  *pullSize = end;
  return ORVA_OK;
}

// A zero count succeeds without touching the stream, even a null one. Every failure, including a
// write that reports fewer bytes than cb, becomes ORVA_E_STREAM_WRITE, so the underlying code
// appears only in the log.
uint32_t OrvaWriteAll(IStream* pStream, const void* pb, uint32_t cb) {
  if (cb == 0) return ORVA_OK;
  uint32_t ulWritten = 0;
  uint32_t ulRes = pStream ? pStream->Write(pb, cb, &ulWritten) : ORVA_E_INVALID_PARAM;
  if (ulRes != ORVA_OK || ulWritten != cb) {
    ORVA_LOG_ERROR("Write data to stream failed! ulRes=0x%x", ulRes);
    return ORVA_E_STREAM_WRITE;
  }
  return ORVA_OK;
}

CFileStream::~CFileStream() { CloseFile(); }

// Any file the object already holds is closed first, so a failed open leaves the object closed.
// Each failure is logged with its Windows number but returned as ORVA_E_CREATE_FILE.
uint32_t CFileStream::OpenFile(const std::string& lpctFile, Access access, bool bCreate) {
  ORVA_LOG_BEGIN();
  CloseFile();
  if (lpctFile.empty()) {
    ORVA_LOG_ERROR("lpctFile is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The file is opened without truncation first, so that an open that the sharing rule
  // refuses leaves the file as it was.
  int flags = O_CLOEXEC | (access == AccessWrite ? O_RDWR : O_RDONLY);
  if (bCreate) flags |= O_CREAT;
  int fd = open(lpctFile.c_str(), flags, 0644);
  uint32_t win = 0;
  if (fd < 0) {
    win = orva::platform::WinErrorFromErrno(errno, lpctFile);
  } else {
    struct stat st {};
    // POSIX lets a directory be opened read-only, so a directory is refused here with access
    // denied.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      win = orva::platform::kWinErrorAccessDenied;
    } else if (flock(fd, (bCreate || access == AccessWrite ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      win = orva::platform::kWinErrorSharingViolation;
    } else if (bCreate && ftruncate(fd, 0) != 0) {
      win = orva::platform::WinErrorFromErrno(errno, lpctFile);
    }
    // Every failure after a successful open closes the descriptor, so none is left behind.
    if (win != 0) close(fd);
  }
  if (win != 0) {
    ORVA_LOG_ERROR("CreateFile() failed! ulRes = 0x%x", win);
    return ORVA_E_CREATE_FILE;
  }
  m_hFile = fd;
  m_path = lpctFile;
  ORVA_LOG_END();
  return ORVA_OK;
}

// With no file open this does nothing and still returns ORVA_OK, which lets the destructor and
// OpenFile call it unconditionally.
uint32_t CFileStream::CloseFile() {
  if (m_hFile >= 0) {
    flock(m_hFile, LOCK_UN);
    close(m_hFile);
    m_hFile = -1;
  }
  return ORVA_OK;
}

uint32_t CFileStream::Read(void* pv, uint32_t cb, uint32_t* pcbRead) {
  if (m_hFile < 0) {
    ORVA_LOG_ERROR("m_hFile is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (pv == nullptr || pcbRead == nullptr) {
    ORVA_LOG_ERROR("pv or pcbRead is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // A zero-byte request is an error here, while CMemoryStream::Read accepts it.
  if (cb == 0) {
    ORVA_LOG_ERROR("cb is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  *pcbRead = 0;
  // The read is retried only when a signal interrupts it. A short count is returned as is, and 0
  // bytes with ORVA_OK means end of file.
  ssize_t n;
  do {
    n = read(m_hFile, pv, cb);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    uint32_t hr = orva::platform::WinErrorFromErrno(errno);
    ORVA_LOG_ERROR("ReadFile() failed! hr = 0x%x", hr);
    return hr;
  }
  *pcbRead = static_cast<uint32_t>(n);
  return ORVA_OK;
}

uint32_t CFileStream::Write(const void* pv, uint32_t cb, uint32_t* pcbWritten) {
  if (m_hFile < 0) {
    ORVA_LOG_ERROR("m_hFile is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (pv == nullptr || pcbWritten == nullptr) {
    ORVA_LOG_ERROR("pv or pcbWritten is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (cb == 0) {
    ORVA_LOG_ERROR("cb is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  *pcbWritten = 0;
  // One write call; a short write from the kernel is continued so that the count asked
  // for reaches the file (a plain file only writes short on a full disk or a signal).
  const auto* p = static_cast<const uint8_t*>(pv);
  uint32_t done = 0;
  while (done < cb) {
    ssize_t n = write(m_hFile, p + done, cb - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero return from write is treated as a full disk (ENOSPC) so the loop cannot spin.
    // pcbWritten then holds the bytes already written, so the caller can tell how far the file
    // got.
    if (n <= 0) {
      uint32_t hr = orva::platform::WinErrorFromErrno(n < 0 ? errno : ENOSPC);
      ORVA_LOG_ERROR("WriteFile() failed! hr = 0x%x", hr);
      *pcbWritten = done;
      return hr;
    }
    done += static_cast<uint32_t>(n);
  }
  *pcbWritten = done;
  return ORVA_OK;
}

uint32_t CFileStream::Seek(int64_t dlibMove, uint32_t dwOrigin, uint64_t* plibNewPosition) {
  if (m_hFile < 0) {
    ORVA_LOG_ERROR("m_hFile is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  int whence;
  switch (dwOrigin) {
    case STREAM_SEEK_SET:
      whence = SEEK_SET;
      break;
    case STREAM_SEEK_CUR:
      whence = SEEK_CUR;
      break;
    case STREAM_SEEK_END:
      whence = SEEK_END;
      break;
    default:
      ORVA_LOG_ERROR("dwOrigin is wrong! dwOrigin = 0x%x", dwOrigin);
      return ORVA_E_INVALID_PARAM;
  }
  // dlibMove is signed, so STREAM_SEEK_END with a negative move goes back from the end. lseek also
  // accepts positions past the end.
  off_t pos = lseek(m_hFile, static_cast<off_t>(dlibMove), whence);
  if (pos < 0) {
    uint32_t hr = orva::platform::WinErrorFromErrno(errno);
    ORVA_LOG_ERROR("SetFilePointerEx() filed! hr = 0x%x", hr);
    return hr;
  }
  if (plibNewPosition) *plibNewPosition = static_cast<uint64_t>(pos);
  return ORVA_OK;
}

uint32_t CFileStream::Commit(uint32_t) {
  if (m_hFile < 0) {
    ORVA_LOG_ERROR("m_hFile is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // grfCommitFlags is ignored; the file's data is flushed with fsync.
  fsync(m_hFile);
  return ORVA_OK;
}

uint32_t CMemoryStream::Read(void* pv, uint32_t cb, uint32_t* pcbRead) {
  if (pv == nullptr || pcbRead == nullptr) return ORVA_E_INVALID_PARAM;
  *pcbRead = 0;
  // Seek can leave the position past the end; a read from there returns 0 bytes and ORVA_OK.
  if (m_pos >= m_data.size()) return ORVA_OK;
  uint64_t n = std::min<uint64_t>(cb, m_data.size() - m_pos);
  std::memcpy(pv, m_data.data() + m_pos, static_cast<size_t>(n));
  m_pos += n;
  *pcbRead = static_cast<uint32_t>(n);
  return ORVA_OK;
}

uint32_t CMemoryStream::Write(const void* pv, uint32_t cb, uint32_t* pcbWritten) {
  // A null buffer is accepted only with cb 0, which writes nothing and reports 0.
  if (pv == nullptr && cb != 0) return ORVA_E_INVALID_PARAM;
  // Writing past the end first grows the vector, and resize zero-fills the gap. Example: size 4,
  // m_pos 10, cb 2 gives size 12, bytes 4..9 zero, and data at 10..11.
  if (m_pos + cb > m_data.size()) m_data.resize(static_cast<size_t>(m_pos + cb));
  if (cb) std::memcpy(m_data.data() + m_pos, pv, cb);
  m_pos += cb;
  if (pcbWritten) *pcbWritten = cb;
  return ORVA_OK;
}

uint32_t CMemoryStream::Seek(int64_t dlibMove, uint32_t dwOrigin, uint64_t* plibNewPosition) {
  int64_t base;
  switch (dwOrigin) {
    case STREAM_SEEK_SET:
      base = 0;
      break;
    case STREAM_SEEK_CUR:
      base = static_cast<int64_t>(m_pos);
      break;
    case STREAM_SEEK_END:
      base = static_cast<int64_t>(m_data.size());
      break;
    default:
      return ORVA_E_INVALID_PARAM;
  }
  int64_t np = base + dlibMove;
  // A negative target is refused with the Windows invalid-parameter number and leaves the position
  // unchanged. A target past the end is allowed.
  if (np < 0) return orva::platform::kWinErrorInvalidParameter;
  m_pos = static_cast<uint64_t>(np);
  if (plibNewPosition) *plibNewPosition = m_pos;
  return ORVA_OK;
}

uint32_t CMemoryStream::SetSize(uint64_t size) {
  // The position is not moved. Shrinking below it makes later reads return 0 bytes, and the next
  // write grows the vector again.
  m_data.resize(static_cast<size_t>(size));
  return ORVA_OK;
}

uint32_t CMemoryStream::Stat(ORVA_STATSTG* pstatstg, uint32_t) {
  if (pstatstg == nullptr) return ORVA_E_INVALID_PARAM;
  // Only the size is filled in.
  pstatstg->cbSize = m_data.size();
  return ORVA_OK;
}
