#pragma once
// A file descriptor with one owner: closed when the owner goes, handed on by moving.
#include <unistd.h>

#include <utility>

class COrvaUniqueFd {
 public:
  COrvaUniqueFd() = default;
  explicit COrvaUniqueFd(int fd) : m_fd(fd) {}
  COrvaUniqueFd(COrvaUniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  COrvaUniqueFd& operator=(COrvaUniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.m_fd, -1));
    return *this;
  }
  COrvaUniqueFd(const COrvaUniqueFd&) = delete;
  COrvaUniqueFd& operator=(const COrvaUniqueFd&) = delete;
  ~COrvaUniqueFd() { Reset(); }

  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  // Closes the one held (if any) and holds `fd`.
  void Reset(int fd = -1) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};
