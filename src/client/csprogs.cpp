// csprogs.cpp - loading the client game program: finding the file the server
// announced, checking its CRC and size, embedding it into a demo being
// recorded, configuring the client VM and starting the program; and ending it.
// The CRC proves no origin: what the program may reach is bounded by the
// shared builtins' own checks, whatever file it came from.
#include "client/csprogs.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "client/cl_collision.h"
#include "client/csprogs_polygons.h"
#include "client/cl_demo.h"
#include "client/cl_disconnect.h"
#include "client/cl_entities.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "models/model_shared.h"
#include "render/r_entity.h"
#include "server/server.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"
#include "world/world.h"
#include "world/world_physics.h"

// Starts and ends the client program and keeps the engine's own tables in step with its entities.
// CL_VM_Init consumes the announced CRC and size, finds matching data, resets and configures the
// VM, loads the program, embeds it in a running demo recording and calls CSZH_Init. The VM calls
// back into the functions here when entities are made, freed or moved to a larger array, and these
// keep render records, physics and the collision grid consistent. CL_VM_Shutdown lets the program
// say goodbye and empties the VM. The grid must let go of the entities before their memory goes.
constinit int cszh_use_listener = 0;
constinit mat4_t cszh_listener_matrix = {};
constinit float cl_cszh_vieworigin[3] = {};
constinit float cl_cszh_viewangles[3] = {};
constinit float cl_cszh_engine_vieworigin[3] = {};
constinit float cl_cszh_engine_viewangles[3] = {};
constinit std::uint16_t cl_cszh_entitymap[CL_CSZH_ENTITYMAP_SIZE] = {};

namespace {

// The functions the loader is told the program must have. CSZH_Shutdown is not among them, which
// is why CL_VM_Shutdown looks for it before calling.
constexpr const char *cl_cszh_reqfuncs[] = {"CSZH_Init", "CSZH_InputEvent", "CSZH_UpdateView", "CSZH_ConsoleCommand"};

constexpr prvm_required_field_t cl_cszh_reqfields[] = {
    {ev_entity, "aiment"}, {ev_entity, "chain"}, {ev_entity, "enemy"}, {ev_entity, "groundentity"},
    {ev_entity, "owner"}, {ev_entity, "tag_entity"},
    {ev_float, "alpha"}, {ev_float, "bouncefactor"}, {ev_float, "bouncestop"}, {ev_float, "colormap"},
    {ev_float, "vxhitcontentsmask"}, {ev_float, "drawmask"}, {ev_float, "effects"}, {ev_float, "entnum"},
    {ev_float, "flags"}, {ev_float, "frame"}, {ev_float, "frame1time"}, {ev_float, "frame2"},
    {ev_float, "frame2time"}, {ev_float, "frame3"}, {ev_float, "frame3time"}, {ev_float, "frame4"},
    {ev_float, "frame4time"}, {ev_float, "gravity"}, {ev_float, "ideal_yaw"}, {ev_float, "idealpitch"},
    {ev_float, "geomtype"}, {ev_float, "jointtype"}, {ev_float, "forcetype"}, {ev_float, "lerpfrac"},
    {ev_float, "lerpfrac3"}, {ev_float, "lerpfrac4"}, {ev_float, "mass"}, {ev_float, "friction"},
    {ev_float, "maxcontacts"}, {ev_float, "erp"}, {ev_float, "modelindex"}, {ev_float, "movetype"},
    {ev_float, "nextthink"}, {ev_float, "pitch_speed"}, {ev_float, "pmove_flags"}, {ev_float, "renderflags"},
    {ev_float, "scale"}, {ev_float, "shadertime"}, {ev_float, "skeletonindex"}, {ev_float, "skin"},
    {ev_float, "solid"}, {ev_float, "tag_index"}, {ev_float, "userwavefunc_param0"},
    {ev_float, "userwavefunc_param1"}, {ev_float, "userwavefunc_param2"}, {ev_float, "userwavefunc_param3"},
    {ev_float, "yaw_speed"},
    {ev_vector, "massofs"}, {ev_vector, "modelscale_vec"}, {ev_vector, "absmax"}, {ev_vector, "absmin"},
    {ev_vector, "angles"}, {ev_vector, "avelocity"}, {ev_vector, "colormod"}, {ev_vector, "glowmod"},
    {ev_vector, "maxs"}, {ev_vector, "mins"}, {ev_vector, "movedir"}, {ev_vector, "oldorigin"},
    {ev_vector, "origin"}, {ev_vector, "size"}, {ev_vector, "velocity"}, {ev_vector, "modellight_ambient"},
    {ev_vector, "modellight_diffuse"}, {ev_vector, "modellight_dir"},
    {ev_function, "blocked"}, {ev_function, "camera_transform"}, {ev_function, "predraw"},
    {ev_function, "think"}, {ev_function, "touch"}, {ev_function, "use"},
    {ev_string, "classname"}, {ev_string, "message"}, {ev_string, "model"}, {ev_string, "netname"},
};
// Pins the length of the list, so an entry added or lost by accident stops the build. A deliberate
// change has to update the number too.
static_assert(std::size(cl_cszh_reqfields) == 81);

constexpr prvm_required_field_t cl_cszh_reqglobals[] = {
    {ev_entity, "other"}, {ev_entity, "self"}, {ev_entity, "trace_ent"}, {ev_entity, "world"},
    {ev_float, "clientcommandframe"}, {ev_float, "cltime"}, {ev_float, "coop"}, {ev_float, "deathmatch"},
    {ev_float, "dmg_save"}, {ev_float, "dmg_take"}, {ev_float, "drawfont"}, {ev_float, "frametime"},
    {ev_float, "gettaginfo_parent"}, {ev_float, "input_buttons"}, {ev_float, "input_timelength"},
    {ev_float, "intermission"}, {ev_float, "maxclients"}, {ev_float, "movevar_accelerate"},
    {ev_float, "movevar_airaccelerate"}, {ev_float, "movevar_entgravity"}, {ev_float, "movevar_friction"},
    {ev_float, "movevar_gravity"}, {ev_float, "movevar_maxspeed"}, {ev_float, "movevar_spectatormaxspeed"},
    {ev_float, "movevar_stopspeed"}, {ev_float, "movevar_wateraccelerate"}, {ev_float, "movevar_waterfriction"},
    {ev_float, "particle_airfriction"}, {ev_float, "particle_alpha"}, {ev_float, "particle_alphafade"},
    {ev_float, "particle_angle"}, {ev_float, "particle_blendmode"}, {ev_float, "particle_bounce"},
    {ev_float, "particle_delaycollision"}, {ev_float, "particle_delayspawn"}, {ev_float, "particle_gravity"},
    {ev_float, "particle_liquidfriction"}, {ev_float, "particle_orientation"},
    {ev_float, "particle_originjitter"}, {ev_float, "particle_qualityreduction"}, {ev_float, "particle_size"},
    {ev_float, "particle_sizeincrease"}, {ev_float, "particle_spin"}, {ev_float, "particle_stainalpha"},
    {ev_float, "particle_stainsize"}, {ev_float, "particle_staintex"}, {ev_float, "particle_stretch"},
    {ev_float, "particle_tex"}, {ev_float, "particle_time"}, {ev_float, "particle_type"},
    {ev_float, "particle_velocityjitter"}, {ev_float, "particles_alphamax"}, {ev_float, "particles_alphamin"},
    {ev_float, "particles_fade"}, {ev_float, "player_localentnum"}, {ev_float, "player_localnum"},
    {ev_float, "require_spawnfunc_prefix"}, {ev_float, "sb_showscores"}, {ev_float, "servercommandframe"},
    {ev_float, "serverdeltatime"}, {ev_float, "serverprevtime"}, {ev_float, "servertime"}, {ev_float, "time"},
    {ev_float, "trace_allsolid"}, {ev_float, "trace_vxhitcontents"}, {ev_float, "trace_vxhitz3surfaceflags"},
    {ev_float, "trace_vxstartcontents"}, {ev_float, "trace_fraction"}, {ev_float, "trace_inopen"},
    {ev_float, "trace_inwater"}, {ev_float, "trace_networkentity"}, {ev_float, "trace_plane_dist"},
    {ev_float, "trace_startsolid"}, {ev_float, "transparent_offset"}, {ev_float, "pmove_waterjumptime"},
    {ev_float, "pmove_jump_held"}, {ev_float, "sound_starttime"},
    {ev_string, "gettaginfo_name"}, {ev_string, "mapname"}, {ev_string, "trace_vxhittexturename"},
    {ev_vector, "getlight_ambient"}, {ev_vector, "getlight_diffuse"}, {ev_vector, "getlight_dir"},
    {ev_vector, "dmg_origin"}, {ev_vector, "drawfontscale"}, {ev_vector, "gettaginfo_forward"},
    {ev_vector, "gettaginfo_offset"}, {ev_vector, "gettaginfo_right"}, {ev_vector, "gettaginfo_up"},
    {ev_vector, "input_angles"}, {ev_vector, "input_movevalues"}, {ev_vector, "particle_color1"},
    {ev_vector, "particle_color2"}, {ev_vector, "particle_staincolor1"}, {ev_vector, "particle_staincolor2"},
    {ev_vector, "particles_colormax"}, {ev_vector, "particles_colormin"}, {ev_vector, "pmove_inwater"},
    {ev_vector, "pmove_maxs"}, {ev_vector, "pmove_mins"}, {ev_vector, "pmove_onground"}, {ev_vector, "pmove_org"},
    {ev_vector, "pmove_vel"}, {ev_vector, "trace_endpos"}, {ev_vector, "trace_plane_normal"},
    {ev_vector, "v_forward"}, {ev_vector, "v_right"}, {ev_vector, "v_up"}, {ev_vector, "view_angles"},
    {ev_vector, "view_punchangle"}, {ev_vector, "view_punchvector"},
};
static_assert(std::size(cl_cszh_reqglobals) == 111);

// The data of the program: the buffered download or a file; owned by the
// client's long-term pool while it lives here.
struct cl_cszh_file_t {
    // Null means nothing was found. Once filled, whoever holds the record must release the block
    // with Mem_Free exactly once; CL_VM_Init does so, by hand on a mismatch and through its guard
    // afterwards.
    unsigned char *data = nullptr;
    std::size_t size = 0;
    char name[256] = {};
};

// Gives the entity's number a fresh render record. The array is grown first, because the reference
// taken below would dangle if growing moved the records.
void CL_VM_InitEdict(prvm_prog_t *prog, prvm_edict_t *ent)
{
    const int n = PRVM_NUM_FOR_EDICT(prog, ent);
    CL_ExpandCSZHRenderEntities(n);
    render_entity_t &r = cl.cszh_render_entities[n];
    new (&r) render_entity_t{};
    // Shader time for this entity counts from now, not from the start of the map.
    r.shader_time_base = cl.time;
}

// The first number printed includes freed slots, while the other three cover live entities only.
// An entity counts as view when its model string is set and as touch when solid is nonzero.
void CL_VM_CountEdicts(prvm_prog_t *prog)
{
    int active = 0, models = 0, solid = 0;
    for (int n = 0; n < prog->num_edicts; n++) {
        prvm_edict_t *ent = PRVM_EDICT_NUM(prog, n);
        if (ent->priv->free)
            continue;
        active++;
        models += PRVM_EdictField(prog, ent, PRVM_FIELD_model)->i != 0;
        solid += PRVM_EdictField(prog, ent, PRVM_FIELD_solid)->f != 0;
    }
    Con_Printf("num_edicts:%3i\n", prog->num_edicts);
    Con_Printf("active    :%3i\n", active);
    Con_Printf("view      :%3i\n", models);
    Con_Printf("touch     :%3i\n", solid);
}

// Accepts every entity; the client has no reason of its own to reject one.
int CL_VM_LoadEdict(prvm_prog_t *, prvm_edict_t *)
{
    return 1;
}

// The polygon pool is released both here and at the reset, so no polygons of an earlier program
// carry over into the next.
void CL_VM_InitCmd(prvm_prog_t *prog)
{
    VM_Cmd_Init(prog);
    VM_Polygons_FreePool(prog);
}

void CL_VM_ResetCmd(prvm_prog_t *prog)
{
    World_Physics_End(&cl.world);
    VM_Cmd_Reset(prog);
    VM_Polygons_FreePool(prog);
}

// Must run between PRVM_Prog_Init and PRVM_LoadProgs, since the loader works with the limits,
// builtins and callbacks set here.
void CL_VM_Configure(prvm_prog_t *prog)
{
    prog->progs_mempool = Mem_AllocPool(cszh_progname.string, 0, nullptr);
    prog->name = "client";
    // The entity array starts small and grows up to the limit. Growing moves the entities, so the
    // begin callback unlinks them from the grid and the end callback links them again.
    prog->entity_capacity = CL_CSZH_INITIAL_EDICTS;
    prog->limit_edicts = CL_CSZH_MAX_EDICTS;
    prog->reserved_edicts = 0;
    // Makes room for the client's private data with each entity; the cast in CL_VM_EdictPrivate
    // relies on this size.
    prog->edict_private_size = sizeof(cl_cszh_edict_private_t);
    prog->extensionstring = vm_sv_extensions;
    prog->builtins = clvm_builtins.data();
    prog->numbuiltins = clvm_numbuiltins;
    prog->begin_increase_edicts = CL_VM_BeginIncreaseEdicts;
    prog->end_increase_edicts = CL_VM_EndIncreaseEdicts;
    prog->init_edict = CL_VM_InitEdict;
    prog->free_edict = CL_VM_FreeEdict;
    prog->count_edicts = CL_VM_CountEdicts;
    prog->load_edict = CL_VM_LoadEdict;
    prog->init_cmd = CL_VM_InitCmd;
    prog->reset_cmd = CL_VM_ResetCmd;
    // An error raised by a client builtin becomes a host error, which abandons the running call
    // instead of returning to it.
    prog->error_callback = Host_Error;
    prog->execute_program = CLVM_ExecuteProgram;
}

// The buffered download when it matches, else the cache file, else the
// plain file; false after the disconnect when none is found.
bool CL_VM_FindProgram(int crc, int size, cl_cszh_file_t *file)
{
    // During demo playback the download buffer and the cache are consulted only when
    // cszh_usedemoprogs is on; otherwise the search goes straight to the plain file.
    if (!cls.demoplayback || cszh_usedemoprogs.integer) {
        // Size and CRC are part of the cache name, so different builds live side by side: a
        // program called prog.dat of 5000 bytes with CRC 1234 is looked for as
        // dlcache/prog.dat.5000.1234.
        Str_SNPrintf(file->name, sizeof(file->name), "dlcache/%s.%i.%i", cszh_progname.string, size, crc);
        // The size is compared first, which is cheap and spares the CRC on a buffer that cannot
        // match.
        if (cls.cszh_buffer && cls.cszh_buffer_size == std::size_t(size) &&
            CRC16_Block(cls.cszh_buffer, cls.cszh_buffer_size) == crc) {
            Con_DevPrintf("Using buffered \"%s\"\n", file->name);
            file->data = cls.cszh_buffer;
            file->size = cls.cszh_buffer_size;
            // Ownership moves to the file record. The client's pointer is cleared so that the
            // block has one owner and is not freed twice.
            cls.cszh_buffer = nullptr;
            cls.cszh_buffer_size = 0;
            return true;
        }
        Con_DevPrintf("Not using buffered \"%s\" (buffered: %p, %d)\n", file->name,
                      static_cast<void *>(cls.cszh_buffer), int(cls.cszh_buffer_size));
        std::int64_t length = 0;
        file->data = FS_LoadVirtualFile(file->name, cls.long_term_pool, true, &length);
        file->size = std::size_t(length);
    }
    // The plain file is taken whatever its contents; comparing it with the announcement is left to
    // CL_VM_Init.
    if (!file->data) {
        Str_SNPrintf(file->name, sizeof(file->name), "%s", cszh_progname.string);
        std::int64_t length = 0;
        file->data = FS_LoadVirtualFile(file->name, cls.long_term_pool, false, &length);
        file->size = std::size_t(length);
    }
    if (file->data)
        return true;
    Con_Printf("CL_VM_Init: %s requires CSZH, but \"%s\" wasn't found\n", cls.demoplayback ? "demo" : "server",
               cszh_progname.string);
    // The message is printed before the disconnect because its wording depends on whether a demo
    // is playing, a state the disconnect may change.
    CL_Disconnect();
    return false;
}

// The program file embedded into the demo being recorded, unless it is
// already the last one there.
void CL_VM_EmbedInDemo(const cl_cszh_file_t &file, int crc)
{
    // Both size and CRC have to equal those of the last embedded program for the copy to be
    // skipped.
    if (!cls.demorecording || (cls.demo_cszh_size == std::int64_t(file.size) && cls.demo_cszh_crc == crc))
        return;
    unsigned char *rest = nullptr;
    std::int64_t restsize = 0;
    // What the demo already holds is taken out, the program's messages are written, and the held
    // part is put back behind them. Playback therefore meets the program before the messages that
    // need it.
    CL_CutDemo(&rest, &restsize);
    // Static because 64 KB is a lot for the stack; each message overwrites the one before, which
    // has been written out by then.
    static unsigned char buffer[65536];
    msgbuffer_t msg = {};
    msg.data = buffer;
    msg.maxsize = sizeof(buffer);
    // Under the program's own name, as playback asks for it, wherever it came from.
    for (int n = 0;
         CL_VM_MakeDemoDownloadMessage(cszh_progname.string, file.data, file.size, crc, n, &msg, cls.protocol); n++)
        CL_WriteDemoMessage(&msg);
    CL_PasteDemo(&rest, &restsize);
    // Remembered so that loading the same program again during this recording does not embed a
    // second copy.
    cls.demo_cszh_size = std::int64_t(file.size);
    cls.demo_cszh_crc = crc;
}

// Runs after the load, when the field and global offsets are known, and before CSZH_Init, which
// may read these values.
void CL_VM_SetStartGlobals(prvm_prog_t *prog)
{
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(cl.time);
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = 0;
    PRVM_GlobalField(prog, PRVM_GLOBAL_mapname)->i = PRVM_SetEngineString(prog, cl.worldname);
    // Entity numbers of players start at 1 and player numbers at 0, so player entity 1 is local
    // player 0.
    PRVM_GlobalField(prog, PRVM_GLOBAL_player_localnum)->f = float(cl.realplayerentity - 1);
    PRVM_GlobalField(prog, PRVM_GLOBAL_player_localentnum)->f = float(cl.viewentity);
    prvm_edict_t *world = prog->edicts;
    PRVM_EdictField(prog, world, PRVM_FIELD_message)->i = PRVM_SetEngineString(prog, cl.worldmessage);
    // The world entity takes the map's bounds. Its absolute box equals its relative one, as no
    // origin is added.
    for (int k = 0; k < 3; k++) {
        PRVM_EdictField(prog, world, PRVM_FIELD_mins)[k].f = cl.world.mins[k];
        PRVM_EdictField(prog, world, PRVM_FIELD_maxs)[k].f = cl.world.maxs[k];
        PRVM_EdictField(prog, world, PRVM_FIELD_absmin)[k].f = cl.world.mins[k];
        PRVM_EdictField(prog, world, PRVM_FIELD_absmax)[k].f = cl.world.maxs[k];
    }
}

// Empties the VM and what points into its entities: the grid's links live in
// the entities the reset frees.
void CL_VM_ResetProgram(prvm_prog_t *prog)
{
    // The grid is emptied only when it holds this program's entities, and before PRVM_Prog_Reset
    // releases them; afterwards the links would point into freed memory.
    if (cl.world.prog == prog)
        World_UnlinkAll(&cl.world);
    cl.world.prog = nullptr;
    PRVM_Prog_Reset(prog);
    // The map refers to entities of the program that has just gone, so each entry returns to 0.
    std::fill(std::begin(cl_cszh_entitymap), std::end(cl_cszh_entitymap), std::uint16_t(0));
    CL_VM_ResetEntryCalls();
}

} // namespace

prvm_prog_t *CL_VM_Prog()
{
    return &prvm_prog_list[PRVM_CLIENTPROG];
}

cl_cszh_edict_private_t *CL_VM_EdictPrivate(prvm_edict_t *ent)
{
    return reinterpret_cast<cl_cszh_edict_private_t *>(ent->priv);
}

// Alias models take their pitch with the opposite sign, so they get -1. Other model types and an
// entity without a model get 1.
int CL_GetPitchSign(prvm_prog_t *, prvm_edict_t *ent)
{
    const model_t *model = CL_GetModelFromEdict(ent);
    return model && model->type == mod_alias ? -1 : 1;
}

// Called before the entity array is replaced. The grid's links sit inside the entities, so they
// must be undone while the old addresses still hold; CL_VM_EndIncreaseEdicts makes them anew.
void CL_VM_BeginIncreaseEdicts(prvm_prog_t *)
{
    World_UnlinkAll(&cl.world);
}

// Takes the entity out of each engine table that knows it: render record, collision grid,
// skeletons and physics. Leaving one out would let the engine reach a freed entity through that
// table.
void CL_VM_FreeEdict(prvm_prog_t *prog, prvm_edict_t *ent)
{
    const int n = PRVM_NUM_FOR_EDICT(prog, ent);
    if (n < cl.cszh_render_entity_capacity) {
        render_entity_t &r = cl.cszh_render_entities[n];
        // Decals are released before the record is rebuilt, because constructing over it would
        // drop their pointers without freeing them.
        R_DecalSystem_Clear(&r.decals);
        new (&r) render_entity_t{};
    }
    World_UnlinkEdict(ent);
    // All fields go to zero, so nothing of the old entity can be read from the slot.
    std::fill_n(ent->fields, prog->entity_fields, prvm_cell_t{});
    VM_RemoveEdictSkeleton(prog, ent);
    World_Physics_RemoveFromEntity(&cl.world, ent);
    World_Physics_RemoveJointFromEntity(&cl.world, ent);
}

// Starts at 1, since the world is not linked like other entities. An entity whose absolute box has
// no extent on any axis is passed over, which covers those that never had a box set.
void CL_VM_EndIncreaseEdicts(prvm_prog_t *prog)
{
    for (int n = 1; n < prog->num_edicts; n++) {
        prvm_edict_t *ent = prog->edicts + n;
        if (ent->priv->free)
            continue;
        const float *absmin = &PRVM_EdictField(prog, ent, PRVM_FIELD_absmin)->f;
        const float *absmax = &PRVM_EdictField(prog, ent, PRVM_FIELD_absmax)->f;
        if (absmin[0] != absmax[0] || absmin[1] != absmax[1] || absmin[2] != absmax[2])
            CL_LinkEdict(ent);
    }
}

// Builds the nth message of a download and returns false when there is none, so a caller counts n
// up from 0 until it fails. Message 0 announces the file, 1 to count carry the chunks, and count +
// 1 closes with size and CRC. With a 65536-byte buffer a chunk is 65529 bytes: 100000 bytes take
// chunks of 65529 and 34471, the end is message 3, and 4 gives false.
bool CL_VM_MakeDemoDownloadMessage(const char *name, const unsigned char *data, std::size_t size, int crc, int n,
                                   msgbuffer_t *buf, protocolversion_t protocol)
{
    if (protocol == PROTOCOL_KJ || n < 0)
        return false;
    // One byte of command, four of offset and two of length make the 7. The buffer must be larger
    // than that, or the unsigned subtraction wraps or the division below fails.
    const std::size_t chunk = std::size_t(buf->maxsize) - 7;     // the chunk's command, offset and length
    // Rounds up, so a partial last chunk counts. An empty file has no chunks, and its message 1 is
    // already the closing one.
    const std::size_t count = (size + chunk - 1) / chunk;
    SZ_Clear(buf);
    char line[256];
    if (n == 0) {
        // The newlines on both sides keep the command apart from other stuffed text before and
        // after it.
        Str_SNPrintf(line, sizeof(line), "\ncl_downloadbegin %lu %s\n", static_cast<unsigned long>(size), name);
        SZ_WriteByte(buf, svc_stufftext);
        SZ_WriteString(buf, line);
        return true;
    }
    if (std::size_t(n) <= count) {
        const std::size_t start = chunk * std::size_t(n - 1);
        // The last chunk is cut to what is left of the file.
        const std::size_t length = std::min(size - start, chunk);
        SZ_WriteByte(buf, svc_downloaddata);
        SZ_WriteLong(buf, int(start));
        SZ_WriteShort(buf, int(length));
        SZ_Write(buf, data + start, int(length));
        return true;
    }
    if (std::size_t(n) == count + 1) {
        Str_SNPrintf(line, sizeof(line), "\ncl_downloadfinished %lu %d\n", static_cast<unsigned long>(size), crc);
        SZ_WriteByte(buf, svc_stufftext);
        SZ_WriteString(buf, line);
        return true;
    }
    return false;
}

// Does nothing when no program was announced. On a live connection a missing or different file
// ends in a disconnect, while a demo only warns about a difference and goes on.
void CL_VM_Init()
{
    const int crc = cszh_progcrc.integer;
    const int size = cszh_progsize.integer;
    // The announcement is used up at once, before any way out, so the next start does not load a
    // program on the strength of an old one.
    Cvar_SetValueQuick(&cszh_progcrc, -1);
    Cvar_SetValueQuick(&cszh_progsize, -1);
    if (crc < 0)
        return;
    cl_cszh_file_t file;
    if (!CL_VM_FindProgram(crc, size, &file))
        return;
    // Computed from the data in hand, because the plain file and the cache file have not been
    // compared yet, whatever their names say.
    const int filecrc = CRC16_Block(file.data, file.size);
    if (filecrc != crc || file.size != std::size_t(size)) {
        if (!cls.demoplayback) {
            // Freed by hand, as the guard further down does not exist yet at this point.
            Mem_Free(file.data);
            Con_Printf("^1Your %s is not the same version as the server (CRC is %i/%i but should be %i/%i)\n",
                       cszh_progname.string, filecrc, int(file.size), crc, size);
            CL_Disconnect();
            return;
        }
        Con_Printf("^1Warning: Your %s is not the same version as the demo was recorded with (CRC/size are %i/%i "
                   "but should be %i/%i)\n", cszh_progname.string, filecrc, int(file.size), crc, size);
    }

    prvm_prog_t *prog = CL_VM_Prog();
    // Whatever the VM still holds is cleared before it is initialised for the new program; the
    // order is reset, init, configure, load.
    CL_VM_ResetProgram(prog);
    PRVM_Prog_Init(prog);
    CL_VM_Configure(prog);
    // Freed at a host error of the loader too: the block is the client's, not the VM's.
    struct file_guard_t {
        unsigned char *data;
        // The guard lives to the end of the function, which keeps the data valid for
        // CL_VM_EmbedInDemo after the load.
        ~file_guard_t() { Mem_Free(data); }
    } guard{file.data};
    PRVM_LoadProgs(prog, file.name, file.data, file.size, int(std::size(cl_cszh_reqfuncs)), cl_cszh_reqfuncs,
                   int(std::size(cl_cszh_reqfields)), cl_cszh_reqfields, int(std::size(cl_cszh_reqglobals)),
                   cl_cszh_reqglobals);
    if (!prog->loaded)
        Host_Error("CSZH %s ^2failed to load\n", file.name);
    Con_DevPrintf("CSZH %s ^5loaded (crc=%i, size=%i)\n", file.name, filecrc, int(file.size));
    cl.world.prog = prog;                  // the client traces meet the program's entities
    CL_VM_EmbedInDemo(file, filecrc);

    // The state operation sets frame, nextthink and think of self, so it is enabled only when the
    // program has all four; a missing one has a negative offset.
    if (prog->fieldoffsets[PRVM_FIELD_nextthink] >= 0 && prog->fieldoffsets[PRVM_FIELD_frame] >= 0 &&
        prog->fieldoffsets[PRVM_FIELD_think] >= 0 && prog->globaloffsets[PRVM_GLOBAL_self] >= 0)
        prog->flags |= PRVM_OP_STATE;
    CL_VM_SetStartGlobals(prog);
    prog->execute_program(prog, prog->funcoffsets[PRVM_FUNCTION_CSZH_Init], "ZH function CSZH_Init is missing");

    prog->inittime = host.realtime;
    // Set only after CSZH_Init has returned. If that call ends in a host error the program does
    // not count as loaded, and CL_VM_Shutdown will not call into it.
    cl.cszh_loaded = 1;
    cl.cszh_draw_world = 0;
    cl.cszh_draw_crosshair = 0;
    // Game type 0 sets coop and 1 sets deathmatch; with any other value both are 0.
    PRVM_GlobalField(prog, PRVM_GLOBAL_coop)->f = cl.gametype == 0 ? 1 : 0;
    PRVM_GlobalField(prog, PRVM_GLOBAL_deathmatch)->f = cl.gametype == 1 ? 1 : 0;
}

// May be called with no program present: the command flags are cleared, and the rest is skipped
// when nothing is held.
void CL_VM_Shutdown()
{
    Cmd_ClearCSZHFlags();
    prvm_prog_t *prog = CL_VM_Prog();
    // A host error marks the program unloaded but leaves the VM holding it:
    // the reset runs then too, only the program's own shutdown is skipped.
    if (cl.cszh_loaded && prog->loaded) {
        PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(cl.time);
        PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = 0;
        // The program's shutdown function is optional; offset 0 means it has none.
        if (const int function = prog->funcoffsets[PRVM_FUNCTION_CSZH_Shutdown])
            prog->execute_program(prog, function, "ZH function CSZH_Shutdown is missing");
    }
    // Worked out before cszh_loaded is cleared, since either sign alone means the VM still has
    // something to release.
    const bool held = prog->loaded || cl.cszh_loaded;
    cl.cszh_loaded = 0;
    if (!held)
        return;
    CL_VM_ResetProgram(prog);
    Con_DevPrintf("CSZH ^1unloaded\n");
}
