// fuzz_target.h - what every fuzz target defines beside libFuzzer's entry
// point, and the check that reports a broken invariant.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

// Seed inputs the target builds by code (packs and programs from the
// fixtures); the replay runs them and writes them out as make fuzz's start.
std::vector<std::string> FuzzTarget_Seeds();

// Prints the failed condition and aborts: libFuzzer saves the input, the
// replay fails its test.
[[noreturn]] void Fuzz_Fail(const char *condition, const char *file, int line);
#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : Fuzz_Fail(#condition, __FILE__, __LINE__))

// The input as text: up to its first zero byte.
std::string Fuzz_Text(const std::uint8_t *data, std::size_t size);

// The input split at each separator; the last piece runs to the end.
std::vector<std::string_view> Fuzz_Split(std::string_view input, char separator, std::size_t maxpieces);
