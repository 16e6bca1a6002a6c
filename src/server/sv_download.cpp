// sv_download.cpp - the in-game download: the request checked against the
// download settings, the file or the client game program opened, the size
// announced; the send path then streams it in acknowledged chunks.
#include "server/sv_download.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <span>
#include <string_view>
#include <strings.h>

#include "core/cmd.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "net/protocol.h"
#include "server/server.h"

// Serves files to clients over the game connection and also saves the current map's entity text to
// a file. A download request passes the path, settings and level checks, then the file is opened
// and its size announced. Nothing is sent until the client answers with the start command, after
// which SV_WriteDownloadChunk adds a piece to each datagram it is given. A client has one download
// at a time, held in its download fields, and SV_CloseDownload resets them together. The command
// functions and the refusals act on current_client, so it must be set first.
void SV_SaveEntFileCommand()
{
    if (!sv.active || !sv.worldmodel) {
        Con_Printf("Not running a server\n");
        return;
    }
    const char *entities = sv.worldmodel->brush.entities;
    const std::size_t length = entities ? std::strlen(entities) : 0;
    char name[256];
    Str_SNPrintf(name, sizeof(name), "%s.ent", sv.worldnamenoextension);
    FS_WriteFile(name, std::as_bytes(std::span(entities, length)));
}

void SV_StartDownloadCommand()
{
    // Without an open file the command is ignored, so a late or stray one cannot start anything.
    if (current_client->download_file)
        current_client->download_started = 1;
}

// Needs an open download. The name is cleared along with the file, so no later comparison matches
// a finished transfer.
static void SV_CloseDownload(server_client_t *client)
{
    FS_Close(client->download_file);
    client->download_file = nullptr;
    client->download_next_ack = 0;
    client->download_started = 0;
    client->download_name[0] = 0;
}

// Ends each transfer of the client game program and leaves downloads of other files running. It
// finds them by name, so it has to run while sv.cszh_progname still holds the name they were
// started with.
void SV_StopProgramDownloads()
{
    if (!sv.cszh_progname[0] || !svs.client_program_data)
        return;
    server_client_t *const saved = current_client;
    for (int i = 0; i < svs.maxclients; i++) {
        server_client_t *client = &svs.clients[i];
        if (!client->download_file || std::strcmp(client->download_name, sv.cszh_progname))
            continue;
        // The stuffed text goes to current_client, so it is pointed at each affected client in
        // turn and restored after the loop.
        current_client = client;
        Host_ClientStuffText("\nstopdownload\n");
        SV_CloseDownload(client);
    }
    current_client = saved;
}

// Prints the refusal to the client and tells it to stop waiting for the file.
[[gnu::format(printf, 1, 2)]] static void SV_RefuseDownload(const char *fmt, ...)
{
    char text[1024];
    va_list args;
    va_start(args, fmt);
    Str_VSNPrintf(text, sizeof(text), fmt, args);
    va_end(args);
    Host_ClientPrint(text);
    Host_ClientStuffText("\nstopdownload\n");
}

// Exact, case-sensitive search of a precache table. Empty slots are skipped, so an empty name
// matches nothing.
static bool SV_MatchesAny(const char *name, const char (*names)[128], int count)
{
    for (int i = 0; i < count; i++)
        if (names[i][0] && !std::strcmp(names[i], name))
            return true;
    return false;
}

// What the engine's client fetches for a level: its map, its models and its
// sounds (asked for as "sound/<precache>"). Nothing else on the server's
// search path (keys, saves, logs, demos, configuration) is anyone's to fetch.
static bool SV_LevelUsesFile(const char *name)
{
    // Without a running level there are no precache lists to check against, so every name is
    // refused.
    if (!sv.active)
        return false;
    if (!std::strcmp(name, sv.worldname) || SV_MatchesAny(name, sv.model_precache, MAX_MODELS))
        return true;
    constexpr std::string_view sound = "sound/";
    // The sound list holds names without the folder: a request for "sound/misc/a.wav" is looked up
    // as "misc/a.wav", and "misc/a.wav" alone is not accepted as a sound.
    return !std::strncmp(name, sound.data(), sound.size()) &&
           SV_MatchesAny(name + sound.size(), sv.sound_precache, MAX_SOUNDS);
}

static bool SV_IsConfig(const char *name)
{
    return !strcasecmp(FS_FileExtension(name), "cfg");
}

static bool SV_IsInDlcache(const char *name)
{
    constexpr std::string_view dlcache = "dlcache/";
    // Compares only the start of the name and ignores case, so "DLCache/x.pk3" matches too.
    return !strncasecmp(name, dlcache.data(), dlcache.size());
}

static bool SV_IsArchive(const char *name)
{
    const char *extension = FS_FileExtension(name);
    return !strcasecmp(extension, "pak") || !strcasecmp(extension, "pk3");
}

// The kinds of file refused by name unless their variable allows them, in the order they are tested.
struct sv_downloadrule_t {
    // While this variable is 0 the rule applies; any other integer value turns it off.
    const cvar_t *allow;
    bool (*matches)(const char *name);
    const char *refusal;                   // one %s: the file name
};

// The first rule that applies gives the refusal. An archive inside dlcache/ gets the dlcache
// message when both are forbidden, and the archive message when only the dlcache rule is off.
static const sv_downloadrule_t sv_downloadrules[] = {
    {&sv_allowdownloads_config, SV_IsConfig,
     "Download rejected: file \"%s\" is a .cfg file which is forbidden for security reasons\nYou must separately "
     "download or purchase the data archives for this game/mod to get this file\n"},
    {&sv_allowdownloads_dlcache, SV_IsInDlcache,
     "Download rejected: file \"%s\" is in the dlcache/ directory which is forbidden for security reasons\nYou "
     "must separately download or purchase the data archives for this game/mod to get this file\n"},
    {&sv_allowdownloads_archive, SV_IsArchive,
     "Download rejected: file \"%s\" is an archive\nYou must separately download or purchase the data archives "
     "for this game/mod to get this file\n"},
};

// The open file of an allowed request, or null after its refusal.
static fsfile_t *SV_OpenRequestedFile(const char *name)
{
    // The level test comes first, so a client asking for any other name gets the same answer
    // whether or not the server has such a file.
    if (!SV_LevelUsesFile(name)) {
        SV_RefuseDownload("Download rejected: file \"%s\" is not used by the current level\n", name);
        return nullptr;
    }
    if (!FS_FileExists(name)) {
        SV_RefuseDownload("Download rejected: server does not have the file \"%s\"\nYou may need to separately "
                          "download or purchase the data archives for this game/mod to get this file\n",
                          name);
        return nullptr;
    }
    const char *pack = FS_WhichPack(name);
    // A null or empty pack name is taken as a file outside any archive, which this setting does
    // not concern.
    if (!sv_allowdownloads_inarchive.integer && pack && pack[0]) {
        SV_RefuseDownload("Download rejected: file \"%s\" is in an archive (\"%s\")\nYou must separately download "
                          "or purchase the data archives for this game/mod to get this file\n",
                          name, pack);
        return nullptr;
    }
    for (const sv_downloadrule_t &rule : sv_downloadrules) {
        if (!rule.allow->integer && rule.matches(name)) {
            SV_RefuseDownload(rule.refusal, name);
            return nullptr;
        }
    }
    fsfile_t *file = FS_OpenVirtualFile(name, true);
    if (!file) {
        SV_RefuseDownload("Download rejected: server could not open the file \"%s\"\n", name);
        return nullptr;
    }
    const std::int64_t size = FS_FileSize(file);
    // The upper limit also keeps the size within what the later casts to int expect. A negative
    // size marks something that is not a regular file.
    if (size > SV_DOWNLOAD_MAXSIZE || size < 0) {
        SV_RefuseDownload(size < 0 ? "Download rejected: file \"%s\" is not a regular file\n"
                                   : "Download rejected: file \"%s\" is very large\n",
                          name);
        // Until it is returned the file belongs to this function, so a refusal after opening has
        // to close it.
        FS_Close(file);
        return nullptr;
    }
    return file;
}

// Announces the opened file; the reply goes out even during sign-on.
static void SV_BeginDownload(server_client_t *client, fsfile_t *file, const char *suffix)
{
    Con_DevPrintf("Downloading %s to %s\n", client->download_name, client->name);
    client->download_file = file;
    Host_ClientStuffText("\ncl_downloadbegin %i %s%s\n", int(FS_FileSize(file)), client->download_name, suffix);
    client->download_next_ack = 0;
    // Holds the chunks back until the client has seen the announcement and sent its start command.
    client->download_started = 0;
    client->signon_stage = 1;
}

// The client game program from memory, deflated when asked and a deflated copy exists.
static void SV_BeginProgramDownload(server_client_t *client)
{
    // Both conditions are needed: a client that did not ask for deflate gets the plain program,
    // and so does one that asked when no deflated copy exists. The suffix tells it which of the
    // two is coming.
    const bool deflated = client->download_deflated && svs.client_program_deflated;
    fsfile_t *file = deflated ? FS_FileFromData(svs.client_program_deflated, svs.client_program_deflated_size)
                              : FS_FileFromData(svs.client_program_data, std::size_t(sv.cszh_progsize));
    SV_BeginDownload(client, file, deflated ? " deflate" : "");
}

void SV_DownloadCommand()
{
    server_client_t *const client = current_client;
    if (Cmd_Argc() < 2) {
        Host_ClientPrint("usage: download <filename> {<extensions>}*\n");
        Host_ClientPrint("       supported extensions: deflate\n");
        return;
    }
    const char *name = Cmd_Argv(1);
    // Checked before the running download is touched, so a bad name leaves that download going.
    if (FS_CheckNastyPath(name, false)) {
        Host_ClientPrintf("Download rejected: nasty filename \"%s\"\n", name);
        return;
    }
    // A new request replaces the old one. The client is told to stop before the fields are reset
    // for the new file.
    if (client->download_file) {
        Con_DevPrintf("Download of %s aborted by %s starting a new download\n", client->download_name, client->name);
        Host_ClientStuffText("\nstopdownload\n");
        SV_CloseDownload(client);
    }
    // The client game program is served from memory and skips both sv_allowdownloads and the file
    // checks. It has to be present and be asked for by its exact name.
    const bool program = sv.cszh_progname[0] && svs.client_program_data && !std::strcmp(name, sv.cszh_progname);
    if (!sv_allowdownloads.integer && !program) {
        Host_ClientPrint("Downloads are disabled on this server\n");
        Host_ClientStuffText("\nstopdownload\n");
        return;
    }
    // Reset first, so a deflate option from an earlier request does not carry over. Extensions
    // other than deflate are ignored.
    client->download_deflated = 0;
    for (int i = 2; i < Cmd_Argc(); i++)
        if (!std::strcmp(Cmd_Argv(i), "deflate"))
            client->download_deflated = 1;
    Str_SNPrintf(client->download_name, sizeof(client->download_name), "%s", name);
    if (developer_extra.integer)
        Con_DevPrintf("Download request for %s by %s\n", client->download_name, client->name);
    if (program) {
        SV_BeginProgramDownload(client);
        return;
    }
    if (fsfile_t *file = SV_OpenRequestedFile(client->download_name))
        SV_BeginDownload(client, file, "");
}

// Adds at most one chunk to the datagram, in whatever space the frame's other data left. It does
// nothing until the download has been started.
void SV_WriteDownloadChunk(server_client_t *client, msgbuffer_t *datagram, int maxsize, int maxsize2)
{
    if (!client->download_file || !client->download_started)
        return;
    // One byte for the message type, four for the position and two for the count.
    constexpr int header = 7;              // svc_downloaddata, position, count
    // With a maxsize of 1000, a maxsize2 of 1500 and 600 bytes already used, the room is min(2000,
    // 1500) - 600 = 900, which leaves 893 for file data. Less than 8 bytes cannot carry even one
    // byte of the file, so the frame is skipped.
    const int room = std::min(2 * maxsize, maxsize2) - datagram->cursize;
    if (room < header + 1)
        return;
    // Taken before the read, which moves the file position; the client needs to know where the
    // chunk begins.
    const std::int64_t position = FS_Tell(client->download_file);
    unsigned char chunk[SV_DOWNLOAD_MAXCHUNK];
    const int want = std::min(room, SV_DOWNLOAD_MAXCHUNK + header) - header;
    // A failed read is treated like the end of the file: the count becomes 0 instead of a negative
    // number.
    const std::int64_t got =
        std::max<std::int64_t>(0, FS_Read(client->download_file, std::as_writable_bytes(std::span(chunk, std::size_t(want)))));
    SZ_WriteByte(datagram, svc_downloaddata);
    SZ_WriteLong(datagram, int(position));
    // A chunk with count 0 is still sent, so at the end of the file the client gets a message
    // holding the final position and no data.
    SZ_WriteShort(datagram, int(got));
    if (got > 0)
        SZ_Write(datagram, chunk, int(got));
}
