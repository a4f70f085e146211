#pragma once
// An HTTP server on a free port of 127.0.0.1, run by a thread of the test, that records the
// target ("/path?query") of every request it reads and then behaves as its mode says. For
// peers whose answer matters less than what they were asked.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orva::testing {

class RecordingHttpServer {
 public:
  enum class Mode {
    Answer,       // the status with a short body, then the connection is closed
    HangUp,       // closes the connection without a word
    Silent,       // holds the connection open and never answers
    HeadersOnly,  // the status and headers announcing a body that never comes
  };

  RecordingHttpServer() = default;
  ~RecordingHttpServer() { Stop(); }
  RecordingHttpServer(const RecordingHttpServer&) = delete;
  RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

  bool Start(Mode mode = Mode::Answer, int status = 200);
  // Closes the listener and every held connection, and joins the thread.
  void Stop();
  int Port() const { return m_port; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path = "") const;
  // Request targets in the order they arrived.
  std::vector<std::string> Targets() const;
  void ClearTargets();

 private:
  void _Run();
  void _Serve(int fd);

  Mode m_mode = Mode::Answer;
  int m_status = 200;
  int m_listenFd = -1;
  int m_wakeFd[2] = {-1, -1};
  int m_port = 0;
  std::thread m_thread;
  std::vector<int> m_held;  // connections of Silent and HeadersOnly, closed at Stop
  mutable std::mutex m_lock;
  std::vector<std::string> m_targets;
};

}  // namespace orva::testing
