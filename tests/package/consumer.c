/* A Linux program built against the installed library: a few exports that need no driver. */
#include <qzwfpapi.h>
#include <stdio.h>

int main(void) {
  unsigned char* block = qzCfwAlloc(16);
  if (block == NULL || block[15] != 0) return puts("FAILED qzCfwAlloc"), 1;
  if (qzCfwFree(block) == 0) return puts("FAILED qzCfwFree"), 1;
  int32_t status = qzCfwGetDriverVersion(NULL, NULL, NULL, NULL);
  if (status != QZ_CFW_E_INVALID) return printf("FAILED qzCfwGetDriverVersion: %d\n", status), 1;
  puts("consumer ok");
  return 0;
}
