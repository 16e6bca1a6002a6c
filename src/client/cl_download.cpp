// cl_download.cpp - the download record, the server-extension transfer and
// the storage of a finished file, and uploads.
#include "client/cl_download.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <strings.h>

#include "client/cl_main.h"
#include "client/cl_serverinfo.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "net/libcurl.h"
#include "net/netconn.h"
#include "server/server.h"

namespace {

// Receives files from the server into one growing buffer, checks and stores them, and sends
// uploads piece by piece. CL_Download_Request notes a name, the server's cl_downloadbegin must
// match it, and the client answers with sv_startdownload. CL_ParseDownload then copies in the
// chunks until cl_downloadfinished brings the size and checksum, and CL_FinishDownload stores a
// matching file and clears the record either way. A filled cls.download_name marks a download as
// active. For an upload, CL_StartUpload sends the first piece and the nextul command asks for each
// further one.
constexpr int DOWNLOAD_FIRSTBLOCK = 65536; // the buffer's first size: it grows with the chunks

std::span<const std::byte> CL_Download_Bytes(const unsigned char *data, std::size_t size)
{
    return std::as_bytes(std::span(data, size));
}

void CL_Download_RecordAck(int start, int size)
{
    for (download_ack_t &ack : cls.download_acks) {
        // A slot is free when both values are zero, so a chunk at offset 0 still takes up a slot
        // through its size.
        if (!ack.start && !ack.size) {
            ack = {start, size};
            return;
        }
    }
}

// The editions whose downloads all go to the download cache.
bool CL_Download_EditionCachesAll()
{
    return game_edition == GAME_PREDECESSOR || game_edition == GAME_TESSMAR || game_edition == GAME_EMBERLINE;
}

bool CL_Download_IsClientProgram(const char *name)
{
    return !std::strcmp(name, cszh_progname.string);
}

void CL_Download_KeepClientProgram(const unsigned char *data, std::size_t size, const char *cachename)
{
    if (cls.cszh_buffer)
        Mem_Free(cls.cszh_buffer);
    // A separate copy, because the caller's bytes are freed soon after. It replaces the earlier
    // program, so at most one is held.
    cls.cszh_buffer = static_cast<unsigned char *>(Mem_Alloc(cls.long_term_pool, nullptr, size));
    std::memcpy(cls.cszh_buffer, data, size);
    cls.cszh_buffer_size = size;
    Con_DevPrintf("Buffered \"%s\"\n", cachename);
}

// Writes the accepted bytes: under their own name when nothing of that name
// exists and the name may be written by a server; else, unless an equal file
// is there already, under the cache name NAME.n.c.
void CL_Download_Store(const unsigned char *data, std::size_t size)
{
    const char *name = cls.download_name;
    const int crc = CRC16_Block(data, size);
    const int n = int(size);
    std::size_t existingsize = 0;
    const int existingcrc = FS_CRCFile(name, &existingsize);
    // A size of zero is taken to mean that nothing of this name exists. The client program is
    // ruled out here, so it goes to the cache even when its name is unused.
    if (!existingsize && !CL_Download_EditionCachesAll() && !CL_Download_IsClientProgram(name) &&
        !CL_Download_IsProtectedName(name)) {
        Con_Printf("Downloaded \"%s\" (%i bytes, %i CRC)\n", name, n, crc);
        FS_WriteFile(name, CL_Download_Bytes(data, size));
        return;
    }
    // Equal size and checksum count as the same file, and nothing is written.
    if (existingsize == size && existingcrc == crc)
        return;
    char cachename[256];
    // The cache name carries size and checksum, so versions of one file lie side by side: 1000
    // bytes of maps/a.bsp with checksum 4660 become dlcache/maps/a.bsp.1000.4660. A file already
    // there under that name is therefore taken as this one.
    Str_SNPrintf(cachename, sizeof(cachename), "dlcache/%s.%i.%i", name, n, crc);
    if (FS_FileExists(cachename))
        return;
    Con_Printf("Downloaded \"%s\" (%i bytes, %i CRC)\n", cachename, n, crc);
    FS_WriteFile(cachename, CL_Download_Bytes(data, size));
    if (CL_Download_IsClientProgram(name))
        CL_Download_KeepClientProgram(data, size, cachename);
}

// The size bytes received, inflated when they came deflated: a block of the
// long-term pool the caller frees (the download buffer itself when not
// deflated), or null when they would not inflate.
unsigned char *CL_Download_Contents(int size, std::size_t *outsize)
{
    *outsize = std::size_t(size);
    if (!cls.download_deflate)
        return cls.download_buffer;
    // A few deflated bytes may claim any size: no more than a download may hold.
    unsigned char *inflated =
        FS_Inflate({cls.download_buffer, std::size_t(size)}, outsize, cls.long_term_pool, DOWNLOAD_MAXSIZE);
    if (!inflated) {
        Con_Printf("Cannot inflate download, possibly corrupt or zlib not present\n");
        return nullptr;
    }
    // The percentage is the share saved in transfer: 250 bytes that inflate to 1000 print as 75%.
    Con_Printf("Inflated download: new size: %u (%g%%)\n", unsigned(*outsize),
               100.0 - 100.0 * double(size) / double(*outsize));
    return inflated;
}

void CL_Download_Accept(int size)
{
    std::size_t n = 0;
    unsigned char *data = CL_Download_Contents(size, &n);
    if (!data) {
        Con_Printf("Download \"%s\" is corrupt (see above!)\n", cls.download_name);
        return;
    }
    CL_Download_Store(data, n);
    // Only an inflated block is freed here. The download buffer itself is still in the record, and
    // CL_FinishDownload frees it.
    if (data != cls.download_buffer)
        Mem_Free(data);
}

// The name and size of cl_downloadbegin are taken only for the file last
// requested, or in a demo for the client program it embeds.
bool CL_Download_BeginIsBogus(unsigned size, const char *name)
{
    // The size comes in as unsigned, so a negative number in the command turns into a huge one and
    // fails this same test.
    if (size > unsigned(DOWNLOAD_MAXSIZE) || FS_CheckNastyPath(name, false))
        return true;
    // The first test keeps an empty request from matching an empty name.
    if (cls.download_requested[0] && !std::strcmp(name, cls.download_requested))
        return false;
    return !(cls.demoplayback && CL_Download_IsClientProgram(name));
}

void CL_DownloadBegin_f()
{
    const unsigned size = unsigned(std::atoi(Cmd_Argv(1)));
    const char *name = Cmd_Argv(2);
    if (CL_Download_BeginIsBogus(size, name)) {
        Con_Printf("cl_downloadbegin: received bogus information\n");
        // Also drops a download that was under way, not just the refused one.
        CL_FinishDownload(0, 0);
        return;
    }
    if (cls.download_name[0])
        Con_Printf("Download of %s aborted\n", cls.download_name);
    CL_FinishDownload(0, 0);
    // A request is good for one answer: outside a demo, a second cl_downloadbegin for the same
    // name is refused until the file is requested again.
    cls.download_requested[0] = 0;
    Str_SNPrintf(cls.download_name, sizeof(cls.download_name), "%s", name);
    cls.download_size = int(size);
    // Starts with the announced size up to 65536 bytes, so a large claim costs little memory until
    // data arrives. The lower bound of 1 gives an empty file a buffer too, without which
    // CL_FinishDownload would not store it, and gives the doubling a start above zero.
    CL_Download_Reserve(0, std::clamp(int(size), 1, DOWNLOAD_FIRSTBLOCK), size);
    cls.download_number++;
    // The server says here whether it really compresses; the request only offered it.
    cls.download_deflate = Cmd_Argc() >= 4 && !std::strcmp(Cmd_Argv(3), "deflate");
    // Sent last, when the record and buffer are ready for the first chunk.
    Cmd_ForwardStringToServer("sv_startdownload");
}

void CL_DownloadFinished_f()
{
    if (Cmd_Argc() < 3) {
        Con_Printf("Malformed cl_downloadfinished command\n");
        return;
    }
    CL_FinishDownload(std::atoi(Cmd_Argv(1)), std::atoi(Cmd_Argv(2)));
    // Loading goes on whether or not the file passed its check, as CL_FinishDownload returns no
    // result.
    CL_ContinueLoading(false);
}

void CL_StopDownload_f()
{
    Curl_CancelAll();
    if (cls.download_name[0]) {
        Con_Printf("Download of %s aborted\n", cls.download_name);
        CL_FinishDownload(0, 0);
    }
    CL_ContinueLoading(true);
}

// One console command of this module; CL_Download_Init registers each row of the table below, so a
// new command needs only a row.
struct cl_downloadcommand_t {
    const char *name;
    xcommand_t function;
    const char *description;
};

constexpr cl_downloadcommand_t cl_download_commands[] = {
    {"cl_downloadbegin", CL_DownloadBegin_f,
     "(networking) informs client of download file information, client replies with sv_startsoundload to begin "
     "the transfer"},
    {"cl_downloadfinished", CL_DownloadFinished_f,
     "signals that a download has finished and provides the client with file size and crc to check its integrity"},
    {"stopdownload", CL_StopDownload_f, "terminates a download"},
    {"nextul", CL_NextUpload, "sends next fragment of current upload buffer (screenshot for example)"},
    {"stopul", CL_StopUpload, "aborts current upload (screenshot for example)"},
};

} // namespace

void CL_Download_Init()
{
    for (const cl_downloadcommand_t &c : cl_download_commands)
        Cmd_AddConsoleCommand(c.name, c.function, c.description);
}

void CL_Download_Request(const char *name, bool deflate)
{
    // Noted before the command is sent, because CL_Download_BeginIsBogus compares the server's
    // answer with this name.
    Str_SNPrintf(cls.download_requested, sizeof(cls.download_requested), "%s", name);
    char command[MAX_DOWNLOAD_NAME + 32];
    Str_SNPrintf(command, sizeof(command), "download %s%s", name, deflate ? " deflate" : "");
    Cmd_ForwardStringToServer(command);
}

// Makes the buffer hold at least needed bytes. First is the capacity when there is no buffer yet
// and must be above zero, or the doubling would never end; limit caps the growth and must not be
// below needed.
void CL_Download_Reserve(std::int64_t needed, std::int64_t first, std::int64_t limit)
{
    std::int64_t capacity = cls.download_buffer ? cls.download_capacity : first;
    if (cls.download_buffer && needed <= capacity)
        return;
    if (capacity < needed) {
        // Doubling keeps reallocations few. From 65536, a need of 200000 goes through 131072 to
        // 262144, and a limit of 250000 then cuts that to 250000.
        while (capacity < needed)
            capacity *= 2;
        capacity = std::min(capacity, limit);
    }
    // The old block is passed along, as the chunks received so far have to survive the growth.
    cls.download_buffer =
        static_cast<unsigned char *>(Mem_Alloc(cls.long_term_pool, cls.download_buffer, std::size_t(capacity)));
    cls.download_capacity = int(capacity);
}

bool CL_DownloadInMemory()
{
    // True from an accepted cl_downloadbegin until CL_FinishDownload, even before the first chunk
    // and for an empty file.
    return cls.download_buffer != nullptr;
}

bool CL_Download_IsProtectedName(const char *name)
{
    const char *extension = FS_FileExtension(name);
    // Compared without regard to case, so CFG is held back like cfg. CL_Download_Store sends such
    // names to the cache instead of writing them under their own name.
    for (const char *protectedextension : {"cfg", "rc", "dat", "pak", "pk3"})
        if (!strcasecmp(extension, protectedextension))
            return true;
    return false;
}

void CL_ParseDownload()
{
    msgbuffer_t *m = &cl_netmessage;
    const int start = SZ_ReadLong(m);
    // The mask undoes the sign of the short: -1 becomes 65535. The size thus stays within 0 to
    // 65535 and always fits the scratch buffer.
    const int size = SZ_ReadShort(m) & 0xFFFF;
    // Noted before any test, so a chunk that arrives with no download active is acknowledged as
    // well.
    CL_Download_RecordAck(start, size);
    static unsigned char scratch[65536];
    // The bytes are taken out of the message even if they are then dropped, so that the parser
    // finds the next command in the right place.
    SZ_ReadBytes(m, size, scratch);
    if (m->badread)
        return;                            // the parser ends the game
    if (!cls.download_name[0]) {
        if (size)
            Con_Printf("CL_ParseDownload: received %i bytes with no download active\n", size);
        return;
    }
    // Added in 64 bits, since a start near the top of the int range plus a size would overflow an
    // int. The test below then keeps the copy inside the announced size.
    const std::int64_t end = std::int64_t(start) + size;
    if (start < 0 || end > cls.download_size)
        Host_Error("corrupt download message\n");
    CL_Download_Reserve(end, DOWNLOAD_FIRSTBLOCK, cls.download_size);
    std::memcpy(cls.download_buffer + start, scratch, std::size_t(size));
    // The end of the latest chunk, not a sum of sizes; CL_FinishDownload compares it with the size
    // the server reports.
    cls.download_written = int(end);
    // An empty file is all there when its one empty chunk is.
    cls.download_percent =
        cls.download_size ? int(std::clamp<std::int64_t>(end * 100 / cls.download_size, 0, 100)) : 100;
    cls.download_speed_bytes += size;
}

void CL_FinishDownload(int size, int crc)
{
    if (cls.download_buffer) {
        // Size and checksum are those of the bytes as sent, before inflating. The checksum arrives
        // as a plain int and is cut to 16 bits for the comparison.
        if (size == cls.download_written && CRC16_Block(cls.download_buffer, std::size_t(size)) == std::uint16_t(crc)) {
            CL_Download_Accept(size);
        } else if (size) {
            Con_Printf("Download \"%s\" is corrupt (%i bytes, %i CRC, should be %i bytes, %i CRC), discarding\n",
                       cls.download_name, size, crc, cls.download_written,
                       CRC16_Block(cls.download_buffer, std::size_t(cls.download_written)));
            // Still active: the loading machine stops at its download test and
            // resumes with the call after this one.
            CL_ContinueLoading(true);
        }
        Mem_Free(cls.download_buffer);
    }
    // The name is cleared only now because storing the file and the messages above still use it;
    // once empty, the client counts as having no download.
    cls.download_name[0] = 0;
    cls.download_percent = 0;
    cls.download_buffer = nullptr;
    cls.download_capacity = 0;
    cls.download_written = 0;
    cls.download_size = 0;
}

void CL_StopDownload()
{
    cls.download_requested[0] = 0;         // a later server may not answer this one's request
    CL_FinishDownload(0, 0);
    CL_StopUpload();
}

void CL_StartUpload(const unsigned char *data, int size)
{
    if (!cls.netcon || size <= 0)
        return;
    // Only one upload runs at a time, so an unfinished one is dropped and its copy freed.
    CL_StopUpload();
    Con_DevPrintf("Starting upload of %d bytes...\n", size);
    // A private copy, as the pieces go out over many later calls and the caller's data need not
    // last that long.
    cls.upload_data = static_cast<unsigned char *>(Mem_Alloc(cls.long_term_pool, nullptr, std::size_t(size)));
    std::memcpy(cls.upload_data, data, std::size_t(size));
    cls.upload_size = size;
    cls.upload_pos = 0;
    CL_NextUpload();
}

void CL_NextUpload()
{
    if (!cls.upload_data || !cls.netcon)
        return;
    // The last piece is whatever remains and may be shorter than the others.
    const int length = std::min(UPLOAD_PIECE, cls.upload_size - cls.upload_pos);
    const int after = cls.upload_pos + length;
    msgbuffer_t *msg = &cls.netcon->message;
    SZ_WriteByte(msg, KJ_CLC_UPLOAD);
    SZ_WriteShort(msg, length);
    // Progress after this piece, multiplied in 64 bits: 1000 of 4000 bytes give 25. The size
    // cannot be zero, since CL_StartUpload refuses empty uploads.
    SZ_WriteByte(msg, int(std::int64_t(after) * 100 / cls.upload_size));
    SZ_Write(msg, cls.upload_data + cls.upload_pos, length);
    Con_DevPrintf("UPLOAD: %6d: %d written\n", cls.upload_pos, length);
    cls.upload_pos = after;
    if (cls.upload_pos == cls.upload_size) {
        Con_Printf("Upload completed\n");
        CL_StopUpload();
    }
}

void CL_StopUpload()
{
    // May be called with no upload running; it then only sets the fields to zero again.
    if (cls.upload_data)
        Mem_Free(cls.upload_data);
    cls.upload_data = nullptr;
    cls.upload_size = 0;
    cls.upload_pos = 0;
}
