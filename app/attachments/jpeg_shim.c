#include "attachments/jpeg_shim.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>

// The decoder's working memory, beside the pixels themselves.
#define TESSELIN_JPEG_MEMORY (256L * 1024L * 1024L)

struct shim_error {
  struct jpeg_error_mgr base;
  jmp_buf jump;
};

// A progressive stream may repeat a scan without end: each one costs a pass over every block
// of the image, so a file of a few hundred kilobytes could keep the decoder busy for minutes.
// libjpeg calls the monitor at every scan it reads, and the decoder gives up past the limit.
struct shim_progress {
  struct jpeg_progress_mgr base;
  struct shim_error* error;
  int max_scans;
  volatile int over_limit;  // read back after the jump
};

static void shim_progress_monitor(j_common_ptr info) {
  struct shim_progress* progress = (struct shim_progress*)info->progress;
  if (((j_decompress_ptr)info)->input_scan_number > progress->max_scans) {
    progress->over_limit = 1;
    longjmp(progress->error->jump, 1);
  }
}

static void shim_error_exit(j_common_ptr info) {
  struct shim_error* error = (struct shim_error*)info->err;
  longjmp(error->jump, 1);
}

// Warnings (a corrupt but readable stream) are not printed on the program's error stream.
static void shim_output_message(j_common_ptr info) { (void)info; }

int tesselin_jpeg_size(const unsigned char* data, size_t size, uint32_t* width, uint32_t* height) {
  struct jpeg_decompress_struct info;
  struct shim_error error;
  if (size == 0 || size > (size_t)0xFFFFFFFFu) return 1;
  info.err = jpeg_std_error(&error.base);
  error.base.error_exit = shim_error_exit;
  error.base.output_message = shim_output_message;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return 1;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, (unsigned long)size);
  jpeg_read_header(&info, TRUE);
  *width = info.image_width;
  *height = info.image_height;
  jpeg_destroy_decompress(&info);
  return (*width == 0 || *height == 0) ? 1 : 0;
}

int tesselin_jpeg_decode(const unsigned char* data, size_t size, uint64_t max_pixels,
                         int max_scans, uint32_t* width, uint32_t* height, int* channels,
                         unsigned char** pixels) {
  struct jpeg_decompress_struct info;
  struct shim_error error;
  struct shim_progress progress;
  // volatile: its value must survive the longjmp back into this frame.
  unsigned char* volatile buffer = NULL;
  *pixels = NULL;
  if (size == 0 || size > (size_t)0xFFFFFFFFu) return 1;
  info.err = jpeg_std_error(&error.base);
  error.base.error_exit = shim_error_exit;
  error.base.output_message = shim_output_message;
  progress.base.progress_monitor = shim_progress_monitor;
  progress.error = &error;
  progress.max_scans = max_scans;
  progress.over_limit = 0;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    free(buffer);
    return progress.over_limit ? 2 : 1;
  }
  jpeg_create_decompress(&info);
  info.progress = &progress.base;
  info.mem->max_memory_to_use = TESSELIN_JPEG_MEMORY;
  jpeg_mem_src(&info, data, (unsigned long)size);
  jpeg_read_header(&info, TRUE);
  if (info.image_width == 0 || info.image_height == 0 ||
      (uint64_t)info.image_width * info.image_height > max_pixels) {
    jpeg_destroy_decompress(&info);
    return 1;
  }
  if (info.jpeg_color_space == JCS_GRAYSCALE) {
    info.out_color_space = JCS_GRAYSCALE;
  } else if (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB) {
    info.out_color_space = JCS_RGB;
  } else {
    jpeg_destroy_decompress(&info);
    return 1;
  }
  jpeg_start_decompress(&info);
  {
    const size_t stride = (size_t)info.output_width * (size_t)info.output_components;
    buffer = malloc(stride * info.output_height);
    if (buffer == NULL) {
      jpeg_destroy_decompress(&info);
      return 1;
    }
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = buffer + stride * info.output_scanline;
      jpeg_read_scanlines(&info, &row, 1);
    }
  }
  jpeg_finish_decompress(&info);
  *width = info.output_width;
  *height = info.output_height;
  *channels = info.output_components;
  *pixels = buffer;
  jpeg_destroy_decompress(&info);
  return 0;
}
