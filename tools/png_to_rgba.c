/* Decodes a PNG into raw 8-bit RGBA pixels, rows top to bottom, no padding.
   Usage: png-to-rgba INPUT.png WIDTH HEIGHT OUTPUT */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s INPUT WIDTH HEIGHT OUTPUT\n", argv[0]);
    return 2;
  }
  GError* error = NULL;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!pixbuf) {
    fprintf(stderr, "%s: %s\n", argv[1], error->message);
    return 1;
  }
  int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  /* The size is checked, never scaled to. Text that is no number reads as 0 in atoi and so matches
     no image. */
  if (width != atoi(argv[2]) || height != atoi(argv[3]) ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    fprintf(stderr, "%s: expected %sx%s with 8 bits a channel, found %dx%d\n", argv[1], argv[2],
            argv[3], width, height);
    return 1;
  }
  /* Either branch yields a reference of its own, so both unrefs at the end are needed. An image
     without alpha gets an opaque channel. */
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf)
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  FILE* out = fopen(argv[4], "wbe");
  if (!out) {
    perror(argv[4]);
    return 1;
  }
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  /* Rows in memory may be padded: the stride can exceed width * 4. Writing row by row drops that
     padding from the output. */
  int stride = gdk_pixbuf_get_rowstride(rgba);
  for (int y = 0; y < height; ++y) fwrite(pixels + (size_t)y * stride, 4, (size_t)width, out);
  if (fclose(out) != 0) {
    perror(argv[4]);
    return 1;
  }
  g_object_unref(rgba);
  g_object_unref(pixbuf);
  return 0;
}
