// sv_main.cpp - the server's start-up, level spawning, the server frame and
// its thread, precaches, baselines and spawn parameters.
#include "server/sv_main.h"
#include "server/sv_send_workers.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "client/client.h"
#include "client/csprogs.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "models/model_shared.h"
#include "models/model_z3shader.h"
#include "net/crypto.h"
#include "net/entityframe.h"
#include "net/entityframe4.h"
#include "net/entityframe5.h"
#include "net/libcurl.h"
#include "net/netconn.h"
#include "net/netsock.h"
#include "screen/cl_screen.h"
#include "server/server.h"
#include "server/sv_demo.h"
#include "server/sv_download.h"
#include "server/sv_phys.h"
#include "server/sv_send.h"
#include "server/sv_vm.h"
#include "sound/snd_main.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_entitytext.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"
#include "world/collision_cache.h"
#include "world/world.h"
#include "world/world_physics.h"

// The skill variable rounded to a whole number, taken in SV_PrepareLevel while a level is being
// set up.
constinit int current_skill = 0;

constexpr double SV_CLOCKJUMP = 1800;      // seconds: a clock step this long is a jump, counted as 0
constexpr double SV_MAXFRAMETIME = 0.1;    // seconds one frame of sys_ticrate 0 may take

// What the thread's loop does about a host error raised in it.
enum sv_threadstate_t : int {
    SV_THREAD_WORKING,                     // server work runs
    SV_THREAD_FAILED,                      // a host error waits for the main thread
    SV_THREAD_STOPPED,                     // raised; no work until the next level starts
};

// Goes from WORKING to FAILED in SV_ThreadGuard, and from FAILED to STOPPED in
// SV_RaiseThreadError. SV_ResetLevel and SV_StartThread set it back to WORKING. The release store
// of FAILED pairs with the acquire load in SV_RaiseThreadError, so a reader that sees FAILED also
// sees the finished text in sv_threaderror.
static constinit std::atomic<int> sv_threadstate = SV_THREAD_WORKING;
static constinit char sv_threaderror[sizeof(host.errorbuf)] = {};   // written before FAILED is stored
// Each thread has its own copy, and SV_ThreadLoop sets only its own to true, so SV_OnServerThread
// answers for the calling thread without a lock.
static constinit thread_local bool sv_onthread = false;

static void SV_AreaStats_f()
{
    World_PrintAreaStats(&sv.world, "server");
}

void SV_Init()
{
    SV_RegisterVariables();
    Cmd_AddConsoleCommand("sv_saveentfile", SV_SaveEntFileCommand,
                          "save map entities to .ent file (to allow external editing)");
    Cmd_AddConsoleCommand("sv_areastats", SV_AreaStats_f,
                          "prints statistics on entity culling during collision traces");
    Cmd_AddCommand("sv_startdownload", nullptr, SV_StartDownloadCommand,
                   "begins sending a file to the client (network protocol use only)");
    Cmd_AddCommand("download", nullptr, SV_DownloadCommand, "downloads a specified file from the server");
    // Entity databases and the client program are allocated from this pool, so it has to exist
    // before the first level spawns or a client is sent its server info.
    sv_mempool = Mem_AllocPool("server", 0, nullptr);
}

void SV_ClearState()
{
    SV_StopSendWorkers();                  // no level, no sends: the threads need not wait on
    // In place: the record is too large for a temporary on the stack.
    std::destroy_at(&sv);
    std::construct_at(&sv);
    // They live in the program's pool and go with the level.
    sv_classic_baselines = nullptr;
    sv_num_classic_baselines = 0;
}

static prvm_prog_t *SV_Prog()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

// Runs a server program function at the server's time, self set first.
static void SV_CallFunction(prvm_prog_t *prog, int self, int function, const char *missing)
{
    // The time global is a float cell, so the double server time is narrowed here. self holds an
    // entity number and goes into the integer member of its cell.
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = self;
    prog->execute_program(prog, function, missing);
}

// Precaches

struct sv_precachekind_t {
    const char *function;                  // names the kind in its messages
    const char *limitname;
    const char *builtin;
    // Model index 0 means no model and 1 is the world, which SV_PopulateLevel stores itself, so
    // models are searched from 2. Sounds reserve only index 0 and are searched from 1.
    int first;                             // lowest index searched
    int max;                               // slots outside the classic protocols
    // Keeps the two kinds apart in svc_precache, which carries a single number: late model 5 is
    // sent as 5, late sound 5 as 32768 + 5 = 32773.
    int latebase;                          // added to the index in a late precache
};

static constexpr sv_precachekind_t sv_modelprecache = {"SV_ModelIndex", "MAX_MODELS", "precache_model", 2,
                                                       MAX_MODELS, 0};
static constexpr sv_precachekind_t sv_soundprecache = {"SV_SoundIndex", "MAX_SOUNDS", "precache_sound", 1,
                                                       MAX_SOUNDS, 32768};

// A true result has three effects here: precache tables stop at 256 entries, clients get no entity
// database, and SV_CreateBaselines writes baselines into the sign-on.
bool SV_ClassicProtocol(protocolversion_t protocol)
{
    switch (protocol) {
    case PROTOCOL_TOLVA:
    case PROTOCOL_TOLVAVX:
    case PROTOCOL_VANDRELMOVIE:
    case PROTOCOL_VANDRELBJP:
    case PROTOCOL_VANDRELBJP2:
    case PROTOCOL_VANDRELBJP3:
        return true;
    default:
        return false;
    }
}

// The protocols under which a name may still be added to a table once the level is active. Under
// the others SV_PrecacheIndex refuses, and the caller gets index 0.
static bool SV_AllowsLatePrecache(protocolversion_t protocol)
{
    return protocol == PROTOCOL_VX6 || protocol == PROTOCOL_VX7 || protocol == PROTOCOL_KJ;
}

// The index of name in the table, storing it at the first free index when mode
// asks to; *added tells that it was stored now.
static int SV_PrecacheIndex(const sv_precachekind_t &kind, char (*names)[128], const char *name, int mode,
                            bool *added)
{
    *added = false;
    // An empty name cannot be stored, since an empty slot marks the end of the table. It yields
    // index 0, as the failures below do.
    if (!name || !name[0])
        return 0;
    // The name is cut to the size of a slot before the search, so a name too long for the table is
    // compared in the same form in which it would have been stored.
    char wanted[128];
    Str_SNPrintf(wanted, sizeof(wanted), "%s", name);
    const int limit = SV_ClassicProtocol(sv.protocol) ? 256 : kind.max;
    int i = kind.first;
    // The table has no gaps, so the first empty slot both ends the search and is the place for a
    // new name. Leaving the loop without a match means i is that slot, or the limit when the table
    // is full.
    for (; i < limit && names[i][0]; i++)
        if (!std::strcmp(names[i], wanted))
            return i;
    if (i == limit) {
        Con_Printf("%s(\"%s\"): i (%i) == %s (%i)\n", kind.function, wanted, limit, kind.limitname, kind.max);
        return 0;
    }
    // Mode 0 only looks up. Mode 1 stores an unknown name with a warning, and other values store
    // it silently.
    if (mode == 0) {
        Con_Printf("%s(\"%s\"): not precached\n", kind.function, wanted);
        return 0;
    }
    // While the level is loading any protocol may add names, because clients receive the whole
    // table later in the server info.
    if (sv.state == SS_ACTIVE && !SV_AllowsLatePrecache(sv.protocol)) {
        Con_Printf("%s(\"%s\"): %s can only be done in spawn functions\n", kind.function, wanted, kind.builtin);
        return 0;
    }
    if (mode == 1)
        Con_Printf("%s(\"%s\"): not precached (fix your code), precaching anyway\n", kind.function, wanted);
    std::memcpy(names[i], wanted, sizeof(wanted));
    // Clients already in the level were sent the table before this name was in it, so the name and
    // its index follow in the reliable broadcast. During loading nothing needs to be sent.
    if (sv.state == SS_ACTIVE) {
        SZ_WriteByte(&sv.reliable_broadcast, svc_precache);
        SZ_WriteShort(&sv.reliable_broadcast, kind.latebase + i);
        SZ_WriteString(&sv.reliable_broadcast, wanted);
    }
    *added = true;
    return i;
}

int SV_ModelIndex(const char *name, int mode)
{
    bool added = false;
    // Only a name stored by this very call needs its model loaded. For a known name, or for a
    // failure with index 0, sv.models is left as it is.
    const int i = SV_PrecacheIndex(sv_modelprecache, sv.model_precache, name, mode, &added);
    if (!added)
        return i;
    // Names such as "*3" are submodels inside the map file and mean nothing without it, so the
    // world's name goes along as the parent.
    const char *parent = sv.model_precache[i][0] == '*' ? sv.worldname : nullptr;
    // The server thread loads nothing during the game: the model cache loads it when asked.
    if (sv.state == SS_LOADING || !svs.thread_running)
        sv.models[i] = Mod_LoadByName(sv.model_precache[i], true, false, parent);
    else
        sv.models[i] = Mod_ForName(sv.model_precache[i], parent);
    return i;
}

int SV_SoundIndex(const char *name, int mode)
{
    bool added = false;
    // Whether the name was added does not matter here, since no table of loaded sounds is kept
    // beside the names as sv.models is for models.
    return SV_PrecacheIndex(sv_soundprecache, sv.sound_precache, name, mode, &added);
}

model_t *SV_GetModelByIndex(int index)
{
    // Index 0, negative numbers and numbers past the table give null, so callers can pass an index
    // taken from a game field without testing it first.
    return index > 0 && index < MAX_MODELS ? sv.models[index] : nullptr;
}

model_t *SV_GetModelFromEdict(prvm_edict_t *ent)
{
    if (!ent || ent->priv->free)
        return nullptr;
    // The field is a float the game code can set to anything. It is cut toward zero, so 3.9
    // selects model 3, and the range test follows in SV_GetModelByIndex.
    const int index = int(PRVM_EdictField(SV_Prog(), ent, PRVM_FIELD_modelindex)->f);
    return SV_GetModelByIndex(index);
}

// Spawn parameters and the server info

static void SV_CopySpawnParms(prvm_prog_t *prog, float *parms, bool toglobals)
{
    // Reaches the globals by counting up from parm1, so the parm entries of prvm_knownglobal_t
    // must stay consecutive and number at least SV_MAXSPAWNPARMS.
    for (int j = 0; j < SV_MAXSPAWNPARMS; j++) {
        prvm_cell_t *global = PRVM_GlobalField(prog, prvm_knownglobal_t(PRVM_GLOBAL_parm1 + j));
        if (toglobals)
            global->f = parms[j];
        else
            parms[j] = global->f;
    }
}

// Carries players and server flags over a level change. SetChangeParms runs for each active client
// and leaves its results in the parm globals, which are then copied to the client's slot. The
// flags kept in svs are handed to the next level's program by SV_SetupGlobals. The old program
// must still be loaded when this runs.
void SV_SaveSpawnParms()
{
    prvm_prog_t *prog = SV_Prog();
    svs.serverflags = int(PRVM_GlobalField(prog, PRVM_GLOBAL_serverflags)->f);
    server_client_t *const saved = current_client;
    for (int i = 0; i < svs.maxclients; i++) {
        current_client = svs.clients + i;
        if (!current_client->active)
            continue;
        // The parm globals are shared by all clients, so they have to be copied out before the
        // next client's call overwrites them.
        SV_CallFunction(prog, PRVM_NUM_FOR_EDICT(prog, current_client->edict),
                        prog->funcoffsets[PRVM_FUNCTION_SetChangeParms], "ZH function SetChangeParms is missing");
        SV_CopySpawnParms(prog, current_client->spawnparms, false);
    }
    current_client = saved;
}

// Frees whichever database the client has and nulls the pointers, so a second call finds nothing
// to free. SV_SetupEntityDatabase relies on this when a client still has a database from the
// previous level.
void SV_FreeEntityDatabases(server_client_t *client)
{
    if (client->entity_db)
        EntityFrame_FreeDatabase(client->entity_db);
    if (client->entity_db4)
        EntityFrame4_FreeDatabase(client->entity_db4);
    if (client->entity_db5)
        EntityFrame5_FreeDatabase(client->entity_db5);
    client->entity_db = nullptr;
    client->entity_db4 = nullptr;
    client->entity_db5 = nullptr;
}

// The entity database of the server's protocol; the classic encoding needs none.
static void SV_SetupEntityDatabase(server_client_t *client)
{
    SV_FreeEntityDatabases(client);
    // Protocols not named in a case reach the default branch. The classic ones among them leave
    // with three null pointers, the rest get a version 5 database.
    switch (sv.protocol) {
    case PROTOCOL_VX1:
    case PROTOCOL_VX2:
    case PROTOCOL_VX3:
        client->entity_db = EntityFrame_AllocDatabase(sv_mempool);
        return;
    case PROTOCOL_VX4:
        client->entity_db4 = EntityFrame4_AllocDatabase(sv_mempool);
        return;
    default:
        if (!SV_ClassicProtocol(sv.protocol))
            client->entity_db5 = EntityFrame5_AllocDatabase(sv_mempool);
    }
}

static void SV_WriteStuffText(msgbuffer_t *msg, const char *text)
{
    SZ_WriteByte(msg, svc_stufftext);
    SZ_WriteString(msg, text);
}

// "<time>_<map>_<entity>_<address>.dem", the address reduced to letters, digits and dashes.
static void SV_AutoDemoName(const server_client_t *client, char *name, std::size_t size)
{
    char address[128];
    NetSock_AddressToString(&client->connection->peeraddress, address, sizeof(address), 1);
    // Characters that could break a file name become dashes, so "a.b:1" turns into "a-b-1". The
    // cast to unsigned char is needed because isalnum is undefined for negative values, and the
    // test against 128 rejects letters that only the current locale would accept.
    for (char *c = address; *c; c++)
        if (!std::isalnum(static_cast<unsigned char>(*c)) || static_cast<unsigned char>(*c) >= 128)
            *c = '-';
    char stamp[128];
    // strftime returns 0 when the result does not fit and leaves the buffer's contents
    // unspecified, so the stamp is then emptied and the name begins with the underscore.
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    localtime_r(&now, &local);
    if (!std::strftime(stamp, sizeof(stamp), sv_autodemo_perclient_nameformat.string, &local))
        stamp[0] = 0;
    Str_SNPrintf(name, size, "%s_%s_%d_%s.dem", stamp, sv.worldbasename, int(client - svs.clients) + 1, address);
}

// The client program, carried inside the client's demo as a download would
// bring it, so that the demo plays back without the server.
static void SV_EmbedClientProgramInDemo(server_client_t *client)
{
    // Static because the buffer is large for a stack. The function can therefore serve only one
    // caller at a time.
    static constinit unsigned char buffer[SV_MESSAGEBUFFERSIZE] = {};
    msgbuffer_t message = {.data = buffer, .maxsize = SV_MESSAGEBUFFERSIZE};
    // Asks for message 0, 1, 2 and so on, writing each one to the demo as its own block, until the
    // maker reports that there are no more.
    for (int n = 0; CL_VM_MakeDemoDownloadMessage(sv.cszh_progname, svs.client_program_data,
                                                  std::size_t(sv.cszh_progsize), sv.cszh_progcrc, n, &message,
                                                  sv.protocol);
         n++)
        SV_WriteDemoBlock(client, &message);
}

// The client-program identity and the program's own set-up line.
static void SV_WriteClientProgramInfo(server_client_t *client, msgbuffer_t *msg)
{
    // An empty name is how SV_LoadClientProgram records that the level has no client program, and
    // the client is then told nothing about one.
    if (!sv.cszh_progname[0])
        return;
    Con_DevPrintf("sending cszh info to client (\"%s\" with size %i and crc %i)\n", sv.cszh_progname,
                  sv.cszh_progsize, sv.cszh_progcrc);
    char line[256];
    Str_SNPrintf(line, sizeof(line), "cszh_progname %s\n", sv.cszh_progname);
    SV_WriteStuffText(msg, line);
    Str_SNPrintf(line, sizeof(line), "cszh_progsize %i\n", sv.cszh_progsize);
    SV_WriteStuffText(msg, line);
    Str_SNPrintf(line, sizeof(line), "cszh_progcrc %i\n", sv.cszh_progcrc);
    SV_WriteStuffText(msg, line);
    if (client->demo_file)
        SV_EmbedClientProgramInDemo(client);
    prvm_prog_t *prog = SV_Prog();
    const char *initcmd = PRVM_GetString(prog, PRVM_GlobalField(prog, PRVM_GLOBAL_SV_InitCmd)->i);
    // The message is put together by hand: the type byte, the program's text without its
    // terminator, then the newline with one. The client reads a single string, and the text is not
    // limited by the size of the line buffer above.
    SZ_WriteByte(msg, svc_stufftext);
    SZ_Write(msg, initcmd, int(std::strlen(initcmd)));
    SZ_WriteString(msg, "\n");
}

// svc_serverinfo, then the level's music track.
static void SV_WriteServerinfoMessage(msgbuffer_t *msg)
{
    prvm_prog_t *prog = SV_Prog();
    SZ_WriteByte(msg, svc_serverinfo);
    SZ_WriteLong(msg, Protocol_NumberForEnum(sv.protocol));
    SZ_WriteByte(msg, svs.maxclients);
    // Coop wins when both variables are set: 1 is sent only for deathmatch without coop.
    SZ_WriteByte(msg, deathmatch.integer && !coop.integer ? 1 : 0);
    SZ_WriteString(msg, PRVM_GetString(prog, PRVM_EdictField(prog, prog->edicts, PRVM_FIELD_message)->i));
    // The client numbers the names by their position, starting at 1 with the world, so they must
    // go out in table order. The zero byte after the loop is an empty string that ends the list,
    // and the sound list below works the same way.
    for (int i = 1; i < MAX_MODELS && sv.model_precache[i][0]; i++)
        SZ_WriteString(msg, sv.model_precache[i]);
    SZ_WriteByte(msg, 0);
    for (int i = 1; i < MAX_SOUNDS && sv.sound_precache[i][0]; i++)
        SZ_WriteString(msg, sv.sound_precache[i]);
    SZ_WriteByte(msg, 0);
    const int track = int(PRVM_EdictField(prog, prog->edicts, PRVM_FIELD_sounds)->f);
    SZ_WriteByte(msg, svc_cdtrack);
    SZ_WriteByte(msg, track);
    SZ_WriteByte(msg, track);
}

// Starts a client's sign-on for the current level, both for a new connection and for one carried
// over from the level before. The connection must not be null; bots go through SV_ReenterBot or
// the end of SV_ConnectClient instead. The per-level state is reset first, then the first sign-on
// messages are queued in the connection's message buffer.
void SV_SendServerinfo(server_client_t *client)
{
    prvm_prog_t *prog = SV_Prog();
    const int number = int(client - svs.clients) + 1;
    client->edict = PRVM_EDICT_NUM(prog, number);
    client->weaponmodel_name[0] = 0;
    client->weaponmodel_index = 0;
    client->acked_frame = 0;
    SV_SetupEntityDatabase(client);
    std::fill(std::begin(client->stat_changed_bits), std::end(client->stat_changed_bits), 0u);
    std::fill(std::begin(client->stats), std::end(client->stats), 0);
    EntityFrameCSZH_ResetClient(client);

    msgbuffer_t *msg = &client->connection->message;
    // Whatever was still waiting in the buffer is dropped, so the sign-on begins with an empty
    // message.
    SZ_Clear(msg);
    char text[1024];
    Str_SNPrintf(text, sizeof(text), "\nServer: %s build %s (progs %i crc)\n", gamename, buildstring,
                 int(prog->filecrc));
    SZ_WriteByte(msg, svc_print);
    SZ_WriteString(msg, text);

    // A recording of the previous level is closed before a new one can begin. The new one has to
    // be open before SV_WriteClientProgramInfo runs, which embeds the client program only when it
    // finds a demo file.
    SV_StopDemoRecording(client);
    if (sv_autodemo_perclient.integer) {
        char name[512];
        SV_AutoDemoName(client, name, sizeof(name));
        SV_BeginDemoRecording(client, name, -1);
    }
    SV_WriteClientProgramInfo(client, msg);
    SV_WriteStuffText(msg, "cl_serverextension_download 2\n");
    // Curl_SendRequiredFiles takes no client argument, so the client is passed through
    // current_client. The old value is put back because callers such as SV_ReenterClients use the
    // same global.
    server_client_t *const saved = current_client;
    current_client = client;
    Curl_SendRequiredFiles();
    current_client = saved;

    SV_WriteServerinfoMessage(msg);
    // The view starts at the player's own entity, which is the slot number plus 1 because entity 0
    // is the world. camera_entity below is kept equal to what is sent.
    SZ_WriteByte(msg, svc_setview);
    SZ_WriteShort(msg, number);
    SZ_WriteByte(msg, svc_signonnum);
    SZ_WriteByte(msg, 1);
    client->camera_entity = number;

    // With these flags cleared the client no longer counts as in the game. SV_Playing, for one,
    // ignores it until begun is set again.
    client->prespawned = client->spawned = client->begun = 0;
    client->signon_stage = 1;
    client->ping = 0;
    client->executed_move_sequence = 0;
    std::fill(std::begin(client->move_receipts), std::end(client->move_receipts), std::int8_t(0));
    client->highest_move_sequence = 0;
    client->current_move = {};
    // A long map load must not time the client out.
    client->connection->timeout = host.realtime + net_connecttimeout.value;
}

static const char *SV_FingerprintText(const char *fingerprint)
{
    return fingerprint[0] ? fingerprint : "-";
}

static void SV_PrintCryptoConnection(const netconn_t *connection)
{
    const crypto_t &c = connection->crypto;
    const int prefix = crypto_fingerprint_prefix_length;
    // A "~" stands before a key fingerprint that is present but not flagged as signed. The
    // client's own fingerprint is printed in full, while the others are cut to the prefix length.
    // An empty fingerprint shows as "-".
    Con_Printf("%s connection to %s has been established: client is %s@%s%.*s, I am %.*s@%s%.*s\n",
               c.use_aes ? "Encrypted" : "Authenticated", connection->address, SV_FingerprintText(c.client_idfp),
               !c.client_issigned && c.client_keyfp[0] ? "~" : "", prefix, SV_FingerprintText(c.client_keyfp),
               prefix, SV_FingerprintText(c.server_idfp), !c.server_issigned && c.server_keyfp[0] ? "~" : "",
               prefix, SV_FingerprintText(c.server_keyfp));
}

// Clears the slot record in place (it is too large for a temporary on the
// stack); a level from a saved game keeps the spawn parameters stored in it.
static void SV_ClearClientSlot(server_client_t *client)
{
    // Copied out before the record is destroyed and put back only for a saved game. Otherwise the
    // slot keeps its initial values until SetNewParms supplies new ones.
    float spawnparms[SV_MAXSPAWNPARMS];
    std::copy_n(client->spawnparms, SV_MAXSPAWNPARMS, spawnparms);
    std::destroy_at(client);
    std::construct_at(client);
    if (sv.from_saved_game)
        std::copy_n(spawnparms, SV_MAXSPAWNPARMS, client->spawnparms);
}

// Fills slot clientnum for a new player, with a null connection meaning a bot. A real client is
// left at the start of the sign-on, while a bot is marked as begun at once. The slot's old
// contents are wiped, so whatever they own has to be released before this call.
void SV_ConnectClient(int clientnum, netconn_t *connection)
{
    prvm_prog_t *prog = SV_Prog();
    server_client_t *client = svs.clients + clientnum;
    SV_ClearClientSlot(client);
    client->active = 1;
    client->connection = connection;
    Con_DevPrintf("Client %s connected\n", connection ? connection->address : "botclient");
    if (connection && connection->crypto.authenticated)
        SV_PrintCryptoConnection(connection);
    Str_SNPrintf(client->name, sizeof(client->name), "unconnected");
    Str_SNPrintf(client->announced_name, sizeof(client->announced_name), "unconnected");
    // Players own entities 1 to maxclients, so slot 0 has entity 1.
    client->edict = PRVM_EDICT_NUM(prog, clientnum + 1);
    // An overflow is caught by the send path, which drops the client.
    if (connection)
        connection->message.allowoverflow = 1;
    // Points into the slot record itself, so it must be set after the slot has been rebuilt, and
    // the record cannot be copied elsewhere without setting it again.
    client->unreliable_message = {.data = client->unreliable_message_buf, .maxsize = SV_MESSAGEBUFFERSIZE};
    client->rate = 1000000000;
    client->connect_time = host.realtime;
    // SetNewParms runs with self as the world and leaves the first spawn parameters in the
    // globals, from where they go to the slot. The entity is cleared afterwards. In a level from a
    // saved game both steps are skipped, which keeps the stored parameters and the entity's
    // fields.
    if (!sv.from_saved_game) {
        SV_CallFunction(prog, 0, prog->funcoffsets[PRVM_FUNCTION_SetNewParms], "ZH function SetNewParms is missing");
        SV_CopySpawnParms(prog, client->spawnparms, false);
        PRVM_ED_ClearEdict(prog, client->edict);
    }
    if (connection) {
        SV_SendServerinfo(client);
        return;
    }
    // A bot skips the sign-on: its fields are the script's to set.
    client->prespawned = client->spawned = client->begun = 1;
}

// Spawning

// The map's path: "maps/<map>.bsp", else "maps/<map>"; false when neither exists.
static bool SV_FindMapFile(const char *map, char *path, std::size_t size)
{
    // With the map name "start" the first try is maps/start.bsp. With "start.bsp" that try becomes
    // maps/start.bsp.bsp, and the second form finds the file. On success path holds the name that
    // was found.
    Str_SNPrintf(path, size, "maps/%s.bsp", map);
    if (FS_FileExists(path))
        return true;
    Str_SNPrintf(path, size, "maps/%s", map);
    return FS_FileExists(path);
}

// Lets the game code of the current level finish. It does nothing when no program is loaded, when
// the program has no such function, or when the function has already been run. It must be called
// while the old program and sv.time are still in place.
void SV_RunShutdownFunction()
{
    prvm_prog_t *prog = SV_Prog();
    if (!prog->loaded || !prog->funcoffsets[PRVM_FUNCTION_SV_Shutdown])
        return;
    // Forgotten first, so that it runs once whatever happens inside.
    const int function = prog->funcoffsets[PRVM_FUNCTION_SV_Shutdown];
    prog->funcoffsets[PRVM_FUNCTION_SV_Shutdown] = 0;
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
    prog->execute_program(prog, function, "SV_Shutdown() required");
}

static void SV_LoadClientProgram()
{
    // These buffers belong to svs and not to the level record, so clearing the level does not
    // release them. SV_ResetLevel stops program downloads before it comes here, because those read
    // from the same memory.
    if (svs.client_program_data) {
        Con_DevPrintf("Unloading old CSZH data.\n");
        Mem_Free(svs.client_program_data);
        if (svs.client_program_deflated)
            Mem_Free(svs.client_program_deflated);
    }
    svs.client_program_data = svs.client_program_deflated = nullptr;
    svs.client_program_deflated_size = 0;
    // An empty name with size and checksum of -1 means the level has no client program. The early
    // returns below leave this state standing.
    sv.cszh_progname[0] = 0;
    sv.cszh_progcrc = sv.cszh_progsize = -1;
    std::int64_t size = 0;
    unsigned char *data = FS_LoadVirtualFile(cszh_progname.string, sv_mempool, true, &size);
    if (!data)
        return;
    // An empty file counts as no program, which also keeps the division by size below away from
    // zero.
    if (size <= 0) {
        Mem_Free(data);
        return;
    }
    svs.client_program_data = data;
    sv.cszh_progsize = int(size);
    sv.cszh_progcrc = CRC16_Block(data, std::size_t(size));
    Str_SNPrintf(sv.cszh_progname, sizeof(sv.cszh_progname), "%s", cszh_progname.string);
    Con_DevPrintf("server detected cszh progs file \"%s\" with size %i and crc %i\n", sv.cszh_progname,
                  sv.cszh_progsize, sv.cszh_progcrc);
    Con_DevPrintf("Compressing csprogs.dat\n");
    svs.client_program_deflated = FS_Deflate({data, std::size_t(size)}, &svs.client_program_deflated_size, -1,
                                             sv_mempool);
    // The compressed copy is optional. Without it the pointer stays null and the plain data
    // remains usable.
    if (!svs.client_program_deflated) {
        Con_DevPrintf("Cannot compress - need zlib for this. Using uncompressed progs only.\n");
        return;
    }
    // Prints the share saved: 1000 bytes deflated to 250 give 100 - 25 = 75%.
    Con_DevPrintf("Deflated: %g%%\n", 100.0 - 100.0 * double(svs.client_program_deflated_size) / double(size));
    Con_DevPrintf("Uncompressed: %u\nCompressed:   %u\n", unsigned(size),
                  unsigned(svs.client_program_deflated_size));
}

static void SV_SetWorldNames(const char *map, const char *path)
{
    Str_SNPrintf(sv.name, sizeof(sv.name), "%s", map);
    Str_SNPrintf(sv.worldname, sizeof(sv.worldname), "%s", path);
    FS_MapNames(sv.worldname, sv.worldnamenoextension, sizeof(sv.worldnamenoextension), sv.worldbasename,
                sizeof(sv.worldbasename));
    Cvar_SetQuick(&sv_worldname, sv.worldname);
    Cvar_SetQuick(&sv_worldnamenoextension, sv.worldnamenoextension);
    Cvar_SetQuick(&sv_worldbasename, sv.worldbasename);
}

// A name that is not recognised does not stop the level. The valid names are printed and the
// classic PROTOCOL_TOLVA is used, with the smaller limits that follow from it.
static protocolversion_t SV_ChooseProtocol()
{
    const protocolversion_t protocol = Protocol_EnumForName(sv_protocolname.string);
    if (protocol != PROTOCOL_UNKNOWN)
        return protocol;
    char names[1024];
    Protocol_Names(names, sizeof(names));
    Con_Printf("Unknown sv_protocolname \"%s\", valid values are:\n%s\n", sv_protocolname.string, names);
    return PROTOCOL_TOLVA;
}

static void SV_PrecacheSubmodels(model_t *map)
{
    const int count = map->brush.numsubmodels;
    int i = 1;
    char name[16];
    // Submodel 0 is the world itself and already has index 1, so submodel i goes to index i + 1.
    // With numsubmodels 3, "*1" lands at 2 and "*2" at 3. Later precaches continue after them,
    // since SV_PrecacheIndex takes the first empty slot.
    for (; i < count && i + 1 < MAX_MODELS; i++) {
        Str_SNPrintf(name, sizeof(name), "*%i", i);
        Str_SNPrintf(sv.model_precache[i + 1], sizeof(sv.model_precache[i + 1]), "%s", name);
        sv.models[i + 1] = Mod_LoadByName(name, false, false, sv.worldname);
    }
    // The loop ended because the table was full and not because the submodels ran out. The level
    // goes on without the remaining ones.
    if (i < count)
        Con_Printf("Too many submodels (MAX_MODELS is %i)\n", MAX_MODELS);
}

static void SV_SetupWorldEntity(prvm_prog_t *prog, const model_t *map)
{
    prvm_edict_t *world = prog->edicts;
    // Fields left by anything earlier are zeroed first, since the lines below set only some of
    // them.
    std::fill_n(world->fields, prog->entity_fields, prvm_cell_t{});
    world->priv->free = 0;
    PRVM_EdictField(prog, world, PRVM_FIELD_model)->i = PRVM_SetEngineString(prog, sv.worldname);
    // Must match the slot SV_PopulateLevel gives the world in sv.models and sv.model_precache.
    PRVM_EdictField(prog, world, PRVM_FIELD_modelindex)->f = 1;
    PRVM_EdictField(prog, world, PRVM_FIELD_solid)->f = SOLID_BSP;
    PRVM_EdictField(prog, world, PRVM_FIELD_movetype)->f = MOVETYPE_PUSH;
    // The world is not moved or turned, so its absolute box is the same as its model's box.
    for (int k = 0; k < 3; k++) {
        PRVM_EdictField(prog, world, PRVM_FIELD_mins)[k].f = map->normalmins[k];
        PRVM_EdictField(prog, world, PRVM_FIELD_absmin)[k].f = map->normalmins[k];
        PRVM_EdictField(prog, world, PRVM_FIELD_maxs)[k].f = map->normalmaxs[k];
        PRVM_EdictField(prog, world, PRVM_FIELD_absmax)[k].f = map->normalmaxs[k];
    }
}

static void SV_SetupGlobals(prvm_prog_t *prog)
{
    // Only one of the two globals is written. In a coop game the program's deathmatch global keeps
    // the value it was loaded with.
    if (coop.integer)
        PRVM_GlobalField(prog, PRVM_GLOBAL_coop)->f = float(coop.integer);
    else
        PRVM_GlobalField(prog, PRVM_GLOBAL_deathmatch)->f = float(deathmatch.integer);
    PRVM_GlobalField(prog, PRVM_GLOBAL_mapname)->i = PRVM_SetEngineString(prog, sv.name);
    PRVM_GlobalField(prog, PRVM_GLOBAL_serverflags)->f = float(svs.serverflags);
}

// The map's own entities, or those of "<map>.ent" beside it.
static void SV_SpawnEntities(prvm_prog_t *prog)
{
    // A "<map>.ent" file replaces the map's entity text completely, the two are not merged. When
    // the file cannot be loaded, the text in the map is used.
    if (sv_entpatch.integer) {
        char name[256];
        Str_SNPrintf(name, sizeof(name), "%s.ent", sv.worldnamenoextension);
        if (unsigned char *text = FS_LoadVirtualFile(name, temp_pool, true, nullptr)) {
            Con_Printf("Loaded %s.ent\n", sv.worldnamenoextension);
            // Freed on a host error too, as the entity text is parsed.
            const std::unique_ptr<unsigned char, void (*)(unsigned char *)> hold(
                text, [](unsigned char *p) { Mem_Free(p); });
            PRVM_ED_LoadFromFile(prog, reinterpret_cast<const char *>(text));
            return;
        }
    }
    // A map without entity text is parsed as an empty string and not as a null pointer.
    PRVM_ED_LoadFromFile(prog, sv.worldmodel->brush.entities ? sv.worldmodel->brush.entities : "");
}

// The protocols whose svc_spawnbaseline carries the model index as a 16-bit number, so that
// SV_WriteBaseline does not need the second message form for them.
static bool SV_WideModelIndexes(protocolversion_t protocol)
{
    return protocol == PROTOCOL_VANDRELBJP || protocol == PROTOCOL_VANDRELBJP2 || protocol == PROTOCOL_VANDRELBJP3;
}

static void SV_WriteBaseline(msgbuffer_t *msg, int number, const entity_state_t &b)
{
    const bool bjp = SV_WideModelIndexes(sv.protocol);
    // Model 300 with frame 2 does not fit the byte form, so it goes out as svc_spawnbaseline2 with
    // two shorts. Under the protocols with wide indexes it stays in svc_spawnbaseline, with a
    // short for the model and a byte for the frame.
    if ((b.modelindex < 256 && b.frame < 256) || bjp) {
        SZ_WriteByte(msg, svc_spawnbaseline);
        SZ_WriteShort(msg, number);
        if (bjp)
            SZ_WriteShort(msg, b.modelindex);
        else
            SZ_WriteByte(msg, b.modelindex);
        SZ_WriteByte(msg, b.frame);
    } else {
        SZ_WriteByte(msg, svc_spawnbaseline2);
        SZ_WriteShort(msg, number);
        SZ_WriteShort(msg, b.modelindex);
        SZ_WriteShort(msg, b.frame);
    }
    SZ_WriteByte(msg, b.colormap);
    SZ_WriteByte(msg, b.skin);
    // Position and angle alternate axis by axis in the message. Writing three coordinates and then
    // three angles would be misread by the client.
    for (int k = 0; k < 3; k++) {
        SZ_WriteCoord(msg, b.origin[k], sv.protocol);
        SZ_WriteAngle(msg, b.angles[k], sv.protocol);
    }
}

// The baselines of the classic protocols: the states the classic entity
// encoding writes against, and their svc_spawnbaseline messages in the sign-on.
static void SV_CreateBaselines(prvm_prog_t *prog)
{
    if (!SV_ClassicProtocol(sv.protocol))  // only the classic encoding writes against baselines
        return;
    // Covers the entity slots the program can hold and not just those in use, so an entity spawned
    // later in the level has a default state to be written against.
    const int count = prog->entity_capacity;
    sv_classic_baselines = static_cast<entity_state_t *>(
        Mem_Alloc(prog->progs_mempool, nullptr, sizeof(entity_state_t) * std::size_t(count)));
    // The memory comes raw from the allocator, so the states are constructed in it and not
    // assigned over.
    std::uninitialized_fill_n(sv_classic_baselines, count, entity_state_defaults);
    sv_num_classic_baselines = count;
    for (int n = 0; n < count; n++) {
        prvm_edict_t *ent = PRVM_EDICT_NUM(prog, n);
        if (ent->priv->free)
            continue;
        // With 8 client slots, entities 1 to 8 are players. They get a baseline even without a
        // model, because nobody may have spawned in them yet. Another entity without a model keeps
        // the default state and sends no message.
        const bool client = n > 0 && n <= svs.maxclients;
        if (!client && !PRVM_EdictField(prog, ent, PRVM_FIELD_modelindex)->f)
            continue;
        entity_state_t &b = sv_classic_baselines[n];
        for (int k = 0; k < 3; k++) {
            b.origin[k] = PRVM_EdictField(prog, ent, PRVM_FIELD_origin)[k].f;
            b.angles[k] = PRVM_EdictField(prog, ent, PRVM_FIELD_angles)[k].f;
        }
        b.frame = std::uint16_t(PRVM_EdictField(prog, ent, PRVM_FIELD_frame)->f);
        b.skin = std::uint8_t(PRVM_EdictField(prog, ent, PRVM_FIELD_skin)->f);
        if (client) {
            b.colormap = std::uint8_t(n);
            // Mode 1 adds the player model if the game code did not. This is one reason the
            // baselines are made while the level is still loading: afterwards the classic
            // protocols would refuse a new name.
            b.modelindex = std::uint16_t(SV_ModelIndex("progs/player.mdl", 1));
        } else {
            b.colormap = 0;
            b.modelindex = std::uint16_t(PRVM_EdictField(prog, ent, PRVM_FIELD_modelindex)->f);
        }
        SV_WriteBaseline(&sv.signon, n, b);
    }
}

// Puts a bot back into the game of a new level, as its connection would.
static void SV_ReenterBot(prvm_prog_t *prog, server_client_t *client)
{
    // The parameters have to be in the globals before the two game functions run, as these can
    // read them there. The order is fixed: ClientConnect announces the player, PutClientInServer
    // places it, and only then does the bot count as begun.
    SV_CopySpawnParms(prog, client->spawnparms, true);
    client->connect_called = 1;
    const int self = PRVM_NUM_FOR_EDICT(prog, client->edict);
    SV_CallFunction(prog, self, prog->funcoffsets[PRVM_FUNCTION_ClientConnect], "ZH function ClientConnect is missing");
    SV_CallFunction(prog, self, prog->funcoffsets[PRVM_FUNCTION_PutClientInServer],
                    "ZH function PutClientInServer is missing");
    client->begun = 1;
}

static void SV_ReenterClients(prvm_prog_t *prog)
{
    server_client_t *const saved = current_client;
    for (int i = 0; i < svs.maxclients; i++) {
        server_client_t *client = svs.clients + i;
        // Cleared for empty slots too, so that no slot claims its connect function was already run
        // in the new level.
        client->connect_called = 0;
        if (!client->active)
            continue;
        current_client = client;
        // A connected client only gets the start of a new sign-on here and enters the level when
        // it has finished that. A bot has nothing to wait for and enters at once.
        if (client->connection)
            SV_SendServerinfo(client);
        else
            SV_ReenterBot(prog, client);
    }
    current_client = saved;
}

static void SV_SetWorldMessage(prvm_prog_t *prog)
{
    // Read after the entities have spawned, since the message is a field of the world entity that
    // the map's text or the game code fills in.
    const char *message = PRVM_GetString(prog, PRVM_EdictField(prog, prog->edicts, PRVM_FIELD_message)->i);
    Str_SNPrintf(sv.worldmessage, sizeof(sv.worldmessage), "%s", message);
    Cvar_SetQuick(&sv_worldmessage, sv.worldmessage);
}

static void SV_BeginMapLoad()
{
    // A dedicated server has no screen or sound to deal with. What is entered here is left again
    // at the end of SpawnServer, whether or not the map loaded.
    if (cls.state == CA_DEDICATED) {
        System_EnterMapLoad();
        return;
    }
    SCR_BeginLoadingScreen(false);
    S_StopAllSounds();
}

// What changes before the level record is cleared: the host's names and
// timers, the download list, the clients told to reconnect or the ports opened.
static void SV_PrepareLevel(const char *path, bool wasactive)
{
    Collision_Cache_Reset(1);
    if (!hostname.string[0])
        Cvar_SetQuick(&hostname, "UNNAMED");
    scr_centerstring[0] = 0;
    svs.level_change_requested = 0;
    // The list of files clients must have starts afresh with the map itself. SV_SendServerinfo
    // later sends it to them.
    Curl_FreeRequiredFiles();
    Curl_AddRequiredFile(path);
    // A server that was already running has its ports open and tells its clients to reconnect. The
    // ports are opened only when no level was active.
    if (wasactive) {
        for (int i = 0; i < svs.maxclients; i++) {
            if (netconn_t *conn = svs.clients[i].connection) {
                SZ_WriteByte(&conn->message, svc_stufftext);
                SZ_WriteString(&conn->message, "reconnect\n");
            }
        }
    } else {
        NetConn_OpenServerPorts(1);
    }
    // Coop and deathmatch exclude each other, and coop wins.
    if (coop.integer)
        Cvar_SetValueQuick(&deathmatch, 0);
    // Adding 0.5 before the cut rounds to the nearest whole number: 1.6 becomes 2.1 and then 2,
    // while 1.4 becomes 1.
    current_skill = int(skill.value + 0.5f);
}

// A cleared level record with its protocol, program and names, still loading.
static prvm_prog_t *SV_ResetLevel(const char *map, const char *path, const model_t *worldmodel)
{
    // The program's copy is freed below, and the level record names it until
    // cleared; the clients ask again after the reconnect.
    SV_StopProgramDownloads();
    SV_ClearState();
    // Server work stopped by a host error may run again from here on, since the state in which it
    // failed has just been cleared.
    sv_threadstate.store(SV_THREAD_WORKING, std::memory_order_release);
    // Chosen before the program loads: the protocol sets its entity limit.
    sv.protocol = SV_ChooseProtocol();
    cls.signon = 0;
    Cvar_SetValueQuick(&halflifebsp, worldmodel->brush.ishlbsp ? 1 : 0);
    Cvar_SetValueQuick(&sv_mapformat_is_tolva2, worldmodel->brush.isz2bsp ? 1 : 0);
    Cvar_SetValueQuick(&sv_mapformat_is_tolva3, worldmodel->brush.isz3bsp ? 1 : 0);
    if (sv_random_seed.string[0]) {
        std::srand(unsigned(sv_random_seed.integer));
        Con_Printf("NOTE: random seed is %d; use for debugging/benchmarking only!\nUnset sv_random_seed to get "
                   "real random numbers again.\n",
                   sv_random_seed.integer);
    }
    SV_VM_Setup();
    SV_LoadClientProgram();
    sv.active = 1;
    SV_SetWorldNames(map, path);
    // The three messages use buffers inside the level record, so they have to be set up again
    // after SV_ClearState has rebuilt it.
    sv.broadcast = {.data = sv.broadcast_buf, .maxsize = SV_MESSAGEBUFFERSIZE};
    sv.reliable_broadcast = {.data = sv.reliable_broadcast_buf, .maxsize = SV_MESSAGEBUFFERSIZE};
    sv.signon = {.data = sv.signon_buf, .maxsize = SV_MESSAGEBUFFERSIZE};
    // Until this becomes SS_ACTIVE, names can be precached under any protocol, and SV_ModelIndex
    // loads a new model directly.
    sv.state = SS_LOADING;
    sv.paused = 0;
    sv.time = 1.0;
    return SV_Prog();
}

// The world, its precaches and its entities, spawned and settled.
static void SV_PopulateLevel(prvm_prog_t *prog, model_t *worldmodel)
{
    // The game code may change the world entity's fields only while the map's entities spawn. The
    // permission ends before the settling frames below.
    prog->allow_world_writes = 1;
    // The used marks start anew with the world model marked first, so the purge in SV_StartLevel
    // can tell the models of this level from those left by earlier ones.
    Mod_ClearUsed();
    worldmodel->used = 1;
    sv.worldmodel = worldmodel;
    sv.models[1] = worldmodel;
    // The world's bounds must be known before the entities spawn, as they are placed into this
    // structure when they are linked.
    World_SetSize(&sv.world, sv.worldname, worldmodel->normalmins, worldmodel->normalmaxs, prog);
    World_Physics_Start(&sv.world);
    sv.sound_precache[0][0] = 0;
    sv.model_precache[0][0] = 0;
    Str_SNPrintf(sv.model_precache[1], sizeof(sv.model_precache[1]), "%s", sv.worldname);
    SV_PrecacheSubmodels(worldmodel);
    SV_SetupWorldEntity(prog, worldmodel);
    SV_SetupGlobals(prog);
    // The player entities are set aside and cleared before the map's entities are spawned, so that
    // the spawned ones find them in a known state.
    for (int i = 0; i < svs.maxclients; i++) {
        svs.clients[i].begun = 0;
        svs.clients[i].edict = PRVM_EDICT_NUM(prog, i + 1);
        PRVM_ED_ClearEdict(prog, svs.clients[i].edict);
    }
    SV_SpawnEntities(prog);
    // The entity text may have given the world angles. They are reset because the world is always
    // treated as unrotated.
    for (int k = 0; k < 3; k++)
        PRVM_EdictField(prog, prog->edicts, PRVM_FIELD_angles)[k].f = 0;
    prog->allow_world_writes = 0;
    sv.time = 1.0001;
    // Runs a few fixed frames so that objects can drop to the floor and start-up logic can run
    // before anyone sees the level. A count of 2 simulates two steps of 0.1 seconds. The state is
    // still loading, so precaching remains possible in them.
    for (int i = 0; i < sv_init_frame_count.integer; i++) {
        sv.frametime = 0.1;
        SV_PhysicsFrame();
    }
    prog->inittime = host.realtime;
}

// The steps that need the loaded map; false when it did not load.
static bool SV_StartLevel(const char *map, const char *path, bool wasactive)
{
    // The map is loaded before anything of the old level is cleared, so a failure here returns
    // with the old records still in place for SpawnServer to shut down.
    model_t *worldmodel = Mod_LoadByName(path, false, developer.integer > 0, nullptr);
    // A model without a TraceBox function cannot be collided with, so it is refused as a world
    // even though it loaded.
    if (!worldmodel || !worldmodel->TraceBox) {
        Con_Printf("Couldn't load map %s\n", path);
        return false;
    }
    SV_PrepareLevel(path, wasactive);
    prvm_prog_t *prog = SV_ResetLevel(map, path, worldmodel);
    SV_PopulateLevel(prog, worldmodel);
    if (cls.state == CA_DEDICATED)
        Mod_PurgeUnused();
    // The order from here matters. Baselines may add the player model and need the loading state,
    // while clients are brought back in only after the level is active, with its precache lists
    // and sign-on data complete.
    SV_CreateBaselines(prog);
    sv.state = SS_ACTIVE;
    SV_ReenterClients(prog);
    SV_SetWorldMessage(prog);
    Con_DevPrintf("Server spawned.\n");
    NetConn_Heartbeat(2);
    return true;
}

// Changes to the given map, or starts the server with it. A name with no file behind it returns
// before anything is touched, so a running level goes on. Once the old level's shutdown function
// has run there is no way back to it.
void SpawnServer(const char *map)
{
    Con_DevPrintf("SpawnServer: %s\n", map);
    char path[128];
    if (!SV_FindMapFile(map, path, sizeof(path))) {
        Con_Printf("SpawnServer: no map file named maps/%s.bsp\n", map);
        return;
    }
    SV_BeginMapLoad();
    // Remembered now because SV_ResetLevel clears sv, while the failure path below still has to
    // know whether there was a level to shut down.
    const bool wasactive = sv.active != 0;
    if (wasactive) {
        World_Physics_End(&sv.world);
        SV_RunShutdownFunction();
    }
    Mod_FreeZ3Shaders();
    // The old level's shutdown has run: a map that does not load ends it for good.
    if (!SV_StartLevel(map, path, wasactive) && wasactive)
        Host_ShutdownServer();
    if (cls.state == CA_DEDICATED)
        System_LeaveMapLoad();
}

// The server frame

void SV_EndFrame()
{
    SV_SendClientMessages();
    prvm_prog_t *prog = SV_Prog();
    // While paused the game code gets a call of its own with the length of the pause as its first
    // parameter: paused at 100.0 and now at 102.5 gives 2.5. The physics frame may not run then,
    // so this is how the program can still act.
    if (prog->loaded && sv.paused == 1 && host.realtime > sv.pause_started && sv.pause_started > 0) {
        PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
        prog->globals[OFS_PARM0].f = float(host.realtime - sv.pause_started);
        prog->execute_program(prog, prog->funcoffsets[PRVM_FUNCTION_SV_PausedTic],
                              "ZH function SV_PausedTic is missing");
    }
    NetConn_Heartbeat(0);
}

void SV_ServerFrame(double step)
{
    // A frame time of 0 skips the physics, but SV_EndFrame still runs, so clients keep receiving
    // messages during a pause.
    sv.frametime = Host_ServerFrameTime(step, sv.paused || Host_LocalGamePaused());
    if (sv.frametime)
        SV_PhysicsFrame();
    SV_EndFrame();
}

// The server thread

bool SV_OnServerThread()
{
    return sv_onthread;
}

// Hands an error caught on the server thread to the caller's thread. It has to be called regularly
// from outside the server thread, and does nothing unless an error is waiting.
void SV_RaiseThreadError()
{
    if (sv_threadstate.load(std::memory_order_acquire) != SV_THREAD_FAILED)
        return;
    // The text is copied and the state moved to STOPPED before Host_Error is called, because that
    // call does not return here. Otherwise the same error would be raised again at the next check.
    char text[sizeof(sv_threaderror)];
    std::memcpy(text, sv_threaderror, sizeof(text));
    sv_threadstate.store(SV_THREAD_STOPPED, std::memory_order_release);
    Host_Error("%s", text);
}

static double SV_ClockDelta(double from, double to)
{
    // Going from 10.0 to 10.25 gives 0.25. A clock set back, or one that leaps by 1800 seconds or
    // more, gives 0, so the server does not try to simulate the gap.
    const double delta = to - from;
    return delta < 0 || delta >= SV_CLOCKJUMP ? 0 : delta;
}

static bool SV_Playing()
{
    if (!sv.active)
        return false;
    // Bots do not count, as they have no connection. Nor do clients still signing on.
    return std::any_of(svs.clients, svs.clients + svs.maxclients,
                       [](const server_client_t &c) { return c.begun && c.connection; });
}

// Server work of the thread, under the lock: a host error in it stops server
// work, and its message goes to the main thread.
template <typename F>
static void SV_ThreadGuard(F &&work)
{
    try {
        work();
    } catch (const host_error_t &error) {
        // The text is complete before FAILED is stored, which is what lets SV_RaiseThreadError
        // read it. Only host errors are caught here; another exception passes through.
        Str_SNPrintf(sv_threaderror, sizeof(sv_threaderror), "%s", error.message.c_str());
        sv_threadstate.store(SV_THREAD_FAILED, std::memory_order_release);
    }
}

static bool SV_ThreadWorks()
{
    return sv.active && sv_threadstate.load(std::memory_order_acquire) == SV_THREAD_WORKING;
}

// One frame when one is due; returns the time still to simulate.
static double SV_ThreadFrame(double timer, double readtime)
{
    // The time comes back unchanged when no work may be done, and SV_ThreadLoop then discards it,
    // so an idle server does not build up a backlog.
    if (!SV_ThreadWorks() || timer <= 0)
        return timer;
    // With sys_ticrate 0.05 and 0.02 seconds waiting, the step is 0.05 and -0.03 is returned, a
    // debt to be slept off. With sys_ticrate 0 and 0.25 waiting, the step is limited to 0.1 and
    // 0.15 is returned.
    const double step = sys_ticrate.value > 0 ? double(sys_ticrate.value) : std::min(timer, SV_MAXFRAMETIME);
    if (step <= 0)
        return timer;
    // How late the frame starts: the time already due plus what has passed since the loop read the
    // clock. The count, sum and sum of squares are enough to work out the mean and the deviation
    // later.
    const float offset = float(timer + SV_ClockDelta(readtime, System_RawTime()));
    svs.span_offset_count++;
    svs.span_offset_sum += offset;
    svs.span_offset_sumsq += offset * offset;
    svs.span_offset_max = std::max(svs.span_offset_max, offset);
    SV_ServerFrame(step);
    return timer - step;
}

// Each pass reads the clock, handles incoming packets, then either sleeps until a frame is due or
// runs one frame. svs.server_lock is held during the work and released for the sleep, which gives
// other threads their turn at the server's data.
static int SV_ThreadLoop(void *)
{
    sv_onthread = true;
    double timer = 0;
    double previous = System_RawTime();
    while (!svs.thread_quit) {
        const double now = System_RawTime();
        const double delta = SV_ClockDelta(previous, now);
        previous = now;
        Thread_LockMutex(svs.server_lock);
        svs.span_realtime += float(delta);
        // A host error in packet handling ends this block only. The lock is still released further
        // down, and SV_ThreadFrame then sees the changed state and runs nothing.
        SV_ThreadGuard([] {
            Host_UpdateServerLoad(SV_Playing());
            if (SV_ThreadWorks())
                NetConn_ServerParsePacket();
        });
        timer += delta;
        // Zero means a frame is due now. Otherwise the pass ends here with the timer kept, and the
        // time slept is added by the next pass through the clock.
        if (const int wait = Host_SleepTime(timer)) {
            Thread_UnlockMutex(svs.server_lock);
            const double before = System_RawTime();
            System_Sleep(wait);
            // Measured and not taken from the requested wait, since a sleep can last longer than
            // asked.
            svs.span_sleeptime += float(SV_ClockDelta(before, System_RawTime()));
            continue;
        }
        // When the frame raises a host error the assignment does not happen, so the timer keeps
        // its old value and is discarded below.
        SV_ThreadGuard([&] { timer = SV_ThreadFrame(timer, now); });
        Thread_UnlockMutex(svs.server_lock);
        // One pass runs at most one frame, and time left over is dropped and counted as lost: 0.12
        // waiting with a step of 0.05 loses 0.07. A negative rest is kept, so the next frame waits
        // until it is paid off.
        if (timer >= 0) {
            svs.span_lost += float(timer);
            timer = 0;
        }
    }
    return 0;
}

// Does nothing when threading is switched off or unavailable, and the server then has to be run
// from the main loop.
void SV_StartThread()
{
    if (!sv_threaded.integer || !Thread_HasThreads())
        return;
    svs.thread_running = 1;
    svs.thread_quit = 0;
    // The state and the mutex must be ready before the thread is created, because its loop uses
    // both straight away.
    sv_threadstate.store(SV_THREAD_WORKING);
    svs.server_lock = Thread_CreateMutex();
    svs.thread_handle = Thread_CreateThread(SV_ThreadLoop, nullptr);
}

// Call this without holding svs.server_lock. The thread may be waiting for that lock and would
// never get to see thread_quit, so the wait below would not end. A call with no thread running
// does nothing.
void SV_StopThread()
{
    if (!svs.thread_running)
        return;
    svs.thread_quit = 1;
    // The mutex can be destroyed only after the thread has ended, since its loop locks it once in
    // every pass.
    Thread_WaitThread(svs.thread_handle, 0);
    Thread_DestroyMutex(svs.server_lock);
    svs.server_lock = nullptr;
    svs.thread_handle = nullptr;
    svs.thread_running = 0;
}
