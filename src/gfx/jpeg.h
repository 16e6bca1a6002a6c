// jpeg.h - pictures compressed in memory under a byte limit, for the server
// game to send to its clients.
#pragma once
#include <cstddef>

// A JPEG of the named picture no larger than limit bytes: *data (owned by
// the image code, never freed by the caller) and *size. Pictures are not
// compressed yet, so this always gives false.
bool JPEG_CompressToSize(const char *name, int limit, unsigned char **data, std::size_t *size);
