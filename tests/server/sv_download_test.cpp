// In-game downloads, in process from a connected client slot: every request
// against every download setting, the client game program with and without
// its deflated copy, the chunks the send path takes and a whole transfer
// ending in its CRC, and hostile names cut and mutated.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "fixtures/client_slots.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/pack_fixture.h"
#include "fixtures/server_fixture.h"
#include "fixtures/svc_decoder.h"
#include "fixtures/wire_codec.h"
#include "models/model_shared.h"
#include "net/protocol.h"
#include "server/server.h"
#include "server/sv_download.h"
#include "server/sv_user.h"

namespace {

namespace fsys = std::filesystem;

// Files the level uses and files it does not; sizes are their lengths.
const std::string plain_model = "plain model";
// This and the model text are 11 bytes each, the size that the expected cl_downloadbegin replies
// quote.
const std::string plain_sound = "plain sound";

// The tests follow one cycle: Send passes a command through the client-message reader, Reply takes
// and decodes what the server queued, and Forget clears the slot for the next request. They all
// share slot 0 and the global sv_netmessage, both globals being put back at the end.
class SVDownload : public testing::Test {
protected:
    serverfixture_t server;
    loopback_udp_t peer{true};
    server_client_t *const saved_client = current_client;
    const msgbuffer_t saved_message = sv_netmessage;
    std::string big;

    ~SVDownload() override
    {
        current_client = saved_client;
        sv_netmessage = saved_message;
    }

    void SetUp() override
    {
        // 5000 bytes do not fit one chunk: at 1393 bytes each they need three full chunks (4179
        // bytes) and one of 821.
        big.resize(5000);
        // The generator's output for a given seed is fixed by the C++ standard, so the file has
        // the same contents in every run.
        std::mt19937 random(7);
        for (char &c : big)
            c = char(random());
        server.Write("progs/plain.mdl", plain_model);
        server.Write("progs/big.mdl", big);
        server.Write("sound/plain.wav", plain_sound);
        server.Write("level.cfg", "bind x y\n");
        server.Write("dlcache/cached.mdl", "cached");
        server.Write("DLCache/cached.mdl", "cached");
        server.Write("secret.key", "private key");
        server.Write("server.log", "log");
        // Written before the level starts, because the server takes its copy of the client program
        // while spawning. One repeated letter makes it compress well.
        server.Write("csprogs.dat", std::string(3000, 'c'));
        const zipfixture_file_t inner[] = {{.name = "readme.txt", .data = "inner"}};
        const packbytes_t innerzip = PackFixture_ZIP(inner);
        server.Write("extra.pk3", std::string(innerzip.begin(), innerzip.end()));
        // The sizes show up in the replies: 12 bytes for the model and 24 for inner.pk3. The
        // latter is plain text, so the archive rule has only its name to go by.
        const zipfixture_file_t packed[] = {
            {.name = "progs/packed.mdl", .data = "packed model"},
            {.name = "inner.pk3", .data = "an archive inside a pack"},
        };
        const packbytes_t zip = PackFixture_ZIP(packed);
        const std::filesystem::path packs = server.root() / "packs";
        std::filesystem::create_directories(packs);
        PackFixture_WriteFile((packs / "pak0.pk3").string(), zip);
        server.Write("huge.bin", "");
        // Extends the empty file to one byte over the limit, without the test writing that much
        // data. The file has to exist before it can be resized.
        std::filesystem::resize_file(server.root() / "game" / "huge.bin", std::uintmax_t(SV_DOWNLOAD_MAXSIZE) + 1);
        FS_AddGameDirectory((packs.string() + "/").c_str());
        const std::string out = server.Level(Z1Map_PhysicsRoom(), "phys");
        ASSERT_TRUE(sv.active) << out;
        ASSERT_STREQ(sv.cszh_progname, "csprogs.dat");
        ClientSlots_Connect(0, peer);
        current_client = svs.clients;
        // Starts at 1 and looks for the first free entry behind the models the level itself
        // precached, so none of those is overwritten.
        int model = 1;
        while (sv.model_precache[model][0])
            model++;
        // Being listed makes a name pass as used by the level, so a request for it reaches the
        // later checks. That is why a file that does not exist and the folder progs are here,
        // while secret.key and server.log are left out.
        for (const char *name : {"progs/plain.mdl", "progs/big.mdl", "progs/packed.mdl", "level.cfg",
                                 "dlcache/cached.mdl", "DLCache/cached.mdl", "extra.pk3", "inner.pk3",
                                 "progs/missing.mdl", "huge.bin", "progs"})
            Str_SNPrintf(sv.model_precache[model++], sizeof(sv.model_precache[0]), "%s", name);
        // The sound list holds names without the sound/ prefix. A request must include it:
        // "sound/plain.wav" is served and "plain.wav" is refused as unused.
        Str_SNPrintf(sv.sound_precache[1], sizeof(sv.sound_precache[1]), "plain.wav");
        // Discards what connecting queued, so that the first Reply holds only the answer to the
        // first request.
        SVC_Take(&client()->connection->message);
    }

    server_client_t *client() { return svs.clients; }

    // Runs a command as the client sends it; what the console printed.
    std::string Send(const std::string &text)
    {
        wire_t w;
        ClientSlots_WriteString(w, text);
        return Feed(w.bytes);
    }

    // Puts raw bytes where an arriving packet would be and rewinds the read state, then runs the
    // reader. The transfer test uses it directly for acknowledgements, which are not text
    // commands.
    std::string Feed(const std::vector<std::uint8_t> &bytes)
    {
        // EXPECT and not ASSERT, because GoogleTest's fatal checks can only be used in functions
        // that return void.
        EXPECT_LE(bytes.size(), std::size_t(sv_netmessage.maxsize));
        std::memcpy(sv_netmessage.data, bytes.data(), bytes.size());
        sv_netmessage.cursize = int(bytes.size());
        sv_netmessage.readcount = 0;
        sv_netmessage.badread = 0;
        current_client = client();
        // GoogleTest allows one stdout capture at a time, so neither Send nor Feed may be called
        // inside another one.
        testing::internal::CaptureStdout();
        SV_ReadClientMessage();
        return testing::internal::GetCapturedStdout();
    }

    // What the server queued for the client, one decoded message a line.
    std::string Reply()
    {
        // Taking the message empties the queue, so each call sees just what was queued since the
        // one before. A message that does not decode fails the test here, whatever the caller
        // looks for.
        const svc_decoded_t d = SVC_Decode(SVC_Take(&client()->connection->message), sv.protocol);
        EXPECT_TRUE(d.ok) << d.error;
        std::string text;
        for (const std::string &m : d.messages)
            text += m + "\n";
        return text;
    }

    // Ends an accepted download as a drop would, so the next request starts clean.
    void Forget()
    {
        if (client()->download_file)
            FS_Close(client()->download_file);
        // A non-null download_file is what marks a download as running, so it is cleared along
        // with the progress counters and the name.
        client()->download_file = nullptr;
        client()->download_started = client()->download_next_ack = 0;
        client()->download_name[0] = 0;
    }
};

// The defaults allow downloads and open none of the exceptions. Rows below fill this by position:
// {1, 0, 0, 0, 1} permits only files that lie inside an archive.
struct downloadsettings_t {
    int allow = 1, archive = 0, config = 0, dlcache = 0, inarchive = 0;
};

// Sets all five every time, so a case cannot inherit a setting from the one before it.
void Apply(const downloadsettings_t &s)
{
    Cvar_SetValueQuick(&sv_allowdownloads, float(s.allow));
    Cvar_SetValueQuick(&sv_allowdownloads_archive, float(s.archive));
    Cvar_SetValueQuick(&sv_allowdownloads_config, float(s.config));
    Cvar_SetValueQuick(&sv_allowdownloads_dlcache, float(s.dlcache));
    Cvar_SetValueQuick(&sv_allowdownloads_inarchive, float(s.inarchive));
}

// The second line of the refusals for archived files, .cfg files and archives, shared by the rows
// that expect it.
constexpr const char *purchase = "You must separately download or purchase the data archives for this game/mod "
                                 "to get this file\n";

TEST_F(SVDownload, RequestsMeetTheLevelThenEverySettingInOrder)
{
    // Here none means that downloads are on with no exception granted. Switching them off takes
    // allow = 0, as in the row that expects "Downloads are disabled".
    const downloadsettings_t none, all{1, 1, 1, 1, 1};
    const struct {
        const char *request;
        downloadsettings_t settings;
        std::string reply;                 // a print or the command text the reply holds
        // Whether the reply must also carry stopdownload. A usage line and a nasty filename are
        // answered without it, while the other refusals in the table include it.
        bool stop;
    } cases[] = {
        {"download", none, "usage: download <filename> {<extensions>}*\n", false},
        {"download ../progs.dat", all, "Download rejected: nasty filename \"../progs.dat\"", false},
        {"download /etc/passwd", all, "Download rejected: nasty filename", false},
        {"download maps/phys.bsp", {0, 1, 1, 1, 1}, "Downloads are disabled on this server\n", true},
        // Only what the level uses, whatever the settings.
        {"download secret.key", all, "Download rejected: file \"secret.key\" is not used by the current level",
         true},
        {"download server.log", all, "is not used by the current level", true},
        {"download progs.dat", all, "is not used by the current level", true},
        {"download plain.wav", all, "is not used by the current level", true},
        {"download sound/level.cfg", all, "is not used by the current level", true},
        {"download maps/phys.bsp", none, "cl_downloadbegin " +
                                             std::to_string(std::filesystem::file_size(
                                                 server.root() / "game" / "maps" / "phys.bsp")) +
                                             " maps/phys.bsp\n",
         false},
        {"download progs/plain.mdl deflate", none, "cl_downloadbegin 11 progs/plain.mdl\n", false},
        {"download sound/plain.wav", none, "cl_downloadbegin 11 sound/plain.wav\n", false},
        {"download progs/missing.mdl", all, "Download rejected: server does not have the file \"progs/missing.mdl\"\n"
                                            "You may need to separately download", true},
        {"download progs/packed.mdl", none, "Download rejected: file \"progs/packed.mdl\" is in an archive "
                                            "(\"pak0.pk3\")\n" + std::string(purchase), true},
        {"download progs/packed.mdl", {1, 0, 0, 0, 1}, "cl_downloadbegin 12 progs/packed.mdl\n", false},
        {"download level.cfg", none, "Download rejected: file \"level.cfg\" is a .cfg file which is forbidden "
                                     "for security reasons\n" + std::string(purchase), true},
        {"download level.cfg", {1, 0, 1, 0, 0}, "cl_downloadbegin 9 level.cfg\n", false},
        {"download dlcache/cached.mdl", none, "Download rejected: file \"dlcache/cached.mdl\" is in the dlcache/ "
                                              "directory which is forbidden for security reasons\n", true},
        {"download DLCache/cached.mdl", none, "is in the dlcache/ directory", true},
        {"download dlcache/cached.mdl", {1, 0, 0, 1, 0}, "cl_downloadbegin 6 dlcache/cached.mdl\n", false},
        {"download extra.pk3", none, "Download rejected: file \"extra.pk3\" is an archive\n" +
                                         std::string(purchase), true},
        {"download extra.pk3", {1, 1, 0, 0, 0}, "cl_downloadbegin", false},
        // A pack inside a pack: the location rule passes, the archive rule still holds.
        {"download inner.pk3", {1, 0, 0, 0, 1}, "is an archive\n", true},
        {"download inner.pk3", {1, 1, 0, 0, 1}, "cl_downloadbegin 24 inner.pk3\n", false},
        {"download huge.bin", all, "Download rejected: file \"huge.bin\" is very large\n", true},
        {"download progs", all, "Download rejected: server could not open the file \"progs\"\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        Apply(c.settings);
        Send(c.request);
        const std::string reply = Reply();
        // The expected text may be any part of the reply, so a row can quote just the words that
        // tell its rule from the others.
        EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
        EXPECT_EQ(reply.find("stopdownload") != std::string::npos, c.stop) << reply;
        // rfind with position 0 tests for a prefix. A row expecting success therefore has to start
        // its text with cl_downloadbegin, or the check below would demand that no file is open.
        const bool begun = c.reply.rfind("cl_downloadbegin", 0) == 0;
        EXPECT_EQ(client()->download_file != nullptr, begun);
        if (begun) {
            EXPECT_EQ(client()->signon_stage, 1);
            // Accepting a request only opens the file. Data waits until the client sends
            // sv_startdownload.
            EXPECT_EQ(client()->download_started, 0);
        }
        Forget();
    }
}

TEST_F(SVDownload, TheClientProgramComesFromMemoryEvenWithDownloadsOff)
{
    const std::size_t deflated = svs.client_program_deflated_size;
    ASSERT_GT(deflated, 0u);
    // Kept because some cases replace the server's pointer with null. It is put back after the
    // loop, so the server has its own allocation again.
    unsigned char *const copy = svs.client_program_deflated;
    // The cases pin how the extension list is read: deflate counts in any position after the file
    // name, but only as a whole word, so "deflated" gets the plain 3000 bytes.
    const struct {
        const char *request;
        bool has_deflated;
        std::string begin;
    } cases[] = {
        {"download csprogs.dat", true, "cl_downloadbegin 3000 csprogs.dat\n"},
        {"download csprogs.dat deflate", true, "cl_downloadbegin " + std::to_string(deflated) + " csprogs.dat deflate\n"},
        {"download csprogs.dat other deflate", true, " csprogs.dat deflate\n"},
        {"download csprogs.dat deflated", true, "cl_downloadbegin 3000 csprogs.dat\n"},
        // Compression failed at spawn: the plain program, said so by no suffix.
        {"download csprogs.dat deflate", false, "cl_downloadbegin 3000 csprogs.dat\n"},
    };
    // Even allow is 0 here, a setting under which the map file is refused in the test above. The
    // client program must still be offered.
    Apply({0, 0, 0, 0, 0});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request + std::string(c.has_deflated ? "" : " without a deflated copy"));
        svs.client_program_deflated = c.has_deflated ? copy : nullptr;
        Send(c.request);
        const std::string reply = Reply();
        EXPECT_NE(reply.find(c.begin), std::string::npos) << reply;
        EXPECT_EQ(reply.find("stopdownload"), std::string::npos) << reply;
        ASSERT_NE(client()->download_file, nullptr);
        Forget();
    }
    svs.client_program_deflated = copy;
}

// A new level frees the copy of the client program that a running download
// reads: the download is stopped first, and the client asks again later.
TEST_F(SVDownload, ANewLevelStopsTheClientProgramDownloads)
{
    Send("download csprogs.dat");
    // Moves the download from accepted to running, so the level change meets one that is really
    // reading the program's copy.
    Send("sv_startdownload");
    Reply();
    ASSERT_NE(client()->download_file, nullptr);
    testing::internal::CaptureStdout();
    // The command comes from the server's console, so no client is left current while it runs.
    current_client = nullptr;
    Cbuf_InsertText("changelevel phys\n");
    Cbuf_Execute();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(sv.active) << printed;
    EXPECT_EQ(client()->download_file, nullptr);
    EXPECT_EQ(client()->download_name[0], 0);
    unsigned char buffer[1400];
    msgbuffer_t datagram{.data = buffer, .maxsize = int(sizeof(buffer))};
    // With no file open the call must leave the datagram untouched, even though the same slot was
    // downloading before the level change.
    SV_WriteDownloadChunk(client(), &datagram, 1400, 1400);
    EXPECT_EQ(datagram.cursize, 0) << "nothing more is read from the freed copy";
}

TEST_F(SVDownload, ANewRequestAbortsTheRunningOne)
{
    Send("download progs/plain.mdl");
    Send("sv_startdownload");
    EXPECT_EQ(client()->download_started, 1);
    // Takes the first request's messages away, so a stopdownload found later belongs to the second
    // request.
    Reply();
    Send("download sound/plain.wav");
    const std::string reply = Reply();
    const std::size_t stop = reply.find("stopdownload"), begin = reply.find("cl_downloadbegin 11 sound/plain.wav");
    ASSERT_NE(stop, std::string::npos) << reply;
    ASSERT_NE(begin, std::string::npos) << reply;
    // The order matters to the client: a stop that came after the new begin would read as the end
    // of the new download.
    EXPECT_LT(stop, begin);
    EXPECT_STREQ(client()->download_name, "sound/plain.wav");
    // The new request must wait for its own sv_startdownload and not inherit the started state of
    // the aborted one.
    EXPECT_EQ(client()->download_started, 0);
    Forget();
}

TEST_F(SVDownload, SaveEntFileWritesTheRunningMapsEntityText)
{
    const std::string written = (fsys::path(fs_writedir) / "maps" / "phys.ent").string();
    server.Command("sv_saveentfile");
    std::ifstream in(written, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // Checked before the comparison, which builds on a C string and may not be given a null
    // pointer.
    ASSERT_NE(sv.worldmodel->brush.entities, nullptr);
    EXPECT_EQ(text, sv.worldmodel->brush.entities);
    EXPECT_NE(text.find("worldspawn"), std::string::npos);
    // Done last, since the comparisons above need the world model of the running level.
    Host_ShutdownServer();
    ASSERT_FALSE(sv.active);
    EXPECT_EQ(server.Command("sv_saveentfile"), "Not running a server\n");
}

// The chunk's bytes in the frame datagram: 50, position, count, data.
struct chunk_t {
    // Tells a datagram with no chunk from a chunk that carries zero bytes; data is empty in both
    // cases.
    bool present = false;
    int position = 0;
    std::string data;
};

// from is the datagram's size before the chunk was written. An unchanged size means nothing was
// added and returns a chunk with present false.
chunk_t ReadChunk(const msgbuffer_t &datagram, int from)
{
    chunk_t chunk;
    if (datagram.cursize == from)
        return chunk;
    const unsigned char *p = datagram.data + from;
    EXPECT_EQ(p[0], svc_downloaddata);
    chunk.present = true;
    chunk.position = Bytes_GetLittleLong(p + 1);
    const int count = Bytes_GetLittleShort(p + 5);
    // The header takes 7 bytes: one for the message, four for the position, two for the count. The
    // chunk must end exactly where the datagram does.
    EXPECT_EQ(datagram.cursize - from, 7 + count);
    chunk.data.assign(reinterpret_cast<const char *>(p + 7), std::size_t(count));
    return chunk;
}

TEST_F(SVDownload, ChunksFillTheRoomTheSendPathLeaves)
{
    // The room is the smaller of maxsize2 and twice maxsize, less the bytes used, and 7 of it go
    // to the header. So {0, 100, 1400} gives 200 - 7 = 193 bytes, and {1393, 1400, 1400} leaves 7,
    // which holds a header but no data, so no chunk is written.
    const struct { int used, maxsize, maxsize2; bool present; int count; } cases[] = {
        {0, 1400, 1400, true, 1393},
        {0, 65536, 65536, true, 1400},     // never more than 1400 bytes of file
        {0, 100, 1400, true, 193},         // twice maxsize bounds the room
        {1392, 1400, 1400, true, 1},       // 8 bytes of room: one byte of file
        {1393, 1400, 1400, false, 0},
    };
    // Larger than the biggest limit in the table, so the count is bounded by the arguments and not
    // by the buffer.
    unsigned char buffer[65536 + 8];
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.used << " used of " << c.maxsize << "/" << c.maxsize2);
        Send("download progs/big.mdl");
        Reply();
        msgbuffer_t datagram{.data = buffer, .maxsize = int(sizeof(buffer))};
        // Pretends that earlier messages already fill this much. Their contents do not matter, as
        // ReadChunk starts behind them.
        datagram.cursize = c.used;
        // The download is accepted but not started, so this first call must add nothing. The same
        // call after sv_startdownload then yields the chunk.
        SV_WriteDownloadChunk(client(), &datagram, c.maxsize, c.maxsize2);
        EXPECT_EQ(datagram.cursize, c.used) << "a chunk before sv_startdownload";
        Send("sv_startdownload");
        SV_WriteDownloadChunk(client(), &datagram, c.maxsize, c.maxsize2);
        const chunk_t chunk = ReadChunk(datagram, c.used);
        EXPECT_EQ(chunk.present, c.present);
        EXPECT_EQ(chunk.position, 0);
        // For the case without a chunk the count is 0, and the empty string matches the empty
        // data.
        EXPECT_EQ(chunk.data, big.substr(0, std::size_t(c.count)));
        Forget();
    }
}

TEST_F(SVDownload, AWholeTransferEndsWithTheFilesCrc)
{
    Send("download progs/big.mdl");
    Send("sv_startdownload");
    Reply();
    unsigned char buffer[1400];
    std::string received;
    // The server closes the file when the transfer is complete, which ends the loop. The limit of
    // 100 frames keeps a transfer that never finishes from hanging the test.
    for (int frame = 0; frame < 100 && client()->download_file; frame++) {
        msgbuffer_t datagram{.data = buffer, .maxsize = int(sizeof(buffer))};
        SV_WriteDownloadChunk(client(), &datagram, 1400, 1400);
        const chunk_t chunk = ReadChunk(datagram, 0);
        ASSERT_TRUE(chunk.present);
        // Each chunk must begin where the previous one ended, so a gap or a repeat fails at once
        // instead of only in the final comparison.
        ASSERT_EQ(chunk.position, int(received.size()));
        received += chunk.data;
        // The acknowledgement repeats the chunk's position and length. It is fed before the next
        // chunk is requested, so one chunk at a time is in flight.
        wire_t ack;
        ack.Byte(clc_ackdownloaddata);
        ack.Long(chunk.position);
        ack.Short(int(chunk.data.size()));
        Feed(ack.bytes);
    }
    EXPECT_EQ(client()->download_file, nullptr);
    EXPECT_EQ(received, big);
    const std::string reply = Reply();
    // Computed from the test's own copy of the data, so it checks the sum the server reports
    // against the file as it was written.
    const unsigned crc = CRC16_Block(big.data(), big.size());
    EXPECT_NE(reply.find("cl_downloadfinished 5000 " + std::to_string(crc) + " progs/big.mdl\n"), std::string::npos)
        << reply;
}

// Every cut of the names the level uses and a seeded, bounded run of mutated
// names: each gets one clear answer, and the server and the slot stay.
TEST_F(SVDownload, HostileNamesEachGetAClearAnswer)
{
    // With every setting open, a refusal has to come from the name or the file and not from a
    // disabled option.
    Apply({1, 1, 1, 1, 1});
    const std::vector<std::string> seeds = {"progs/plain.mdl", "sound/plain.wav", "maps/phys.bsp", "csprogs.dat",
                                            "dlcache/cached.mdl", "inner.pk3"};
    std::vector<std::string> names;
    // Lengths run from 1 up to the full name, so the intact names are tried too and an empty one
    // is not. The six seeds give 81 names.
    for (const std::string &seed : seeds)
        for (std::size_t length = 1; length <= seed.size(); length++)
            names.push_back(seed.substr(0, length));
    std::mt19937 random(40);
    // There is no double quote among these characters, since it would end the quoted name in the
    // command early. The - 1 below leaves out the literal's terminating zero.
    const char alphabet[] = "./\\:*?~ab\x01\x7f\x80\xff";
    for (int i = 0; i < 1500; i++) {
        std::string name = seeds[random() % seeds.size()];
        // One to four edits each. The shortest seed has 9 characters, so even four deletions leave
        // a name of 5 and no request is empty.
        for (int edits = 1 + int(random() % 4); edits > 0; edits--) {
            // The position may equal the length, which is valid for an insertion at the end.
            // Erasing needs a character there, hence the extra condition below.
            const std::size_t at = random() % (name.size() + 1);
            const char c = alphabet[random() % (sizeof(alphabet) - 1)];
            if (random() % 3 == 0 && at < name.size())
                name.erase(at, 1);
            else
                name.insert(at, 1, c);
        }
        if (random() % 50 == 0)
            name.append(200, 'x');         // past the 127 bytes download_name holds
        names.push_back(name);
    }
    const auto start = std::chrono::steady_clock::now();
    for (const std::string &name : names) {
        // On a slow machine the run stops early without failing, and the names not yet reached go
        // untried.
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60))
            break;
        SCOPED_TRACE(testing::PrintToString(name));
        Send("download \"" + name + "\"");
        // Checked before the reply is read, so a dropped client ends the test here.
        ASSERT_TRUE(client()->active);
        const std::string reply = Reply();
        const bool begun = reply.find("cl_downloadbegin") != std::string::npos;
        const bool refused = reply.find("Download rejected: ") != std::string::npos;
        // Two bools that differ: exactly one of accepted and rejected. Both together, or silence,
        // fail.
        EXPECT_NE(begun, refused) << reply;
        EXPECT_EQ(client()->download_file != nullptr, begun);
        Forget();
    }
}

}  // namespace
