#pragma once
#include <stdio.h>

/* The image's signature and its signer's key live in two sections of the runtime, zero-filled
 * until the packaging step writes them in place:
 *   .sha256_sig  an armored detached signature over the lowercase hex SHA-256 of the whole image
 *                file, computed with the bytes of both sections taken as zeros; NUL-padded
 *   .sig_key     the signer's armored public key, for information only; NUL-padded */
enum { IMAGE_SIGNATURE_SIZE = 1024, IMAGE_SIGNING_KEY_SIZE = 8192 };

/* Prints the signature (--appimage-signature); 0, or 1 when the image is not signed. */
int print_image_signature(FILE* out);
