// Angle vectors, matrix products and inverses, and MD4 beside OpenSSL's.
#include "core/matrixlib.h"
#include "core/md4.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <vector>

// Angles walk so that no call repeats the previous one; the argument is the roll.
static void BM_AnglesToVectors(benchmark::State &state)
{
    // Slot 2 takes the registered argument, so one function is timed with a roll of 0 and with a
    // roll of 30.
    vec3_t angles = {10, 20, float(state.range(0))};
    vec3_t forward, right, up;
    for (auto _ : state) {
        Angles_ToVectors(angles, forward, right, up);
        benchmark::DoNotOptimize(forward);
        benchmark::DoNotOptimize(right);
        benchmark::DoNotOptimize(up);
        // The angle is not wrapped: starting at 20, it has reached 520 after 1,000 passes.
        angles[1] += 0.5f;
    }
}
BENCHMARK(BM_AnglesToVectors)->Arg(0)->Arg(30);

// Both factors are built before the loop and the product goes to a third matrix, so every pass
// multiplies the same inputs.
static void BM_Mat4Concat(benchmark::State &state)
{
    mat4_t a, b, out;
    Mat4_CreateFromOriginAnglesScale(&a, 1, 2, 3, 10, 20, 30, 1.5f);
    Mat4_CreateFromOriginAnglesScale(&b, -4, 5, -6, -40, 50, 0, 0.5f);
    for (auto _ : state) {
        Mat4_Concat(&out, &a, &b);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Mat4Concat);

static void BM_Mat4InvertFull(benchmark::State &state)
{
    mat4_t m, out;
    Mat4_CreateFromOriginAnglesScale(&m, 1, 2, 3, 10, 20, 30, 1.5f);
    for (auto _ : state) {
        // The return value is consumed as well as the matrix, so the compiler can discard neither.
        benchmark::DoNotOptimize(Mat4_InvertFull(&out, &m));
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Mat4InvertFull);

// Uses the same input as BM_Mat4InvertFull; change the two together or their times stop being
// comparable.
static void BM_Mat4InvertSimple(benchmark::State &state)
{
    mat4_t m, out;
    Mat4_CreateFromOriginAnglesScale(&m, 1, 2, 3, 10, 20, 30, 1.5f);
    for (auto _ : state) {
        Mat4_InvertSimple(&out, &m);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Mat4InvertSimple);

// One MiB of repeatable bytes, shared by both MD4 benchmarks so that they hash identical input.
static std::vector<std::uint8_t> BenchBuffer()
{
    std::vector<std::uint8_t> data(1 << 20);
    // Each byte is bits 24 to 31 of the product: i = 0 gives 0, i = 1 gives 0x9E and i = 2 gives
    // 0x3C.
    for (std::size_t i = 0; i < data.size(); i++)
        data[i] = std::uint8_t(i * 2654435761u >> 24);
    return data;
}

static void BM_MD4Megabyte(benchmark::State &state)
{
    const std::vector<std::uint8_t> data = BenchBuffer();
    std::uint8_t out[MD4_DIGEST_SIZE];
    for (auto _ : state) {
        MD4_BlockDigest(out, data.data(), int(data.size()));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}
BENCHMARK(BM_MD4Megabyte);

// OpenSSL 3 keeps MD4 in its legacy provider, loaded here into a private context.
static void BM_OpenSSLMD4Megabyte(benchmark::State &state)
{
    // Declaration order matters: destruction runs backwards, so the digest is freed first, then
    // the provider is unloaded, and the context that both came from goes last.
    const std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> context(OSSL_LIB_CTX_new(), OSSL_LIB_CTX_free);
    const std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> legacy(
        context ? OSSL_PROVIDER_load(context.get(), "legacy") : nullptr, OSSL_PROVIDER_unload);
    const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
        legacy ? EVP_MD_fetch(context.get(), "MD4", nullptr) : nullptr, EVP_MD_free);
    // One test covers three failures, because a null context or provider leaves the digest null
    // too.
    if (!md) {
        state.SkipWithError("OpenSSL offers no MD4 here");
        return;
    }
    const std::vector<std::uint8_t> data = BenchBuffer();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    for (auto _ : state) {
        // The digest was fetched before the loop, so the provider look-up is not part of the time.
        EVP_Digest(data.data(), data.size(), out, &size, md.get(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}
BENCHMARK(BM_OpenSSLMD4Megabyte);
