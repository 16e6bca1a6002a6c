// fuzz_common.cpp - the pieces the fuzz targets share.
#include "fuzz_target.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Does not return, since abort ends the process on the spot; code after a failed check can
// therefore rely on the condition.
void Fuzz_Fail(const char *condition, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
    std::abort();
}

// The pieces are views into the caller's buffer, which must outlive them; nothing is copied.
// Separators are dropped, and two in a row give an empty piece.
std::vector<std::string_view> Fuzz_Split(std::string_view input, char separator, std::size_t maxpieces)
{
    std::vector<std::string_view> pieces;
    // Keeps one place for the remainder pushed after the loop: with maxpieces 2, "a,b,c" gives "a"
    // and "b,c". A maxpieces of 0 or 1 gives the whole input as one piece.
    while (pieces.size() + 1 < maxpieces) {
        const std::size_t at = input.find(separator);
        if (at == std::string_view::npos)
            break;
        pieces.push_back(input.substr(0, at));
        input.remove_prefix(at + 1);
    }
    pieces.push_back(input);
    return pieces;
}

std::string Fuzz_Text(const std::uint8_t *data, std::size_t size)
{
    // The search is bounded by size, so the input needs no terminator.
    const void *zero = std::memchr(data, 0, size);
    return {reinterpret_cast<const char *>(data), zero ? std::size_t(static_cast<const std::uint8_t *>(zero) - data) : size};
}
