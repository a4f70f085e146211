// softskfctl: sends one control command to a software SKF token inside a running program
// (the library listens on the socket named by SOFTSKF_CONTROL).
//   softskfctl [-s SOCKET] plug NAME[,NAME...] | unplug NAME[,NAME...] | reset FILE
//              | fail FUNCTION CODE | event NAME[,NAME...] TYPE | count FUNCTION | waiters
// Prints the token's reply; exit status 0 for "OK", 1 for a refusal, 2 for a usage or
// connection error.
#include "tools/control/ControlSocket.h"

int main(int argc, char** argv) {
  return orva::tools::RunControlCommand(argc, argv, "SOFTSKF_CONTROL",
                                        "  plug NAMES | unplug NAMES | reset FILE | fail FUNCTION CODE\n"
                                        "  event NAMES TYPE | count FUNCTION | waiters\n");
}
