// jpeg.cpp - in-memory JPEG compression under a byte limit. It makes no
// picture today: every request fails, so callers send a picture of 0 bytes.
#include "gfx/jpeg.h"

bool JPEG_CompressToSize(const char *, int, unsigned char **data, std::size_t *size)
{
    *data = nullptr;
    *size = 0;
    return false;
}
