// p11shimctl: sends one control command to libp11shim.so inside a running program (the module
// listens on the socket named by P11SHIM_CONTROL). The commands are listed in P11ShimControl.h.
// Prints the reply; exit status 0 for "OK", 1 for a refusal, 2 for a usage or connection error.
#include "tools/control/ControlSocket.h"

int main(int argc, char** argv) {
  return orva::tools::RunControlCommand(
      argc, argv, "P11SHIM_CONTROL",
      "  unplug NAME | plug NAME | manufacturer NAME TEXT | serial NAME TEXT | vendor NAME ATTR\n"
      "  lock NAME | unlock NAME | tries NAME N | pull NAME FUNCTION | fail FUNCTION CODE\n"
      "  wait blocking|unsupported | locking require|refuse|any | reset | count FUNCTION | waiters | slots\n");
}
