// Packs: the input is read as a PAK file and as a ZIP archive. A pack that
// loads has at most the format's number of entries, sorted, each found again
// by its name; an entry that opens lies inside the file, reads never deliver
// more than its size, and a stored entry delivers the file's own bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/fs_pack.h"
#include "core/zone.h"
#include "fixtures/pack_fixture.h"
#include "fuzz_target.h"

namespace {

// The input is put into an in-memory file and given to the PAK loader and then to the ZIP loader,
// each through its own descriptor. Pack_Check tests the table of a pack that loaded, passes each
// entry to Pack_CheckEntry and frees the pack. The entry check compares names, ranges and stored
// data with the input itself, which must therefore outlive both packs.
constexpr int MAX_OPENED = 64;             // entries read per pack: keeps one input fast

void Pack_CheckEntry(fspack_t *pack, int index, std::string_view input)
{
    fspackentry_t &entry = pack->files[index];
    FUZZ_CHECK(strnlen(entry.name, sizeof(entry.name)) < sizeof(entry.name));
    const int found = FS_FindPackEntry(pack, entry.name);
    // The index found may differ from the one asked for, because names equal but for case, such as
    // "default.cfg" and "DEFAULT.CFG", may both be present.
    FUZZ_CHECK(found >= 0 && strcasecmp(pack->files[found].name, entry.name) == 0);
    // Entries from index 64 on still had their names checked above.
    if (index >= MAX_OPENED)
        return;
    fsfile_t *file = FS_OpenPackedFile(pack, index);
    // Refusing to open an entry is a valid outcome.
    if (!file)
        return;
    const auto filesize = std::int64_t(input.size());
    // entry is a reference, so the flags and offset tested here are those left by the open.
    FUZZ_CHECK(entry.flags & PACKFILE_FLAG_TRUEOFFS);
    // Subtracting from the file size avoids an overflow in offset + packsize. In a file of 100
    // bytes, offset 90 allows a packsize of 10 but not 11.
    FUZZ_CHECK(entry.offset >= 0 && entry.packsize >= 0 && entry.packsize <= filesize - entry.offset);
    FUZZ_CHECK(FS_FileSize(file) == entry.realsize);
    const bool stored = !(entry.flags & PACKFILE_FLAG_DEFLATED);
    std::int64_t total = 0;
    std::byte chunk[4096];
    for (;;) {
        const std::int64_t got = FS_Read(file, chunk);
        FUZZ_CHECK(got >= 0 && got <= std::int64_t(sizeof(chunk)));
        if (got == 0)
            break;
        if (stored)
            FUZZ_CHECK(std::memcmp(chunk, input.data() + entry.offset + total, std::size_t(got)) == 0);
        total += got;
        FUZZ_CHECK(total <= entry.realsize);
        FUZZ_CHECK(FS_Tell(file) == total);
    }
    // Deflated data may end early when the stream is damaged, so only a stored entry must reach
    // its full size.
    if (stored)
        FUZZ_CHECK(total == entry.realsize);
    FS_Close(file);
}

// Takes over the pack and frees it; null means the loader refused the input.
void Pack_Check(fspack_t *pack, int maxfiles, std::string_view input)
{
    if (!pack)
        return;
    FUZZ_CHECK(pack->numfiles >= 0 && pack->numfiles <= maxfiles);
    for (int i = 1; i < pack->numfiles; ++i)
        FUZZ_CHECK(strcasecmp(pack->files[i - 1].name, pack->files[i].name) <= 0);
    for (int i = 0; i < pack->numfiles; ++i)
        Pack_CheckEntry(pack, i, input);
    FS_FreePack(pack);
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    const pakfixture_file_t pakfiles[] = {{"maps/start.ent", "{ \"classname\" \"worldspawn\" }"},
                                          {"default.cfg", "bind x jump\n"}, {"DEFAULT.CFG", "twice"}};
    const zipfixture_file_t zipfiles[] = {
        {.name = "scripts/a.txt", .data = "stored text"},
        {.name = "scripts/b.txt", .data = std::string(300, 'b') + "deflated", .deflated = true},
        {.name = "link", .data = "scripts/a.txt", .unixmode = 0120777},
        {.name = "dir/", .dosattributes = 0x10},
        {.name = "secret", .data = "x", .gpflags = 1},
    };
    std::vector<std::string> seeds;
    const auto add = [&](const packbytes_t &bytes) { seeds.emplace_back(bytes.begin(), bytes.end()); };
    add(PackFixture_PAK(pakfiles));
    add(PackFixture_ZIP(zipfiles));
    add(PackFixture_ZIP(zipfiles, {.prepended = 100, .comment = "archive comment"}));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The pool can be allocated only after Memory_Init, and both must be done before the first
    // load.
    static const bool ready = [] {
        Memory_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        return true;
    }();
    (void)ready;
    const int fd = memfd_create("fuzz.pack", 0);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, data, size) == ssize_t(size));
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    // Duplicates share one file offset, which the write left at the end, so a loader must seek
    // before it reads. The original descriptor stays open for the second load.
    Pack_Check(FS_LoadPAK("fuzz.pak", dup(fd)), PAK_MAX_FILES, input);
    Pack_Check(FS_LoadPK3("fuzz.pk3", dup(fd), false), 65535, input);
    close(fd);
    return 0;
}
