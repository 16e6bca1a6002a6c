// utf8_casegen - build-time generator of the Unicode 6.0 simple case tables.
// Reads a newer UnicodeData.txt and DerivedAge.txt, keeps the mappings whose
// source and target both existed in 6.0, and writes two-level delta tables.
//
// usage: utf8_casegen UnicodeData.txt DerivedAge.txt output.h
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint32_t CODE_POINTS = 0x110000;
constexpr std::uint32_t PAGE_SIZE = 256;
constexpr int AGE_MAJOR = 6, AGE_MINOR = 0;

using page_t = std::vector<std::int32_t>;   // PAGE_SIZE deltas

[[noreturn]] void CaseGen_Fail(const std::string &file, int line, const char *what)
{
    std::fprintf(stderr, "utf8_casegen: %s:%d: %s\n", file.c_str(), line, what);
    std::exit(1);
}

// Parses hexadecimal digits filling the whole field; false for anything else.
bool CaseGen_ParseHex(std::string_view field, std::uint32_t *value)
{
    if (field.empty() || field.size() > 6)
        return false;
    std::uint32_t v = 0;
    for (char c : field) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0)
            return false;
        v = v * 16 + std::uint32_t(digit);
    }
    if (v >= CODE_POINTS)
        return false;
    *value = v;
    return true;
}

std::string_view CaseGen_Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> CaseGen_Split(std::string_view line, char separator)
{
    std::vector<std::string_view> fields;
    for (;;) {
        std::size_t at = line.find(separator);
        fields.push_back(CaseGen_Trim(line.substr(0, at)));
        if (at == std::string_view::npos)
            return fields;
        line.remove_prefix(at + 1);
    }
}

// Lines of "first[..last] ; major.minor # comment": marks the code points of
// an age at or below the kept version.
std::vector<bool> CaseGen_ReadAges(const std::string &file)
{
    std::ifstream in(file);
    if (!in)
        CaseGen_Fail(file, 0, "cannot open");
    std::vector<bool> existed(CODE_POINTS);
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        std::string_view line = text;
        line = CaseGen_Trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        const auto fields = CaseGen_Split(line, ';');
        const auto range = fields[0];
        const std::size_t dots = range.find("..");
        std::uint32_t first, last;
        int major = 0, minor = 0;
        if (fields.size() != 2 || !CaseGen_ParseHex(range.substr(0, dots), &first) ||
            !CaseGen_ParseHex(dots == std::string_view::npos ? range : range.substr(dots + 2), &last) ||
            last < first || std::sscanf(std::string(fields[1]).c_str(), "%d.%d", &major, &minor) != 2)
            CaseGen_Fail(file, number, "malformed age line");
        if (major < AGE_MAJOR || (major == AGE_MAJOR && minor <= AGE_MINOR))
            for (std::uint32_t c = first; c <= last; ++c)
                existed[c] = true;
    }
    return existed;
}

struct casegen_tables_t {
    std::map<std::uint32_t, page_t> upper, lower;   // page number -> deltas
};

void CaseGen_Add(std::map<std::uint32_t, page_t> &pages, std::uint32_t from, std::uint32_t to)
{
    page_t &page = pages[from / PAGE_SIZE];
    page.resize(PAGE_SIZE);
    page[from % PAGE_SIZE] = std::int32_t(to) - std::int32_t(from);
}

casegen_tables_t CaseGen_ReadMappings(const std::string &file, const std::vector<bool> &existed)
{
    constexpr std::size_t FIELD_UPPER = 12, FIELD_LOWER = 13;
    std::ifstream in(file);
    if (!in)
        CaseGen_Fail(file, 0, "cannot open");
    casegen_tables_t tables;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        if (CaseGen_Trim(text).empty())
            continue;
        const auto fields = CaseGen_Split(text, ';');
        std::uint32_t code;
        if (fields.size() < 15 || !CaseGen_ParseHex(fields[0], &code))
            CaseGen_Fail(file, number, "malformed character line");
        if (!existed[code])
            continue;
        const struct { std::size_t field; std::map<std::uint32_t, page_t> &pages; } targets[] = {
            {FIELD_UPPER, tables.upper},
            {FIELD_LOWER, tables.lower},
        };
        for (const auto &t : targets) {
            std::uint32_t to;
            if (fields[t.field].empty())
                continue;
            if (!CaseGen_ParseHex(fields[t.field], &to))
                CaseGen_Fail(file, number, "malformed case mapping");
            if (existed[to])
                CaseGen_Add(t.pages, code, to);
        }
    }
    return tables;
}

// Page index over [0, pagecount): 0 is the shared page of no mappings.
void CaseGen_Write(std::FILE *out, const char *name, const std::map<std::uint32_t, page_t> &pages,
                   std::uint32_t pagecount)
{
    std::fprintf(out, "constexpr std::uint8_t utf8_%s_pages[UTF8_CASE_PAGES] = {", name);
    int next = 1;
    for (std::uint32_t p = 0; p < pagecount; ++p)
        std::fprintf(out, "%s%d,", p % 32 ? "" : "\n    ", pages.count(p) ? next++ : 0);
    std::fprintf(out, "\n};\nconstexpr std::int32_t utf8_%s_deltas[%d][%u] = {\n    {},\n", name, next,
                 PAGE_SIZE);
    for (const auto &[number, deltas] : pages) {
        std::fprintf(out, "    {  // U+%04X", number * PAGE_SIZE);
        for (std::uint32_t i = 0; i < PAGE_SIZE; ++i)
            std::fprintf(out, "%s%d,", i % 16 ? "" : "\n        ", deltas[i]);
        std::fprintf(out, "\n    },\n");
    }
    std::fprintf(out, "};\n");
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: utf8_casegen UnicodeData.txt DerivedAge.txt output.h\n");
        return 1;
    }
    const casegen_tables_t tables = CaseGen_ReadMappings(argv[1], CaseGen_ReadAges(argv[2]));
    if (tables.upper.empty() || tables.lower.empty())
        CaseGen_Fail(argv[1], 0, "no case mappings found");
    const std::uint32_t pagecount = std::max(tables.upper.rbegin()->first, tables.lower.rbegin()->first) + 1;
    if (tables.upper.size() >= 255 || tables.lower.size() >= 255)
        CaseGen_Fail(argv[1], 0, "too many pages for a byte index");

    std::FILE *out = std::fopen(argv[3], "w");
    if (!out)
        CaseGen_Fail(argv[3], 0, "cannot write");
    std::fprintf(out,
                 "// Generated by utf8_casegen from the Unicode character database: the simple\n"
                 "// case mappings of Unicode 6.0 as deltas, by pages of %u code points. Do not edit.\n"
                 "#pragma once\n#include <cstdint>\n\n"
                 "constexpr std::uint32_t UTF8_CASE_PAGE_SIZE = %u;\n"
                 "constexpr std::uint32_t UTF8_CASE_PAGES = %u;  // no mapping at or above these pages\n\n",
                 PAGE_SIZE, PAGE_SIZE, pagecount);
    CaseGen_Write(out, "toupper", tables.upper, pagecount);
    CaseGen_Write(out, "tolower", tables.lower, pagecount);
    if (std::fclose(out) != 0)
        CaseGen_Fail(argv[3], 0, "write failed");
    return 0;
}
