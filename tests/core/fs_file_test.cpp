// fs_file_test.cpp - one file handle over plain files, stored and deflated pack
// entries and memory blocks: reading, pushing back, seeking; damaged packs and
// streams; in-memory deflate and inflate; opening through the search path with
// pack symlinks, whole-file loads and the file CRC.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/common_text.h"
#include "core/fs.h"
#include "core/fs_pack.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/thread_sdl.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/pack_fixture.h"

namespace {

// Text that deflates into several blocks but never into a trivial pattern.
std::string FileTest_Text(std::size_t size)
{
    std::string text;
    std::uint32_t seed = 12345;
    while (text.size() < size) {
        seed = seed * 1103515245 + 12345;
        text += "entry " + std::to_string(text.size()) + " value " + std::to_string(seed >> 20) + "\n";
    }
    text.resize(size);
    return text;
}

std::string FileTest_Read(fsfile_t *file, std::size_t size)
{
    std::string out(size, '\0');
    out.resize(std::size_t(FS_Read(file, std::as_writable_bytes(std::span(out)))));
    return out;
}

// Reads to the end in pieces of one size.
std::string FileTest_ReadAll(fsfile_t *file, std::size_t piece)
{
    std::string all;
    for (std::string got; !(got = FileTest_Read(file, piece)).empty();)
        all += got;
    return all;
}

std::vector<unsigned char> FileTest_Bytes(const std::string &text)
{
    return {text.begin(), text.end()};
}

// Random reads, single bytes, pushed-back bytes and seeks on a file, each
// checked against the same bytes in memory. A seek is made with no byte
// pushed back: whether one survives a seek depends on the kind of file.
void FileTest_RandomUse(fsfile_t *file, const std::string &bytes, std::uint32_t seed, int steps)
{
    std::mt19937 random(seed);
    const auto pick = [&](std::uint32_t n) { return std::int64_t(random() % n); };
    const auto length = std::int64_t(bytes.size());
    // Around the buffer's half and whole, where the read paths part.
    constexpr std::size_t sizes[] = {0, 1, 2, 15, 1023, 1024, 1025, 2047, 2048, 2049, 4096, 9000};
    std::int64_t position = 0;
    int pushed = -1;
    ASSERT_EQ(FS_FileSize(file), length);
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step << " at " << position);
        switch (pick(5)) {
        case 0: {
            const std::size_t size = pick(2) ? sizes[pick(std::size(sizes))] : std::size_t(pick(6000));
            std::string expected;
            std::size_t fromfile = size;
            if (size && pushed >= 0) {
                expected += char(pushed);
                pushed = -1;
                --fromfile;
            }
            const std::string taken = bytes.substr(std::size_t(position), fromfile);
            expected += taken;
            position += std::int64_t(taken.size());
            ASSERT_EQ(FileTest_Read(file, size), expected) << "read of " << size;
            break;
        }
        case 1: {
            const int expected = pushed >= 0       ? pushed
                                 : position < length ? std::uint8_t(bytes[std::size_t(position++)])
                                                     : -1;
            pushed = -1;
            ASSERT_EQ(FS_Getc(file), expected);
            break;
        }
        case 2: {
            const auto c = std::uint8_t(pick(256));
            ASSERT_EQ(FS_UnGetc(file, c), pushed >= 0 ? -1 : c);
            if (pushed < 0)
                pushed = c;
            break;
        }
        default: {
            if (pushed >= 0) {
                ASSERT_EQ(FS_Getc(file), pushed);
                pushed = -1;
            }
            const int whence = int(pick(4));   // 3 is no whence
            // Near the position (inside the buffer or just past it), or anywhere, bounds beyond included.
            const std::int64_t target =
                pick(2) ? position + pick(6001) - 3000 : pick(std::uint32_t(length + 201)) - 100;
            const std::int64_t base = whence == 1 ? position : whence == 2 ? length : 0;
            const bool valid = whence < 3 && target >= 0 && target <= length;
            ASSERT_EQ(FS_Seek(file, target - base, whence), valid ? 0 : -1) << "to " << target << " whence " << whence;
            if (valid)
                position = target;
            break;
        }
        }
        ASSERT_EQ(FS_Tell(file), position);
    }
}

enum filekind_t { KIND_PLAIN, KIND_STORED, KIND_DEFLATED, KIND_MEMORY };
constexpr filekind_t every_kind[] = {KIND_PLAIN, KIND_STORED, KIND_DEFLATED, KIND_MEMORY};
constexpr const char *kind_names[] = {"plain", "stored", "deflated", "memory"};

// A fresh write directory, "file management" and search path per case.
class FSFile : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        dir = std::filesystem::temp_directory_path() / ("tolva_fsfile_" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        Str_SNPrintf(fs_writedir, sizeof(fs_writedir), "%s", dir.c_str());
        program_args = {1, argv};
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string Path(const std::string &name) const { return (dir / name).string(); }
    void Put(const std::string &name, const std::string &data) const
    {
        std::filesystem::create_directories((dir / name).parent_path());
        std::ofstream(Path(name), std::ios::binary) << data;
    }

    fspack_t *LoadZip(const std::string &name, const std::vector<zipfixture_file_t> &files,
                      const std::function<void(packbytes_t &)> &damage = {})
    {
        packbytes_t bytes = PackFixture_ZIP(files);
        if (damage)
            damage(bytes);
        PackFixture_WriteFile(Path(name), bytes);
        fspack_t *pack = FS_LoadPK3(Path(name).c_str(), open(Path(name).c_str(), O_RDONLY), false);
        EXPECT_NE(pack, nullptr);
        return pack;
    }
    static fspackentry_t *Entry(const fspack_t *pack, const char *name)
    {
        const int index = FS_FindPackEntry(pack, name);
        EXPECT_GE(index, 0) << name;
        return &pack->files[index];
    }
    static fsfile_t *OpenEntry(fspack_t *pack, const char *name)
    {
        return FS_OpenPackedFile(pack, FS_FindPackEntry(pack, name));
    }
    // Puts a pack, or the write directory when pack is null, at the tail of the search path.
    void AddSearchPath(fspack_t *pack)
    {
        auto *search = static_cast<fssearchpath_t *>(Mem_Alloc(fs_mempool, nullptr, sizeof(fssearchpath_t)));
        *search = {};
        search->pack = pack;
        Str_SNPrintf(search->filename, sizeof(search->filename), "%s/", dir.c_str());
        fssearchpath_t **tail = &fs_searchpaths;
        while (*tail)
            tail = &(*tail)->next;
        *tail = search;
    }

    // The same text as a plain file, a stored and a deflated entry of one pack, and a memory block.
    void MakeKinds(std::size_t size)
    {
        text = FileTest_Text(size);
        Put("plain.txt", text);
        kinds = LoadZip("kinds.pk3", {{.name = "stored.txt", .data = text}, {.name = "deflated.txt", .data = text, .deflated = true}});
    }
    fsfile_t *Open(filekind_t kind)
    {
        switch (kind) {
        case KIND_PLAIN: return FS_SysOpenFile(Path("plain.txt").c_str(), "rb", false);
        case KIND_STORED: return OpenEntry(kinds, "stored.txt");
        case KIND_DEFLATED: return OpenEntry(kinds, "deflated.txt");
        case KIND_MEMORY: return FS_FileFromData(reinterpret_cast<const unsigned char *>(text.data()), text.size());
        }
        return nullptr;
    }

    std::filesystem::path dir;
    std::string text;
    fspack_t *kinds = nullptr;
    const char *argv[2] = {"tolva", nullptr};
};

// Piece sizes on both sides of the buffer's half and whole, and past the file.
TEST_F(FSFile, EveryKindReadsWholeAndInOddPieces)
{
    MakeKinds(20000);
    const std::size_t pieces[] = {1, 7, 1000, 1023, 1024, 1025, 2047, 2049, 4096, 30000};
    for (const filekind_t kind : every_kind) {
        for (const std::size_t piece : pieces) {
            SCOPED_TRACE(testing::Message() << kind_names[kind] << " pieces of " << piece);
            fsfile_t *file = Open(kind);
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(FS_FileSize(file), 20000);
            EXPECT_EQ(FileTest_ReadAll(file, piece), text);
            EXPECT_EQ(FS_Tell(file), 20000);
            EXPECT_EQ(FS_Getc(file), -1);
            EXPECT_EQ(FS_Close(file), 0);
        }
    }
}

TEST_F(FSFile, EveryKindDeliversThePushedBackByteFirst)
{
    MakeKinds(3000);
    for (const filekind_t kind : every_kind) {
        SCOPED_TRACE(kind_names[kind]);
        fsfile_t *file = Open(kind);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(FS_Getc(file), text[0]);
        EXPECT_EQ(FS_UnGetc(file, 'X'), 'X');
        EXPECT_EQ(FS_UnGetc(file, 'Y'), -1);   // one slot only
        EXPECT_EQ(FileTest_Read(file, 4), "X" + text.substr(1, 3));
        EXPECT_EQ(FS_Tell(file), 4);
        EXPECT_EQ(FS_UnGetc(file, 'Z'), 'Z');
        EXPECT_EQ(FileTest_Read(file, 2000), "Z" + text.substr(4, 1999));   // large reads too
        FS_Close(file);
    }
}

// Each step seeks, then reads 16 bytes, which must be the text at the target.
TEST_F(FSFile, EveryKindSeeksBackwardsForwardsAndToItsBounds)
{
    MakeKinds(20000);
    const struct {
        std::int64_t offset;
        int whence;
        int result;
        std::int64_t tell;
    } steps[] = {
        {9000, 0, 0, 9000},
        {-5000, 1, 0, 4016},               // back past the buffer: a deflated entry restarts
        {100, 1, 0, 4132},                 // forward inside the buffer
        {-1, 1, 0, 4147},                  // back one byte right after a read
        {6000, 1, 0, 10163},               // forward past the buffer: inflated and dropped
        {0, 0, 0, 0},
        {-16, 2, 0, 19984},
        {0, 2, 0, 20000},                  // the end: the read gives nothing
        {20001, 0, -1, 20000},
        {-1, 0, -1, 20000},
        {0, 3, -1, 20000},
    };
    for (const filekind_t kind : every_kind) {
        fsfile_t *file = Open(kind);
        ASSERT_NE(file, nullptr);
        for (const auto &s : steps) {
            SCOPED_TRACE(testing::Message() << kind_names[kind] << ": " << s.offset << " whence " << s.whence);
            EXPECT_EQ(FS_Seek(file, s.offset, s.whence), s.result);
            EXPECT_EQ(FS_Tell(file), s.tell);
            EXPECT_EQ(FileTest_Read(file, 16), text.substr(std::size_t(s.tell), 16));
        }
        FS_Close(file);
    }
}

// Thousands of random steps per kind, against the bytes in memory.
TEST_F(FSFile, EveryKindAgreesWithItsBytesUnderRandomUse)
{
    MakeKinds(40000);
    for (const filekind_t kind : every_kind) {
        SCOPED_TRACE(kind_names[kind]);
        fsfile_t *file = Open(kind);
        ASSERT_NE(file, nullptr);
        ASSERT_NO_FATAL_FAILURE(FileTest_RandomUse(file, text, 2024 + kind, 4000));
        EXPECT_EQ(FS_Close(file), 0);
    }
}

// Each handle of an entry has its own position, and no read depends on where
// the pack's shared descriptor stands: threads read the same entries at once.
TEST_F(FSFile, HandlesOfOnePackReadIndependentlyAcrossThreads)
{
    MakeKinds(50000);
    fsfile_t *a = Open(KIND_DEFLATED);
    fsfile_t *b = Open(KIND_DEFLATED);
    EXPECT_EQ(FileTest_Read(a, 3000), text.substr(0, 3000));
    lseek(kinds->fd, 0, SEEK_SET);
    EXPECT_EQ(FileTest_Read(b, 100), text.substr(0, 100));
    EXPECT_EQ(FileTest_Read(a, 3000), text.substr(3000, 3000));
    FS_Close(a);
    EXPECT_EQ(FileTest_Read(b, 100), text.substr(100, 100));
    FS_Close(b);

    std::vector<fsfile_t *> files;
    for (int i = 0; i < 8; ++i)
        files.push_back(Open(i % 2 ? KIND_DEFLATED : KIND_STORED));
    std::vector<std::string> results(files.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < files.size(); ++i)
        threads.emplace_back([&, i] { results[i] = FileTest_ReadAll(files[i], 100 + 300 * i); });
    for (auto &thread : threads)
        thread.join();
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(results[i] == text) << "handle " << i;
        FS_Close(files[i]);
    }
}

TEST_F(FSFile, LocalHeaderIsReadAtTheFirstOpeningOnly)
{
    fspack_t *pack = LoadZip("h.pk3", {{.name = "dir/a.txt", .data = "alpha", .extra = "central only"},
                                       {.name = "b.txt", .data = "beta"}});
    fspackentry_t *entry = Entry(pack, "dir/a.txt");
    EXPECT_EQ(entry->flags & PACKFILE_FLAG_TRUEOFFS, 0);
    fsfile_t *file = OpenEntry(pack, "dir/a.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(FileTest_Read(file, 100), "alpha");
    FS_Close(file);
    EXPECT_NE(entry->flags & PACKFILE_FLAG_TRUEOFFS, 0);
    EXPECT_EQ(entry->offset, 30 + 9);      // past the header and its name
    file = OpenEntry(pack, "dir/a.txt");
    EXPECT_EQ(FileTest_Read(file, 100), "alpha");
    FS_Close(file);
    file = OpenEntry(pack, "b.txt");
    EXPECT_EQ(FileTest_Read(file, 100), "beta");
    FS_Close(file);
}

// The archive is cut after its directory was read: every cut inside the first
// entry's header or data refuses the entry with one message.
TEST_F(FSFile, CutOrDamagedLocalHeaderRefusesTheEntry)
{
    for (const bool deflated : {false, true}) {
        const std::vector<zipfixture_file_t> files = {{.name = "a.txt", .data = FileTest_Text(300), .deflated = deflated}};
        fspack_t *pack = LoadZip("t.pk3", files);
        const packbytes_t bytes = PackFixture_ZIP(files);
        const fspackentry_t original = *Entry(pack, "a.txt");
        const std::size_t whole = 30 + 5 + std::size_t(original.packsize);
        const std::string message = "Can't retrieve file a.txt in package " + Path("t.pk3") + "\n";
        for (std::size_t length = 0; length < whole; ++length) {
            SCOPED_TRACE(testing::Message() << (deflated ? "deflated" : "stored") << " cut at " << length);
            *Entry(pack, "a.txt") = original;
            PackFixture_WriteFile(Path("t.pk3"), std::span(bytes).first(length));
            testing::internal::CaptureStdout();
            EXPECT_EQ(OpenEntry(pack, "a.txt"), nullptr);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), message);
        }
        PackFixture_WriteFile(Path("t.pk3"), std::span(bytes).first(whole));
        fsfile_t *file = OpenEntry(pack, "a.txt");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(FileTest_ReadAll(file, 64), files[0].data);
        FS_Close(file);
        FS_FreePack(pack);
    }
    fspack_t *pack = LoadZip("s.pk3", {{.name = "a.txt", .data = "x"}},
                             [](packbytes_t &bytes) { bytes[3] = 5; });   // no local header signature
    testing::internal::CaptureStdout();
    EXPECT_EQ(OpenEntry(pack, "a.txt"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't retrieve file a.txt in package " + Path("s.pk3") + "\n");
}

// A damaged stream, one that stops early or one that makes no progress ends
// the read with what was delivered and a message; nothing is read past the
// entry, later reads give nothing, and reads through the buffer (small
// pieces) end the same way.
TEST_F(FSFile, DamagedDeflatedEntryReadsAsAnError)
{
    const std::string data = FileTest_Text(10000);
    constexpr std::size_t SOME = std::size_t(-1);          // some bytes, fewer than the entry's
    const struct {
        const char *name;
        std::function<void(packbytes_t &)> damage;
        std::function<void(fspackentry_t &)> edit;          // the directory's sizes
        std::size_t delivered;
        const char *message;
    } cases[] = {
        // The stream starts after the 30-byte local header and the name "a.txt".
        {"invalid block type", [](packbytes_t &b) { b[35] = 0xff; }, {}, 0, "FS_Read: Can't inflate file\n"},
        {"stream stops short of the stated size", {}, [](fspackentry_t &e) { e.realsize = 12000; }, 10000,
         "FS_Read: unexpected end of file\n"},
        {"stream ends with packed bytes left over", {},
         [](fspackentry_t &e) { e.realsize = 12000; e.packsize += 40; }, 10000, "FS_Read: unexpected end of file\n"},
        {"packed bytes end inside the stream", {}, [](fspackentry_t &e) { e.packsize /= 2; }, SOME,
         "FS_Read: unexpected end of file\n"},
        {"no packed bytes at all", {}, [](fspackentry_t &e) { e.packsize = 0; e.realsize = 1000; }, 0,
         "FS_Read: unexpected end of file\n"},
        {"stream runs past the stated size", {}, [](fspackentry_t &e) { e.realsize = 4000; }, 4000, ""},
        {"size no stream can reach", {}, [](fspackentry_t &e) { e.realsize = std::int64_t(1) << 40; }, 0,
         "Can't retrieve file a.txt in package PACK\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fspack_t *pack = LoadZip("d.pk3", {{.name = "a.txt", .data = data, .deflated = true}}, c.damage);
        fspackentry_t *entry = Entry(pack, "a.txt");
        if (c.edit)
            c.edit(*entry);
        const auto expected = [&](const std::string &got) {
            if (c.delivered != SOME)
                return data.substr(0, c.delivered);
            EXPECT_GT(got.size(), 0u);
            EXPECT_LT(got.size(), data.size());
            return data.substr(0, got.size());
        };
        testing::internal::CaptureStdout();
        fsfile_t *file = OpenEntry(pack, "a.txt");
        std::string got;
        if (file) {
            got = FileTest_Read(file, 20000);
            EXPECT_EQ(FS_Tell(file), std::int64_t(got.size()));
        }
        std::string message = testing::internal::GetCapturedStdout();
        if (const std::size_t at = message.find(Path("d.pk3")); at != std::string::npos)
            message.replace(at, Path("d.pk3").size(), "PACK");
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(got, expected(got));
        if (!file) {
            FS_FreePack(pack);
            continue;
        }
        const bool whole = got.size() == std::size_t(entry->realsize);
        testing::internal::CaptureStdout();
        EXPECT_EQ(FileTest_Read(file, 20000), "");
        EXPECT_EQ(FS_Seek(file, 0, 2), whole ? 0 : -1);   // the end cannot be reached
        FS_Seek(file, 0, 0);
        EXPECT_EQ(FileTest_ReadAll(file, 100), got);
        testing::internal::GetCapturedStdout();
        // A whole load of it fails instead of padding with zeros.
        FS_Seek(file, 0, 0);
        testing::internal::CaptureStdout();
        std::int64_t size = -1;
        unsigned char *loaded = FS_LoadFile(file, "a.txt", temp_pool, false, &size);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(loaded != nullptr, whole);
        if (loaded)
            Mem_Free(loaded);
        FS_FreePack(pack);
    }
}

// The sizes of the directory are checked at the first opening, against the
// pack file: an entry that does not fit is refused with one message naming
// it and its pack, and the other entries still open.
TEST_F(FSFile, EntrySizesAreCheckedAgainstThePackFile)
{
    const std::string data = FileTest_Text(3000);
    const auto pakfile = [&](const std::function<void(packbytes_t &)> &damage) {
        const pakfixture_file_t files[] = {{"a.txt", data}, {"b.txt", "beta"}};
        packbytes_t bytes = PackFixture_PAK(files);
        damage(bytes);
        return bytes;
    };
    // The PAK directory follows the 12-byte header and the data: entry a's offset and length.
    const std::size_t pakentry = 12 + data.size() + 4 + 56;
    const auto keep = [](fspackentry_t &) {};
    const struct {
        const char *name;
        bool deflated;
        std::function<void(packbytes_t &)> damage;            // a PAK's bytes, else a ZIP
        std::function<void(fspackentry_t &)> edit;             // a ZIP's directory values
        bool opens;
    } cases[] = {
        {"stored, sizes agree", false, {}, keep, true},
        {"stored, larger than packed", false, {}, [](fspackentry_t &e) { e.realsize++; }, false},
        {"stored, smaller than packed", false, {}, [](fspackentry_t &e) { e.realsize--; }, false},
        {"stored, past the end of the file", false, {},
         [](fspackentry_t &e) { e.realsize = e.packsize = e.packsize + 1000; }, false},
        {"stored, data offset past the end", false, {}, [](fspackentry_t &e) { e.offset = 1 << 20; }, false},
        {"stored, negative offset", false, {}, [](fspackentry_t &e) { e.offset = -30; }, false},
        {"deflated, sizes as written", true, {}, keep, true},
        {"deflated, at the largest ratio", true, {},
         [](fspackentry_t &e) { e.realsize = e.packsize * 1032 + 1024; }, true},
        {"deflated, beyond the largest ratio", true, {},
         [](fspackentry_t &e) { e.realsize = e.packsize * 1032 + 1025; }, false},
        {"deflated, packed bytes past the end", true, {}, [](fspackentry_t &e) { e.packsize += 1000; }, false},
        {"PAK, as written", false, [](packbytes_t &) {}, {}, true},
        {"PAK, data past the end", false,
         [&](packbytes_t &b) { PackFixture_PutU32(b, pakentry + 4, std::uint32_t(data.size() + 1000)); }, {}, false},
        {"PAK, negative length", false, [&](packbytes_t &b) { PackFixture_PutU32(b, pakentry + 4, 0xFFFFFF00); }, {},
         false},
        {"PAK, negative offset", false, [&](packbytes_t &b) { PackFixture_PutU32(b, pakentry, 0x80000000); }, {},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string packname = c.damage ? "e.pak" : "e.pk3";
        fspack_t *pack = nullptr;
        if (c.damage) {
            PackFixture_WriteFile(Path(packname), pakfile(c.damage));
            testing::internal::CaptureStdout();
            pack = FS_LoadPAK(Path(packname).c_str(), open(Path(packname).c_str(), O_RDONLY));
            testing::internal::GetCapturedStdout();
            ASSERT_NE(pack, nullptr);
        } else {
            pack = LoadZip(packname,
                           {{.name = "a.txt", .data = data, .deflated = c.deflated}, {.name = "b.txt", .data = "beta"}});
            // The local header is read first, so that the edits are of the data's place.
            FS_Close(OpenEntry(pack, "a.txt"));
            c.edit(*Entry(pack, "a.txt"));
        }
        testing::internal::CaptureStdout();
        fsfile_t *file = OpenEntry(pack, "a.txt");
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  c.opens ? "" : "Can't retrieve file a.txt in package " + Path(packname) + "\n");
        EXPECT_EQ(file != nullptr, c.opens);
        if (file) {
            testing::internal::CaptureStdout();
            EXPECT_EQ(FileTest_ReadAll(file, 1000), data);   // a larger claim ends where the stream does
            testing::internal::GetCapturedStdout();
            FS_Close(file);
        }
        file = OpenEntry(pack, "b.txt");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(FileTest_Read(file, 100), "beta");
        FS_Close(file);
        FS_FreePack(pack);
    }
}

TEST_F(FSFile, MemoryFileReadsSeeksAndLeavesTheBlockToItsOwner)
{
    const unsigned char block[] = "memory block";
    fsfile_t *file = FS_FileFromData(block, 12);
    EXPECT_EQ(FileTest_Read(file, 6), "memory");
    EXPECT_EQ(FS_Seek(file, -5, 2), 0);
    EXPECT_EQ(FileTest_Read(file, 100), "block");
    EXPECT_EQ(FileTest_Read(file, 100), "");
    EXPECT_EQ(FS_Close(file), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(block), "memory block");
}

TEST_F(FSFile, DeflateThenInflateRoundTrip)
{
    const struct {
        const char *name;
        std::vector<unsigned char> data;
    } cases[] = {
        {"zeros", std::vector<unsigned char>(100000, 0)},
        {"text", FileTest_Bytes(FileTest_Text(1 << 20))},  // many growths of the output
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t deflated_size = 0, inflated_size = 0;
        unsigned char *deflated = FS_Deflate(c.data, &deflated_size, -1, zone_pool);
        ASSERT_NE(deflated, nullptr);
        EXPECT_LT(deflated_size, c.data.size() / 2);
        unsigned char *inflated = FS_Inflate({deflated, deflated_size}, &inflated_size, zone_pool);
        ASSERT_NE(inflated, nullptr);
        ASSERT_EQ(inflated_size, c.data.size());
        EXPECT_EQ(std::memcmp(inflated, c.data.data(), inflated_size), 0);
        Mem_Free(deflated);
        Mem_Free(inflated);
    }
    EXPECT_EQ(temp_pool->totalsize, 0u);   // the work blocks are gone
}

TEST_F(FSFile, DeflateAndInflateRefuseWithTheirMessages)
{
    std::mt19937 random(7);
    std::vector<unsigned char> noise(100);
    for (unsigned char &b : noise)
        b = static_cast<unsigned char>(random());
    std::size_t size = 99;
    testing::internal::CaptureStdout();
    EXPECT_EQ(FS_Deflate(noise, &size, 9, zone_pool), nullptr);   // would not fit in 100 bytes
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FS_Deflate: deflate failed!\n");
    EXPECT_EQ(size, 0u);

    const std::vector<unsigned char> zeros(100000, 0);
    std::size_t deflated_size = 0;
    unsigned char *deflated = FS_Deflate(zeros, &deflated_size, 1, zone_pool);
    ASSERT_NE(deflated, nullptr);
    const struct {
        const char *name;
        std::vector<unsigned char> stream;
        const char *message;
    } cases[] = {
        {"invalid block type", {0xff, 0xff, 0xff}, "FS_Inflate: data error!\nError after inflating 0 bytes\n"},
        {"cut stream", std::vector<unsigned char>(deflated, deflated + deflated_size / 2),
         "FS_Inflate: buf error!\nError after inflating "},
        {"empty", {}, "FS_Inflate: buf error!\nError after inflating 0 bytes\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size = 99;
        testing::internal::CaptureStdout();
        EXPECT_EQ(FS_Inflate(c.stream, &size, zone_pool), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, std::strlen(c.message)), c.message);
        EXPECT_EQ(size, 0u);
    }
    Mem_Free(deflated);
    EXPECT_EQ(temp_pool->totalsize, 0u);
}

using FSZipTool = FSFile;

// The same files packed by the zip tool, stored (-0) and deflated (-9), read
// back through the search path: whole loads, a configuration script, and the
// random use of the other kinds of file.
TEST_F(FSZipTool, PacksReadBackThroughTheSearchPath)
{
    std::string script = "// key bindings\n";
    for (const char *key : {"w", "a", "s", "d", "space", "ctrl", "mouse1", "mouse2"})
        script += std::string("bind ") + key + " \"+move_" + key + "\"\n";
    std::string noise(5000, '\0');
    std::mt19937 random(99);
    for (char &c : noise)
        c = char(random());
    const struct {
        const char *name;
        std::string data;
    } files[] = {
        {"text.txt", FileTest_Text(40000)}, {"noise.bin", noise}, {"scripts/autoexec.cfg", script}, {"empty.txt", ""}};
    const struct {
        const char *tree;
        const char *level;
    } packs[] = {{"s", "-0"}, {"d", "-9"}};
    for (const auto &p : packs) {
        for (const auto &f : files)
            Put(std::string("tree/") + p.tree + "/" + f.name, f.data);
        const std::string command = "cd '" + Path("tree") + "' && zip -q -r -X " + p.level + " ../" + p.tree +
                                    ".pk3 " + p.tree;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::string pk3 = Path(std::string(p.tree) + ".pk3");
        testing::internal::CaptureStdout();
        fspack_t *pack = FS_LoadPK3(pk3.c_str(), open(pk3.c_str(), O_RDONLY), false);
        testing::internal::GetCapturedStdout();
        ASSERT_NE(pack, nullptr);
        EXPECT_EQ(pack->numfiles, int(std::size(files)));
        AddSearchPath(pack);
    }
    int deflated = 0;
    for (const auto &p : packs) {
        for (const auto &f : files) {
            const std::string name = std::string(p.tree) + "/" + f.name;
            SCOPED_TRACE(name);
            int index;
            const fssearchpath_t *search = FS_FindFile(name.c_str(), &index, true);
            ASSERT_NE(search, nullptr);
            ASSERT_GE(index, 0);
            deflated += (search->pack->files[index].flags & PACKFILE_FLAG_DEFLATED) != 0;

            std::int64_t size = -1;
            unsigned char *loaded = FS_LoadVirtualFile(name.c_str(), temp_pool, false, &size);
            ASSERT_NE(loaded, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(loaded), std::size_t(size)), f.data);
            EXPECT_EQ(loaded[size], 0);
            Mem_Free(loaded);

            fsfile_t *file = FS_OpenVirtualFile(name.c_str(), false);
            ASSERT_NE(file, nullptr);
            ASSERT_NO_FATAL_FAILURE(FileTest_RandomUse(file, f.data, std::uint32_t(index), 1500));
            FS_Close(file);
        }
    }
    // -0 stores everything; -9 deflates what shrinks: the text and the script.
    EXPECT_EQ(deflated, 2);
}

// Hundreds of text-and-zeros files deflated by the zip tool at its best
// level: inflate can hold decoded bytes after the last compressed byte is in,
// which every piece size from 1 to 2,048 bytes and a seek to the end must get.
TEST_F(FSZipTool, DeflatedEntriesReadWholeInEveryPieceSize)
{
    constexpr int count = 300;
    std::vector<std::string> data(count);
    for (int i = 0; i < count; ++i) {
        // A little text, then zeros to the end: the last compressed bytes decode into long runs.
        data[std::size_t(i)] = FileTest_Text(std::size_t(i % 50)) + std::string(std::size_t(i * 37 + 1), '\0');
        Put("tree/f" + std::to_string(i) + ".dat", data[std::size_t(i)]);
    }
    const std::string command = "cd '" + Path("tree") + "' && zip -q -X -9 ../zeros.pk3 *.dat";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string pk3 = Path("zeros.pk3");
    fspack_t *pack = FS_LoadPK3(pk3.c_str(), open(pk3.c_str(), O_RDONLY), false);
    ASSERT_NE(pack, nullptr);
    ASSERT_EQ(pack->numfiles, count);

    int deflated = 0;
    for (int i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(i) + ".dat";
        const std::string &expected = data[std::size_t(i)];
        SCOPED_TRACE(name);
        deflated += (pack->files[FS_FindPackEntry(pack, name.c_str())].flags & PACKFILE_FLAG_DEFLATED) != 0;
        // Messages are checked once the file's reads are done, out of the capture.
        testing::internal::CaptureStdout();
        // Every piece size in turn, from a different start for each file; then a few fixed sizes.
        std::vector<std::string> reads(1);
        fsfile_t *file = OpenEntry(pack, name.c_str());
        for (std::size_t k = std::size_t(i);; ++k) {
            const std::string got = FileTest_Read(file, k % 2048 + 1);
            if (got.empty())
                break;
            reads[0] += got;
        }
        FS_Close(file);
        for (const std::size_t piece : {1, 1023, 1024, 2048}) {
            file = OpenEntry(pack, name.c_str());
            reads.push_back(FileTest_ReadAll(file, piece));
            FS_Close(file);
        }
        file = OpenEntry(pack, name.c_str());
        const int seek = FS_Seek(file, 0, 2);
        const std::int64_t end = FS_Tell(file);
        const std::string past = FileTest_Read(file, 1);
        FS_Close(file);
        std::int64_t size = -1;
        unsigned char *loaded = FS_LoadFile(OpenEntry(pack, name.c_str()), name.c_str(), temp_pool, true, &size);
        const std::string printed = testing::internal::GetCapturedStdout();

        EXPECT_EQ(printed, "");                                    // no read ended early
        for (std::size_t r = 0; r < reads.size(); ++r)
            EXPECT_TRUE(reads[r] == expected) << "read " << r << ": " << reads[r].size() << " of "
                                              << expected.size() << " bytes";
        EXPECT_EQ(seek, 0);
        EXPECT_EQ(end, std::int64_t(expected.size()));
        EXPECT_EQ(past, "");
        ASSERT_NE(loaded, nullptr);
        EXPECT_TRUE(std::string(reinterpret_cast<const char *>(loaded), std::size_t(size)) == expected);
        Mem_Free(loaded);
    }
    EXPECT_GT(deflated, count - 10);
    FS_FreePack(pack);
}

// The system hands over a little under 2 GiB per read: a larger file loads
// whole, its last bytes included. The file is sparse, so its 2 GiB cost no disk.
TEST_F(FSFile, LoadFileReadsFilesLargerThanOneSystemRead)
{
    constexpr std::int64_t one_read = 2147479552;              // what one read gives at most
    constexpr std::int64_t size = one_read + 8192 + 5;
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::int64_t available_kb = 0;
    while (meminfo >> key && key != "MemAvailable:")
        meminfo.ignore(256, '\n');
    meminfo >> available_kb;
    if (available_kb < 3 * (size >> 10))
        GTEST_SKIP() << "not enough free memory for a block of " << size << " bytes";
    const std::string path = Path("large.bin");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const bool made = ftruncate(fd, size) == 0 && pwrite(fd, "head", 4, 0) == 4 &&
                      pwrite(fd, "tail!", 5, size - 5) == 5 && pwrite(fd, "mid", 3, one_read) == 3;
    close(fd);
    if (!made)
        GTEST_SKIP() << "the file system refuses a sparse file of " << size << " bytes";

    std::int64_t loaded_size = -1;
    unsigned char *data = FS_SysLoadFile(path.c_str(), temp_pool, true, &loaded_size);
    std::filesystem::remove(path);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(loaded_size, size);
    EXPECT_EQ(std::memcmp(data, "head", 4), 0);
    EXPECT_EQ(std::memcmp(data + one_read, "mid", 3), 0);
    EXPECT_EQ(std::memcmp(data + size - 5, "tail!", 5), 0);
    EXPECT_EQ(data[size], 0);
    Mem_Free(data);
}

// The search path: the write directory as a plain directory, then a pack.
class FSVirtualFile : public FSFile {
protected:
    void SetUp() override
    {
        FSFile::SetUp();
        Put("plain/readme.txt", "plain text");
        Put("crc.txt", "123456789");
        std::vector<zipfixture_file_t> files = {
            {.name = "packed/deflated.txt", .data = FileTest_Text(5000), .deflated = true},
            {.name = "dir/link", .data = "../other/file", .unixmode = 0120777},
            {.name = "other/file", .data = "the target"},
            {.name = "dir/sub/up", .data = "../../other/file", .unixmode = 0120777},
            {.name = "dir/same", .data = "sibling", .unixmode = 0120777},
            {.name = "dir/sibling", .data = "next door"},
            {.name = "loop/a", .data = "b", .unixmode = 0120777},
            {.name = "loop/b", .data = "a", .unixmode = 0120777},
            {.name = "dir/escape", .data = "sub/../../../etc/passwd", .unixmode = 0120777},
            {.name = "dir/dot", .data = "./sibling", .unixmode = 0120777},
            {.name = "dir/long", .data = std::string(126, 'x'), .unixmode = 0120777},
            {.name = "dir/over", .data = "../../../../other/file", .unixmode = 0120777},
            {.name = "abs", .data = "/etc/passwd", .unixmode = 0120777},
            {.name = "dir/updown", .data = "a/../../x", .unixmode = 0120777},
            {.name = "chain/end", .data = "chain end"},
        };
        // chain/17 -> chain/16 -> ... -> chain/1 -> chain/end: 17 links.
        for (int i = 1; i <= 17; ++i)
            files.push_back({.name = "chain/" + std::to_string(i), .data = i == 1 ? "end" : std::to_string(i - 1),
                             .unixmode = 0120777});
        AddSearchPath(nullptr);
        AddSearchPath(LoadZip("base.pk3", files));
    }

    // Opens through the search path; the whole content and what was printed.
    std::pair<std::string, std::string> Load(const char *name, bool quiet = false)
    {
        testing::internal::CaptureStdout();
        std::int64_t size = -1;
        unsigned char *data = FS_LoadVirtualFile(name, temp_pool, quiet, &size);
        std::string content = "<null>";
        if (data) {
            content.assign(reinterpret_cast<char *>(data), std::size_t(size));
            Mem_Free(data);
        }
        return {content, testing::internal::GetCapturedStdout()};
    }
};

TEST_F(FSVirtualFile, OpensPlainFilesAndPackEntriesAndFollowsLinks)
{
    developer.integer = 1;
    const struct {
        const char *name;
        std::string content, message;
    } cases[] = {
        {"plain/readme.txt", "plain text", ""},
        {"packed/deflated.txt", FileTest_Text(5000), ""},
        {"missing.txt", "<null>", ""},
        {"a/../crc.txt", "<null>", "FS_OpenVirtualFile(\"a/../crc.txt\", false): nasty filename rejected\n"},
        {"dir/link", "the target", ""},    // ../other/file from dir/
        {"dir/sub/up", "the target", ""},
        {"dir/same", "next door", ""},
        {"chain/16", "chain end", ""},     // 16 links: the limit
        {"chain/17", "<null>", "symlink: chain/1: too many levels of symbolic links\n"},
        {"loop/a", "<null>", "symlink: loop/a: too many levels of symbolic links\n"},
        {"dir/escape", "<null>", "symlink: nasty path dir/sub/../../../etc/passwd rejected\n"},
        {"dir/dot", "<null>", "symlink: nasty path dir/./sibling rejected\n"},   // "./" is no prefix
        {"dir/long", "<null>", "symlink: too long path rejected\n"},
        {"dir/over", "the target", ""},    // more "../" than levels: stops at the pack's root
        {"abs", "<null>", "symlink: nasty path /etc/passwd rejected\n"},
        {"dir/updown", "<null>", "symlink: nasty path dir/a/../../x rejected\n"},   // only leading "../" resolve
        {"a/../../x", "<null>", "FS_OpenVirtualFile(\"a/../../x\", false): nasty filename rejected\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto [content, message] = Load(c.name);
        EXPECT_EQ(content, c.content);
        EXPECT_EQ(message, c.message);
    }
    // An absolute name is refused even where the file exists.
    const std::string absolute = Path("crc.txt");
    EXPECT_EQ(Load(absolute.c_str()),
              std::make_pair(std::string("<null>"),
                             "FS_OpenVirtualFile(\"" + absolute + "\", false): nasty filename rejected\n"));
    developer_loading.integer = 1;
    EXPECT_EQ(Load("dir/link").second, "symlink: dir/link -> other/file\n");
    EXPECT_EQ(Load("dir/link", true).second, "");
}

// Another thread's search and open must not run while one is under way.
TEST_F(FSVirtualFile, OpeningWaitsForTheFileSystemLock)
{
    fs_mutex = Thread_CreateMutex();
    ASSERT_NE(fs_mutex, nullptr);
    Thread_LockMutex(fs_mutex);
    std::atomic<bool> opened = false;
    std::string content;
    std::thread reader([&] {
        fsfile_t *file = FS_OpenVirtualFile("dir/link", true);
        opened = true;
        content = FileTest_ReadAll(file, 100);
        FS_Close(file);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(opened);
    Thread_UnlockMutex(fs_mutex);
    reader.join();
    EXPECT_EQ(content, "the target");
}

TEST_F(FSVirtualFile, CRCFileOfTheWholeFile)
{
    const struct {
        const char *name;
        int crc;
        std::size_t size;
    } cases[] = {
        {"crc.txt", 0x29b1, 9},            // the CCITT check value of "123456789"
        {"other/file", 0x623d, 10},        // "the target", inside the pack
        {"missing", -1, 0},
        {"", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t size = 99;
        EXPECT_EQ(FS_CRCFile(c.name, &size), c.crc);
        EXPECT_EQ(size, c.size);
    }
}

TEST_F(FSVirtualFile, FileTypeOfPlainFilesDirectoriesAndPackEntries)
{
    const struct {
        const char *name;
        int type;
    } cases[] = {
        {"plain/readme.txt", 1},
        {"plain", 2},
        {"other/file", 1},
        {"missing", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FS_FileType(c.name), c.type);
    }
}

// The search path finds a directory, but opening one gives no file.
TEST_F(FSVirtualFile, DirectoriesDoNotOpenAsFiles)
{
    ASSERT_EQ(FS_FileType("plain"), 2);
    EXPECT_EQ(FS_OpenVirtualFile("plain", true), nullptr);
    std::int64_t size = -1;
    EXPECT_EQ(FS_LoadVirtualFile("plain", temp_pool, true, &size), nullptr);
}

}  // namespace
