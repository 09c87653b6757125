/* An application image's program for the tests: records that it ran, and with how many
   arguments, in the file named by VELTO_TEST_IMAGE_RECORD. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  (void)argv;
  const char* record = getenv("VELTO_TEST_IMAGE_RECORD");
  if (record == NULL) return 1;
  char part[4096];
  snprintf(part, sizeof part, "%s.part", record);
  FILE* out = fopen(part, "w");
  if (out == NULL) return 1;
  fprintf(out, "ran with %d arguments\n", argc - 1);
  fclose(out);
  return rename(part, record) == 0 ? 0 : 1;
}
