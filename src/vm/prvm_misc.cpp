// prvm_misc.cpp - the shared builtins without a family of their own.
#include "vm/prvm_misc.h"

#include <cmath>
#include <cstring>

#include "client/client.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "models/model_shared.h"
#include "net/netconn.h"
#include "server/server.h"
#include "sound/cdaudio.h"
#include "sound/cl_video.h"
#include "sound/snd_main.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_entitytext.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace {

// Implements script-callable builtins that have no family of their own. A typical one checks its
// argument count, reads its parameters from the program's cells, asks the engine and writes a
// number, a string or string offset 0 into the return cells. The two turning builtins share
// VM_TurnToward, which works on angles folded into one turn by VM_AngleMod360, and the two
// response builtins pop from separate rings through VM_PopExtResponse. Several read global client,
// server and host state, and VM_clientcommand swaps current_client for the length of one command.
// VM_callfunction can re-enter the interpreter, so it must leave the argument count as it found
// it.
float VM_AngleMod360(float angle)
{
    // Floor rather than truncation brings negative angles into range too: -90 / 360 floors to -1,
    // which gives -90 + 360 = 270.
    return angle - 360 * std::floor(angle / 360);
}

// One turning builtin: the angle component, its ideal and speed fields, and
// the messages that name the builtin.
struct vm_turn_t {
    // Index into the three cells of the angles field: 0 is pitch, 1 is yaw.
    int component;
    prvm_knownfield_t ideal, speed;
    const char *world_message, *free_message;
};

constexpr vm_turn_t vm_turn_yaw = {1, PRVM_FIELD_ideal_yaw, PRVM_FIELD_yaw_speed,
                                   "changeyaw: can not modify world entity\n",
                                   "changeyaw: can not modify free entity\n"};
constexpr vm_turn_t vm_turn_pitch = {0, PRVM_FIELD_idealpitch, PRVM_FIELD_pitch_speed,
                                     "changepitch: can not modify world entity\n",
                                     "changepitch: can not modify free entity\n"};

// Turns one angle toward its ideal the short way round, by at most the speed field per call. From
// 350 to an ideal of 10 the difference is -340, which becomes +20; with speed 5 the angle ends at
// 355. The world and freed entities are refused with a warning and stay unchanged.
void VM_TurnToward(prvm_prog_t *prog, prvm_edict_t *ent, const vm_turn_t &turn)
{
    if (ent == prog->edicts) {
        VM_Warning(prog, "%s", turn.world_message);
        return;
    }
    if (ent->priv->free) {
        VM_Warning(prog, "%s", turn.free_message);
        return;
    }
    // A reference into the entity's field, so the assignment at the end stores the new angle
    // directly.
    float &angle = PRVM_EdictField(prog, ent, PRVM_FIELD_angles)[turn.component].f;
    const float current = VM_AngleMod360(angle);
    const float ideal = PRVM_EdictField(prog, ent, turn.ideal)->f;
    const float speed = PRVM_EdictField(prog, ent, turn.speed)->f;
    // Compares the folded angle, so a field of 370 with an ideal of 10 counts as arrived and stays
    // 370.
    if (current == ideal)
        return;
    float move = ideal - current;
    if (ideal > current) {
        // A difference of exactly 180 flips sign here and below: from 0 to 180 the turn goes
        // downward, from 180 to 0 upward.
        if (move >= 180)
            move -= 360;
    } else if (move <= -180) {
        move += 360;
    }
    // The sign of move gives the direction, so the limit is speed upward and -speed downward; a
    // move shorter than the limit lands on the ideal without overshooting.
    move = move > 0 ? std::fmin(move, speed) : std::fmax(move, -speed);
    angle = VM_AngleMod360(current + move);
}

// Characters that VM_uri_escape copies unchanged. A zero byte would also match, because strchr
// finds the terminator, so the caller has to stop before it.
bool VM_IsURIPlain(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!'()-._~", c) != nullptr;
}

// The element type is deduced from the argument, so trace vectors of another precision are
// converted to the float cells one component at a time.
template <typename T>
void VM_SetTraceVector(prvm_prog_t *prog, prvm_knownglobal_t global, const T (&v)[3])
{
    prvm_cell_t *cells = PRVM_GlobalField(prog, global);
    for (int k = 0; k < 3; ++k)
        cells[k].f = float(v[k]);
}

constexpr trace_t vm_cleared_trace = {};

// Pops the oldest unread entry of the ring; string offset 0 when none is left.
void VM_PopExtResponse(prvm_prog_t *prog, netconn_extresponses_t *ring)
{
    // The count message names VM_argv rather than the builtin itself.
    VM_CheckArgc(prog, "VM_argv", 0, 0);
    if (ring->count <= 0) {
        VM_Return(prog)->i = 0;
        return;
    }
    // Steps back count - 1 entries from newest, wrapping at the ring's start. In a ring of 16 with
    // newest 2 and count 5 this is (2 - 5 + 16 + 1) % 16 = 14, and the entries run 14, 15, 0, 1,
    // 2. Adding the ring size first keeps the left side of % from going negative.
    const int oldest = (ring->newest - ring->count + NET_EXTRESPONSE_MAX + 1) % NET_EXTRESPONSE_MAX;
    // Lowering the count alone consumes the entry; newest stays put because it marks the other
    // end.
    --ring->count;
    VM_ReturnString(prog, ring->text[oldest]);
}

} // namespace

void VM_changeyaw(prvm_prog_t *prog)
{
    // The entity comes from the self global, not from a parameter as in VM_changepitch.
    VM_TurnToward(prog, PRVM_EDICT_NUM(prog, PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i), vm_turn_yaw);
}

void VM_changepitch(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_changepitch", 1, 1);
    VM_TurnToward(prog, VM_ParmEdict(prog, 0), vm_turn_pitch);
}

void VM_serverstate(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_serverstate", 0, 0);
    VM_ReturnFloat(prog, sv.active ? 1 : 0);
}

void VM_clientcount(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_clientcount", 0, 0);
    // This is the number of client slots, whether or not a slot is active.
    VM_ReturnFloat(prog, float(svs.maxclients));
}

void VM_clientstate(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_clientstate", 0, 0);
    // States outside these cases write nothing, so the return cell keeps its earlier value.
    switch (cls.state) {
    case 0:
    case CA_DEDICATED: VM_ReturnFloat(prog, 0); break;
    case CA_DISCONNECTED: VM_ReturnFloat(prog, 1); break;
    case CA_CONNECTED: VM_ReturnFloat(prog, 2); break;
    default: break;
    }
}

void VM_CL_isdemo(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_isdemo", 0, 0);
    VM_ReturnFloat(prog, cls.demoplayback ? 1 : 0);
}

void VM_CL_videoplaying(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_videoplaying", 0, 0);
    VM_ReturnFloat(prog, cl_videoplaying ? 1 : 0);
}

void VM_gettime(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_gettime", 0, 1);
    // A call without an argument means timer 0, and a fraction is dropped, so 2.9 selects timer 2.
    const int timer = prog->argc > 0 ? VM_TruncateToInt(VM_Parm(prog, 0)->f) : 0;
    double value;
    switch (timer) {
    case 0:
    case 3: value = host.realtime; break;
    case 1: value = System_RawTime(); break;
    case 2: value = System_RawTime() - host.lastrawtime; break;
    case 4: value = CDAudio_GetPosition(); break;
    default:
        VM_Warning(prog, "VM_gettime: %s: unsupported timer specified, returning realtime\n", prog->name);
        value = host.realtime;
        break;
    }
    // A float holds 24 significant bits, so large clock values get coarse: from 131072 seconds on,
    // the steps are 1/64 second.
    VM_ReturnFloat(prog, float(value));
}

void VM_wasfreed(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_wasfreed", 1, 1);
    // The free flag is read from the entity's own private data, so a freed entity can still be
    // asked about.
    VM_ReturnFloat(prog, VM_ParmEdict(prog, 0)->priv->free ? 1 : 0);
}

void VM_getsoundtime(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_getsoundtime", 2, 2);
    // Refused before parameter 0 is read as an entity; the menu program gets -1 as its answer.
    if (prog == &prvm_prog_list[PRVM_MENUPROG]) {
        VM_Warning(prog, "VM_getsoundtime: %s: not supported on this progs\n", prog->name);
        VM_ReturnFloat(prog, -1);
        return;
    }
    int entnum = PRVM_NUM_FOR_EDICT(prog, VM_ParmEdict(prog, 0));
    // The sound system numbers client-program entities above the server's.
    if (prog == &prvm_prog_list[PRVM_CLIENTPROG])
        entnum += 32768;
    const int entchannel = VM_TruncateToInt(VM_Parm(prog, 1)->f);
    // The accepted range is that of a signed byte. A channel outside it only draws the warning;
    // the query below still runs with the number as given.
    if (entchannel < -128 || entchannel > 127)
        VM_Warning(prog, "VM_getsoundtime: %s: bad channel %i\n", prog->name, entchannel);
    VM_ReturnFloat(prog, float(S_GetEntChannelPosition(entnum, entchannel)));
}

void VM_soundlength(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_soundlength", 1, 1);
    VM_ReturnFloat(prog, float(S_SoundLength(VM_ParmString(prog, 0))));
}

void VM_loadentsfromfile(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_loadentsfromfile", 1, 1);
    // The parameter is the entity text itself, not a file name; VM_loadfromfile hands the same
    // loader the contents of a file.
    PRVM_ED_LoadFromFile(prog, VM_ParmString(prog, 0));
}

void VM_loadfromfile(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_loadfromfile", 1, 1);
    const char *filename = VM_ParmString(prog, 0);
    // The path is checked before the file system is asked to load it. A refused name answers -4,
    // which scripts can tell from the -1 of a file that did not load.
    if (FS_CheckNastyPath(filename, false)) {
        VM_Warning(prog,
                   "VM_loadfromfile: %s dangerous or non-portable filename \"%s\" not allowed. (contains : or \\ or "
                   "begins with .. or /)\n",
                   prog->name, filename);
        VM_ReturnFloat(prog, -4);
        return;
    }
    unsigned char *data = FS_LoadVirtualFile(filename, temp_pool, false, nullptr);
    if (!data)
        VM_ReturnFloat(prog, -1);
    // A failed load does not return early: -1 is already in the return cell and the loader still
    // runs. On success this builtin writes no result of its own.
    PRVM_ED_LoadFromFile(prog, data ? reinterpret_cast<const char *>(data) : "");
    if (data)
        Mem_Free(data);
}

void VM_parseentitydata(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_parseentitydata", 2, 2);
    prvm_edict_t *ent = VM_ParmEdict(prog, 0);
    if (ent->priv->free)
        prog->error_callback("VM_parseentitydata: %s: Can only set already spawned entities (entity %i is free)!",
                             prog->name, PRVM_NUM_FOR_EDICT(prog, ent));
    const char *data = VM_ParmString(prog, 1);
    // A separate cursor moves past the opening brace while data keeps the start, so the error
    // message can show the whole text.
    const char *cursor = data;
    if (!Token_ParseBasic(&cursor, false, false, true) || std::strcmp(token_buffer, "{") != 0)
        prog->error_callback("VM_parseentitydata: %s: Couldn't parse entity data:\n%s", prog->name, data);
    // Parsing resumes just after the "{" that was consumed above.
    PRVM_ED_ParseEdict(prog, cursor, ent);
}

void VM_module(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_module", 2, 2);
    const int a = VM_TruncateToInt(VM_Parm(prog, 0)->f);
    const int b = VM_TruncateToInt(VM_Parm(prog, 1)->f);
    // A zero divisor has no remainder and -1 leaves none; both would trap.
    VM_ReturnFloat(prog, b == 0 || b == -1 ? 0 : float(a % b));
}

void VM_clientcommand(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_clcommand", 2, 2);
    const int slot = VM_TruncateToInt(VM_Parm(prog, 0)->f);
    // The order matters: the slot is checked against both bounds before it indexes the client
    // array.
    if (!sv.active || slot < 0 || slot >= svs.maxclients || !svs.clients[slot].active) {
        VM_Warning(prog, "VM_clientcommand: %s: invalid client/server is not active !\n", prog->name);
        return;
    }
    // The command runs with current_client set to the chosen slot. The old value is put back
    // afterwards, since the calling script may itself be running on behalf of another client.
    server_client_t *const previous = current_client;
    current_client = &svs.clients[slot];
    Cmd_ExecuteString(VM_ParmString(prog, 1), CMD_SRC_CLIENT, true);
    current_client = previous;
}

void VM_whichpack(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_whichpack", 1, 1);
    const char *pack = FS_WhichPack(VM_ParmString(prog, 0));
    if (pack)
        VM_ReturnString(prog, pack);
    else
        VM_Return(prog)->i = 0;
}

void VM_callfunction(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_callfunction", 1, 8);
    // The name is the last parameter, after the arguments meant for the function. With three
    // parameters it is number 2, and a script function is then called with argc 2.
    const char *name = VM_ParmString(prog, prog->argc - 1);
    VM_CheckEmptyString(prog, name);
    prvm_function_t *func = PRVM_ED_FindFunction(prog, name);
    // The error callback must not return here, because the next statement reads func.
    if (!func)
        prog->error_callback("VM_callfunciton: function %s not found !", name);
    // A negative first statement marks a builtin, which has no bytecode to execute.
    if (func->first_statement < 0) {
        // It would call itself again with the same last parameter, without end.
        if (PRVM_FindBuiltin(prog, func) == VM_callfunction) {
            VM_Warning(prog, "VM_callfunction: %s: %s cannot call itself\n", prog->name, name);
            return;
        }
        prog->current_function->builtin_cost += 1;
        // Unlike the script branch, argc is not lowered here, so the builtin also counts the name
        // as its last parameter.
        PRVM_CallBuiltin(prog, func);
    } else if (func != prog->functions) {
        // The name is not a parameter of the script function.
        --prog->argc;
        prog->execute_program(prog, int(func - prog->functions), "");
        // Restores the count for the caller; entry 0 of the function table skips this whole branch
        // and nothing is called.
        ++prog->argc;
    }
}

void VM_isfunction(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_isfunction", 1, 1);
    const char *name = VM_ParmString(prog, 0);
    VM_CheckEmptyString(prog, name);
    VM_ReturnFloat(prog, PRVM_ED_FindFunction(prog, name) ? 1 : 0);
}

void VM_uri_escape(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_uri_escape", 1, 8);
    static constexpr char hex[] = "0123456789ABCDEF";
    char src[VM_STRINGTEMP_LENGTH], dest[VM_STRINGTEMP_LENGTH];
    VM_VarString(prog, 0, src, sizeof src);
    std::size_t used = 0;
    for (const char *p = src; *p; ++p) {
        // Without the unsigned cast, bytes above 127 could be negative and c >> 4 would index
        // before the hex table.
        const auto c = static_cast<unsigned char>(*p);
        const std::size_t need = VM_IsURIPlain(c) ? 1 : 3;
        // Stops before a character that does not fit whole, leaving one byte for the terminator,
        // so long text is cut but never in the middle of an escape.
        if (used + need > sizeof dest - 1)
            break;
        if (need == 1) {
            dest[used++] = char(c);
        } else {
            dest[used++] = '%';
            // The high four bits come first: a space is 32, or 2 * 16 + 0, and becomes %20.
            dest[used++] = hex[c >> 4];
            dest[used++] = hex[c & 15];
        }
    }
    dest[used] = '\0';
    VM_ReturnString(prog, dest);
}

void VM_uri_unescape(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_uri_unescape", 1, 8);
    char src[VM_STRINGTEMP_LENGTH], dest[VM_STRINGTEMP_LENGTH];
    VM_VarString(prog, 0, src, sizeof src);
    // Unescaping never lengthens the text, so dest cannot overflow.
    std::size_t used = 0;
    for (const char *p = src; *p; ++p) {
        // p[2] is looked at only when p[1] is a hex digit, so a "%" at the very end never leads to
        // a read past the terminator.
        const int hi = p[0] == '%' ? Str_HexDigitValue(p[1]) : -1;
        const int lo = hi >= 0 ? Str_HexDigitValue(p[2]) : -1;
        // Anything that is not a full escape is copied as it stands, so "100%" keeps its percent
        // sign.
        if (lo < 0) {
            dest[used++] = *p;
            continue;
        }
        // %00 is dropped, because a zero byte would end the result early. Otherwise %41 gives 4 *
        // 16 + 1 = 65, the letter A.
        if (hi != 0 || lo != 0)
            dest[used++] = char(hi * 16 + lo);
        // Skips the two digits; the loop's own step skips the percent sign.
        p += 2;
    }
    dest[used] = '\0';
    VM_ReturnString(prog, dest);
}

void VM_netaddress_resolve(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_netaddress_resolve", 1, 2);
    // The presence of the second parameter, not its value, decides whether the port is printed: an
    // explicit 0 still asks for it.
    const bool withport = prog->argc > 1;
    const int defaultport = withport ? VM_TruncateToInt(VM_Parm(prog, 1)->f) : 0;
    netaddress_t address;
    char text[128];
    // Formatting runs only if the address resolved; if either step fails, the script gets an empty
    // text.
    if (!NetSock_AddressFromString(&address, VM_ParmString(prog, 0), defaultport) ||
        !NetSock_AddressToString(&address, text, sizeof text, withport))
        text[0] = '\0';
    VM_ReturnString(prog, text);
}

void VM_getextresponse(prvm_prog_t *prog)
{
    VM_PopExtResponse(prog, &net_extresponses_client);
}

void VM_SV_getextresponse(prvm_prog_t *prog)
{
    VM_PopExtResponse(prog, &net_extresponses_server);
}

void VM_SetTraceGlobals(prvm_prog_t *prog, const trace_t *trace)
{
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_allsolid)->f = float(trace->allsolid);
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_startsolid)->f = float(trace->startsolid);
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_fraction)->f = float(trace->fraction);
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_inwater)->f = float(trace->inwater);
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_inopen)->f = float(trace->inopen);
    VM_SetTraceVector(prog, PRVM_GLOBAL_trace_endpos, trace->endpos);
    VM_SetTraceVector(prog, PRVM_GLOBAL_trace_plane_normal, trace->plane.normal);
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_plane_dist)->f = trace->plane.dist;
    // Entities and strings are stored through .i as an entity number and a string offset, while
    // the numeric globals go through .f.
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_ent)->i = trace->ent ? PRVM_NUM_FOR_EDICT(prog, trace->ent) : 0;
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_vxstartcontents)->f = float(trace->startsupercontents);
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_vxhitcontents)->f = float(trace->hitsupercontents);
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_vxhitz3surfaceflags)->f = float(trace->hitz3surfaceflags);
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_vxhittexturename)->i =
        trace->hittexture ? PRVM_SetTempString(prog, trace->hittexture->name) : 0;
}

void VM_ClearTraceGlobals(prvm_prog_t *prog)
{
    VM_SetTraceGlobals(prog, &vm_cleared_trace);
}

// --- placeholders ----------------------------------------------------------------

void VM_stub487(prvm_prog_t *prog) { VM_ReturnFloat(prog, 0); }
void VM_stub488(prvm_prog_t *) {}
void VM_stub489(prvm_prog_t *) {}
void VM_stub490(prvm_prog_t *prog) { VM_ReturnFloat(prog, 0); }
void VM_stub491(prvm_prog_t *) {}
void VM_stub492(prvm_prog_t *) {}

void VM_stub493(prvm_prog_t *prog)
{
    VM_Return(prog)[0].f = 0;
    VM_Return(prog)[1].f = 0;
}
