// fs_pack_test.cpp - pack readers: PAK and ZIP directories from fixtures and
// from the zip tool, truncated and corrupted archives, and packs joining the
// search path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/fs.h"
#include "core/fs_pack.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/pack_fixture.h"

namespace {

// What one reader call left behind. The test that receives it owns pack and must release it with
// FS_FreePack; pack is nullptr when the archive was refused. printed holds the exact console text
// of that call alone.
struct loaded_t {
    fspack_t *pack;
    std::string printed;
    bool fdclosed;                         // the reader closed the descriptor it was given
};

class FSPackTest : public testing::Test {
    // gtest calls TearDown before it destroys the fixture, and members are destroyed in reverse
    // order of declaration, so this guard outlives dir as well.
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    // The pool allocation needs Memory_Init to have run first. The tests compare console output
    // character by character, so both console settings have to be fixed before a reader prints
    // anything.
    void SetUp() override
    {
        Memory_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        sys_colortranslation.integer = 0;  // plain text on the terminal
        developer.integer = 1;             // the readers report success to developers
        // The process id in the name keeps test processes that run at the same time out of each
        // other's directory. Removing the directory before creating it clears what a killed run
        // with the same id may have left.
        dir = std::filesystem::temp_directory_path() / ("tolva_pack_" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string Path(const std::string &name) const { return (dir / name).string(); }

    // Runs the callable with standard output redirected and returns what it wrote. gtest allows
    // one capture at a time, so calls must not be nested.
    template <typename F> static std::string Capture(F &&run)
    {
        testing::internal::CaptureStdout();
        run();
        return testing::internal::GetCapturedStdout();
    }

    // Writes the bytes to name and reads them with the PAK or ZIP reader.
    loaded_t Load(const std::string &name, std::span<const std::uint8_t> bytes, bool silent = false) const
    {
        // The extension picks the reader, and the comparison is case-sensitive: only a name ending
        // in ".pak" goes to the PAK reader, and any other name goes to the ZIP reader. silent
        // reaches the ZIP reader only. A second Load with the same name overwrites the earlier
        // file.
        const std::string path = Path(name);
        PackFixture_WriteFile(path, bytes);
        const int fd = FS_SysOpen(path.c_str(), "rb", false);
        EXPECT_GE(fd, 0);
        fspack_t *pack = nullptr;
        const std::string printed = Capture([&] {
            pack = name.ends_with(".pak") ? FS_LoadPAK(path.c_str(), fd) : FS_LoadPK3(path.c_str(), fd, silent);
        });
        // fcntl fails on a closed descriptor, which is how the test sees whether the reader closed
        // it. This has to be asked before another file is opened, because the system would hand
        // out the same number again and it would look open.
        return {pack, printed, fcntl(fd, F_GETFD) == -1};
    }

    // A refusal: no pack, exactly the message, the descriptor closed.
    void ExpectRefused(const loaded_t &loaded, const std::string &message) const
    {
        // These are expectations and not assertions, so one bad case reports all three deviations
        // and the loops in the callers go on. A pack that was loaded against expectation is still
        // freed.
        EXPECT_EQ(loaded.pack, nullptr);
        EXPECT_EQ(loaded.printed, message);
        EXPECT_TRUE(loaded.fdclosed);
        if (loaded.pack)
            FS_FreePack(loaded.pack);
    }

    // Returns the names in table order, so comparing the result with a literal list checks the
    // sort as well as the names.
    static std::vector<std::string> Names(const fspack_t *pack)
    {
        std::vector<std::string> names;
        for (int i = 0; i < pack->numfiles; ++i)
            names.emplace_back(pack->files[i].name);
        return names;
    }

    // The entry's contents through the file API, which also checks its offset.
    static std::string ReadEntry(fspack_t *pack, int index)
    {
        // An entry that cannot be opened yields a text that no fixture uses as contents, so the
        // caller's comparison fails and shows the reason.
        fsfile_t *file = FS_OpenPackedFile(pack, index);
        if (!file)
            return "<not opened>";
        // The buffer is one byte larger than the entry. A read that ran past the entry's end would
        // return that extra byte: for "hello" the buffer holds 6 bytes and FS_Read must return 5.
        std::string out(std::size_t(pack->files[index].realsize) + 1, '\0');
        out.resize(std::size_t(FS_Read(file, std::as_writable_bytes(std::span(out)))));
        FS_Close(file);
        return out;
    }

    std::filesystem::path dir;
};

using FSPackPAK = FSPackTest;
using FSPackZIP = FSPackTest;
using FSPackZIPPeer = FSPackTest;
using FSPackSearchPath = FSPackTest;

// Builds text of exactly the requested size that deflates well and is the same on each run. The
// line number wraps at 97, so the text repeats after 10 lines of 27 bytes and 87 of 28, which is
// 2,706 bytes; the last line is cut to fit.
std::string Compressible(std::size_t size)
{
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text += "line " + std::to_string(i % 97) + " of the wall texture\n";
    text.resize(size);
    return text;
}

TEST_F(FSPackPAK, ReadsTheDirectorySortedWithoutCase)
{
    const std::string name56(56, 'x');
    // The fixture order differs from the sorted order, so the reader has to move entries. Ignoring
    // case, "maps/A.bsp" comes before "maps/a2.bsp" because '.' is less than '2'.
    const pakfixture_file_t files[] = {
        {"sound/b.wav", "bbb"},
        {"maps/A.bsp", "aaaa"},
        {name56, "long"},
        {"maps/a2.bsp", ""},
    };
    const loaded_t loaded = Load("test.pak", PackFixture_PAK(files));
    ASSERT_NE(loaded.pack, nullptr);
    fspack_t *pack = loaded.pack;
    EXPECT_EQ(loaded.printed, "Added packfile " + Path("test.pak") + " (4 files)\n");
    EXPECT_EQ(std::string(pack->filename), Path("test.pak"));
    EXPECT_EQ(pack->ignorecase, 1);
    EXPECT_EQ(pack->vpack, 0);
    EXPECT_FALSE(loaded.fdclosed);
    // The 56th byte of a name is always its terminator.
    EXPECT_EQ(Names(pack), (std::vector<std::string>{"maps/A.bsp", "maps/a2.bsp", "sound/b.wav", name56.substr(0, 55)}));
    const std::string contents[] = {"aaaa", "", "bbb", "long"};
    for (int i = 0; i < pack->numfiles; ++i) {
        SCOPED_TRACE(pack->files[i].name);
        // PAK data is stored as it is, so both sizes equal the length of the contents. The flag
        // sets these entries apart from stored ZIP entries, which carry no flag at all.
        EXPECT_EQ(pack->files[i].flags, PACKFILE_FLAG_TRUEOFFS);
        EXPECT_EQ(pack->files[i].packsize, std::int64_t(contents[i].size()));
        EXPECT_EQ(pack->files[i].realsize, std::int64_t(contents[i].size()));
        EXPECT_EQ(ReadEntry(pack, i), contents[i]);
    }
    // Lookup ignores case and returns the index in the sorted table. "maps/a" is the beginning of
    // two names, but a partial match must not count, so the result is -1.
    EXPECT_EQ(FS_FindPackEntry(pack, "MAPS/a.BSP"), 0);
    EXPECT_EQ(FS_FindPackEntry(pack, "sound/B.WAV"), 2);
    EXPECT_EQ(FS_FindPackEntry(pack, "maps/a"), -1);
    FS_FreePack(pack);
}

TEST_F(FSPackPAK, RefusesBadHeadersWithTheirMessage)
{
    // The PAK header is 12 bytes: the magic, then the directory's offset at byte 4 and its length
    // at byte 8, with 64 bytes per entry. A length of -64 thus gives -1 files. The oversized count
    // is reported as a count although such a directory would not fit in this small file either, so
    // the count is checked before the extent. An offset of size - 63 puts the end of the first
    // entry one byte past the end of the file.
    const struct {
        const char *what;
        void (*corrupt)(packbytes_t &pak);
        const char *message;
    } cases[] = {
        {"magic", [](packbytes_t &pak) { pak[3] = 'X'; }, " is not a packfile\n"},
        {"short header", [](packbytes_t &pak) { pak.resize(11); }, " is not a packfile\n"},
        {"directory length 100", [](packbytes_t &pak) { PackFixture_PutU32(pak, 8, 100); },
         " has an invalid directory size\n"},
        {"65,537 entries", [](packbytes_t &pak) { PackFixture_PutU32(pak, 8, 65537 * 64); }, " has 65537 files\n"},
        {"negative length", [](packbytes_t &pak) { PackFixture_PutU32(pak, 8, std::uint32_t(-64)); },
         " has -1 files\n"},
        {"directory past the end", [](packbytes_t &pak) { PackFixture_PutU32(pak, 4, std::uint32_t(pak.size() - 63)); },
         " is an incomplete PAK, not loading\n"},
        {"negative offset", [](packbytes_t &pak) { PackFixture_PutU32(pak, 4, 0x80000000); },
         " is an incomplete PAK, not loading\n"},
    };
    const pakfixture_file_t files[] = {{"a.txt", "alpha"}, {"b.txt", "beta"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case corrupts a freshly built archive, so the damage does not add up from one case
        // to the next.
        packbytes_t pak = PackFixture_PAK(files);
        c.corrupt(pak);
        ExpectRefused(Load("test.pak", pak), Path("test.pak") + c.message);
    }
}

TEST_F(FSPackPAK, LoadsAtMost65536Files)
{
    // The two counts lie on either side of PAK_MAX_FILES: the first must load in full and the
    // second must be refused as a whole, not cut down to the limit.
    for (const int count : {65536, 65537}) {
        SCOPED_TRACE(count);
        // Adding 100000 gives all numbers six digits, so alphabetical order equals numeric order
        // and the sorted table must run from f100000 to f165535. The names are also distinct,
        // which keeps duplicate messages out of the expected output.
        std::vector<pakfixture_file_t> files;
        for (int i = count; i-- > 0;)      // reversed, so that every entry moves
            files.push_back({"f" + std::to_string(100000 + i), ""});
        const loaded_t loaded = Load("big.pak", PackFixture_PAK(files));
        if (count > PAK_MAX_FILES) {
            ExpectRefused(loaded, Path("big.pak") + " has 65537 files\n");
            continue;
        }
        ASSERT_NE(loaded.pack, nullptr);
        EXPECT_EQ(loaded.printed, "Added packfile " + Path("big.pak") + " (65536 files)\n");
        const std::vector<std::string> names = Names(loaded.pack);
        EXPECT_EQ(names.front(), "f100000");
        EXPECT_EQ(names.back(), "f165535");
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
        FS_FreePack(loaded.pack);
    }
}

TEST_F(FSPackPAK, RefusesEveryTruncation)
{
    const pakfixture_file_t files[] = {{"a.txt", "alpha"}, {"b.txt", "beta"}};
    const packbytes_t pak = PackFixture_PAK(files);
    // Below 12 bytes the header itself is incomplete. From 12 bytes on the header can be read, but
    // the directory it points to no longer fits, even when only the last byte is missing.
    for (std::size_t size = 0; size < pak.size(); ++size) {
        SCOPED_TRACE(size);
        ExpectRefused(Load("cut.pak", std::span(pak).first(size)),
                      Path("cut.pak") + (size < 12 ? " is not a packfile\n" : " is an incomplete PAK, not loading\n"));
    }
}

// Enough entries for the sort to move equal names around, had it been unstable.
TEST_F(FSPackPAK, KeepsDuplicatesInDirectoryOrderAndReportsEach)
{
    const std::string pak = Path("dup.pak");
    std::vector<pakfixture_file_t> files;
    std::string messages, aorder, border;
    // Of the 40 entries, the 14 with a number divisible by 3 are b.txt and the other 26 are
    // spelled A.TXT or a.txt, which count as the same name. Entry 0 is the first b.txt and entry 1
    // the first a.txt variant, so from entry 2 on each one is a duplicate. Its message uses the
    // entry's own spelling and comes in directory order.
    for (int i = 0; i < 40; ++i) {
        const std::string name = i % 3 == 0 ? "b.txt" : i % 2 ? "A.TXT" : "a.txt";
        files.push_back({name, std::to_string(i) + ","});
        if (i > 1)
            messages += "Package " + pak + " contains the file " + name + " several times\n";
        (i % 3 == 0 ? border : aorder) += files.back().data;
    }
    const loaded_t loaded = Load("dup.pak", PackFixture_PAK(files));
    ASSERT_NE(loaded.pack, nullptr);
    EXPECT_EQ(loaded.printed, messages + "Added packfile " + pak + " (40 files)\n");
    // Each entry contains its own directory number, so the joined contents reveal the order within
    // equal names: "1,2,4,5," and so on for the first name, then "0,3,6," and so on for the
    // second.
    std::string order;
    for (int i = 0; i < loaded.pack->numfiles; ++i)
        order += ReadEntry(loaded.pack, i);
    EXPECT_EQ(order, aorder + border);
    // Equal names leave open which of them the lookup returns. The 26 spellings of a.txt sort
    // first, so any index from 0 to 25 is right.
    const int found = FS_FindPackEntry(loaded.pack, "a.TXT");
    EXPECT_TRUE(found >= 0 && found < 26) << found;
    FS_FreePack(loaded.pack);
}

TEST_F(FSPackZIP, ReadsStoredAndDeflatedEntries)
{
    const std::string wall = Compressible(5000);
    // The order without case is empty, Readme.txt, textures/wall.tga. A plain byte comparison
    // would put Readme.txt first, since 'R' is less than 'e'.
    const zipfixture_file_t files[] = {
        {.name = "textures/wall.tga", .data = wall, .deflated = true},
        {.name = "Readme.txt", .data = "hello"},
        {.name = "empty", .data = ""},
    };
    const loaded_t loaded = Load("test.pk3", PackFixture_ZIP(files));
    ASSERT_NE(loaded.pack, nullptr);
    fspack_t *pack = loaded.pack;
    EXPECT_EQ(loaded.printed, "Added packfile " + Path("test.pk3") + " (3 files)\n");
    EXPECT_EQ(pack->ignorecase, 1);
    EXPECT_FALSE(loaded.fdclosed);
    EXPECT_EQ(Names(pack), (std::vector<std::string>{"empty", "Readme.txt", "textures/wall.tga"}));
    EXPECT_EQ(pack->files[0].flags, 0);
    EXPECT_EQ(pack->files[1].flags, 0);
    EXPECT_EQ(pack->files[1].packsize, 5);
    // For a deflated entry realsize is the unpacked length and packsize the length inside the
    // archive, so the two must differ here. A stored entry has neither flag nor difference.
    EXPECT_EQ(pack->files[2].flags, PACKFILE_FLAG_DEFLATED);
    EXPECT_EQ(pack->files[2].realsize, 5000);
    EXPECT_LT(pack->files[2].packsize, 1000);
    EXPECT_EQ(ReadEntry(pack, 0), "");
    EXPECT_EQ(ReadEntry(pack, 1), "hello");
    EXPECT_EQ(ReadEntry(pack, 2), wall);
    FS_FreePack(pack);
}

TEST_F(FSPackZIP, SkipsEncryptedDirectoryAndLabelEntries)
{
    // The overlong name would make the reader refuse the whole archive if its length were checked
    // before its flags. Entry "z" follows all the skipped ones, so it is found only if the reader
    // steps over each of them by the right distance.
    const zipfixture_file_t files[] = {
        {.name = "a", .data = "kept"},
        {.name = "encrypted", .gpflags = 1},
        {.name = "flag5", .gpflags = 0x20},
        {.name = "directory", .dosattributes = 0x10},
        {.name = "label", .dosattributes = 0x08},
        {.name = "slash/"},
        {.name = std::string(200, 'e'), .gpflags = 1},     // too long, but never looked at
        {.name = "z", .data = "also kept", .extra = "0123456789", .comment = "a comment"},
    };
    const loaded_t loaded = Load("skip.pk3", PackFixture_ZIP(files));
    ASSERT_NE(loaded.pack, nullptr);
    // The message counts the two entries that were kept, not the eight in the directory.
    EXPECT_EQ(loaded.printed, "Added packfile " + Path("skip.pk3") + " (2 files)\n");
    EXPECT_EQ(Names(loaded.pack), (std::vector<std::string>{"a", "z"}));
    EXPECT_EQ(ReadEntry(loaded.pack, 1), "also kept");
    FS_FreePack(loaded.pack);
}

// Only stored and deflated data can be read; an entry of another method is
// left out with a message, and a skipped entry is not reported at all.
TEST_F(FSPackZIP, LeavesOutEntriesOfOtherCompressionMethods)
{
    const std::string wall = Compressible(3000);
    // The method number decides, not the data: d.wav is filled like c.tga but is marked as method
    // 9 and is left out. "hidden" has an unsupported method too, but its flag makes the reader
    // skip it before the method is looked at, so it yields no message.
    const zipfixture_file_t files[] = {
        {.name = "a.txt", .data = "stored"},
        {.name = "maps/b.bsp", .data = "shrunk", .method = 1},
        {.name = "c.tga", .data = wall, .deflated = true},
        {.name = "d.wav", .data = wall, .deflated = true, .method = 9},     // deflate64
        {.name = "e.dat", .data = "bzip2", .method = 12},
        {.name = "hidden", .data = "lzma", .gpflags = 1, .method = 14},
        {.name = "z.txt", .data = "last"},
    };
    const loaded_t loaded = Load("methods.pk3", PackFixture_ZIP(files));
    ASSERT_NE(loaded.pack, nullptr);
    const std::string pack = Path("methods.pk3");
    EXPECT_EQ(loaded.printed,
              "Package " + pack + " contains the file maps/b.bsp in the unsupported compression method 1, left out\n"
              "Package " + pack + " contains the file d.wav in the unsupported compression method 9, left out\n"
              "Package " + pack + " contains the file e.dat in the unsupported compression method 12, left out\n"
              "Added packfile " + pack + " (3 files)\n");
    EXPECT_EQ(Names(loaded.pack), (std::vector<std::string>{"a.txt", "c.tga", "z.txt"}));
    // The table closes up over the entries left out. c.tga was third in the directory and is now
    // at index 1, between a.txt and z.txt.
    EXPECT_EQ(loaded.pack->files[1].flags, PACKFILE_FLAG_DEFLATED);
    EXPECT_EQ(ReadEntry(loaded.pack, 0), "stored");
    EXPECT_EQ(ReadEntry(loaded.pack, 1), wall);
    EXPECT_EQ(ReadEntry(loaded.pack, 2), "last");
    FS_FreePack(loaded.pack);
}

TEST_F(FSPackZIP, MarksSymbolicLinksByHostAndMode)
{
    // In a Unix mode the symbolic link type 0120000 consists of two bits, 0100000 and 0020000. A
    // regular file such as 0100644 has only the first and 0020644 only the second, so the reader
    // must compare both. The same mode counts as a link for hosts 2, 3 and 16 and means nothing
    // for hosts 0 and 19.
    const struct {
        std::uint8_t host;
        std::uint16_t mode;
        bool deflated;
        int flags;
    } cases[] = {
        {3, 0120777, false, PACKFILE_FLAG_SYMLINK},        // Unix
        {2, 0120777, false, PACKFILE_FLAG_SYMLINK},
        {16, 0120777, false, PACKFILE_FLAG_SYMLINK},
        {3, 0120777, true, PACKFILE_FLAG_SYMLINK | PACKFILE_FLAG_DEFLATED},
        {0, 0120777, false, 0},                            // DOS has no Unix mode
        {19, 0120777, false, 0},
        {3, 0100644, false, 0},
        {3, 0020644, false, 0},                            // one of the two bits only
    };
    std::vector<zipfixture_file_t> files;
    // The names end in the case number so that the sorted table keeps the order of cases and index
    // i matches on both sides. This holds for up to ten cases, since "link10" would sort before
    // "link2".
    for (std::size_t i = 0; i < std::size(cases); ++i)
        files.push_back({.name = "link" + std::to_string(i), .data = "target", .deflated = cases[i].deflated,
                         .host = cases[i].host, .unixmode = cases[i].mode});
    const loaded_t loaded = Load("links.pk3", PackFixture_ZIP(files));
    ASSERT_NE(loaded.pack, nullptr);
    // This is an assertion because the loop below indexes the table by case number and would read
    // past its end if entries were missing.
    ASSERT_EQ(loaded.pack->numfiles, int(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(loaded.pack->files[i].flags, cases[i].flags);
    }
    FS_FreePack(loaded.pack);
}

TEST_F(FSPackZIP, CutsLongNamesAndRefusesOverlongOnes)
{
    // A name of 127 characters fits whole, 140 and 159 are cut to 127, and 160 is one more than
    // the reader accepts. Unlike an unsupported method, which costs one entry, an overlong name
    // costs the whole archive, including the harmless second entry.
    for (const std::size_t length : {127, 140, 159, 160}) {
        SCOPED_TRACE(length);
        const std::string name = "a/" + std::string(length - 2, 'n');
        // The second entry shows that the reader advances by the name's full recorded length and
        // not by the 127 characters it keeps.
        const zipfixture_file_t files[] = {{.name = name, .data = "long"}, {.name = "zz/after", .data = "next"}};
        const loaded_t loaded = Load("names.pk3", PackFixture_ZIP(files));
        if (length > 159) {
            ExpectRefused(loaded, Path("names.pk3") + " is not a valid PK3 file\n");
            continue;
        }
        ASSERT_NE(loaded.pack, nullptr);
        EXPECT_EQ(Names(loaded.pack), (std::vector<std::string>{name.substr(0, 127), "zz/after"}));
        EXPECT_EQ(ReadEntry(loaded.pack, 0), "long");
        EXPECT_EQ(ReadEntry(loaded.pack, 1), "next");
        FS_FreePack(loaded.pack);
    }
}

TEST_F(FSPackZIP, ShiftsOffsetsByPrependedBytes)
{
    const zipfixture_file_t files[] = {
        {.name = "progs.dat", .data = Compressible(3000), .deflated = true},
        {.name = "default.cfg", .data = "bind w +forward\n"},
    };
    const packbytes_t plain = PackFixture_ZIP(files);
    // This pack stays loaded through the loop, because its offsets are the baseline for each case.
    const loaded_t reference = Load("plain.pk3", plain);
    ASSERT_NE(reference.pack, nullptr);
    // 65,535 is the longest comment a ZIP can have, as its length is a 16-bit field. The end
    // record must then be found 65,557 bytes before the end of the file, counting its own 22
    // bytes.
    const struct {
        std::size_t prepended;
        std::size_t comment;               // the end record lies this far before the end
    } cases[] = {{1000, 0}, {1000, 300}, {0, 65535}, {1000, 65535}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.prepended << " prepended, comment " << c.comment);
        const loaded_t loaded =
            Load("self.pk3", PackFixture_ZIP(files, {.prepended = c.prepended, .comment = std::string(c.comment, 'c')}));
        ASSERT_NE(loaded.pack, nullptr);
        ASSERT_EQ(loaded.pack->numfiles, 2);
        // With 1,000 bytes in front, both offsets must be exactly 1,000 higher than in the plain
        // archive. The contents are looked up as files[1 - i] because sorting puts default.cfg
        // before progs.dat, the reverse of the fixture.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(loaded.pack->files[i].offset, reference.pack->files[i].offset + std::int64_t(c.prepended));
            EXPECT_EQ(ReadEntry(loaded.pack, i), files[1 - i].data);
        }
        FS_FreePack(loaded.pack);
    }
    FS_FreePack(reference.pack);
}

TEST_F(FSPackZIP, RefusesWhatIsNoSingleZIP)
{
    const zipfixture_file_t files[] = {{.name = "a", .data = "alpha"}};
    const packbytes_t valid = PackFixture_ZIP(files);
    // An end record without a comment is 22 bytes long and closes the file, so it starts here.
    const std::size_t end = valid.size() - 22;
    // evensilent marks the messages that appear although silence was requested. Failing to
    // recognise a ZIP is kept quiet, while a multi-volume archive is always reported. The 21-byte
    // case is an end record short of its first byte. The oversized directory claims end + 1 bytes
    // where only end bytes precede the end record.
    const struct {
        const char *what;
        packbytes_t bytes;
        const char *message;
        bool evensilent;
    } cases[] = {
        {"empty", {}, " is not a PK3 file\n", false},
        {"21 bytes", packbytes_t(valid.end() - 21, valid.end()), " is not a PK3 file\n", false},
        {"text", packbytes_t(100, 'x'), " is not a PK3 file\n", false},
        {"no end signature", [&] { auto b = valid; b[end + 3] = 7; return b; }(), " is not a PK3 file\n", false},
        {"directory larger than the file",
         [&] { auto b = valid; PackFixture_PutU32(b, end + 12, std::uint32_t(end + 1)); return b; }(),
         " is not a PK3 file\n", false},
        {"disk 1", PackFixture_ZIP(files, {.disk = 1}), " is a multi-volume ZIP archive\n", true},
        {"directory on disk 1", PackFixture_ZIP(files, {.cdir_disk = 1}), " is a multi-volume ZIP archive\n", true},
    };
    for (const auto &c : cases) {
        // Silence changes the text alone: in both modes the result must be no pack and a closed
        // descriptor.
        for (const bool silent : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (silent ? ", silent" : ""));
            ExpectRefused(Load("no.pk3", c.bytes, silent),
                          silent && !c.evensilent ? "" : Path("no.pk3") + c.message);
        }
    }
}

TEST_F(FSPackZIP, RefusesMalformedCentralDirectoryEvenSilently)
{
    const zipfixture_file_t files[] = {{.name = "a", .data = "alpha"}, {.name = "b", .data = "beta"}};
    const packbytes_t valid = PackFixture_ZIP(files);
    const std::size_t end = valid.size() - 22;
    // Bytes 16 to 19 of the end record hold the offset at which the central directory starts.
    const std::size_t cdir = PackFixture_GetU32(valid, end + 16);
    // In the end record, byte 10 is the total entry count and byte 12 the directory size; in a
    // directory entry, byte 28 is the name length and byte 30 the length of the extra field.
    // Claiming 0x4000 extra bytes for the first entry moves the expected start of the second
    // 16,384 bytes on, far beyond the directory.
    const struct {
        const char *what;
        void (*corrupt)(packbytes_t &zip, std::size_t cdir, std::size_t end);
    } cases[] = {
        {"one entry more than there are", [](packbytes_t &z, std::size_t, std::size_t e) { PackFixture_PutU16(z, e + 10, 3); }},
        {"entry signature", [](packbytes_t &z, std::size_t c, std::size_t) { z[c + 2] = 9; }},
        {"name past the directory", [](packbytes_t &z, std::size_t c, std::size_t) { PackFixture_PutU16(z, c + 28, 0xFFFF); }},
        {"second entry past the directory",
         [](packbytes_t &z, std::size_t c, std::size_t) { PackFixture_PutU16(z, c + 30, 0x4000); }},
        {"more entries than the directory can hold",
         [](packbytes_t &z, std::size_t, std::size_t e) { PackFixture_PutU16(z, e + 10, 0xFFFF); }},
        {"directory one byte short", [](packbytes_t &z, std::size_t, std::size_t e) {
             PackFixture_PutU32(z, e + 12, PackFixture_GetU32(z, e + 12) - 1);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        packbytes_t zip = valid;
        c.corrupt(zip, cdir, end);
        // The end record is intact enough for the file to count as a ZIP, so silent, passed as
        // true here, must not suppress the message.
        ExpectRefused(Load("bad.pk3", zip, true), Path("bad.pk3") + " is not a valid PK3 file\n");
    }
}

TEST_F(FSPackZIP, RefusesEveryTruncation)
{
    const zipfixture_file_t files[] = {
        {.name = "maps/start.bsp", .data = Compressible(600), .deflated = true},
        {.name = "a", .data = "alpha"},
    };
    const packbytes_t zip = PackFixture_ZIP(files);
    // The end record is the last thing in the file, so each cut leaves it incomplete. The reader
    // then finds no archive at all, and the message is the one for an unknown file rather than for
    // a broken one.
    for (std::size_t size = 0; size < zip.size(); ++size) {
        SCOPED_TRACE(size);
        ExpectRefused(Load("cut.pk3", std::span(zip).first(size)), Path("cut.pk3") + " is not a PK3 file\n");
    }
}

// Flips bytes of the directory and end record: every outcome is a refusal with
// one of the messages, or a pack whose entries are sorted, terminated and
// found again.
TEST_F(FSPackZIP, SurvivesRandomByteFlips)
{
    const zipfixture_file_t files[] = {
        {.name = "maps/start.bsp", .data = Compressible(2000), .deflated = true},
        {.name = "sound/hit.wav", .data = "RIFF"},
        {.name = "link", .data = "maps/start.bsp", .unixmode = 0120777},
        {.name = "dir/", .dosattributes = 0x10},
    };
    const std::string comment = "archive comment";
    const packbytes_t valid = PackFixture_ZIP(files, {.comment = comment});
    // The end record starts 22 bytes before the archive comment, and its field at byte 16 gives
    // the directory's start. Flips are confined to the part from there to the end of the file.
    const std::size_t cdir = PackFixture_GetU32(valid, valid.size() - comment.size() - 22 + 16);
    const std::string path = Path("fuzz.pk3");
    const std::string refusals[] = {path + " is not a PK3 file\n", path + " is not a valid PK3 file\n",
                                    path + " is a multi-volume ZIP archive\n"};
    // The generator's sequence is fixed by the C++ standard, so with this seed a reported round
    // number identifies the same corrupted archive on each run.
    std::mt19937 random(1234);
    int loads = 0;
    for (int round = 0; round < 3000; ++round) {
        packbytes_t zip = valid;
        const int flips = 1 + int(random() % 3);
        // The value combined with the byte is between 1 and 255 and never 0, so a flip always
        // changes the byte it hits. Each round makes one to three flips.
        for (int i = 0; i < flips; ++i)
            zip[cdir + random() % (zip.size() - cdir)] ^= std::uint8_t(1 + random() % 255);
        const loaded_t loaded = Load("fuzz.pk3", zip);
        if (!loaded.pack) {
            EXPECT_NE(std::find(std::begin(refusals), std::end(refusals), loaded.printed), std::end(refusals))
                << "round " << round << ": " << loaded.printed;
            EXPECT_TRUE(loaded.fdclosed);
            continue;
        }
        // What was printed is not checked for a pack that loads, because flips may add messages
        // about left-out or repeated entries.
        ++loads;
        const fspack_t *pack = loaded.pack;
        // The entry count in the end record is a 16-bit field, so no damage to it can ask for more
        // than this.
        ASSERT_LE(pack->numfiles, 0xFFFF) << "round " << round;
        for (int i = 0; i < pack->numfiles; ++i) {
            // A length smaller than the array proves that the terminator lies inside it. This
            // comes first because the comparisons below read the names as C strings.
            ASSERT_LT(strnlen(pack->files[i].name, sizeof(pack->files[i].name)), sizeof(pack->files[i].name));
            if (i) {
                // Equal neighbours are allowed, since a flip in a name or in the directory may
                // produce duplicates.
                ASSERT_LE(strcasecmp(pack->files[i - 1].name, pack->files[i].name), 0) << "round " << round;
            }
            // With duplicates the lookup may return another index than i, so the test compares the
            // names and not the positions.
            const int found = FS_FindPackEntry(pack, pack->files[i].name);
            ASSERT_GE(found, 0);
            ASSERT_EQ(strcasecmp(pack->files[found].name, pack->files[i].name), 0);
        }
        FS_FreePack(loaded.pack);
    }
    EXPECT_GT(loads, 0);                   // some flips leave a readable archive
}

// An archive made by the zip tool, also behind 1,000 bytes of another file:
// the listing is exactly what was zipped, directories left out, and every
// entry reads back.
TEST_F(FSPackZIPPeer, ListsWhatTheZipToolWrote)
{
    const std::filesystem::path tree = dir / "tree";
    std::filesystem::create_directories(tree / "maps");
    std::filesystem::create_directories(tree / "Sound");
    std::filesystem::create_directories(tree / "empty");
    const std::string bsp = Compressible(20000);
    std::string wav(3000, '\0');
    std::mt19937 random(7);
    // Random bytes hardly compress, unlike the text in the map file, so the archive holds both
    // kinds of data.
    for (char &c : wav)
        c = char(random());
    // The rows are in the order the reader sorts to, without case: link, maps, readme, Sound. The
    // loop further down compares row i with entry i, so a new row has to go in its sorted place.
    // The data of a link is its target path, 13 bytes here.
    const struct {
        const char *name;
        std::string data;
    } contents[] = {{"link", "maps/f1k1.bsp"}, {"maps/f1k1.bsp", bsp}, {"readme.txt", "hi"}, {"Sound/Hit.wav", wav}};
    // The link is left out because writing through this helper would make a regular file of it; it
    // is created as a real symbolic link afterwards.
    for (const auto &c : contents)
        if (std::string(c.name) != "link")
            PackFixture_WriteFile((tree / c.name).string(), packbytes_t(c.data.begin(), c.data.end()));
    std::filesystem::create_symlink("maps/f1k1.bsp", tree / "link");
    // The y option makes zip store the link itself instead of the file it points to, and r
    // descends into the directories. Changing into the tree first keeps the stored names relative.
    // The zip program has to be installed, or the assertion after this fails.
    const std::string command =
        "cd '" + tree.string() + "' && zip -q -r -y -X ../peer.pk3 maps Sound readme.txt link empty";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    // The archive is read into memory before the loop because Load writes its own file under the
    // same name and thereby replaces the one the tool made.
    std::vector<std::uint8_t> archive(std::filesystem::file_size(dir / "peer.pk3"));
    {
        const int fd = open(Path("peer.pk3").c_str(), O_RDONLY);
        ASSERT_EQ(read(fd, archive.data(), archive.size()), ssize_t(archive.size()));
        close(fd);
    }
    // The bytes are put in front without touching the archive, so the offsets recorded inside it
    // are 1,000 too small in the second round. The entries read back only if the reader corrects
    // for that.
    for (const std::size_t prepended : {0, 1000}) {
        SCOPED_TRACE(prepended);
        packbytes_t bytes(prepended, 0x7f);
        bytes.insert(bytes.end(), archive.begin(), archive.end());
        const loaded_t loaded = Load("peer.pk3", bytes);
        ASSERT_NE(loaded.pack, nullptr) << loaded.printed;
        EXPECT_EQ(loaded.printed, "Added packfile " + Path("peer.pk3") + " (4 files)\n");
        ASSERT_EQ(loaded.pack->numfiles, 4);
        for (int i = 0; i < 4; ++i) {
            const fspackentry_t &entry = loaded.pack->files[i];
            SCOPED_TRACE(entry.name);
            EXPECT_EQ(std::string(entry.name), contents[i].name);
            EXPECT_EQ(entry.realsize, std::int64_t(contents[i].data.size()));
            EXPECT_EQ((entry.flags & PACKFILE_FLAG_SYMLINK) != 0, i == 0);
            EXPECT_EQ(ReadEntry(loaded.pack, i), contents[i].data);
        }
        EXPECT_TRUE(loaded.pack->files[1].flags & PACKFILE_FLAG_DEFLATED);
        EXPECT_LT(loaded.pack->files[1].packsize, 20000);
        FS_FreePack(loaded.pack);
    }
}

TEST_F(FSPackSearchPath, AddsEachKindByExtension)
{
    const pakfixture_file_t pakfiles[] = {{"inside.txt", "pak"}};
    PackFixture_WriteFile(Path("a.pak"), PackFixture_PAK(pakfiles));
    const zipfixture_file_t zipfiles[] = {{.name = "inside.txt", .data = "zip"}};
    PackFixture_WriteFile(Path("b.PK3"), PackFixture_ZIP(zipfiles));
    PackFixture_WriteFile(Path("c.obb"), PackFixture_ZIP(zipfiles));
    std::filesystem::create_directories(dir / "d.Pk3Dir");
    PackFixture_WriteFile(Path("e.txt"), PackFixture_ZIP(zipfiles));
    // Extensions are matched without case, and .obb is read as a ZIP. e.txt contains a valid ZIP
    // but is refused for its name alone, and f.pak is never created, so it fails when it is to be
    // opened. A numfiles of -1 is the mark of a virtual pack, which has no table of its own.
    const struct {
        const char *name;
        bool added;
        const char *message;               // %s the path
        int numfiles;
    } cases[] = {
        {"a.pak", true, "Added packfile %s (1 files)\n", 1},
        {"b.PK3", true, "Added packfile %s (1 files)\n", 1},
        {"c.obb", true, "Added packfile %s (1 files)\n", 1},
        {"d.Pk3Dir", true, "Added packfile %s (virtual pack)\n", -1},
        {"e.txt", false, "\"%s\" does not have a pack extension\nunable to load pak \"%s\"\n", 0},
        {"f.pak", false, "unable to load pak \"%s\"\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(c.name);
        fssearchpath_t *const head = fs_searchpaths;
        // Starting from true shows that the call sets it to false itself, including when nothing
        // could be added.
        bool already = true;
        bool added = false;
        const std::string printed = Capture([&] { added = FS_AddPackFullPath(path.c_str(), c.name, &already, false); });
        std::string message = c.message;
        // Fills in each %s in turn; the message for e.txt names the path twice.
        for (std::size_t at; (at = message.find("%s")) != std::string::npos;)
            message.replace(at, 2, path);
        EXPECT_EQ(printed, message);
        EXPECT_EQ(added, c.added);
        EXPECT_FALSE(already);
        if (!c.added) {
            EXPECT_EQ(fs_searchpaths, head);
            continue;
        }
        ASSERT_NE(fs_searchpaths, head);
        const fspack_t *pack = fs_searchpaths->pack;
        ASSERT_NE(pack, nullptr);
        // Without the request to keep plain directories first, the new entry becomes the head and
        // the old list follows it unchanged.
        EXPECT_EQ(fs_searchpaths->next, head);
        EXPECT_EQ(pack->numfiles, c.numfiles);
        const bool virtualpack = c.numfiles < 0;
        EXPECT_EQ(pack->vpack, int(virtualpack));
        EXPECT_EQ(pack->ignorecase, int(!virtualpack));
        EXPECT_EQ(pack->fd < 0, virtualpack);
        // A virtual pack is listed as its filename and shortname with "dir" added.
        const std::string cut = virtualpack ? std::string(c.name).substr(0, std::strlen(c.name) - 3) : c.name;
        // For "d.Pk3Dir" the pack's names are cut to "d.Pk3". The real directory, with a slash at
        // its end, is kept in the search path entry's own filename, which is empty for an archive.
        EXPECT_EQ(std::string(pack->shortname), cut);
        EXPECT_EQ(std::string(pack->filename), Path(cut));
        EXPECT_EQ(std::string(fs_searchpaths->filename), virtualpack ? path + "/" : "");
    }
}

TEST_F(FSPackSearchPath, PutsPacksAfterLeadingDirectoriesOnRequest)
{
    const zipfixture_file_t files[] = {{.name = "x", .data = "x"}};
    PackFixture_WriteFile(Path("new.pk3"), PackFixture_ZIP(files));
    // Stands in for a pack that is already on the path; the test recognises it by its address. It
    // lives on the stack, so it must never be passed to FS_FreePack.
    fspack_t oldpack{};
    // Only directories before the first pack count as leading. "ddp" with the request becomes
    // "ddNp", while "pd" becomes "Npd", since the directory there lies behind a pack. With
    // directories only, the new pack goes to the very end.
    const struct {
        const char *layout;                // d a plain directory, p a pack, from the head
        bool keep_plain_dirs_first;
        int position;                      // of the new pack
    } cases[] = {
        {"ddp", true, 2}, {"ddp", false, 0}, {"dd", true, 2}, {"pd", true, 0}, {"", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.layout << (c.keep_plain_dirs_first ? ", directories first" : ""));
        // The vector gets its full size at once, because the list points into it and growing would
        // move the entries. It is linked from the tail so that the first letter of the layout ends
        // up as the head.
        std::vector<fssearchpath_t> entries(std::strlen(c.layout));
        fs_searchpaths = nullptr;
        for (std::size_t i = entries.size(); i-- > 0;) {
            entries[i] = {.pack = c.layout[i] == 'p' ? &oldpack : nullptr, .next = fs_searchpaths};
            fs_searchpaths = &entries[i];
        }
        // The already argument may be null when the caller does not care whether the pack was
        // there before.
        ASSERT_TRUE(FS_AddPackFullPath(Path("new.pk3").c_str(), "new.pk3", nullptr, c.keep_plain_dirs_first));
        std::string order;
        for (const fssearchpath_t *s = fs_searchpaths; s; s = s->next)
            order += s->pack == &oldpack ? 'p' : s->pack ? 'N' : 'd';
        std::string expected = c.layout;
        expected.insert(std::size_t(c.position), "N");
        EXPECT_EQ(order, expected);
        for (fssearchpath_t *s = fs_searchpaths; s; s = s->next)
            if (s->pack && s->pack != &oldpack)
                FS_FreePack(s->pack);
    }
    // The last entry still refers to a pack that was just freed, so the list has to be dropped
    // before anything else walks it.
    fs_searchpaths = nullptr;
}

TEST_F(FSPackSearchPath, AddsTheSamePathOnce)
{
    const zipfixture_file_t files[] = {{.name = "x", .data = "x"}};
    PackFixture_WriteFile(Path("x.pk3"), PackFixture_ZIP(files));
    std::filesystem::create_directories(dir / "x.pk3dir");
    // A virtual pack from "x.pk3dir" is listed as "x.pk3", the same filename the ZIP has. The two
    // must still count as different, in whichever order they are added.
    const struct {
        const char *first;
        const char *second;
        bool same;
    } cases[] = {
        {"x.pk3", "x.pk3", true},
        {"x.pk3dir", "x.pk3dir", true},
        {"x.pk3dir", "x.pk3", false},      // the virtual pack's cut name is not the ZIP's
        {"x.pk3", "x.pk3dir", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        // Starts each case with an empty path, or the first add could find the pack left by the
        // case before it.
        FS_ClearSearchPath();
        bool already = true;
        ASSERT_TRUE(FS_AddPackFullPath(Path(c.first).c_str(), c.first, &already, false));
        EXPECT_FALSE(already);
        const fssearchpath_t *head = fs_searchpaths;
        std::string printed;
        bool added = false;
        printed = Capture([&] { added = FS_AddPackFullPath(Path(c.second).c_str(), c.second, &already, false); });
        // Adding the same path again counts as success: the result is true, already reports the
        // repeat, the head stays the same and nothing is printed. already is false after the first
        // add, so a true here comes from the second call.
        EXPECT_TRUE(added);
        EXPECT_EQ(already, c.same);
        EXPECT_EQ(fs_searchpaths == head, c.same);
        EXPECT_EQ(printed.empty(), c.same);
    }
    FS_ClearSearchPath();
}

TEST_F(FSPackSearchPath, AddsAPackFoundInAPlainDirectory)
{
    const zipfixture_file_t files[] = {{.name = "inner.pk3", .data = "not looked at"}};
    std::filesystem::create_directories(dir / "downloads");
    PackFixture_WriteFile(Path("downloads/fetched.pk3"), PackFixture_ZIP(files));
    // A hand-made entry without a pack is a plain directory. Its filename ends in a slash because
    // file names are appended directly to it, as the expected message shows.
    fssearchpath_t plain{};
    const std::string plainpath = Path("downloads") + "/";
    std::snprintf(plain.filename, sizeof(plain.filename), "%s", plainpath.c_str());
    fs_searchpaths = &plain;

    bool already = true;
    // FS_AddPack takes a bare name and looks it up along the search path, so the directory entry
    // must be in place before this call.
    std::string printed = Capture([&] { EXPECT_TRUE(FS_AddPack("fetched.pk3", &already, true)); });
    EXPECT_EQ(printed, "Added packfile " + plainpath + "fetched.pk3 (1 files)\n");
    EXPECT_FALSE(already);
    ASSERT_EQ(fs_searchpaths, &plain);     // kept behind the plain directory
    ASSERT_NE(plain.next, nullptr);
    fspack_t *pack = plain.next->pack;
    EXPECT_EQ(std::string(pack->filename), plainpath + "fetched.pk3");
    EXPECT_EQ(std::string(pack->shortname), "fetched.pk3");

    // A name that is missing, or that lies inside a pack, is no pack to add.
    for (const char *name : {"missing.pk3", "inner.pk3"}) {
        // By now fetched.pk3 is on the search path and contains inner.pk3, so that name does exist
        // there. It is refused all the same, with the message used for a missing file.
        SCOPED_TRACE(name);
        printed = Capture([&] { EXPECT_FALSE(FS_AddPack(name, &already, true)); });
        EXPECT_EQ(printed, "could not find pak \"" + std::string(name) + "\"\n");
    }
    FS_FreePack(pack);
    // plain is a local variable, so the global list must stop pointing to it before the test
    // returns.
    fs_searchpaths = nullptr;
}

} // namespace
