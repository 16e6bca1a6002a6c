// cl_kj_signon.cpp - the KJ lists, the step machine that checks and fetches
// their files and the players' skins, the KJ download message, and the
// skins and changing commands.
#include "client/cl_kj_signon.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "client/cl_download.h"
#include "client/cl_main.h"
#include "client/cl_parse.h"
#include "client/cl_parse_kj.h"
#include "client/cl_serverinfo.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "models/model_shared.h"
#include "net/netconn.h"
#include "server/server.h"
#include "sound/snd_main.h"

namespace {

// Runs the sign-on to a KJ server from the client's side: name lists arrive in pieces, and each
// complete list is walked entry by entry, stopping at a missing file until its download has ended.
// The walk's position is kept in cls.download_type and cls.download_number, so a step can be left
// for a download and entered again afterwards. Sounds come first and end by asking for the models,
// models end with "prespawn", and skins end with "begin". Type and number must be set before the
// dispatcher is called, since it picks the step from them.
constexpr int KJ_MAX_PRECACHE_NAME = MAX_CL_MODELNAME - 1;

// Formats a command and forwards it to the server as a string. The buffer has 64 bytes beyond the
// room of one name, for the command word and its numbers.
[[gnu::format(printf, 1, 2)]] void CL_KJ_Send(const char *fmt, ...)
{
    char text[MAX_CL_MODELNAME + 64];
    va_list args;
    va_start(args, fmt);
    Str_VSNPrintf(text, sizeof(text), fmt, args);
    va_end(args);
    Cmd_ForwardStringToServer(text);
}

// Names from index first + 1 up to an empty one, then the next index: 0
// when the list is complete and its files are to be checked as type.
void CL_KJ_ParseList(char (*names)[MAX_CL_MODELNAME], int limit, const char *toomany, const char *command, int type)
{
    msgbuffer_t *m = &cl_netmessage;
    // The byte is the index just below the first name: 0 fills from names[1], and a later piece
    // that opens with 120 goes on at 121.
    int index = SZ_ReadByte(m) + 1;
    for (;;) {
        const char *name = SZ_ReadString(m, cl_readstring, sizeof(cl_readstring));
        if (!name[0])
            break;
        // Tested only once a name is there, so a list that fills the last slot still ends normally
        // on its empty string. It has to come before the copy, because the index starts from a
        // byte of the message and can be as high as 256.
        if (index >= limit)
            Host_Error("%s", toomany);
        const std::size_t length = std::strlen(name);
        // A name that does not fit is an error instead of being cut, because a shortened path
        // would name a different file. Within this bound the copy below takes the terminator along
        // and still fits the slot.
        if (length > std::size_t(KJ_MAX_PRECACHE_NAME))
            Host_Error("Server sent a precache name of %i characters (max %i)", int(length), KJ_MAX_PRECACHE_NAME);
        std::memcpy(names[index], name, length + 1);
        index++;
    }
    const int next = SZ_ReadByte(m);
    // More names are to come, so the check of the files waits. With server count 7 and next 120, a
    // sound list sends "soundlist 7 120".
    if (next) {
        CL_KJ_Send("%s %i %i", command, cl.kj_servercount, next);
        return;
    }
    cls.signon = 2;
    // Zero marks a fresh walk, on which the check step prints its heading and chooses its first
    // entry.
    cls.download_number = 0;
    cls.download_type = type;
    CL_KJ_RequestNextDownload();
}

// Checks the players' skins; the slots are refreshed and "begin" sent after.
void CL_KJ_CheckSkins()
{
    if (!cls.download_number)
        Con_Print("Checking skins...\n");
    for (int i = cls.download_number; i < cl.maxclients; i++) {
        // Stored before the check because CL_KJ_CheckOrDownload adds one when it asks for a file.
        // If the skin of slot 3 is missing the number becomes 4, and the walk resumes there.
        cls.download_number = i;
        const player_record_t &player = cl.scores[i];
        if (!player.name[0])
            continue;
        char name[MAX_CL_MODELNAME + 16];
        Str_SNPrintf(name, sizeof(name), "skins/%s.pcx", player.skin);
        if (!CL_KJ_CheckOrDownload(name))
            return;
    }
    cls.download_type = KJ_DL_NONE;
    for (int i = 0; i < cl.maxclients; i++)
        CL_RefreshPlayerSlot(i);
    // Within the sign-on this step ends with "begin". When the skins command runs it after the
    // sign-on, signon already equals SIGNONS and nothing is sent.
    if (cls.signon != SIGNONS) {
        cls.signon = SIGNONS - 1;
        CL_KJ_Send("begin %i", cl.kj_servercount);
    }
}

// Notes the list index of the few models the client has to know by number. Names are compared
// exactly with a table whose rows point at the fields to fill; other names change nothing.
void CL_KJ_RecordModelIndex(int index)
{
    const char *name = cl.model_name[index];
    const struct {
        const char *name;
        int *index;
    } builtins[] = {
        {"progs/spike.mdl", &cl.kj_modelindex_spike},
        {"progs/player.mdl", &cl.playermodel},
        {"progs/flag.mdl", &cl.kj_modelindex_flag},
        {"progs/s_explod.spr", &cl.kj_modelindex_explosion},
    };
    for (const auto &b : builtins)
        if (!std::strcmp(name, b.name))
            *b.index = index;
}

// A model whose file is missing is marked loaded all the same, with no type;
// a sub-model takes the map's type.
bool CL_KJ_IsLoaded(const model_t *model)
{
    return model && model->type != mod_invalid;
}

// Every listed model registered, then loaded: the map first, the beam
// models, the rest; the world set up; "prespawn" with the map's checksum.
void CL_KJ_LoadModels()
{
    if (!sv.active)
        Mod_ClearUsed();
    const char *map = cl.model_name[1];
    // A name that starts with '*' is a sub-model and is looked up with the map as its parent. The
    // list ends at the first empty name.
    for (int i = 1; i < MAX_CL_MODELS && cl.model_name[i][0]; i++)
        Mod_ForName(cl.model_name[i], cl.model_name[i][0] == '*' ? map : nullptr);
    cl.model_bolt = Mod_LoadByName("progs/bolt.mdl", false, false, nullptr);
    cl.model_bolt2 = Mod_LoadByName("progs/bolt2.mdl", false, false, nullptr);
    cl.model_bolt3 = Mod_LoadByName("progs/bolt3.mdl", false, false, nullptr);
    cl.model_beam = Mod_LoadByName("progs/beam.mdl", false, false, nullptr);
    // Index 1 is the map. An empty name gives a null pointer, which CL_KJ_IsLoaded and the
    // checksum sent below both allow for.
    cl.model_precache[1] = map[0] ? Mod_LoadByName(map, false, false, nullptr) : nullptr;
    if (!CL_KJ_IsLoaded(cl.model_precache[1]))
        Con_Printf("Map %s could not be found or downloaded\n", map);
    for (int i = 2; i < MAX_CL_MODELS && cl.model_name[i][0]; i++) {
        const char *name = cl.model_name[i];
        cl.model_precache[i] = Mod_LoadByName(name, false, false, name[0] == '*' ? map : nullptr);
        if (!CL_KJ_IsLoaded(cl.model_precache[i]))
            Con_Printf("Model %s could not be found or downloaded\n", name);
    }
    Mem_CheckSentinelsGlobal();
    CL_SetupWorld();
    // The checksums of the player and eyes models go out as user info before "prespawn".
    // CL_SetInfo refuses these two keys unless allowmodel is true.
    for (const char *key : {"pmodel", "emodel"}) {
        std::size_t size = 0;
        char crc[16];
        Str_SNPrintf(crc, sizeof(crc), "%i", FS_CRCFile(key[0] == 'p' ? "progs/player.mdl" : "progs/eyes.mdl", &size));
        CL_SetInfo(key, crc, true, true, true, true);
    }
    const model_t *world = cl.model_precache[1];
    CL_KJ_Send("prespawn %i 0 %i", cl.kj_servercount, world ? int(world->brush.checksum2) : 0);
    CL_FinishDownload(0, 0);               // the buffer the list's downloads shared
    cl.prespawn_sent = 1;
}

// Walks the model list from cls.download_number and returns as soon as a file is asked for. Only
// when no entry is left to fetch does it load the whole list.
void CL_KJ_CheckModels()
{
    if (!cls.download_number) {
        Con_Print("Checking models...\n");
        // Names are stored from index 1 on, so the walk starts there. The non-zero number also
        // keeps the heading from being printed again.
        cls.download_number = 1;
    }
    for (int i = cls.download_number; i < MAX_CL_MODELS && cl.model_name[i][0]; i++) {
        cls.download_number = i;
        if (cl.model_name[i][0] == '*')
            continue;
        // Recorded before the check, because the walk resumes one entry further on after a
        // download and would not come back to this one.
        CL_KJ_RecordModelIndex(i);
        if (!CL_KJ_CheckOrDownload(cl.model_name[i]))
            return;
    }
    cls.download_type = KJ_DL_NONE;
    CL_KJ_LoadModels();
}

// Precaches the client's own effect sounds, whose file names come from cvars, then the server's
// list index for index, so that sound_precache[i] belongs to sound_name[i].
void CL_KJ_PrecacheSounds()
{
    const struct {
        sfx_t **sfx;
        const cvar_t *name;
    } effects[] = {
        {&cl.sfx_wizardhit, &cl_sound_wizardhit}, {&cl.sfx_hknighthit, &cl_sound_hknighthit},
        {&cl.sfx_tink1, &cl_sound_tink1},         {&cl.sfx_ric1, &cl_sound_ric1},
        {&cl.sfx_ric2, &cl_sound_ric2},           {&cl.sfx_ric3, &cl_sound_ric3},
        {&cl.sfx_r_exp3, &cl_sound_r_exp3},
    };
    for (const auto &e : effects)
        *e.sfx = S_PrecacheSound(e.name->string, false, true);
    for (int i = 1; i < MAX_CL_SOUNDS && cl.sound_name[i][0]; i++)
        cl.sound_precache[i] = S_PrecacheSound(cl.sound_name[i], true, true);
}

// The same resumable walk as for models, with "sound/" put before each listed name. At its end it
// asks for the model list from 0, so models start only after the sounds are done.
void CL_KJ_CheckSounds()
{
    if (!cls.download_number) {
        Con_Print("Checking sounds...\n");
        cls.download_number = 1;
    }
    for (int i = cls.download_number; i < MAX_CL_SOUNDS && cl.sound_name[i][0]; i++) {
        cls.download_number = i;
        char name[MAX_CL_MODELNAME + 8];
        Str_SNPrintf(name, sizeof(name), "sound/%s", cl.sound_name[i]);
        if (!CL_KJ_CheckOrDownload(name))
            return;
    }
    cls.download_type = KJ_DL_NONE;
    CL_KJ_PrecacheSounds();
    Mem_CheckSentinelsGlobal();
    CL_KJ_Send("modellist %i %i", cl.kj_servercount, 0);
}

// Starts the skin walk from slot 0, whatever slot an earlier walk had reached.
void CL_KJ_Skins_f()
{
    cls.download_number = 0;
    cls.download_type = KJ_DL_SKINS;
    CL_KJ_RequestNextDownload();
}

// Goes back to sign-on stage 1 and stops the sounds while the server changes level. With a
// download in memory it does nothing, so that transfer's state stays as it is.
void CL_KJ_Changing_f()
{
    if (CL_DownloadInMemory())
        return;
    S_StopAllSounds();
    cl.intermission = 0;
    cls.signon = 1;
    Con_Print("\nChanging map...\n");
}

// The piece's bytes into the download buffer, which doubles (from 1 MiB)
// until they fit; a download of more than 1 GiB is refused.
void CL_KJ_AppendPiece(const unsigned char *piece, int size)
{
    // Summed in 64 bits so that a large total cannot overflow before it is compared with the
    // limit. Past the test it fits an int again, which the cast below relies on.
    const std::int64_t needed = std::int64_t(cls.download_written) + size;
    if (needed > DOWNLOAD_MAXSIZE)
        Host_Error("corrupt download message\n");
    // With 1,048,000 bytes written, a piece of 1,000 needs 1,049,000, which is more than the
    // 1,048,576 of the first block, so the capacity becomes 2 MiB.
    CL_Download_Reserve(needed, cls.download_size > 0 ? cls.download_size : KJ_DOWNLOAD_FIRSTBLOCK, DOWNLOAD_MAXSIZE);
    cls.download_size = cls.download_capacity;
    std::memcpy(cls.download_buffer + cls.download_written, piece, std::size_t(size));
    cls.download_written = int(needed);
    cls.download_speed_bytes += size;
}

} // namespace

void CL_KJSignon_Init()
{
    Cmd_AddConsoleCommand("skins", CL_KJ_Skins_f, "downloads missing kj skins from server");
    Cmd_AddConsoleCommand("changing", CL_KJ_Changing_f, "sent by kj servers to tell client to wait for level change");
}

void CL_KJ_ParseSoundList()
{
    CL_KJ_ParseList(cl.sound_name, MAX_CL_SOUNDS, "Server sent too many sound precaches", "soundlist", KJ_DL_SOUNDS);
}

void CL_KJ_ParseModelList()
{
    CL_KJ_ParseList(cl.model_name, MAX_CL_MODELS, "Server sent too many model precaches", "modellist", KJ_DL_MODELS);
}

void CL_KJ_ParseDownload()
{
    msgbuffer_t *m = &cl_netmessage;
    const int size = SZ_ReadShort(m);
    const int percent = SZ_ReadByte(m);
    if (!cls.netcon) {
        // A demo's piece is passed over; one longer than the message is a bad read.
        const int skip = std::max(size, 0);
        m->badread |= skip > m->cursize - m->readcount;
        m->readcount = std::min(m->readcount + skip, m->cursize);
        return;
    }
    // The walk already moved past this file when it was asked for, so a file the server lacks is
    // skipped and not requested again.
    if (size == -1) {
        Con_Print("File not found.\n");
        CL_KJ_RequestNextDownload();
        return;
    }
    // Lengths above 32767 arrive as negative numbers and the mask restores them: -2 becomes 65534.
    // The value -1 has its own meaning and must be handled before this.
    const int length = size & 0xFFFF;
    if (m->cursize - m->readcount < length)
        Host_Error("corrupt download message\n");
    CL_KJ_AppendPiece(m->data + m->readcount, length);
    // The piece was copied straight out of the message, so the read position is moved by hand;
    // otherwise the file's bytes would be parsed as messages.
    m->readcount += length;
    cls.download_percent = percent;
    if (percent != 100) {
        CL_KJ_Send("nextdl");
        return;
    }
    Con_Printf("Downloaded \"%s\"\n", cls.download_name);
    FS_WriteFile(cls.download_name,
                 std::as_bytes(std::span(cls.download_buffer, std::size_t(cls.download_written))));
    cls.download_percent = 0;
    CL_KJ_RequestNextDownload();
}

// The name tests come first, so a refused name is not even looked up on disk. True also covers
// files that cannot be had, which lets the sign-on go on without them.
bool CL_KJ_CheckOrDownload(const char *name)
{
    // The lists and the players' skins are the server's and the other
    // players' words: nothing outside the game tree, nothing that runs or mounts.
    if (FS_CheckNastyPath(name, false) || CL_Download_IsProtectedName(name)) {
        Con_DevPrintf("CL_KJ_CheckOrDownload: not downloading \"%s\"\n", name);
        return true;
    }
    if (fsfile_t *file = FS_OpenVirtualFile(name, true)) {
        FS_Close(file);
        return true;
    }
    if (cls.demorecording) {
        Con_Printf("Unable to download \"%s\" when recording.\n", name);
        return true;
    }
    if (!cls.netcon)
        return true;
    Str_SNPrintf(cls.download_name, sizeof(cls.download_name), "%s", name);
    Con_Printf("Downloading %s\n", cls.download_name);
    if (!cls.download_buffer)
        cls.download_size = KJ_DOWNLOAD_FIRSTBLOCK;
    CL_Download_Request(cls.download_name, false);
    cls.download_number++;
    cls.download_percent = 0;
    cls.download_written = 0;
    return false;
}

// Called to start a walk and again after each file that arrived or was not found. The name is
// cleared first, so it stays empty unless the step asks for another file.
void CL_KJ_RequestNextDownload()
{
    cls.download_name[0] = 0;
    if (!cls.netcon)
        return;
    switch (cls.download_type) {
    case KJ_DL_SKINS: CL_KJ_CheckSkins(); break;
    case KJ_DL_MODELS: CL_KJ_CheckModels(); break;
    case KJ_DL_SOUNDS: CL_KJ_CheckSounds(); break;
    case KJ_DL_IDLE: break;
    default: Con_Print("Unknown download type.\n"); break;
    }
}
