/* A minimal PNG encoder: 8-bit RGB, no interlacing, every row with filter 0, zlib-compressed. */
#ifndef TOVRELA_TOOLS_DEMO_CONTROLLER_PNG_WRITER_H_
#define TOVRELA_TOOLS_DEMO_CONTROLLER_PNG_WRITER_H_

#include <stdbool.h>
#include <stdint.h>

/* `rgb` holds height rows of width * 3 bytes. False when the file cannot be written. */
bool write_png_rgb(const char* path, const uint8_t* rgb, int width, int height);

#endif /* TOVRELA_TOOLS_DEMO_CONTROLLER_PNG_WRITER_H_ */
