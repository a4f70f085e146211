/* An installer's use of libpingrel.so: linked against it, one report per run, the result
 * printed. Usage: pingrel_report setup|run|uninstall VERSION CODE
 *                 pingrel_report update OLD NEW CODE
 * An argument "(null)" is passed as a null pointer. */
#include <stdio.h>
#include <string.h>

#include "pingrel/Pingrel.h"

static const char* Arg(const char* a) { return strcmp(a, "(null)") == 0 ? NULL : a; }

int main(int argc, char** argv) {
  int r;
  if (argc == 4 && strcmp(argv[1], "setup") == 0) {
    r = SendSetUpMessage(Arg(argv[2]), Arg(argv[3]));
  } else if (argc == 4 && strcmp(argv[1], "run") == 0) {
    r = SendRunMessage(Arg(argv[2]), Arg(argv[3]));
  } else if (argc == 4 && strcmp(argv[1], "uninstall") == 0) {
    r = SendUninstallMessage(Arg(argv[2]), Arg(argv[3]));
  } else if (argc == 5 && strcmp(argv[1], "update") == 0) {
    r = SendUpdateMessage(Arg(argv[2]), Arg(argv[3]), Arg(argv[4]));
  } else {
    fprintf(stderr, "usage: pingrel_report setup|run|uninstall VERSION CODE | update OLD NEW CODE\n");
    return 2;
  }
  printf("%d\n", r);
  return 0;
}
