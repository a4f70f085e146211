#pragma once
// The control door of the software test tokens (libsoftskf.so, libp11shim.so): one-line text
// commands on a Unix socket whose path an environment variable names, so that a test can drive
// a token inside a running agent, and the small command that sends them.
//
// Server: one thread; one client at a time; lines of at most 4096 bytes; each line gets one
// reply line from the handler ("OK", "OK <text>" or "ERR 0x<code> <text>"); an idle client is
// dropped after 10 s. Only processes of the same user may connect (the socket is mode 0600
// and the peer's uid is checked). A socket file nobody answers on is a leftover and is
// replaced; one that answers is left alone (no second server).
#include <functional>
#include <string>

namespace orva::tools {

using ControlHandler = std::function<std::string(const std::string& line)>;

// Starts the server on `path` (no-op when one runs). `tag` prefixes diagnostics on stderr.
void StartControlServer(const std::string& path, ControlHandler handler, const char* tag);
// Stops the server and removes its socket file.
void StopControlServer();

// Sends one line to the server at `path` and returns the reply line; false on a connection
// failure or no reply within 10 s (`reply` then says why).
bool SendControlLine(const std::string& path, const std::string& line, std::string& reply);

// main() of a control command: "<prog> [-s SOCKET] COMMAND [ARGS...]", the socket defaulting to
// the environment variable `envVar`. Prints the reply; exit status 0 for "OK...", 1 for a
// refusal, 2 for a usage or connection error.
int RunControlCommand(int argc, char** argv, const char* envVar, const char* usage);

}  // namespace orva::tools
