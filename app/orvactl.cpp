// orvactl: sends one JSON command and prints the reply exactly as the agent wrote it.
//   orvactl '<json>'             post it to the running agent (127.0.0.1, ServicePort)
//   orvactl --local '<json>'     run it through the dispatcher in this process
//   without the JSON text the body is read from standard input
// The agent is trusted through the local CA in $ORVADESK_USER_DIR/tls/ca.crt.b64 and must
// present a certificate for orvadesk.localhost. Without ORVADESK_USER_DIR and
// ORVADESK_MACHINE_DIR it finds the running agent's folders (or the demo's of a build tree).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "app/ORVAAgentClient.h"
#include "foundation/LogFile.h"
#include "webservice/ORVAHttpHandler.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: orvactl ['<json>']          post to the running agent\n"
               "       orvactl --local ['<json>']  run through the dispatcher in-process\n"
               "       (without the JSON text the body is read from standard input)\n");
  return 2;
}

int Fail(const char* what) {
  std::fprintf(stderr, "orvactl: %s\n", what);
  return 1;
}

// One POST over TLS to the agent; the reply body goes to standard output byte for byte.
int RunRemote(const std::string& body) {
  std::string reply, error;
  int status = CORVAAgentClient::Post(body, reply, error);
  if (status < 0) return Fail(error.c_str());
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fflush(stdout);
  return status == 200 ? 0 : 1;
}

std::string ReadStdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

int RunLocal(const std::string& body) {
  InitLogFromMachineSettings();
  CORVAHttpHandler handler(nullptr, nullptr);
  handler.SetCallerOrigin(std::nullopt);  // a local program has no origin
  std::string reply;
  handler.ProcessHttpMsg(reply, body);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--local") == 0) {
    if (argc == 2) return RunLocal(ReadStdin());
    if (argc == 3) return RunLocal(argv[2]);
    return Usage();
  }
  if (argc == 2 && argv[1][0] == '-' && argv[1][1] != '\0') return Usage();
  CORVAAgentClient::AdoptAgentFolders();
  if (argc == 1) return RunRemote(ReadStdin());
  if (argc == 2) return RunRemote(argv[1]);
  return Usage();
}
