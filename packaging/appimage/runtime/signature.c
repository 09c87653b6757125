#include "signature.h"

#include <string.h>

/* Named sections with contents of their own in the file (not NOBITS), so that the packaging step
 * finds them through the section headers and can fill them in. */
__attribute__((section(".sha256_sig"), used,
               aligned(16))) static const char image_signature[IMAGE_SIGNATURE_SIZE] = {0};
__attribute__((section(".sig_key"), used,
               aligned(16))) static const char image_signing_key[IMAGE_SIGNING_KEY_SIZE] = {0};

/* The compiler sees only the zeros of the initializer; the file holds what was written in place
 * after linking. Hiding the pointer makes it read the mapped bytes. */
static const char* opaque(const char* p) {
  __asm__("" : "+r"(p));
  return p;
}

int print_image_signature(FILE* out) {
  const char* signature = opaque(image_signature);
  size_t length = strnlen(signature, IMAGE_SIGNATURE_SIZE);
  if (length == 0) return 1;
  fwrite(signature, 1, length, out);
  if (signature[length - 1] != '\n') fputc('\n', out);
  return 0;
}
