// Info strings: the input's lines are the buffer size, the starting text, a
// key and a value. Setting never writes outside the buffer; on a well-formed
// text it either stores the value (a get then returns it whole) or leaves the
// text as it was. A get never writes outside its value buffer.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/common_text.h"
#include "fuzz_target.h"

namespace {

constexpr std::size_t GUARD = 32;          // bytes after each buffer that must stay untouched
constexpr unsigned char GUARD_BYTE = 0xA5;

// A buffer of size bytes followed by guard bytes.
struct guarded_t {
    std::vector<char> bytes;
    explicit guarded_t(std::size_t size) : bytes(size + GUARD, char(GUARD_BYTE)) {}
    char *data() { return bytes.data(); }
    bool GuardIntact() const
    {
        return std::all_of(bytes.end() - GUARD, bytes.end(), [](char c) { return (unsigned char)(c) == GUARD_BYTE; });
    }
};

std::size_t InfoString_FuzzSize(std::string_view line, std::size_t lo, std::size_t hi)
{
    const long n = std::strtol(std::string(line).c_str(), nullptr, 10);
    return std::clamp<std::size_t>(std::size_t(std::max(n, 0L)), lo, hi);
}

// A text without the terminator the piece may hold.
std::string InfoString_Text(std::string_view piece)
{
    return std::string(piece.substr(0, piece.find('\0')));
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {"64\n\\name\\player\\team\\red\nteam\nblue", "16\n\\a\\1\\b\\2\nc\nlong value that will not fit",
            "512\n\\k\\v\nk\n", "8\nnot an info string\nkey\nv"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::vector<std::string_view> lines =
        Fuzz_Split(std::string_view(reinterpret_cast<const char *>(data), size), '\n', 4);
    if (lines.size() < 4)
        return 0;
    const std::size_t infosize = InfoString_FuzzSize(lines[0], 1, 4096);
    const std::string key = InfoString_Text(lines[2]);
    const std::string value = InfoString_Text(lines[3]);

    guarded_t info(infosize);
    const std::string start = InfoString_Text(lines[1]).substr(0, infosize - 1);
    std::memcpy(info.data(), start.c_str(), start.size() + 1);

    InfoString_SetValue(info.data(), infosize, key.c_str(), value.c_str());
    FUZZ_CHECK(info.GuardIntact());
    const std::string after(info.data(), strnlen(info.data(), infosize));
    FUZZ_CHECK(after.size() < infosize);

    // The value buffer is as large as the value, so a longer result would show.
    const std::size_t valuesize = value.size() + 1;
    guarded_t got(valuesize);
    const char *found = InfoString_GetValue(info.data(), key.c_str(), got.data(), valuesize);
    FUZZ_CHECK(got.GuardIntact());
    if (found)
        FUZZ_CHECK(std::strlen(found) < valuesize);
    const bool storable = !key.empty() && key.find_first_of("\\\"") == std::string::npos &&
                          value.find_first_of("\\\"") == std::string::npos;
    // A text with a key lacking its value pairs whatever follows differently.
    const bool wellformed = start.empty() || (start[0] == '\\' && std::count(start.begin(), start.end(), '\\') % 2 == 0);
    if (storable && !value.empty() && wellformed)
        FUZZ_CHECK(after == start || (found && value == found));
    else if (!storable)
        FUZZ_CHECK(after == start);
    InfoString_Print(info.data());
    return 0;
}
