// A Unix datagram socket that collects what a program under test sends to it (service-manager
// notifications, syslog lines).
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace orva::testing {

class DatagramSink {
 public:
  explicit DatagramSink(const std::string& path) {
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    timeval tv{0, 200000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~DatagramSink() { ::close(m_fd); }
  DatagramSink(const DatagramSink&) = delete;
  DatagramSink& operator=(const DatagramSink&) = delete;

  // Waits until a message containing `text` arrives; all received are kept.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (const auto& m : messages)
        if (m.find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      char buf[4096];
      ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n > 0) messages.emplace_back(buf, static_cast<size_t>(n));
    }
  }
  // Everything received, each message followed by "|" (for failure messages).
  std::string All() const {
    std::string s;
    for (const auto& m : messages) s += m + "|";
    return s;
  }
  std::vector<std::string> messages;

 private:
  int m_fd = -1;
};

}  // namespace orva::testing
