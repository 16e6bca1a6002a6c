// curl_urls.txt: the input is the file's text. The base found for a pack is
// a whole field of one line (no blank, tab or line break inside it) or the
// fallback.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "net/libcurl.h"

std::vector<std::string> FuzzTarget_Seeds()
{
    return {"a* http://a/\nmaps?.pk3\thttp://m/ x\r\n* -\n", "\n\n  \t\n*.pk3 http://all/\n", ""};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    for (const char *pack : {"maps1.pk3", "a.pk3", ""}) {
        const std::string base = Curl_URLBaseFromText(text, pack, "fallback");
        FUZZ_CHECK(base == "fallback" || text.find(base) != std::string_view::npos);
        FUZZ_CHECK(base.find_first_of(" \t\r\n") == std::string::npos);
    }
    return 0;
}
