// fs_test.cpp - the file API on real files: safe names, open modes and locks,
// -readonly, the write directory, reading, seeking and writing, whole-file
// loads and writes, file types and the name helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/common_text.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"

namespace {

// A fresh write directory per case; program_args holds the switches of the case.
class FSRealFile : public testing::Test {
    // Members are destroyed in reverse order of declaration, so the guard goes last, after args,
    // whose storage program_args still points into.
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        // The process id keeps test processes that run side by side apart. Cases of one process
        // share the name, so the directory is emptied before it is made again.
        dir = std::filesystem::temp_directory_path() / ("tolva_fs_" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        Str_SNPrintf(fs_writedir, sizeof(fs_writedir), "%s", dir.c_str());
        SetSwitches({});
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Replaces the whole command line: SetSwitches({"-readonly"}) leaves two entries, the program
    // name and the switch, and an empty list leaves the name alone. The strings are kept as
    // pointers, so they must outlive the case; the callers pass literals.
    void SetSwitches(std::vector<const char *> switches)
    {
        args = {"tolva"};
        args.insert(args.end(), switches.begin(), switches.end());
        // Taken last, because the insert may move the vector's storage and leave an earlier data()
        // pointer dangling. For the same reason args is a member and not a local.
        program_args = {int(args.size()), args.data()};
    }
    std::string Path(const std::string &name) const { return (dir / name).string(); }
    // Replaces the file if it exists. The temporary stream is closed at the end of the statement,
    // so the text is on disk before the next line runs. The parent directory must already exist.
    void Put(const std::string &name, const std::string &text) const
    {
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    // A missing file gives an empty string just as an empty file does, so cases where the
    // difference matters check for existence separately.
    std::string Get(const std::string &name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Returns what FS_Read delivered, so a read that meets the end of the file gives a shorter
    // string. An error return of -1 would become a huge size and make resize throw, which fails
    // the case.
    static std::string Read(fsfile_t *file, std::size_t size)
    {
        std::string out(size, '\0');
        out.resize(std::size_t(FS_Read(file, std::as_writable_bytes(std::span(out)))));
        return out;
    }

    std::filesystem::path dir;
    std::vector<const char *> args;
};

TEST(FSCheckNastyPath, RanksPortabilityThenSafety)
{
    // Result 0 accepts the name, 1 marks a portability problem (backslash, colon, doubled slash)
    // and 2 an unsafe or empty name. Two dots are refused even inside a name, as in "a..b".
    const struct {
        const char *path;
        bool isgamedir;
        int result;
    } cases[] = {
        {"maps/f1k1.bsp", false, 0},
        {"progs.dat", false, 0},
        {"fen1/", false, 0},
        {"fen1/", true, 2},                 // a game directory never ends with '/'
        {"fen1", true, 0},
        {"", false, 2},
        {"a\\b", false, 1},
        {"c:x", false, 1},
        {"a//b", false, 1},
        {"/etc/passwd", false, 2},
        {"a/../b", false, 2},
        {"..", false, 2},
        {"a..b", false, 2},
        {"./a", false, 2},
        {"a/.hidden", false, 2},
        {"/a\\b", false, 1},               // portability is ranked first
        {"a\\..", false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FS_CheckNastyPath(c.path, c.isgamedir), c.result);
    }
}

// Each mode opens a file holding "old" and writes "new" through the descriptor.
TEST_F(FSRealFile, SysOpenModesAndReadOnlySwitch)
{
    // "new" is as long as "old", so a mode that truncates and one that overwrites in place, such
    // as "r+", leave the same text; appending shows as "oldnew". An unknown extra character such
    // as 'z' only warns, while a bad first character refuses the open.
    const struct {
        const char *mode;
        bool opens, opensreadonly;         // without and with -readonly
        const char *after;                 // the file after writing "new"
        bool readable;
        const char *message;
    } cases[] = {
        {"r", true, true, "old", true, ""},
        {"rb", true, true, "old", true, ""},
        {"w", true, false, "new", false, ""},
        {"wb", true, false, "new", false, ""},
        {"a", true, false, "oldnew", false, ""},
        {"r+", true, false, "new", true, ""},
        {"a+", true, false, "oldnew", true, ""},
        {"rl", true, true, "old", true, ""},
        {"wl", true, false, "new", false, ""},
        {"wz", true, false, "new", false, "FS_SysOpen(PATH, wz): unknown character in mode (z)\n"},
        {"x", false, false, "old", false, "FS_SysOpen(PATH, x): invalid mode\n"},
        {"", false, false, "old", false, "FS_SysOpen(PATH, ): invalid mode\n"},
    };
    for (const bool readonly : {false, true}) {
        SetSwitches(readonly ? std::vector<const char *>{"-readonly"} : std::vector<const char *>{});
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.mode) + (readonly ? " -readonly" : ""));
            // Restores the content that the previous row may have truncated or extended.
            Put("f", "old");
            testing::internal::CaptureStdout();
            const int fd = FS_SysOpen(Path("f").c_str(), c.mode, false);
            std::string message = testing::internal::GetCapturedStdout();
            // The real path holds the process id, so it is swapped for a fixed word before the
            // message is compared with the table.
            if (const std::size_t at = message.find(Path("f")); at != std::string::npos)
                message.replace(at, Path("f").size(), "PATH");
            EXPECT_EQ(message, c.message);  // -readonly refuses without a message of its own
            const bool opens = readonly ? c.opensreadonly : c.opens;
            // Fatal on a mismatch, since the steps below use the descriptor.
            ASSERT_EQ(fd >= 0, opens);
            if (!opens) {
                EXPECT_EQ(Get("f"), "old");
                continue;
            }
            char first = 0;
            EXPECT_EQ(read(fd, &first, 1) == 1, c.readable);
            // The read above may have moved the position by one, and without the rewind "r+" would
            // leave "onew". Append modes ignore the rewind, because the system moves each of their
            // writes to the end of the file.
            lseek(fd, 0, SEEK_SET);
            const bool writes = write(fd, "new", 3) == 3;
            close(fd);
            EXPECT_EQ(Get("f"), c.after);
            // A write has to succeed exactly in the rows whose text changes. On a descriptor
            // opened for reading, write returns -1 and "old" stays.
            EXPECT_EQ(writes, std::string(c.after) != "old");
        }
    }
    SetSwitches({"-readonly"});
    // The loop only opened a file that existed. Here the name is new, and the refusal must not
    // leave an empty file behind.
    EXPECT_LT(FS_SysOpen(Path("created").c_str(), "w", false), 0);
    EXPECT_FALSE(FS_SysFileExists(Path("created").c_str()));
}

// The descriptors all belong to one process, so the locks must be tied to the open file and not to
// the process. Classic fcntl record locks would grant the second "wl" and would be dropped as soon
// as any descriptor of the file was closed.
TEST_F(FSRealFile, SysOpenLocksAreExclusiveForWritersAndSharedForReaders)
{
    Put("lock", "");
    const std::string path = Path("lock");
    const int writer = FS_SysOpen(path.c_str(), "wl", false);
    ASSERT_GE(writer, 0);
    EXPECT_LT(FS_SysOpen(path.c_str(), "wl", false), 0);
    EXPECT_LT(FS_SysOpen(path.c_str(), "rl", false), 0);
    const int plain = FS_SysOpen(path.c_str(), "r", false);   // no lock asked: opens
    EXPECT_GE(plain, 0);
    close(plain);                          // and closing it keeps the writer's lock
    EXPECT_LT(FS_SysOpen(path.c_str(), "rl", false), 0);
    // Releases the exclusive lock; the shared opens below would fail while it is held.
    close(writer);

    const int reader1 = FS_SysOpen(path.c_str(), "rl", false);
    const int reader2 = FS_SysOpen(path.c_str(), "rl", false);
    EXPECT_GE(reader1, 0);
    EXPECT_GE(reader2, 0);
    EXPECT_LT(FS_SysOpen(path.c_str(), "wl", false), 0);
    // Both readers have to go before the next "wl", since one remaining shared lock is enough to
    // refuse a writer.
    close(reader1);
    close(reader2);
    const int again = FS_SysOpen(path.c_str(), "wl", false);
    EXPECT_GE(again, 0);
    close(again);
}

TEST_F(FSRealFile, CreatePathMakesEveryParentUnlessReadOnly)
{
    // What follows the last slash counts as the file's own name, so a/b/c becomes directories and
    // file.txt is not created.
    FS_CreatePath(Path("a/b/c/file.txt").c_str());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a/b/c/file.txt"));
    SetSwitches({"-readonly"});
    FS_CreatePath(Path("x/y/file.txt").c_str());
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST_F(FSRealFile, OpenRealFileRefusesNastyNamesBeforeTouchingTheDisk)
{
    // The second row asks for quiet and still expects the message: a refused name is reported
    // either way, and the text shows the flag as it was passed.
    const struct {
        const char *path;
        bool quiet;
        const char *message;
    } cases[] = {
        {"a/../b", false, "FS_OpenRealFile(\"a/../b\", \"w\", false): nasty filename rejected\n"},
        {"/etc/x", true, "FS_OpenRealFile(\"/etc/x\", \"w\", true): nasty filename rejected\n"},
        {"a\\b", false, "FS_OpenRealFile(\"a\\b\", \"w\", false): nasty filename rejected\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        testing::internal::CaptureStdout();
        EXPECT_EQ(FS_OpenRealFile(c.path, "w", c.quiet), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    }
    // Opening for writing can create parent directories. An empty directory shows that the name
    // was checked first, as otherwise "a/../b" could have left a behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(FSRealFile, OpenRealFileWritesUnderTheWriteDirectory)
{
    EXPECT_EQ(FS_OpenRealFile("maps/x.txt", "r", false), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / "maps"));   // reading creates nothing

    // Only the name changes hands here, not its directory: maps does not exist yet and the open
    // for writing has to make it.
    fsfile_t *file = FS_OpenRealFile("maps/x.txt", "w", false);
    ASSERT_NE(file, nullptr);
    // Both print calls return the number of bytes written, newline included: 16 here and 14 below,
    // which gives the position of 30 found when the file is opened again.
    EXPECT_EQ(FS_Print(file, "bind w +forward\n"), 16);
    EXPECT_EQ(FS_Printf(file, "seta %s \"%d\"\n", "fov", 90), 14);
    ASSERT_EQ(FS_Close(file), 0);
    EXPECT_EQ(Get("maps/x.txt"), "bind w +forward\nseta fov \"90\"\n");

    file = FS_OpenRealFile("maps/x.txt", "a", false);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(FS_Tell(file), 30);          // appending starts at the end
    FS_Print(file, "echo\n");
    // The size follows writes while the file is still open: 30 bytes from before plus the 5 of
    // "echo\n".
    EXPECT_EQ(FS_FileSize(file), 35);
    FS_Close(file);
    EXPECT_EQ(Get("maps/x.txt"), "bind w +forward\nseta fov \"90\"\necho\n");
}

TEST_F(FSRealFile, PrintfGrowsItsBlockUntilTheTextFits)
{
    const std::string long_text(40000, 'q');
    fsfile_t *file = FS_OpenRealFile("long.txt", "w", false);
    ASSERT_NE(file, nullptr);
    // The return value is the full length, 40000 letters plus two brackets. The closing bracket in
    // the file proves that the end of the text was not cut.
    EXPECT_EQ(FS_Printf(file, "<%s>", long_text.c_str()), 40002);
    FS_Close(file);
    EXPECT_EQ(Get("long.txt"), "<" + long_text + ">");
}

// Byte i holds the digit i % 10, so a read that starts up to nine bytes off yields different text.
std::string FileTest_Digits(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += char('0' + i % 10);
    return text;
}

TEST_F(FSRealFile, ReadDeliversPushedBackByteThenBufferedThenDirect)
{
    const std::string text = FileTest_Digits(5000);
    Put("d", text);
    fsfile_t *file = FS_SysOpenFile(Path("d").c_str(), "rb", false);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(FS_FileSize(file), 5000);
    // A read of zero bytes must not consume anything; the next call still gets the first digit.
    EXPECT_EQ(Read(file, 0), "");
    EXPECT_EQ(FS_Getc(file), '0');
    // The byte pushed back need not be the one that was read. 'X' stands in for the '0' at
    // position 0, so the next four bytes are "X123" and the position becomes 4.
    EXPECT_EQ(FS_UnGetc(file, 'X'), 'X');
    EXPECT_EQ(FS_UnGetc(file, 'Y'), -1);   // one slot only
    EXPECT_EQ(Read(file, 4), "X123");
    EXPECT_EQ(Read(file, 3500), text.substr(4, 3500));   // the buffer's rest, then straight from the file
    EXPECT_EQ(FS_Tell(file), 3504);
    // Asks for more than is left: 5000 - 3504 = 1496 bytes come back, and the read after it gets
    // none.
    EXPECT_EQ(Read(file, 4000), text.substr(3504));
    EXPECT_EQ(Read(file, 10), "");
    FS_Close(file);
}

TEST_F(FSRealFile, SeekInsideTheBufferAndBeyondAndAtTheBounds)
{
    const std::string text = FileTest_Digits(3000);
    Put("d", text);
    fsfile_t *file = FS_SysOpenFile(Path("d").c_str(), "rb", false);
    ASSERT_NE(file, nullptr);
    // whence is 0 for the start, 1 for the current position and 2 for the end, so -100 from the
    // end of 3000 bytes is 2900. Position 3000 itself is allowed, but 3001, -1 and an unknown
    // whence are refused and leave the position alone.
    const struct {
        std::int64_t offset;
        int whence;
        int result;
        std::int64_t tell;                 // expected position after the seek
    } cases[] = {
        {10, 0, 0, 10},
        {-1, 1, 0, 9},                     // back one byte inside the buffer
        {2500, 0, 0, 2500},                // outside the buffer
        {-100, 2, 0, 2900},
        {0, 2, 0, 3000},
        {3001, 0, -1, 3000},
        {-1, 0, -1, 3000},
        {0, 3, -1, 3000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " whence " << c.whence);
        EXPECT_EQ(FS_Seek(file, c.offset, c.whence), c.result);
        EXPECT_EQ(FS_Tell(file), c.tell);
        // Reading checks that the buffer agrees with the reported position. At 3000 both sides are
        // empty, as substr accepts an offset equal to the length.
        EXPECT_EQ(Read(file, 2), text.substr(std::size_t(c.tell), 2));
        // Undoes the two-byte read, because the rows build on each other: the relative step of -1
        // must start from 10 to reach 9.
        FS_Seek(file, c.tell, 0);
    }
    FS_Close(file);
}

// Reading fills the buffer past the logical position; a write must land at
// the logical position, not where the descriptor stands.
TEST_F(FSRealFile, WriteAfterBufferedReadLandsAtTheLogicalPosition)
{
    Put("w", FileTest_Digits(100));
    // "r+" keeps the old content, which the case needs in order to see what surrounds the written
    // bytes.
    fsfile_t *file = FS_OpenRealFile("w", "r+", false);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Read(file, 10), "0123456789");
    EXPECT_EQ(FS_UnGetc(file, 'z'), 'z');
    // The ten bytes read put the write at offset 10. The pushed-back 'z' does not pull it back to
    // 9, so "XY" takes offsets 10 and 11 and the position becomes 12.
    EXPECT_EQ(FS_Print(file, "XY"), 2);
    EXPECT_EQ(FS_Tell(file), 12);
    EXPECT_EQ(Read(file, 3), "234");       // the pushed-back byte went with the buffer
    // The three bytes just read were buffered again, so the seek has to leave that state before
    // "END" can land at 100 and make the size 103.
    FS_Seek(file, 0, 2);
    FS_Print(file, "END");
    EXPECT_EQ(FS_FileSize(file), 103);
    FS_Close(file);
    EXPECT_EQ(Get("w"), "0123456789XY" + FileTest_Digits(100).substr(12) + "END");
}

TEST_F(FSRealFile, RemoveOnCloseDeletesTheFile)
{
    fsfile_t *file = FS_OpenRealFile("gone.tmp", "w", false);
    ASSERT_NE(file, nullptr);
    // This only marks the file. It stays visible under its name until FS_Close removes it.
    FS_RemoveOnClose(file);
    EXPECT_TRUE(FS_SysFileExists(Path("gone.tmp").c_str()));
    EXPECT_EQ(FS_Close(file), 0);
    EXPECT_FALSE(FS_SysFileExists(Path("gone.tmp").c_str()));
}

// The loaded block holds the file and one 0 byte after it, for text parsers.
TEST_F(FSRealFile, WriteFileThenLoadFileRoundTrip)
{
    const std::string texts[] = {"", "0123456789", FileTest_Digits(5000)};
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.size());
        // FS_WriteFile takes a name relative to the write directory and makes saves itself, while
        // FS_SysLoadFile below takes the full system path.
        ASSERT_TRUE(FS_WriteFile("saves/s.txt", std::as_bytes(std::span(text))));
        // Starts at a value no file size can have, so a size that was not filled in shows up.
        std::int64_t size = -1;
        unsigned char *data = FS_SysLoadFile(Path("saves/s.txt").c_str(), temp_pool, false, &size);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(size, std::int64_t(text.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(data), text.size()), text);
        // The extra byte is not part of the reported size. An empty file therefore still gives a
        // block, holding just this 0. The caller owns the block and frees it.
        EXPECT_EQ(data[text.size()], 0);
        Mem_Free(data);
    }
    const std::string parts[] = {"alpha ", "", "beta"};
    // The spans only point into parts, which must stay alive until the write is done. The empty
    // middle block adds nothing: 6 + 0 + 4 = 10 bytes.
    const std::span<const std::byte> blocks[] = {std::as_bytes(std::span(parts[0])), std::as_bytes(std::span(parts[1])),
                                                 std::as_bytes(std::span(parts[2]))};
    developer.integer = 1;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(FS_WriteFileBlocks("b.txt", blocks));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FS_WriteFile: b.txt (10 bytes)\n");
    EXPECT_EQ(Get("b.txt"), "alpha beta");
}

TEST_F(FSRealFile, WriteFileReportsFilesItCannotOpen)
{
    // A nasty name gives two lines, one from the open and one from the writer. Under -readonly the
    // open refuses silently, so only the writer's line appears.
    const struct {
        const char *name;
        std::vector<const char *> switches;
        const char *message;
    } cases[] = {
        {"a/../b", {}, "FS_OpenRealFile(\"a/../b\", \"wb\", false): nasty filename rejected\nFS_WriteFile: failed on a/../b\n"},
        {"c.txt", {"-readonly"}, "FS_WriteFile: failed on c.txt\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetSwitches(c.switches);
        testing::internal::CaptureStdout();
        // The length of 1 leaves out the literal's terminating 0.
        EXPECT_FALSE(FS_WriteFile(c.name, std::as_bytes(std::span("x", 1))));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// The file opens but the data does not all go out: no success.
TEST_F(FSRealFile, WriteFileReportsAFullDisk)
{
    // On Linux /dev/full opens normally and fails each write with "no space left". The link gives
    // it a plain name under the write directory, and TearDown removes the link, not the device.
    std::filesystem::create_symlink("/dev/full", dir / "full");
    EXPECT_FALSE(FS_WriteFile("full", std::as_bytes(std::span("data", 4))));
    EXPECT_TRUE(FS_WriteFile("fine", std::as_bytes(std::span("data", 4))));
}

TEST_F(FSRealFile, LoadFileWithoutAFileOrOfANonRegularFileGivesNull)
{
    // A value other than 0 shows that the size is reset even when there is no file to load.
    std::int64_t size = 7;
    EXPECT_EQ(FS_LoadFile(nullptr, "none", temp_pool, false, &size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(FS_SysLoadFile(Path("missing").c_str(), temp_pool, false, &size), nullptr);

    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
    // Nobody opens the other end of this pipe, so an open that waited for a writer would hang the
    // test; the last argument is true for this call alone.
    fsfile_t *file = FS_SysOpenFile(Path("pipe").c_str(), "r", true);   // a pipe has no length
    ASSERT_NE(file, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(FS_LoadFile(file, "pipe", temp_pool, true, &size), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FS_LoadFile(\"pipe\", pool, true, filesizepointer): trying to open a non-regular file\n");
}

TEST_F(FSRealFile, LoadFileReportsToDevelopersWhenAsked)
{
    Put("cfg", "bind");
    developer_loadfile.integer = 1;
    testing::internal::CaptureStdout();
    // The size pointer may be null when the caller does not need the length.
    unsigned char *data = FS_SysLoadFile(Path("cfg").c_str(), temp_pool, false, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "loaded file \"" + Path("cfg") + "\" (4 bytes)\n");
    Mem_Free(data);
}

TEST_F(FSRealFile, SysFileTypeTellsFilesFromDirectories)
{
    Put("f", "x");
    std::filesystem::create_directories(dir / "d");
    // 1 stands for a file, 2 for a directory and 0 for a name that does not exist.
    EXPECT_EQ(FS_SysFileType(Path("f").c_str()), 1);
    EXPECT_EQ(FS_SysFileType(Path("d").c_str()), 2);
    EXPECT_EQ(FS_SysFileType(Path("none").c_str()), 0);
}

TEST(FSNames, ExtensionsAndFileNamesFollowTheLastSeparator)
{
    // Slash, backslash and colon all end the directory part, and only a '.' after the last of them
    // starts an extension. Just the last extension is stripped, so "x.tar.gz" becomes "x.tar", and
    // ".cfg" is all extension and leaves an empty name.
    const struct {
        const char *path;
        const char *extension, *withoutpath, *stripped;
    } cases[] = {
        {"maps/f1k1.bsp", "bsp", "f1k1.bsp", "maps/f1k1"},
        {"a.b/c", "", "c", "a.b/c"},       // the '.' lies in a directory name
        {"a.b\\c", "", "c", "a.b\\c"},
        {"c:x.y", "y", "x.y", "c:x"},
        {"x.tar.gz", "gz", "x.tar.gz", "x.tar"},
        {"noext", "", "noext", "noext"},
        {"dir/", "", "", "dir/"},
        {".cfg", "cfg", ".cfg", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(FS_FileExtension(c.path), c.extension);
        EXPECT_STREQ(FS_FileWithoutPath(c.path), c.withoutpath);
        char out[64];
        FS_StripExtension(c.path, out, sizeof(out));
        EXPECT_STREQ(out, c.stripped);
    }
    char cut[6];
    FS_StripExtension("abcdefgh.txt", cut, sizeof(cut));   // cut first: no '.' left to strip
    EXPECT_STREQ(cut, "abcde");
    // The copy is cut to five characters first, "ab.cd", and then loses everything from the '.'.
    FS_StripExtension("ab.cdefgh", cut, sizeof(cut));
    EXPECT_STREQ(cut, "ab");
}

TEST(FSNames, DefaultExtensionOnlyWhenTheNameHasNone)
{
    const struct {
        const char *path;
        // The limit passed to the function, terminator included, not the real size of the array.
        // With 8, "start" has room for two more characters and becomes "start.b".
        std::size_t size;
        const char *result;
    } cases[] = {
        {"maps/start", 64, "maps/start.bsp"},
        {"maps/start.ent", 64, "maps/start.ent"},
        {"a.b/start", 64, "a.b/start.bsp"},  // only the part after the last '/' counts
        {"start", 8, "start.b"},            // bounded by the size
        {"abcdefg", 8, "abcdefg"},          // full already
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        char path[64];
        std::strcpy(path, c.path);
        // Extends the name in place, which is why each row is first copied into a writable array.
        FS_DefaultExtension(path, ".bsp", c.size);
        EXPECT_STREQ(path, c.result);
    }
}

}  // namespace
