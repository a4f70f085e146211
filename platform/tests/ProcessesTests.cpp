// Starting programs by argument vector, and ending only this user's processes of this
// program: other programs and the same program under another user are left alone, even
// when their numbers are handed in.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/Processes.h"
#include "testing/TestEnv.h"

using namespace orva::platform;

namespace {

// A copy of this test program that waits (same executable), as `uid` when given; returns
// once it runs as that user.
pid_t ForkSleeper(uid_t uid = static_cast<uid_t>(-1)) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (uid != static_cast<uid_t>(-1) && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) _exit(3);
    (void)!write(ready[1], "r", 1);
    for (;;) pause();
  }
  char c = 0;
  if (pid < 0 || read(ready[0], &c, 1) != 1) pid = -1;
  close(ready[0]);
  close(ready[1]);
  return pid;
}

bool Alive(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == 0;
}

bool Contains(const std::vector<pid_t>& v, pid_t p) { return std::find(v.begin(), v.end(), p) != v.end(); }

}  // namespace

TEST(Processes, StartProgramPassesArgumentsWithoutAShell) {
  std::string dir = orva::testing::MakeTempDir("spawn");
  std::string out = dir + "/out";
  // Shell syntax in an argument stays text.
  std::vector<std::string> argv = {"/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out, "a b", "$(touch x)", "; rm -rf /"};
  pid_t pid = 0;
  ASSERT_EQ(StartProgram(argv, &pid), 0);
  EXPECT_GT(pid, 0);
  for (int i = 0; i < 100 && orva::testing::ReadFile(out).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(orva::testing::ReadFile(out), "a b|$(touch x)|; rm -rf /|");
  EXPECT_NE(StartProgram({"/nonexistent/program"}), 0);
  EXPECT_NE(StartProgram({"no-such-program-anywhere-xyz"}), 0);
  EXPECT_NE(StartProgram({}), 0);
}

TEST(Processes, OnlyThisUsersCopiesOfThisProgramAreFoundAndEnded) {
  uid_t me = getuid();
  pid_t twin = ForkSleeper();
  ASSERT_GT(twin, 0);
  pid_t other = 0;
  ASSERT_EQ(StartProgram({"sleep", "30"}, &other), 0);
  pid_t stranger = me == 0 ? ForkSleeper(4242) : 0;
  ASSERT_GE(stranger, 0);

  std::vector<pid_t> found = FindOwnProgramProcesses(me);
  EXPECT_TRUE(Contains(found, twin));
  EXPECT_FALSE(Contains(found, getpid()));
  EXPECT_FALSE(Contains(found, other));
  if (stranger) {
    EXPECT_FALSE(Contains(found, stranger));
  }
  EXPECT_EQ(ProcessExecutable(twin), ProcessExecutable(getpid()));

  // Numbers of other programs and users handed in are checked again and left alone.
  std::vector<pid_t> all = {twin, other};
  if (stranger) all.push_back(stranger);
  EXPECT_EQ(EndProcesses(all, me, 2000), 1u);
  for (int i = 0; i < 100 && Alive(twin); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(Alive(twin));
  EXPECT_EQ(kill(other, 0), 0);
  if (stranger) {
    EXPECT_TRUE(Alive(stranger));
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
  }
  kill(other, SIGKILL);
}

TEST(Processes, AProcessThatIgnoresTheRequestIsForced) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGTERM, SIG_IGN);
    (void)!write(ready[1], "r", 1);
    for (;;) pause();
  }
  ASSERT_GT(pid, 0);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(EndProcesses({pid}, getuid(), 300), 1u);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}
