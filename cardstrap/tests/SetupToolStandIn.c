/* Stands in for the token vendor's setup library (CCID/libSetupTool.so). Loading it creates
 * "$CARDSTRAP_STANDIN_RECORD.loaded"; eb_Cardstrap writes its two arguments to
 * "$CARDSTRAP_STANDIN_RECORD.call" as UTF-16LE units, each followed by a zero unit, and
 * returns $CARDSTRAP_STANDIN_RESULT. Built a second time without eb_Cardstrap. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>

static void Touch(const char* suffix, const char16_t* a, const char16_t* b) {
  const char* base = getenv("CARDSTRAP_STANDIN_RECORD");
  char path[4096];
  if (base == NULL || snprintf(path, sizeof path, "%s%s", base, suffix) >= (int)sizeof path) return;
  FILE* f = fopen(path, "wb");
  if (f == NULL) return;
  const char16_t* args[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    if (args[i] == NULL) continue;
    for (size_t n = 0; n <= 4096; ++n) {
      unsigned char le[2] = {(unsigned char)(args[i][n] & 0xFF), (unsigned char)(args[i][n] >> 8)};
      fwrite(le, 1, 2, f);
      if (args[i][n] == 0) break;
    }
  }
  fclose(f);
}

__attribute__((constructor)) static void Loaded(void) { Touch(".loaded", NULL, NULL); }

#ifndef STANDIN_WITHOUT_EXPORT
int eb_Cardstrap(const char16_t* lpcwsInfPath, const char16_t* lpcwsHardwareId) {
  Touch(".call", lpcwsInfPath, lpcwsHardwareId);
  const char* result = getenv("CARDSTRAP_STANDIN_RESULT");
  return result ? atoi(result) : 1;
}
#endif
