// cl_download_test.cpp - the server-extension download as a server drives it:
// cl_downloadbegin, svc_downloaddata chunks through the parser and
// cl_downloadfinished, where the file lands, the commands sent back, the
// uploads, and hostile begins, chunks and finishes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "client/cl_download.h"
#include "client/cl_main.h"
#include "client/cl_serverinfo.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "fixtures/client_connection.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/pack_fixture.h"
#include "fixtures/svc_builder.h"
#include "fixtures/tempgame_fixture.h"
#include "models/model_shared.h"
#include "server/server.h"

namespace fsys = std::filesystem;

namespace {

// The fixed seed makes the bytes the same on every run, and different seeds give the tests files
// that differ. Only the letters a to d occur, about two bits of information in each byte, so
// deflate has something to gain.
std::string Contents(std::size_t size, unsigned seed)
{
    std::string s(size, '\0');
    std::mt19937 rng(seed);
    for (char &c : s)
        c = char('a' + rng() % 4);        // compressible, as a deflated download should be
    return s;
}

// Raw deflate of bytes from a fresh stream, closed by flush: Z_FULL_FLUSH
// leaves it open and byte-aligned with no history, so copies of it chain.
std::string DeflatedPart(std::vector<unsigned char> bytes, int flush)
{
    z_stream zs = {};
    // The negative window size asks zlib for raw deflate with no header or checksum around it,
    // which is what lets separately made parts be joined into one stream.
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // deflateBound covers a stream finished in a single call. A flush adds an empty block as its
    // marker, and the 64 spare bytes leave room for that.
    std::vector<unsigned char> out(deflateBound(&zs, uLong(bytes.size())) + 64);
    zs.next_in = bytes.data();
    zs.avail_in = uInt(bytes.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    // One call is enough because the output buffer cannot fill up. After Z_FULL_FLUSH the stream
    // is still open, so deflateEnd reports a data error while freeing its memory; the result is
    // therefore not looked at.
    deflate(&zs, flush);
    deflateEnd(&zs);
    return std::string(reinterpret_cast<char *>(out.data()), out.size() - zs.avail_out);
}

// A raw deflate stream of mebibytes MiB of zeros and one zero byte more.
std::string DeflatedZeros(std::size_t mebibytes)
{
    // Only one MiB is ever compressed, however long the stream is to be. The full flush drops the
    // history, so no copy refers back to bytes before its own start.
    const std::string mebibyte = DeflatedPart(std::vector<unsigned char>(1 << 20), Z_FULL_FLUSH);
    std::string stream;
    for (std::size_t i = 0; i < mebibytes; i++)
        stream += mebibyte;
    // The last part carries the final-block mark, without which an inflater would keep waiting for
    // input. Its single zero byte takes the total one past a whole number of MiB.
    return stream + DeflatedPart({0}, Z_FINISH);
}

int Crc(const std::string &s)
{
    return CRC16_Block(s.data(), s.size());
}

// Each test runs against a primed client with a captured connection. Run issues console commands
// as the server would stuff them, Chunk feeds the parser, and Transfer joins both into a whole
// download. The results are read from cls, from the printed text, from the commands conn caught
// and from the files under fs_writedir. Members are destroyed in reverse order, so engine_state
// resets the globals after everything else has gone.
class CLDownload : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
    tempgame_t game{"cldownload"};
protected:
    // Held by pointer so that it can be made after the client is primed and dropped in TearDown,
    // before the game directory and the engine state go.
    std::unique_ptr<clientconn_t> conn;

    void SetUp() override
    {
        // A finished download continues the level's loading; its keepalive stays still here.
        cl_keepalive_clock = [] { return 0.0; };
        ClientConn_StartClient();
        Capture_Printed([] { ASSERT_EQ(SVC_PrimeClient(PROTOCOL_VX7, 1), ""); });
        // The level's own files count as checked: the loading a download
        // resumes has nothing left to report.
        cl.model_load_index = cl.model_check_index = cl.model_count;
        cl.sound_load_index = cl.sound_check_index = cl.sound_count;
        conn = std::make_unique<clientconn_t>();
    }
    void TearDown() override
    {
        // A test may end in the middle of a download. It is stopped while the connection still
        // exists, and the abort message is kept out of the test output.
        Capture_Printed([] { CL_StopDownload(); });
        conn.reset();
        cl_keepalive_clock = saved_clock;
    }
    // The initialiser runs when the fixture is constructed, before SetUp installs the still clock,
    // so this holds the clock that was in force earlier.
    const cl_clock_t saved_clock = cl_keepalive_clock;

    static std::string Run(const std::string &line)
    {
        return Capture_Printed([&] { Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, false); });
    }
    // Parses one svc_downloaddata; the host error, "" when none.
    static std::string Chunk(int start, const std::string &bytes, std::string *printed = nullptr)
    {
        svc_builder_t b(PROTOCOL_VX7);
        // The count travels in 16 bits, so 65,535 bytes is the largest chunk that can be
        // expressed. The parser has to read it as unsigned: a test below sends exactly that many
        // and expects them all to be stored.
        b.Command(svc_downloaddata).Long(start).Short(int(bytes.size()));
        for (char c : bytes)
            b.Byte(std::uint8_t(c));
        std::string error;
        // Detached: the disconnect of a host error would close the connection.
        netconn_t *const netcon = std::exchange(cls.netcon, nullptr);
        const std::string text = Capture_Printed([&] { error = SVC_ParseInClient(b.Bytes()); });
        // SVC_ParseInClient hands the error back as text, so this line is reached after a failed
        // chunk too and later commands find their connection again.
        cls.netcon = netcon;
        if (printed)
            *printed = text;
        return error;
    }
    // The whole transfer of a server: requested, begun, sent in 1,400-byte
    // chunks, finished with the size and CRC it claims. What it printed.
    std::string Transfer(const std::string &name, const std::string &sent, bool deflate, int size, int crc)
    {
        // The request has to come first, since a begin is taken only for the name last requested.
        Capture_Printed([&] { CL_Download_Request(name.c_str(), deflate); });
        // The announced size is that of the bytes sent, so for a deflated file it is the
        // compressed size. The size and CRC given at the finish refer to the same bytes.
        std::string printed = Run("cl_downloadbegin " + std::to_string(sent.size()) + " " + name +
                                  (deflate ? " deflate" : ""));
        // 5,000 bytes go as three chunks of 1,400 and one of 800. An empty file sends no chunk at
        // all, so its finish follows straight after the begin.
        for (std::size_t at = 0; at < sent.size(); at += 1400)
            EXPECT_EQ(Chunk(int(at), sent.substr(at, 1400)), "");
        // No client frame runs here to send the acknowledgements, so the slots are emptied by hand
        // and the next transfer starts with all of them free.
        std::fill(std::begin(cls.download_acks), std::end(cls.download_acks), download_ack_t{});
        printed += Run("cl_downloadfinished " + std::to_string(size) + " " + std::to_string(crc));
        // The replies to this transfer are dropped, so that a later TakeCommands shows only what
        // its own test caused.
        conn->TakeCommands();
        return printed;
    }
    std::string Transfer(const std::string &name, const std::string &data)
    {
        return Transfer(name, data, false, int(data.size()), Crc(data));
    }
    static fsys::path Written(const std::string &name) { return fsys::path(fs_writedir) / name; }
    // A file that cannot be opened reads as an empty string, so a test that must tell missing from
    // empty also asks fsys::exists.
    static std::string ReadWritten(const std::string &name)
    {
        std::ifstream in(Written(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void Put(const std::string &name, const std::string &data)
    {
        // An ofstream does not create directories, and names such as maps/same.bsp need one.
        fsys::create_directories(Written(name).parent_path());
        std::ofstream(Written(name), std::ios::binary) << data;
    }
    // The size and CRC are those of the file as stored, after any inflating. They follow the
    // extension, so x.pk3 with 5,000 bytes becomes dlcache/x.pk3.5000.crc and no longer ends in
    // .pk3.
    static std::string CacheName(const std::string &name, const std::string &data)
    {
        return "dlcache/" + name + "." + std::to_string(data.size()) + "." + std::to_string(Crc(data));
    }
};

// What a server may make the client take as a download's begin: only the
// name last requested, or in a demo the client program it embeds.
TEST_F(CLDownload, BeginIsTakenOnlyForTheRequestedName)
{
    // 1073741824 is the largest size accepted, and one byte more is refused. The deflate word is
    // matched by case: "Deflate" still begins the download, but as a plain one. A request for
    // "../x" does not help, because the path itself is refused.
    const struct {
        const char *request;               // null: nothing requested
        bool demo;
        const char *size;
        const char *name;
        const char *suffix;
        bool taken;
        int deflate;
    } cases[] = {
        {"maps/m.bsp", false, "1073741824", "maps/m.bsp", "", true, 0},
        {"maps/m.bsp", false, "1073741825", "maps/m.bsp", "", false, 0},
        {"maps/m.bsp", false, "-1", "maps/m.bsp", "", false, 0},
        {"maps/m.bsp", false, "10", "maps/m.bsp", " deflate", true, 1},
        {"maps/m.bsp", false, "10", "maps/m.bsp", " Deflate", true, 0},
        {"maps/m.bsp", false, "10", "maps/other.bsp", "", false, 0},
        {nullptr, false, "10", "maps/m.bsp", "", false, 0},
        {"../x", false, "10", "../x", "", false, 0},
        {nullptr, true, "10", "csprogs.dat", "", true, 0},
        {nullptr, true, "10", "autoexec.cfg", "", false, 0},
        {nullptr, false, "10", "csprogs.dat", "", false, 0},
    };
    for (const auto &c : cases) {
        const std::string line = std::string("cl_downloadbegin ") + c.size + " " + c.name + c.suffix;
        SCOPED_TRACE(line);
        cls.demoplayback = c.demo;
        if (c.request)
            Capture_Printed([&] { CL_Download_Request(c.request, false); });
        // Whatever the request sent is discarded, so the check after the begin sees only the reply
        // to the begin.
        conn->TakeCommands();
        const std::string printed = Run(line);
        if (c.taken) {
            EXPECT_EQ(printed, "");
            EXPECT_EQ(conn->TakeCommands(), std::vector<std::string>{"sv_startdownload"});
            EXPECT_STREQ(cls.download_name, c.name);
            EXPECT_EQ(cls.download_deflate, c.deflate);
            // The announced size is not taken on trust: the buffer grows with the chunks.
            EXPECT_LE(cls.download_capacity, 65536);
            // A begin that is taken uses up the request, so the server cannot begin the same file
            // twice on one request.
            EXPECT_STREQ(cls.download_requested, "");
        } else {
            EXPECT_EQ(printed, "cl_downloadbegin: received bogus information\n");
            EXPECT_EQ(conn->TakeCommands(), std::vector<std::string>{});
            EXPECT_STREQ(cls.download_name, "");
            EXPECT_EQ(cls.download_buffer, nullptr);
        }
        // Neither a download nor a request may survive into the next row. The row that requests
        // nothing and begins maps/m.bsp follows one that did request that name, and it must still
        // be refused.
        Capture_Printed([] { CL_StopDownload(); });
    }
    cls.demoplayback = 0;
}

TEST_F(CLDownload, ASecondBeginAbortsTheFirst)
{
    Capture_Printed([] { CL_Download_Request("a.wav", false); });
    Run("cl_downloadbegin 100 a.wav");
    EXPECT_EQ(Chunk(0, "xy"), "");
    Capture_Printed([] { CL_Download_Request("b.wav", false); });
    EXPECT_EQ(Run("cl_downloadbegin 50 b.wav"), "Download of a.wav aborted\n");
    EXPECT_STREQ(cls.download_name, "b.wav");
    EXPECT_EQ(cls.download_size, 50);
    // The two bytes received for a.wav do not count towards b.wav.
    EXPECT_EQ(cls.download_written, 0);
    EXPECT_EQ(cls.download_number, 2);
}

// Chunks against an announced size of 200,000 bytes.
TEST_F(CLDownload, ChunksOutsideTheAnnouncedSizeAreCorrupt)
{
    // The first two rows test a negative start and a sum that would overflow 32 bits. The third
    // ends at 134466 + 65535 = 200001, one byte too far; the fourth ends at 134465 + 65535 =
    // 200000, exactly the end. An empty chunk is valid.
    const struct {
        int start;
        int size;
        const char *error;
    } cases[] = {
        {-1, 1, "corrupt download message\n"},
        {0x7fffffff, 1, "corrupt download message\n"},
        {200000 - 65534, 65535, "corrupt download message\n"},
        {200000 - 65535, 65535, ""},        // the last chunk, at the largest size a chunk has
        {0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        Capture_Printed([] { CL_Download_Request("big.bin", false); });
        Run("cl_downloadbegin 200000 big.bin");
        EXPECT_EQ(Chunk(c.start, std::string(std::size_t(c.size), 'q')), c.error);
        if (!*c.error) {
            EXPECT_EQ(cls.download_written, c.start + c.size);
            EXPECT_EQ(cls.download_percent, (c.start + c.size) * 100 / 200000);
            EXPECT_LE(cls.download_capacity, 200000);
            EXPECT_GE(cls.download_capacity, c.start + c.size);
            // For the full chunk this is index 199999, its last byte. For the empty chunk the max
            // keeps the index at 0 instead of -1, and the byte read there must be zero: the buffer
            // starts out cleared.
            EXPECT_EQ(cls.download_buffer[c.start + std::max(c.size, 1) - 1], c.size ? 'q' : 0);
        }
        Capture_Printed([] { CL_StopDownload(); });
    }
}

TEST_F(CLDownload, TheBufferGrowsByDoublingAndKeepsWhatCame)
{
    Capture_Printed([] { CL_Download_Request("big.bin", false); });
    Run("cl_downloadbegin 300000 big.bin");
    EXPECT_EQ(cls.download_capacity, 65536);
    EXPECT_EQ(Chunk(10, "head"), "");
    // The chunk ends at 140006, so the capacity doubles twice in one step, from 65536 through
    // 131072 to 262144.
    EXPECT_EQ(Chunk(140000, "middle"), "");
    EXPECT_EQ(cls.download_capacity, 262144);
    // Another doubling would give 524288, but the capacity is capped at the announced 300000.
    EXPECT_EQ(Chunk(299990, "tail000000"), "");
    EXPECT_EQ(cls.download_capacity, 300000);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cls.download_buffer) + 10, 4), "head");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cls.download_buffer) + 140000, 6), "middle");
    // download_written is the furthest end reached, not a sum, so gaps do not show in it. The
    // speed counter adds up what really came: 4 + 6 + 10 = 20 bytes.
    EXPECT_EQ(cls.download_written, 300000);
    EXPECT_EQ(cls.download_speed_bytes, 20);
}

TEST_F(CLDownload, ChunksWithNoDownloadAndTheFifthUnacknowledged)
{
    std::string printed;
    EXPECT_EQ(Chunk(5, "abc", &printed), "");
    EXPECT_EQ(printed, "CL_ParseDownload: received 3 bytes with no download active\n");
    // An empty chunk with no download active is not reported, yet it takes an acknowledgement slot
    // like any other.
    EXPECT_EQ(Chunk(9, "", &printed), "");
    EXPECT_EQ(printed, "");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Chunk(100 + i, "z"), "");
    // Five chunks came and there are four slots. The first four keep their places in order of
    // arrival, and the one at 102 is left unacknowledged instead of replacing an older entry.
    const download_ack_t expected[4] = {{5, 3}, {9, 0}, {100, 1}, {101, 1}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(cls.download_acks[i].start, expected[i].start) << i;
        EXPECT_EQ(cls.download_acks[i].size, expected[i].size) << i;
    }
}

// Where an accepted file lands: its own name only when nothing is there and a
// server may write that name; configuration, programs and packs go to the
// download cache, as do files that differ from the ones held.
TEST_F(CLDownload, WhereAFinishedFileLands)
{
    // The rows cover three outcomes: written under its own name, put in the cache, or dropped
    // silently because the same contents are already held. The b.PAK row shows that extensions
    // match in either case, and the GAME_TESSMAR row that one edition caches a map even where no
    // file is in the way.
    const std::string data = Contents(5000, 1);
    const struct {
        const char *name;
        const char *existing;              // contents already on disk, or null
        int edition;
        bool ownname;
        bool cached;
    } cases[] = {
        {"maps/m.bsp", nullptr, GAME_NORMAL, true, false},
        {"maps/same.bsp", "same", GAME_NORMAL, false, false},
        {"maps/other.bsp", "other", GAME_NORMAL, false, true},
        {"maps/t.bsp", nullptr, GAME_TESSMAR, false, true},
        {"autoexec.cfg", nullptr, GAME_NORMAL, false, true},
        {"x.pk3", nullptr, GAME_NORMAL, false, true},
        {"b.PAK", nullptr, GAME_NORMAL, false, true},
        {"menu.dat", nullptr, GAME_NORMAL, false, true},
        {"tolva.rc", nullptr, GAME_NORMAL, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        game_edition = c.edition;
        // "same" is a marker for the very data about to be sent; any other text puts a short file
        // with different contents there.
        if (c.existing)
            Put(c.name, std::strcmp(c.existing, "same") ? std::string("older") : data);
        const std::string printed = Transfer(c.name, data);
        // The edition is a global, so it is set back before the checks, and a failed one cannot
        // leave it changed for the next row.
        game_edition = GAME_NORMAL;
        const std::string cache = CacheName(c.name, data);
        const std::string written = c.ownname ? c.name : c.cached ? cache : "";
        const std::string expected =
            written.empty() ? "" : "Downloaded \"" + written + "\" (5000 bytes, " + std::to_string(Crc(data)) + " CRC)\n";
        EXPECT_EQ(printed, expected);
        // A file under its own name is there either because the download wrote it or because the
        // test did. The contents check that follows shows that a file already held is not
        // overwritten.
        EXPECT_EQ(fsys::exists(Written(c.name)), c.ownname || c.existing != nullptr);
        if (c.ownname || c.existing) {
            const bool older = c.existing && std::strcmp(c.existing, "same");
            EXPECT_EQ(ReadWritten(c.name), older ? "older" : data);
        }
        EXPECT_EQ(fsys::exists(Written(cache)), c.cached);
        if (c.cached) {
            EXPECT_EQ(ReadWritten(cache), data);
        }
        EXPECT_STREQ(cls.download_name, "");
        EXPECT_EQ(cls.download_buffer, nullptr);
        EXPECT_EQ(cls.cszh_buffer, nullptr);
    }
    // A second copy of a cached file writes nothing; an empty file is a file.
    EXPECT_EQ(Transfer("autoexec.cfg", data), "");
    // 65535 is the CRC of no bytes at all. The file is still created, although no chunk was ever
    // sent for it.
    EXPECT_EQ(Transfer("empty.txt", ""), "Downloaded \"empty.txt\" (0 bytes, 65535 CRC)\n");
    EXPECT_TRUE(fsys::exists(Written("empty.txt")));
}

// A pack a server sends lands under its cache name, which mounts nothing.
TEST_F(CLDownload, ADownloadedPackIsNeverMounted)
{
    const zipfixture_file_t entry = {.name = "inside.cfg", .data = "bind x quit\n"};
    const packbytes_t zip = PackFixture_ZIP({&entry, 1});
    const std::string data(zip.begin(), zip.end());
    Transfer("zzz.pk3", data);
    // The rescan gives the file system its chance to pick up new packs. inside.cfg exists only
    // within the sent pack, so finding it would mean the pack had been mounted.
    Capture_Printed([] { FS_Rescan(); });
    EXPECT_TRUE(fsys::exists(Written(CacheName("zzz.pk3", data))));
    EXPECT_FALSE(fsys::exists(Written("zzz.pk3")));
    EXPECT_FALSE(FS_FileExists("inside.cfg"));
}

TEST_F(CLDownload, TheClientProgramIsCachedAndKeptInMemory)
{
    const std::string program = Contents(70000, 2);
    const std::string deflated = PackFixture_RawDeflate(program);
    // The finish is checked against the deflated bytes, while the cache name and the buffer in
    // memory go by the 70,000 inflated ones.
    const std::string printed = Transfer("csprogs.dat", deflated, true, int(deflated.size()), Crc(deflated));
    EXPECT_NE(printed.find("Inflated download: new size: 70000 ("), std::string::npos) << printed;
    EXPECT_NE(printed.find("Downloaded \"" + CacheName("csprogs.dat", program) + "\""), std::string::npos);
    EXPECT_FALSE(fsys::exists(Written("csprogs.dat")));
    EXPECT_EQ(ReadWritten(CacheName("csprogs.dat", program)), program);
    ASSERT_NE(cls.cszh_buffer, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cls.cszh_buffer), cls.cszh_buffer_size), program);
    // A newer program replaces the buffered one.
    const std::string newer = Contents(900, 4);
    Transfer("csprogs.dat", newer);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cls.cszh_buffer), cls.cszh_buffer_size), newer);
}

TEST_F(CLDownload, WrongSizesCrcsAndDeflateAreDiscarded)
{
    const std::string data = Contents(3000, 5);
    const int crc = Crc(data);
    // The sizes and CRCs in the "corrupt" texts are first what the server claimed, then what
    // arrived. Adding 65536 * 3 leaves the low 16 bits alone, so that CRC still matches. The "not
    // deflated" row passes both checks and fails only at the inflating. A finish with 0 and 0
    // discards the file without a word.
    const struct {
        const char *label;
        std::string sent;
        bool deflate;
        int size;
        int crc;
        std::string printed;
    } cases[] = {
        {"crc", data, false, 3000, crc ^ 1,
         "Download \"f.bin\" is corrupt (3000 bytes, " + std::to_string(crc ^ 1) + " CRC, should be 3000 bytes, " +
             std::to_string(crc) + " CRC), discarding\n"},
        {"size", data, false, 2999, crc,
         "Download \"f.bin\" is corrupt (2999 bytes, " + std::to_string(crc) + " CRC, should be 3000 bytes, " +
             std::to_string(crc) + " CRC), discarding\n"},
        {"crc as 16 bits", data, false, 3000, crc + 65536 * 3,
         "Downloaded \"f.bin\" (3000 bytes, " + std::to_string(crc) + " CRC)\n"},
        {"not deflated", data, true, 3000, crc,
         "FS_Inflate: data error!\nError after inflating 0 bytes\n"
         "Cannot inflate download, possibly corrupt or zlib not present\nDownload \"f.bin\" is corrupt (see above!)\n"},
        {"discard", data, false, 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string printed = Transfer("f.bin", c.sent, c.deflate, c.size, c.crc);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(fsys::exists(Written("f.bin")), c.printed.starts_with("Downloaded"));
        // The row that succeeds leaves f.bin behind, and a file already there would change how a
        // later row is handled. Removing a file that does not exist is no error.
        fsys::remove(Written("f.bin"));
        EXPECT_EQ(cls.download_buffer, nullptr);
    }
}

// A small deflated download may not inflate past what a download may hold.
TEST_F(CLDownload, ADeflateBombIsRefused)
{
    // The limit is 1024 MiB and the stream inflates to one byte more, the smallest excess there
    // is. Its size and CRC are given truthfully, so only the limit on inflating can refuse it.
    const std::string bomb = DeflatedZeros(DOWNLOAD_MAXSIZE >> 20);
    // Deflate shrinks zeros about a thousandfold, so the whole stream stays near one MiB. This
    // guards the premise that a small download can ask for a huge amount of memory.
    ASSERT_LT(bomb.size(), 2u << 20);
    const std::string printed = Transfer("csprogs.dat", bomb, true, int(bomb.size()), Crc(bomb));
    EXPECT_NE(printed.find("FS_Inflate: more than 1073741824 bytes!\nError after inflating 1073741825 bytes\n"
                           "Cannot inflate download, possibly corrupt or zlib not present\n"
                           "Download \"csprogs.dat\" is corrupt (see above!)\n"),
              std::string::npos) << printed;
    EXPECT_FALSE(fsys::exists(Written("dlcache")));
    EXPECT_EQ(cls.cszh_buffer, nullptr);
}

// The loading asks for a map the client lacks, though loading it marked its
// record as loaded, and resumes with the map once it came.
TEST_F(CLDownload, TheLoadingFetchesAMissingMap)
{
    ASSERT_STREQ(cl.model_name[1], "maps/a.bsp");
    // This undoes for the models what SetUp did: loading starts again at entry 1, the map, which
    // is not on disk.
    cl.model_load_index = cl.model_check_index = 1;
    Cvar_SetValueQuick(&cl_serverextension_download, 1);
    const std::string printed = Capture_Printed([] { CL_ContinueLoading(false); });
    EXPECT_NE(printed.find("Map maps/a.bsp not found\n"), std::string::npos) << printed;
    EXPECT_EQ(conn->TakeCommands(), std::vector<std::string>{"download maps/a.bsp"});
    // The sign-on must not move on while the map is still missing.
    EXPECT_EQ(cl.prespawn_sent, 0);
}

TEST_F(CLDownload, StopAndMalformedFinish)
{
    // The finish needs both a size and a CRC.
    EXPECT_EQ(Run("cl_downloadfinished 3"), "Malformed cl_downloadfinished command\n");
    EXPECT_EQ(Run("stopdownload"), "");
    Capture_Printed([] { CL_Download_Request("a.wav", false); });
    Run("cl_downloadbegin 10 a.wav");
    EXPECT_EQ(Run("stopdownload"), "Download of a.wav aborted\n");
    EXPECT_STREQ(cls.download_name, "");
    EXPECT_EQ(cls.download_buffer, nullptr);
    // The request was answered: the same begin again is bogus.
    EXPECT_EQ(Run("cl_downloadbegin 10 a.wav"), "cl_downloadbegin: received bogus information\n");
}

TEST_F(CLDownload, UploadsGoOutInPiecesOf768)
{
    std::string data = Contents(2000, 6);
    Capture_Printed([&] { CL_StartUpload(reinterpret_cast<const unsigned char *>(data.data()), 2000); });
    // The percentages are rounded down: 768 of 2000 is 38.4, 1536 is 76.8, and the last 464 bytes
    // complete it.
    const struct {
        int length;
        int percent;
    } pieces[] = {{768, 38}, {768, 76}, {464, 100}};
    std::size_t at = 0;
    for (const auto &p : pieces) {
        SCOPED_TRACE(p.length);
        // The first piece goes out with CL_StartUpload itself, and each nextul then releases one
        // more.
        const std::vector<std::uint8_t> bytes = conn->TakeBytes();
        ASSERT_EQ(bytes.size(), std::size_t(4 + p.length));
        EXPECT_EQ(bytes[0], KJ_CLC_UPLOAD);
        // The length is little-endian: 768 is 0x0300, sent as the bytes 0 and 3.
        EXPECT_EQ(bytes[1] | bytes[2] << 8, p.length);
        EXPECT_EQ(bytes[3], p.percent);
        EXPECT_EQ(std::string(bytes.begin() + 4, bytes.end()), data.substr(at, std::size_t(p.length)));
        at += std::size_t(p.length);
        const std::string printed = Run("nextul");
        // The completion is announced by the nextul that sends the last piece, which is the one
        // run after the 76 percent piece was checked. The nextul after the final piece finds
        // nothing to send and stays silent.
        EXPECT_EQ(printed, p.percent == 76 ? "Upload completed\n" : "");
    }
    EXPECT_EQ(cls.upload_data, nullptr);
    EXPECT_TRUE(conn->TakeBytes().empty());
    // A stopped upload sends nothing more.
    Capture_Printed([&] { CL_StartUpload(reinterpret_cast<const unsigned char *>(data.data()), 2000); });
    conn->TakeBytes();
    Run("stopul");
    Run("nextul");
    EXPECT_TRUE(conn->TakeBytes().empty());
}

TEST_F(CLDownload, KJReconnectWaitsForADownloadIntoMemory)
{
    Host_InitCommands();
    cls.protocol = PROTOCOL_KJ;
    cls.signon = 2;
    // Only the buffer is set, with no download name, because a buffer in memory is enough to hold
    // the reconnect back.
    cls.download_buffer = static_cast<unsigned char *>(Mem_Alloc(cls.long_term_pool, nullptr, 16));
    EXPECT_EQ(Run("reconnect"), "");
    EXPECT_EQ(conn->TakeCommands(), std::vector<std::string>{});
    Mem_Free(cls.download_buffer);
    // The pointer is cleared as well as freed, both to let the reconnect through and to keep the
    // stop in TearDown from finding freed memory.
    cls.download_buffer = nullptr;
    EXPECT_EQ(Run("reconnect"), "reconnecting...\n");
    EXPECT_EQ(conn->TakeCommands(), std::vector<std::string>{"new"});
}

// Begins and finishes with mutated arguments keep the record whole: idle, or
// a name with a buffer no larger than what was announced.
TEST_F(CLDownload, MutatedBeginsAndFinishes)
{
    std::mt19937 rng(52);
    // The numbers sit at the limits: the largest size allowed, the largest signed 32-bit value and
    // one beyond its range. The empty word leaves only a space, so the command gets fewer
    // arguments, while the quoted pair passes an argument that is empty.
    const char *const words[] = {"0", "1", "-1", "65536", "1073741824", "4294967295", "a.wav", "../a", "deflate",
                                 "csprogs.dat", "", "\"\"", "x.pk3", "2147483647"};
    const auto word = [&] { return std::string(words[rng() % std::size(words)]); };
    for (int round = 0; round < 400; round++) {
        if (rng() % 3 == 0)
            Capture_Printed([&] { CL_Download_Request(word().c_str(), rng() % 2); });
        cls.demoplayback = rng() % 4 == 0;
        const std::string line =
            (rng() % 2 ? "cl_downloadbegin " : "cl_downloadfinished ") + word() + " " + word() + " " + word();
        Run(line);
        // Starts up to 69999 often lie past the announced size. The error is ignored here, since
        // only the state left behind is judged.
        if (cls.download_name[0] && rng() % 2)
            Chunk(int(rng() % 70000), std::string(rng() % 2000, 'm'));
        if (cls.download_name[0]) {
            ASSERT_NE(cls.download_buffer, nullptr) << line;
            // A download announced as 0 bytes may still hold a buffer of one byte, hence the max.
            ASSERT_LE(cls.download_capacity, std::max(cls.download_size, 1)) << line;
        } else {
            ASSERT_EQ(cls.download_buffer, nullptr) << line;
        }
    }
    cls.demoplayback = 0;
}

} // namespace
