/* An installer's use of libcardstrap.so: linked against it, Add called once, the result
 * printed. Usage: cardstrap_add [FOLDER] (FOLDER becomes the working folder first). */
#include <stdio.h>
#include <unistd.h>

#include "cardstrap/Cardstrap.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && chdir(argv[1]) != 0)) {
    fprintf(stderr, "usage: cardstrap_add [FOLDER]\n");
    return 2;
  }
  printf("%d\n", Add());
  return 0;
}
