// A JPEG decoder with a plain C interface. libjpeg reports errors by longjmp; the jump stays
// inside jpeg_shim.c, whose frames hold no C++ objects, so no destructor is ever skipped.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 on success. Reads only the header.
int tesselin_jpeg_size(const unsigned char* data, size_t size, uint32_t* width, uint32_t* height);

// Decodes the whole image into `pixels` (malloc'd, freed by the caller with free()), as
// 8-bit grey (channels 1) or RGB (channels 3), rows packed. Refuses, before any pixel is
// decoded, an image of more than max_pixels, and a colour space with no RGB form (CMYK);
// stops at the first scan past max_scans. 0 on success, 2 past max_scans, 1 for any other
// failure; on failure nothing is left allocated.
int tesselin_jpeg_decode(const unsigned char* data, size_t size, uint64_t max_pixels, int max_scans,
                         uint32_t* width, uint32_t* height, int* channels, unsigned char** pixels);

#ifdef __cplusplus
}
#endif
