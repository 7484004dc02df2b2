/* Windows: the process a faulty module leaves running. "se_sleeper SECONDS"
 * sleeps; "se_sleeper SECONDS MARKER" starts "se_sleeper SECONDS" with the
 * handles inherited, appends its process id to MARKER and ends at once. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

int main(int argc, char **argv) {
  if (argc < 2) {
    return 2;
  }
  const DWORD seconds = (DWORD)atoi(argv[1]);
  if (argc < 3) {
    Sleep(seconds * 1000);
    return 0;
  }
  char image[MAX_PATH] = {0};
  GetModuleFileNameA(NULL, image, sizeof image - 1);
  char line[MAX_PATH + 64];
  snprintf(line, sizeof line, "\"%s\" %lu", image, (unsigned long)seconds);
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
    return 1;
  }
  FILE *marker = fopen(argv[2], "a");
  if (marker) {
    fprintf(marker, "%lu\n", (unsigned long)process.dwProcessId);
    fclose(marker);
  }
  return 0;
}
