#pragma once
// Starting programs and ending the program's own processes. Programs are started with an
// argument vector (posix_spawn), never through a shell, and reaped without blocking anyone.
#include <sys/types.h>

#include <string>
#include <vector>

namespace orva::platform {

// Starts argv[0] with the arguments argv[1..]: an absolute or relative path is used as
// given, a bare name is looked up in PATH. The child inherits the environment and is
// reaped by a detached thread. Returns 0 or an errno value; `pPid` receives the process id.
int StartProgram(const std::vector<std::string>& argv, pid_t* pPid = nullptr);

// Runs argv[0] (as StartProgram finds it) to its end with standard input from /dev/null,
// standard output and error collected into `output`. Returns the exit code, or -1 when it
// could not start (`output` then names the program and the reason) or did not exit.
int RunProgramOutput(const std::vector<std::string>& argv, std::string& output);

// Processes of the same program as this one (their executable is the same file, or was
// replaced at the same path) whose real and effective user ids are both `uid`, this
// process excluded.
std::vector<pid_t> FindOwnProgramProcesses(uid_t uid);

// The executable of a process, as /proc shows it, with " (deleted)" removed; "" when it
// cannot be read.
std::string ProcessExecutable(pid_t pid);

// Ends the given processes: SIGTERM, then SIGKILL to those still running after `graceMs`.
// Each process is held by a pidfd from before its identity is checked again, so a number
// reused meanwhile by an unrelated process is never signalled. Returns how many ended.
size_t EndProcesses(const std::vector<pid_t>& pids, uid_t uid, int graceMs);

}  // namespace orva::platform
