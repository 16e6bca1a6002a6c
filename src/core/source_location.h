// source_location.h - the caller's file and line, for diagnostics that name the
// call site. libstdc++ 12 offers std::source_location only to compilers with
// __builtin_source_location, which clang 14 lacks; there the same interface is
// built from the older per-field builtins.
#pragma once
#include <cstdint>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
using source_location_t = std::source_location;
#else
class source_location_t {
public:
    // The builtins in the default arguments take the caller's position.
    static constexpr source_location_t current(const char *file = __builtin_FILE(),
                                               const char *function = __builtin_FUNCTION(),
                                               std::uint_least32_t line = __builtin_LINE(),
                                               std::uint_least32_t column = __builtin_COLUMN()) noexcept
    {
        source_location_t where;
        where.site_file = file;
        where.site_function = function;
        where.site_line = line;
        where.site_column = column;
        return where;
    }

    constexpr const char *file_name() const noexcept { return site_file; }
    constexpr const char *function_name() const noexcept { return site_function; }
    constexpr std::uint_least32_t line() const noexcept { return site_line; }
    constexpr std::uint_least32_t column() const noexcept { return site_column; }

private:
    const char *site_file = "";
    const char *site_function = "";
    std::uint_least32_t site_line = 0;
    std::uint_least32_t site_column = 0;
};
#endif
