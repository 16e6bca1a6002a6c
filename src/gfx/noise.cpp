// noise.cpp - midpoint-displacement image noise and 4D lattice value noise.
#include "gfx/noise.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "core/mathlib.h"
#include "core/zone.h"

namespace {

// Sides of 1 << k, k >= 0: the first power of two not below n is n itself.
bool Noise_IsPowerOfTwo(int n)
{
    return n > 0 && Math_CeilPowerOfTwo(static_cast<std::uint32_t>(n)) == static_cast<std::uint32_t>(n);
}

// The grid both generators start from, or 0 after the message.
int Noise_StartGrid(int size, int startgrid)
{
    if (!Noise_IsPowerOfTwo(size)) {
        Con_Printf("fractalnoise: size must be power of 2\n");
        return 0;
    }
    if (!Noise_IsPowerOfTwo(startgrid)) {
        Con_Printf("fractalnoise: grid must be power of 2\n");
        return 0;
    }
    return startgrid < size ? startgrid : size;
}

// The displacement levels over a wrapping square of T, shared by the int
// buffer and the in-place bytes. Each level adds rand() & amplitude at its
// lattice points (Add wraps as the element type requires), then fills the
// cell centres (diamond) and the edge midpoints (square) from four
// neighbours' average.
template <typename T, typename Add>
void Noise_Displace(T *n, int size, int grid, int amplitude, Add add)
{
    const int mask = size - 1;
    auto at = [n, size, mask](int x, int y) -> T & {
        return n[static_cast<std::size_t>(y & mask) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x & mask)];
    };
    for (int g = grid;; g >>= 1) {
        amplitude >>= 1;
        for (int y = 0; y < size; y += g)
            for (int x = 0; x < size; x += g)
                at(x, y) = add(at(x, y), std::rand() & amplitude);
        if (g == 1)
            break;
        const int h = g >> 1;
        for (int y = 0; y < size; y += g)
            for (int x = 0; x < size; x += g)
                at(x + h, y + h) = T((at(x, y) + at(x + g, y) + at(x, y + g) + at(x + g, y + g)) >> 2);
        for (int y = 0; y < size; y += g)
            for (int x = 0; x < size; x += g) {
                at(x + h, y) = T((at(x, y) + at(x + g, y) + at(x + h, y - h) + at(x + h, y + h)) >> 2);
                at(x, y + h) = T((at(x, y) + at(x, y + g) + at(x - h, y + h) + at(x + h, y + h)) >> 2);
            }
    }
}

constexpr int NOISE4D_TABLE = 256;
// A first random value of exactly 0 marks the tables as not made.
constinit float noise4d_random[NOISE4D_TABLE] = {};
constinit int noise4d_hash[NOISE4D_TABLE] = {};

void Noise_Make4DTables()
{
    for (float &r : noise4d_random)
        r = float(std::rand() / 2147483647.0 * 2.0 - 1.0);
    for (int &h : noise4d_hash)
        h = int(std::rand() * 256.0 / 2147483648.0) & 255;
}

// The lattice cell (wrapped to 0-255) and the fraction within it.
void Noise_Cell(float c, int *c0, float *f)
{
    const double cell = std::floor(double(c));
    *f = float(double(c) - cell);
    // fmod keeps the cell's low bits where a cast of a large float would not.
    *c0 = int(std::fmod(cell, 256.0)) & 255;
}

}  // namespace

void fractalnoise(unsigned char *noise, int size, int startgrid)
{
    const int grid = Noise_StartGrid(size, startgrid);
    if (!grid)
        return;
    const std::size_t count = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
    int *n = static_cast<int *>(Mem_Alloc(temp_pool, nullptr, count * sizeof(int)));
    Noise_Displace(n, size, grid, 0xFFFF, [](int v, int r) { return v + r; });
    int minimum = 0, maximum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (n[i] < minimum)
            minimum = n[i];
        if (n[i] > maximum)
            maximum = n[i];
    }
    const int range = maximum - minimum + 1;
    for (std::size_t i = 0; i < count; ++i)
        noise[i] = static_cast<unsigned char>(((n[i] - minimum) << 8) / range);
    Mem_Free(n);
}

void fractalnoise_inplace(unsigned char *noise, int size, int startgrid)
{
    const int grid = Noise_StartGrid(size, startgrid);
    if (!grid)
        return;
    std::memset(noise, 0, static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
    Noise_Displace(noise, size, grid, 255, [](unsigned char v, int r) { return static_cast<unsigned char>(v + r); });
}

float valuenoise4d(float x, float y, float z, float w)
{
    if (noise4d_random[0] == 0)
        Noise_Make4DTables();
    int c[4];
    float f[4];
    Noise_Cell(x, &c[0], &f[0]);
    Noise_Cell(y, &c[1], &f[1]);
    Noise_Cell(z, &c[2], &f[2]);
    Noise_Cell(w, &c[3], &f[3]);
    // The 16 corners, bit 0 choosing the x cell, bit 3 the w cell; then the
    // blend folds x first, then y, z and w.
    float v[16];
    for (int i = 0; i < 16; ++i) {
        const int a = (c[0] + (i & 1)) & 255, b = (c[1] + (i >> 1 & 1)) & 255;
        const int cz = (c[2] + (i >> 2 & 1)) & 255, d = (c[3] + (i >> 3 & 1)) & 255;
        v[i] = noise4d_random[noise4d_hash[noise4d_hash[noise4d_hash[d] ^ cz] ^ b] ^ a];
    }
    for (int axis = 0, count = 16; axis < 4; ++axis) {
        count >>= 1;
        for (int i = 0; i < count; ++i)
            v[i] = v[2 * i] * (1 - f[axis]) + v[2 * i + 1] * f[axis];
    }
    return v[0];
}
