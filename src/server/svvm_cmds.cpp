// svvm_cmds.cpp - the server's own builtins: entity set-up, precaches, traces
// and world queries, aiming, monster steps, light styles, client slots and
// their messages, custom stats, server keys and pausing.
#include "server/svvm_cmds.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "core/zone.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_move.h"
#include "server/sv_phys.h"
#include "server/sv_phys_toss.h"
#include "server/sv_sound.h"
#include "server/sv_vm.h"
#include "server/sv_world.h"
#include "server/svvm_cmds_shared.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_misc.h"
#include "vm/prvm_string.h"

namespace {

constexpr int SV_PRECACHE_WARN = 1;        // SV_ModelIndex mode: precache, warning when not yet precached
constexpr float SV_ALIAS_HALFBOX = 16;     // the box of a mesh model without sv_gameplayfix_setmodelrealbox
// The two marks form a handshake through move_mark. The mover sets the impact mark, VM_setorigin
// replaces it with the moved mark, and the mover can then tell that the position it was working
// with is stale.
constexpr int SV_MOVEMARK_IMPACT = -1;     // a move of the entity runs its impact
constexpr int SV_MOVEMARK_MOVED = -2;      // and the script moved the entity meanwhile

} // namespace

void VM_setorigin(prvm_prog_t *prog)
{
    // The new origin is stored first and the entity linked last, because SV_LinkEdict takes
    // nothing but the entity and so has to find the new position in its fields.
    VM_CheckArgc(prog, "VM_setorigin", 2, 2);
    prvm_edict_t *ent = VM_ModifiableEntity(prog, 0, "setorigin");
    if (!ent)
        return;
    float origin[3];
    VM_ParmVector(prog, 1, origin);
    prvm_cell_t *field = PRVM_EdictField(prog, ent, PRVM_FIELD_origin);
    for (int i = 0; i < 3; ++i)
        field[i].f = origin[i];
    // Only the impact mark is replaced. With any other value in move_mark the entity is simply
    // moved and the mark stays as it was.
    auto *priv = reinterpret_cast<server_edict_private_t *>(ent->priv);
    if (priv->move_mark == SV_MOVEMARK_IMPACT)
        priv->move_mark = SV_MOVEMARK_MOVED;
    SV_LinkEdict(ent);
}

// Gives the entity the precached model of index: model, modelindex and its box.
static void SVVM_SetModelIndex(prvm_prog_t *prog, prvm_edict_t *ent, int index)
{
    // The script's string points at the precache entry itself, so model and modelindex name the
    // same slot. The index is used unchecked here; callers have to pass one that lies inside the
    // table.
    PRVM_EdictField(prog, ent, PRVM_FIELD_model)->i = PRVM_SetEngineString(prog, sv.model_precache[index]);
    PRVM_EdictField(prog, ent, PRVM_FIELD_modelindex)->f = float(index);
    const model_t *model = SV_GetModelByIndex(index);
    // The box stays zero, a point at the origin, when the index yields no model.
    float mins[3] = {}, maxs[3] = {};
    // Without the cvar a mesh model gets the fixed box -16 to 16 on each axis, whatever its real
    // shape. Other model types take their own normal bounds either way.
    if (model && model->type == mod_alias && !sv_gameplayfix_setmodelrealbox.integer) {
        for (int i = 0; i < 3; ++i) {
            mins[i] = -SV_ALIAS_HALFBOX;
            maxs[i] = SV_ALIAS_HALFBOX;
        }
    } else if (model) {
        for (int i = 0; i < 3; ++i) {
            mins[i] = model->normalmins[i];
            maxs[i] = model->normalmaxs[i];
        }
    }
    SetMinMaxSize(prog, ent, mins, maxs);
}

void VM_setmodel(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_setmodel", 2, 2);
    prvm_edict_t *ent = VM_ModifiableEntity(prog, 0, "setmodel");
    if (!ent)
        return;
    // Mode 1 still precaches a model that was not precached before, but with a warning, so a late
    // setmodel gets an index to work with as well.
    SVVM_SetModelIndex(prog, ent, SV_ModelIndex(VM_ParmString(prog, 1), SV_PRECACHE_WARN));
}

void VM_setsize(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_setsize", 3, 3);
    prvm_edict_t *ent = VM_ModifiableEntity(prog, 0, "setsize");
    if (!ent)
        return;
    float mins[3], maxs[3];
    VM_ParmVector(prog, 1, mins);
    VM_ParmVector(prog, 2, maxs);
    SetMinMaxSize(prog, ent, mins, maxs);
}

namespace {

constexpr int SV_PRECACHE_SILENT = 2;      // SV_ModelIndex and SV_SoundIndex mode: precache without a word
constexpr int SV_TAKEDAMAGE_AIM = 2;       // takedamage of what autoaim may pick
constexpr float SV_AIM_RANGE = 2048;
constexpr float SV_AIM_EYEHEIGHT = 20;
constexpr float SV_DROPTOFLOOR_DEPTH = 256;
// Measured in server time against sv.check_client_time; calls inside one period share a single
// choice and a single visible set.
constexpr double SV_CHECKCLIENT_PERIOD = 0.1;   // seconds one check client lasts
constexpr int SV_CHECKPVS_BYTES = 8192;
constexpr int SV_SPAWNCLIENT_COST = 100;

// checkclient's current choice: the visible set around its eye.
constinit unsigned char sv_checkpvs[SV_CHECKPVS_BYTES] = {};
// Zero means there is no visible set, and VM_SV_checkclient then skips its visibility test.
// SVVM_ChooseCheckClient rewrites this together with the bytes above.
constinit int sv_checkpvs_bytes = 0;

int SVVM_ParmInt(prvm_prog_t *prog, int n)
{
    return VM_TruncateToInt(VM_Parm(prog, n)->f);
}

void SVVM_ReturnEdict(prvm_prog_t *prog, const prvm_edict_t *ent)
{
    // Entities travel to the script as a number in the integer cell, not as a float; number 0 is
    // the world and doubles as "none".
    VM_Return(prog)->i = PRVM_NUM_FOR_EDICT(prog, ent);
}

void SVVM_GetVector(const prvm_cell_t *v, float out[3])
{
    for (int k = 0; k < 3; ++k)
        out[k] = v[k].f;
}

void SVVM_FieldVector(prvm_prog_t *prog, const prvm_edict_t *ent, prvm_knownfield_t field, float out[3])
{
    SVVM_GetVector(PRVM_EdictField(prog, ent, field), out);
}

void SVVM_SetFieldVector(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfield_t field, const float in[3])
{
    prvm_cell_t *v = PRVM_EdictField(prog, ent, field);
    for (int k = 0; k < 3; ++k)
        v[k].f = in[k];
}

int SVVM_Flags(prvm_prog_t *prog, const prvm_edict_t *ent)
{
    // Scripts keep flags in a float field, so the bits have to be turned into an int before they
    // can be tested.
    return VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_flags)->f);
}

void SVVM_SetFlag(prvm_prog_t *prog, prvm_edict_t *ent, int flag)
{
    // Reads the current flags, adds the bit and stores the sum as a float again. Bits that are
    // already set are kept, and setting a flag twice changes nothing.
    PRVM_EdictField(prog, ent, PRVM_FIELD_flags)->f = float(SVVM_Flags(prog, ent) | flag);
}

// The eye of an entity: origin + view_ofs.
void SVVM_EyePoint(prvm_prog_t *prog, const prvm_edict_t *ent, float eye[3])
{
    float ofs[3];
    SVVM_FieldVector(prog, ent, PRVM_FIELD_origin, eye);
    SVVM_FieldVector(prog, ent, PRVM_FIELD_view_ofs, ofs);
    for (int k = 0; k < 3; ++k)
        eye[k] += ofs[k];
}

void SVVM_Normalize(float v[3])
{
    const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A zero vector has no direction and is left as it is instead of being divided by zero.
    // Otherwise (3, 0, 4) has length 5 and becomes (0.6, 0, 0.8).
    if (length == 0)
        return;
    for (int k = 0; k < 3; ++k)
        v[k] /= length;
}

// The slot of a client entity: a number from 1 to maxclients whose slot is active.
server_client_t *SVVM_ClientSlot(int number)
{
    // Client entities start at 1 while slots start at 0, so entity 1 is clients[0]. The range
    // tests have to come first, since the last test already indexes the array. The world, number
    // 0, is refused here.
    if (number < 1 || number > svs.maxclients || !svs.clients[number - 1].active)
        return nullptr;
    return svs.clients + number - 1;
}

// Entity parameter n as a number, fatal past the VM's entities.
int SVVM_ParmEntityNumber(prvm_prog_t *prog, int n)
{
    return PRVM_NUM_FOR_EDICT(prog, VM_ParmEdict(prog, n));
}

void SVVM_WriteText(netconn_t *connection, int code, const char *text)
{
    SZ_WriteByte(&connection->message, code);
    SZ_WriteString(&connection->message, text);
}

// Runs work with current_client pointing at the slot, and puts it back.
template <typename F>
void SVVM_AsClient(server_client_t *client, F &&work)
{
    // The host functions called through here act on current_client and take no client argument.
    // Saving the old pointer lets a builtin be called while another client is being served.
    server_client_t *const saved = current_client;
    current_client = client;
    work();
    current_client = saved;
}

} // namespace

// ---- sounds and precaches ----

void VM_SV_sound(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_sound", 4, 7);
    prvm_edict_t *entity = VM_ParmEdict(prog, 0);
    int channel = SVVM_ParmInt(prog, 1);
    const char *sample = VM_ParmString(prog, 2);
    // Script volume runs from 0 to 1 and is scaled to 0 to 255 with the fraction dropped, so 0.5
    // becomes 127. The range test further down works on the scaled number.
    const int volume = VM_TruncateToInt(VM_Parm(prog, 3)->f * 255);
    float attenuation = 1;
    if (prog->argc < 5)
        Con_DevPrintf("VM_SV_sound: given only 4 parameters, expected 5, assuming attenuation = ATTN_NORMAL\n");
    else
        attenuation = VM_Parm(prog, 4)->f;
    // The argument is in hundredths: 50 gives a change of 0.5. Left out, it means no change.
    const float pitchchange = prog->argc >= 6 ? VM_Parm(prog, 5)->f * 0.01f : 0;
    bool reliable;
    // With a seventh argument, its lowest bit alone decides and the channel is taken literally.
    // With fewer, channel 9 means a reliable sound on channel 1, while channel 9 with a seventh
    // argument stays 9.
    if (prog->argc >= 7) {
        reliable = (SVVM_ParmInt(prog, 6) & 1) != 0;
    } else {
        // The classic programs asked for a reliable sound by channel + 8.
        reliable = channel >= 8 && channel <= 15;
        if (reliable)
            channel -= 8;
    }
    if (volume < 0 || volume > 255) {
        VM_Warning(prog, "SV_StartSound: volume must be in range 0-1\n");
        return;
    }
    if (attenuation < 0 || attenuation > 4) {
        VM_Warning(prog, "SV_StartSound: attenuation must be in range 0-4\n");
        return;
    }
    // Tested after the shift by 8 above, so the limits apply to the channel that is really used. A
    // sound failing one of the three range tests is dropped with a warning, and nothing is
    // started.
    if (channel < -128 || channel > 127) {
        VM_Warning(prog, "SV_StartSound: channel must be in range -128-127\n");
        return;
    }
    SV_StartSound(entity, channel, sample, volume, attenuation, reliable, pitchchange);
}

void VM_SV_precache_sound(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_precache_sound", 1, 1);
    // The result is the sound's index as a number, unlike VM_SV_precache_model, which hands back
    // the name it was given.
    VM_ReturnFloat(prog, float(SV_SoundIndex(VM_ParmString(prog, 0), SV_PRECACHE_SILENT)));
}

void VM_SV_precache_model(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_precache_model", 1, 1);
    SV_ModelIndex(VM_ParmString(prog, 0), SV_PRECACHE_SILENT);
    // The index is dropped and the script's own string reference is passed back unchanged, so the
    // call can be used directly as a model name.
    VM_Return(prog)->i = VM_Parm(prog, 0)->i;
}

void VM_SV_setmodelindex(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_setmodelindex", 2, 2);
    prvm_edict_t *ent = VM_ModifiableEntity(prog, 0, "setmodelindex");
    if (!ent)
        return;
    const int index = SVVM_ParmInt(prog, 1);
    // SVVM_SetModelIndex reads the table without checks, so both tests have to pass first: the
    // index must lie from 1 to MAX_MODELS - 1, and its slot must hold a name. Index 0 is refused
    // too.
    if (index <= 0 || index >= MAX_MODELS) {
        VM_Warning(prog, "setmodelindex: invalid modelindex\n");
        return;
    }
    if (!sv.model_precache[index][0]) {
        VM_Warning(prog, "setmodelindex: model not precached\n");
        return;
    }
    SVVM_SetModelIndex(prog, ent, index);
}

void VM_SV_modelnameforindex(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_modelnameforindex", 1, 1);
    // Set before the checks, so that either refusal below returns 0 and not a value left from an
    // earlier call.
    VM_Return(prog)->i = 0;
    const int index = SVVM_ParmInt(prog, 0);
    if (index <= 0 || index >= MAX_MODELS) {
        VM_Warning(prog, "modelnameforindex: invalid modelindex\n");
        return;
    }
    if (!sv.model_precache[index][0]) {
        VM_Warning(prog, "modelnameforindex: model not precached\n");
        return;
    }
    VM_Return(prog)->i = PRVM_SetEngineString(prog, sv.model_precache[index]);
}

void VM_SV_copyentity(prvm_prog_t *prog)
{
    prvm_edict_t *to = VM_CopyEntity(prog, "VM_SV_copyentity");
    // A null result means that nothing was copied. Otherwise the target now carries the source's
    // fields, and if these give it a box its link has to be renewed to match.
    if (to && SV_VM_EdictHasBox(prog, to))
        SV_LinkEdict(to);
}

// ---- light styles ----

void VM_SV_lightstyle(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_lightstyle", 2, 2);
    const int style = SVVM_ParmInt(prog, 0);
    const char *value = VM_ParmString(prog, 1);
    if (style < 0 || style >= MAX_LIGHTSTYLES)
        prog->error_callback("%s: VM_SV_lightstyle: style %i out of range 0-%i", prog->name, style,
                             MAX_LIGHTSTYLES - 1);
    // The style is stored before the state is looked at, so a style set during loading is kept for
    // later. A value longer than the entry is cut.
    Str_SNPrintf(sv.lightstyles[style], sizeof(sv.lightstyles[style]), "%s", value);
    // While loading, each client gets every style when it spawns.
    if (sv.state != SS_ACTIVE)
        return;
    for (int i = 0; i < svs.maxclients; ++i) {
        // A slot may be active without a connection, and such a client has no message buffer to
        // write to.
        netconn_t *connection = svs.clients[i].connection;
        if (!svs.clients[i].active || !connection)
            continue;
        SZ_WriteByte(&connection->message, svc_lightstyle);
        SZ_WriteByte(&connection->message, style);
        // The stored copy is sent, not the argument, so connected clients see exactly what later
        // ones will receive, including any cut.
        SZ_WriteString(&connection->message, sv.lightstyles[style]);
    }
}

// ---- traces and world queries ----

void VM_SV_traceline(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_traceline", 4, 8);
    // Traces are charged extra to the script's budget, 30 here and for a box and 600 for a toss,
    // because one such call does far more work than an ordinary builtin.
    VM_AddBuiltinCost(prog, 30);
    float start[3], end[3];
    VM_ParmVector(prog, 0, start);
    VM_ParmVector(prog, 1, end);
    const int type = SVVM_ParmInt(prog, 2);
    prvm_edict_t *ignore = VM_ParmEdict(prog, 3);
    // Bad coordinates are reported before the trace sees them. The two null pointers stand for the
    // box that a line does not have. Arguments after the fourth are accepted but not read.
    if (!VM_FiniteVector(start) || !VM_FiniteVector(end))
        VM_TraceNaNError(prog, start, nullptr, nullptr, end, type, PRVM_NUM_FOR_EDICT(prog, ignore));
    const trace_t trace = SV_TraceLine(start, end, type, ignore, SV_HitSuperContentsMask(ignore), 0, 0,
                                       collision_extendtracelinelength.value);
    // The outcome reaches the script through the trace globals, not as a return value.
    VM_SetTraceGlobals(prog, &trace);
}

void VM_SV_tracebox(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_tracebox", 6, 8);
    VM_AddBuiltinCost(prog, 30);
    float start[3], mins[3], maxs[3], end[3];
    VM_ParmVector(prog, 0, start);
    VM_ParmVector(prog, 1, mins);
    VM_ParmVector(prog, 2, maxs);
    VM_ParmVector(prog, 3, end);
    const int type = SVVM_ParmInt(prog, 4);
    prvm_edict_t *ignore = VM_ParmEdict(prog, 5);
    // A box of NaN or infinite size has no sensible trace through the world either.
    if (!VM_FiniteVector(start) || !VM_FiniteVector(mins) || !VM_FiniteVector(maxs) || !VM_FiniteVector(end))
        VM_TraceNaNError(prog, start, mins, maxs, end, type, PRVM_NUM_FOR_EDICT(prog, ignore));
    const trace_t trace = SV_TraceBox(start, mins, maxs, end, type, ignore, SV_HitSuperContentsMask(ignore), 0, 0,
                                      collision_extendtraceboxlength.value);
    VM_SetTraceGlobals(prog, &trace);
}

namespace {

// The trace step handed to VM_TraceToss. It has the callback's fixed signature, so the move type,
// the contents mask and the extension length are chosen here; the tossed entity itself is ignored
// by its own trace.
trace_t SVVM_TossTrace(prvm_edict_t *ent, const float *start, const float *mins, const float *maxs, const float *end)
{
    return SV_TraceBox(start, mins, maxs, end, MOVE_NORMAL, ent, SV_HitSuperContentsMask(ent), 0, 0,
                       collision_extendmovelength.value);
}

} // namespace

void VM_SV_tracetoss(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_tracetoss", 2, 2);
    VM_AddBuiltinCost(prog, 600);
    prvm_edict_t *ent = VM_ParmEdict(prog, 0);
    // The world cannot be tossed. The refusal writes no trace globals, so the script still finds
    // there what the previous trace left.
    if (ent == prog->edicts) {
        VM_Warning(prog, "tracetoss: can not use world entity\n");
        return;
    }
    // The second entity is fetched for its parameter check alone; the value is dropped and does
    // not alter the trace.
    VM_ParmEdict(prog, 1);
    const float entgravity = PRVM_EdictField(prog, ent, PRVM_FIELD_gravity)->f;
    // Half the step's gravity before the trace and half after.
    const float gravity = (entgravity ? entgravity : 1) * sv_gravity.value * 0.025f;
    const vm_tosspath_t path = {gravity, gravity, SV_SanitizeVelocity, SVVM_TossTrace};
    const trace_t trace = VM_TraceToss(prog, ent, path);
    VM_SetTraceGlobals(prog, &trace);
}

void VM_SV_pointcontents(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_pointcontents", 1, 1);
    float point[3];
    VM_ParmVector(prog, 0, point);
    // The engine tests points with its own contents bits; the world model's function turns these
    // into the contents numbers its map format uses, which is what scripts compare against.
    VM_ReturnFloat(prog, float(sv.worldmodel->brush.NativeContentsFromSuperContents(SV_PointSuperContents(point))));
}

void VM_SV_getlight(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_getlight", 1, 1);
    float point[3], color[3] = {};
    VM_ParmVector(prog, 0, point);
    if (sv.worldmodel && sv.worldmodel->brush.LightPoint) {
        float ambient[3] = {}, diffuse[3] = {}, direction[3] = {};
        sv.worldmodel->brush.LightPoint(sv.worldmodel, point, ambient, diffuse, direction);
        // Half of the directed light is added to the ambient part and the direction is dropped:
        // ambient 0.2 with diffuse 0.6 gives 0.5. Without a world or a light function the result
        // stays black.
        for (int k = 0; k < 3; ++k)
            color[k] = ambient[k] + diffuse[k] * 0.5f;
    }
    VM_ReturnVector(prog, color);
}

void VM_SV_checkpvs(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_checkpvs", 2, 2);
    float viewpos[3];
    VM_ParmVector(prog, 0, viewpos);
    const prvm_edict_t *ent = VM_ParmEdict(prog, 1);
    float absmin[3], absmax[3];
    SVVM_FieldVector(prog, ent, PRVM_FIELD_absmin, absmin);
    SVVM_FieldVector(prog, ent, PRVM_FIELD_absmax, absmax);
    VM_ReturnFloat(prog, VM_CheckPVSBox(prog, sv.worldmodel, viewpos, ent, absmin, absmax));
}

namespace {

// Picks the next living, noticeable client after the last choice, and the
// visible set around its eye; returns the number taken.
int SVVM_ChooseCheckClient(prvm_prog_t *prog)
{
    // The clamp brings a stored choice outside the client range back into it, as 0 would be. The
    // inner max keeps the upper bound from falling below the lower one, which std::clamp requires.
    const int start = std::clamp(sv.check_client, 1, std::max(1, svs.maxclients));
    int i = start;
    for (;;) {
        i = i >= svs.maxclients ? 1 : i + 1;
        VM_AddBuiltinCost(prog, 1);
        // With four clients and a start of 3 the loop tests 4, 1 and 2, then comes back to 3 and
        // stops without testing it. The number returned may therefore belong to a dead or free
        // entity, which is why VM_SV_checkclient looks again.
        if (i == start)
            break;
        const prvm_edict_t *ent = PRVM_EDICT_NUM(prog, i);
        if (!ent->priv->free && PRVM_EdictField(prog, ent, PRVM_FIELD_health)->f > 0 &&
            !(SVVM_Flags(prog, ent) & FL_NOTARGET))
            break;
    }
    float eye[3];
    SVVM_EyePoint(prog, PRVM_EDICT_NUM(prog, i), eye);
    // Cleared first, so that a world without FatPVS does not leave the previous client's set in
    // use.
    sv_checkpvs_bytes = 0;
    if (sv.worldmodel && sv.worldmodel->brush.FatPVS)
        sv_checkpvs_bytes = sv.worldmodel->brush.FatPVS(sv.worldmodel, eye, 0, sv_checkpvs, SV_CHECKPVS_BYTES, false);
    return i;
}

} // namespace

void VM_SV_checkclient(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_checkclient", 0, 0);
    // A new client is picked at most once per period, and calls in between reuse both the number
    // and the set. Successive periods thus rotate through the living clients rather than favouring
    // the first one.
    if (sv.time - sv.check_client_time >= SV_CHECKCLIENT_PERIOD) {
        sv.check_client = SVVM_ChooseCheckClient(prog);
        sv.check_client_time = sv.time;
    }
    const prvm_edict_t *client = PRVM_EDICT_NUM(prog, sv.check_client);
    VM_Return(prog)->i = 0;
    // The chosen client can have died or left since it was picked, so this is tested on each call,
    // not only when choosing.
    if (client->priv->free || PRVM_EdictField(prog, client, PRVM_FIELD_health)->f <= 0)
        return;
    const prvm_edict_t *self = PRVM_EDICT_NUM(prog, PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i);
    model_t *world = sv.worldmodel;
    if (world && sv_checkpvs_bytes && world->brush.BoxTouchingPVS) {
        float eye[3];
        SVVM_EyePoint(prog, self, eye);
        // The eye is passed as both corners, which makes the box a single point. The set belongs
        // to the client's eye at the time of the choice, so the test asks whether self stands
        // where that eye could see.
        if (!world->brush.BoxTouchingPVS(world, sv_checkpvs, eye, eye))
            return;
    }
    SVVM_ReturnEdict(prog, client);
}

void VM_SV_findradius(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_findradius", 2, 3);
    // The search itself is done by VM_FindRadius; this table supplies the server's side of it. The
    // texts are format strings, so their placeholders must keep matching the arguments used there:
    // a string for nochain, two integers for overflow.
    static constexpr vm_radiussearch_t search = {
        .builtin = "VM_SV_findradius",
        .nochain = "VM_SV_findradius: %s doesnt have the specified chain field !",
        .overflow = "SV_EntitiesInBox returned %i edicts, max was %i\n",
        .entitiesinbox = SV_EntitiesInBox,
        .maxedicts = SV_MAX_EDICTSINBOX,
        .cost = 1,
    };
    VM_FindRadius(prog, search);
}

// ---- aiming and monster steps ----

namespace {

// Unlike the script traces, this one has a fixed mask: only solid matter and bodies stop the line,
// so water between the aimer and a target does not hide it.
trace_t SVVM_AimTrace(prvm_edict_t *aimer, const float start[3], const float end[3])
{
    return SV_TraceLine(start, end, MOVE_NORMAL, aimer, SUPERCONTENTS_SOLID | SUPERCONTENTS_BODY, 0, 0,
                        collision_extendmovelength.value);
}

// Whether the aimer may aim at target under teamplay.
bool SVVM_AimAllowed(prvm_prog_t *prog, const prvm_edict_t *aimer, const prvm_edict_t *target)
{
    const float team = PRVM_EdictField(prog, aimer, PRVM_FIELD_team)->f;
    // Everyone is allowed when teamplay is off or the aimer's team is 0 or less. Otherwise only an
    // equal team refuses: an aimer of team 5 may pick team 4 but not another of team 5.
    return !teamplay.integer || team <= 0 || team != PRVM_EdictField(prog, target, PRVM_FIELD_team)->f;
}

// The damageable entity the aimer sees closest to its forward direction, or null.
const prvm_edict_t *SVVM_BestAimTarget(prvm_prog_t *prog, prvm_edict_t *aimer, const float start[3],
                                       const float forward[3])
{
    // The starting value is the smallest accepted cosine between forward and the target. At 0.93
    // the cone is about 21.6 degrees wide to each side, so a target 30 degrees off, with cosine
    // 0.866, is never considered. This relies on forward having unit length.
    float best = sv_aim.value;
    const prvm_edict_t *bestent = nullptr;
    for (int n = 1; n < prog->num_edicts; ++n) {
        const prvm_edict_t *check = prog->edicts + n;
        VM_AddBuiltinCost(prog, 1);
        if (PRVM_EdictField(prog, check, PRVM_FIELD_takedamage)->f != SV_TAKEDAMAGE_AIM || check == aimer ||
            !SVVM_AimAllowed(prog, aimer, check))
            continue;
        float end[3], mins[3], maxs[3], dir[3];
        SVVM_FieldVector(prog, check, PRVM_FIELD_origin, end);
        SVVM_FieldVector(prog, check, PRVM_FIELD_mins, mins);
        SVVM_FieldVector(prog, check, PRVM_FIELD_maxs, maxs);
        for (int k = 0; k < 3; ++k) {
            // Aims at the middle of the box, not at the origin: with mins z of -24 and maxs z of
            // 40 the point lies 8 above the origin.
            end[k] += 0.5f * (mins[k] + maxs[k]);
            dir[k] = end[k] - start[k];
        }
        SVVM_Normalize(dir);
        const float dist = dir[0] * forward[0] + dir[1] * forward[1] + dir[2] * forward[2];
        // The cheap angle test runs before the trace, so a line is traced only for an entity at
        // least as well placed as the best so far. On an equal angle the later visible entity
        // wins.
        if (dist < best)
            continue;
        if (SVVM_AimTrace(aimer, start, end).ent == check) {
            best = dist;
            bestent = check;
        }
    }
    return bestent;
}

} // namespace

void VM_SV_aim(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_aim", 2, 2);
    float forward[3];
    SVVM_GetVector(PRVM_GlobalField(prog, PRVM_GLOBAL_v_forward), forward);
    // The straight direction is returned up front, so each early exit below means "no correction".
    // The later VM_ReturnVector overwrites it only once a target is found.
    VM_ReturnVector(prog, forward);
    // No direction has a cosine above 1, so a value of 1 or more turns the correction off before
    // any trace is made.
    if (sv_aim.value >= 1)
        return;
    prvm_edict_t *aimer = VM_ParmEdict(prog, 0);
    if (VM_RefusedEntity(prog, aimer, "aim", "use"))
        return;
    float start[3], end[3];
    SVVM_FieldVector(prog, aimer, PRVM_FIELD_origin, start);
    start[2] += SV_AIM_EYEHEIGHT;
    for (int k = 0; k < 3; ++k)
        end[k] = start[k] + SV_AIM_RANGE * forward[k];
    const trace_t trace = SVVM_AimTrace(aimer, start, end);
    // The straight shot already hits something it may aim at, so the direction is left alone.
    if (trace.ent && PRVM_EdictField(prog, trace.ent, PRVM_FIELD_takedamage)->f == SV_TAKEDAMAGE_AIM &&
        SVVM_AimAllowed(prog, aimer, trace.ent))
        return;
    const prvm_edict_t *target = SVVM_BestAimTarget(prog, aimer, start, forward);
    if (!target)
        return;
    float dir[3], aimerorigin[3], result[3];
    SVVM_FieldVector(prog, target, PRVM_FIELD_origin, dir);
    SVVM_FieldVector(prog, aimer, PRVM_FIELD_origin, aimerorigin);
    for (int k = 0; k < 3; ++k)
        dir[k] -= aimerorigin[k];
    // The heading is kept and only the slope corrected. Forward is scaled to the target's distance
    // along it, then z is replaced by the real height difference. With forward (1, 0, 0) and a
    // target at (100, 10, 20) from the aimer, dist is 100 and the result (100, 0, 20), normalized
    // to about (0.98, 0, 0.20); the sideways 10 is ignored.
    const float dist = dir[0] * forward[0] + dir[1] * forward[1] + dir[2] * forward[2];
    result[0] = forward[0] * dist;
    result[1] = forward[1] * dist;
    result[2] = dir[2];
    SVVM_Normalize(result);
    VM_ReturnVector(prog, result);
}

void VM_SV_walkmove(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_walkmove", 2, 3);
    VM_ReturnFloat(prog, 0);
    prvm_edict_t *ent = PRVM_EDICT_NUM(prog, PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i);
    if (VM_RefusedEntity(prog, ent, "walkmove", "modify"))
        return;
    // The script gives the yaw in degrees, and cos and sin need radians: 90 becomes pi / 2, a step
    // straight along +y.
    const float yaw = VM_Parm(prog, 0)->f * float(M_PI) * 2 / 360;
    const float dist = VM_Parm(prog, 1)->f;
    // An entity that neither stands, flies nor swims cannot walk, and the call returns the 0 set
    // above.
    if (!(SVVM_Flags(prog, ent) & (FL_ONGROUND | FL_FLY | FL_SWIM)))
        return;
    const float move[3] = {std::cos(yaw) * dist, std::sin(yaw) * dist, 0};
    // Touch functions may run during the step and change both.
    prvm_function_t *const function = prog->current_function;
    const prvm_cell_t self = *PRVM_GlobalField(prog, PRVM_GLOBAL_self);
    const bool moved = SV_MoveStep(ent, move, true, false);
    prog->current_function = function;
    *PRVM_GlobalField(prog, PRVM_GLOBAL_self) = self;
    VM_ReturnFloat(prog, moved ? 1 : 0);
}

namespace {

// Callers must have written the final origin before this, since linking comes first here. A null
// ground is stored as entity 0.
void SVVM_SetOnGround(prvm_prog_t *prog, prvm_edict_t *ent, const prvm_edict_t *ground)
{
    SV_LinkEdict(ent);
    SVVM_SetFlag(prog, ent, FL_ONGROUND);
    PRVM_EdictField(prog, ent, PRVM_FIELD_groundentity)->i = ground ? PRVM_NUM_FOR_EDICT(prog, ground) : 0;
}

void SVVM_SetSuspended(prvm_edict_t *ent)
{
    reinterpret_cast<server_edict_private_t *>(ent->priv)->suspended = 1;
}

// A start in solid: a line from the bottom centre of the box may still find
// the floor. Returns 1 when the entity was settled.
float SVVM_DropBadlyPlaced(prvm_prog_t *prog, prvm_edict_t *ent, const float end[3])
{
    float origin[3], mins[3], maxs[3], start[3];
    SVVM_FieldVector(prog, ent, PRVM_FIELD_origin, origin);
    SVVM_FieldVector(prog, ent, PRVM_FIELD_mins, mins);
    SVVM_FieldVector(prog, ent, PRVM_FIELD_maxs, maxs);
    // The bottom centre of the box relative to the origin. For mins (-16, -16, -24) and maxs (16,
    // 16, 32) it is (0, 0, -24), so the line starts 24 below the origin. The same offset is taken
    // off again once the floor is found.
    const float offset[3] = {(mins[0] + maxs[0]) * 0.5f, (mins[1] + maxs[1]) * 0.5f, mins[2]};
    for (int k = 0; k < 3; ++k)
        start[k] = origin[k] + offset[k];
    const trace_t trace = SV_TraceLine(start, end, MOVE_NORMAL, ent, SV_HitSuperContentsMask(ent), 0, 0,
                                       collision_extendmovelength.value);
    // Even the line starts in solid. The entity is left where it is but still counts as standing,
    // without a ground entity and without the suspended mark.
    if (trace.startsolid) {
        Con_DevPrintf("droptofloor at %f %f %f - COULD NOT FIX BADLY PLACED ENTITY\n", double(origin[0]),
                      double(origin[1]), double(origin[2]));
        SVVM_SetOnGround(prog, ent, nullptr);
        return 1;
    }
    // No floor was met before end: nothing has been changed, and the builtin reports failure.
    if (trace.fraction >= 1)
        return 0;
    Con_DevPrintf("droptofloor at %f %f %f - FIXED BADLY PLACED ENTITY\n", double(origin[0]), double(origin[1]),
                  double(origin[2]));
    // Converts the point where the line hit back into an origin: a floor at z 0 with an offset of
    // -24 puts the origin at 24.
    for (int k = 0; k < 3; ++k)
        origin[k] = float(trace.endpos[k]) - offset[k];
    SVVM_SetFieldVector(prog, ent, PRVM_FIELD_origin, origin);
    // A thin line fits where the whole box may not, so the entity can still touch solid here. The
    // nudge works on the stored origin, so it comes after the write above and before the linking
    // below.
    if (sv_gameplayfix_droptofloorstartsolid_nudgetocorrect.integer)
        SV_NudgeOutOfSolid(ent);
    SVVM_SetOnGround(prog, ent, trace.ent);
    SVVM_SetSuspended(ent);
    return 1;
}

} // namespace

void VM_SV_droptofloor(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_droptofloor", 0, 2);
    VM_ReturnFloat(prog, 0);
    prvm_edict_t *ent = PRVM_EDICT_NUM(prog, PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i);
    if (VM_RefusedEntity(prog, ent, "droptofloor", "modify"))
        return;
    float origin[3], end[3], mins[3], maxs[3];
    // The end point is taken from the origin before the nudge, so the 256 units are counted from
    // where the script placed the entity.
    SVVM_FieldVector(prog, ent, PRVM_FIELD_origin, end);
    end[2] -= SV_DROPTOFLOOR_DEPTH;
    if (sv_gameplayfix_droptofloorstartsolid_nudgetocorrect.integer)
        SV_NudgeOutOfSolid(ent);
    // Read again, because the nudge may have moved the entity.
    SVVM_FieldVector(prog, ent, PRVM_FIELD_origin, origin);
    SVVM_FieldVector(prog, ent, PRVM_FIELD_mins, mins);
    SVVM_FieldVector(prog, ent, PRVM_FIELD_maxs, maxs);
    const trace_t trace = SV_TraceBox(origin, mins, maxs, end, MOVE_NORMAL, ent, SV_HitSuperContentsMask(ent), 0, 0,
                                      collision_extendmovelength.value);
    if (trace.startsolid && sv_gameplayfix_droptofloorstartsolid.integer) {
        VM_ReturnFloat(prog, SVVM_DropBadlyPlaced(prog, ent, end));
        return;
    }
    // Nothing was hit within reach, or the box was inside solid all the way. The entity is not
    // dropped, and the 0 returned at the top stands.
    if (trace.allsolid || trace.fraction >= 1)
        return;
    // Only a box that came to rest on something reaches this point. The origin is stored before
    // SVVM_SetOnGround links the entity.
    for (int k = 0; k < 3; ++k)
        origin[k] = float(trace.endpos[k]);
    SVVM_SetFieldVector(prog, ent, PRVM_FIELD_origin, origin);
    SVVM_SetOnGround(prog, ent, trace.ent);
    SVVM_SetSuspended(ent);
    VM_ReturnFloat(prog, 1);
}

void VM_SV_checkbottom(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_checkbottom", 1, 1);
    VM_ReturnFloat(prog, SV_CheckBottom(VM_ParmEdict(prog, 0)) ? 1 : 0);
}

// ---- clients ----

void VM_SV_stuffcmd(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_stuffcmd", 2, 8);
    server_client_t *client = SVVM_ClientSlot(SVVM_ParmEntityNumber(prog, 0));
    if (!client) {
        VM_Warning(prog, "Can't stuffcmd to a non-client\n");
        return;
    }
    char text[VM_STRINGTEMP_LENGTH];
    VM_VarString(prog, 1, text, sizeof(text));
    // The text goes through "%s" because it comes from the script: a percent sign in it must not
    // be read as a format.
    SVVM_AsClient(client, [&] { Host_ClientStuffText("%s", text); });
}

void VM_SV_sprint(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_sprint", 2, 8);
    const int number = SVVM_ParmEntityNumber(prog, 0);
    char text[VM_STRINGTEMP_LENGTH];
    VM_VarString(prog, 1, text, sizeof(text));
    // Printing to the world goes to the server's own console.
    if (number == 0) {
        Con_Print(text);
        return;
    }
    const server_client_t *client = SVVM_ClientSlot(number);
    if (!client) {
        VM_Warning(prog, "tried to sprint to a non-client\n");
        return;
    }
    // An active client without a connection is no error; the text is dropped without a warning.
    if (client->connection)
        SVVM_WriteText(client->connection, svc_print, text);
}

void VM_SV_centerprint(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_centerprint", 2, 8);
    const server_client_t *client = SVVM_ClientSlot(SVVM_ParmEntityNumber(prog, 0));
    if (!client) {
        VM_Warning(prog, "tried to centerprint to a non-client\n");
        return;
    }
    if (!client->connection)
        return;
    char text[VM_STRINGTEMP_LENGTH];
    VM_VarString(prog, 1, text, sizeof(text));
    SVVM_WriteText(client->connection, svc_centerprint, text);
}

void VM_SV_setspawnparms(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_setspawnparms", 1, 1);
    const server_client_t *client = SVVM_ClientSlot(SVVM_ParmEntityNumber(prog, 0));
    if (!client) {
        Con_Print("tried to setspawnparms on a non-client\n");
        return;
    }
    // Relies on the parm globals following each other in the enumeration. The bits are copied
    // unchanged rather than converted, so a value that is not an ordinary number survives the trip
    // too.
    for (int j = 0; j < SV_MAXSPAWNPARMS; ++j)
        PRVM_GlobalField(prog, prvm_knownglobal_t(PRVM_GLOBAL_parm1 + j))->i =
            std::bit_cast<std::int32_t>(client->spawnparms[j]);
}

void VM_SV_setcolor(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_setcolor", 2, 2);
    server_client_t *client = SVVM_ClientSlot(SVVM_ParmEntityNumber(prog, 0));
    if (!client) {
        Con_Print("tried to setcolor a non-client\n");
        return;
    }
    const int colors = SVVM_ParmInt(prog, 1);
    if (client->edict) {
        PRVM_EdictField(prog, client->edict, PRVM_FIELD_clientcolors)->f = float(colors);
        // The low four bits pick the team, counted from 1: colors 68 has low bits 4, which gives
        // team 5.
        PRVM_EdictField(prog, client->edict, PRVM_FIELD_team)->f = float((colors & 15) + 1);
    }
    client->colors = colors;
    // The fields and the slot are updated on each call, but the broadcast goes out only when the
    // value differs from the one last announced, so a script may set colors every frame without
    // flooding the clients.
    if (client->announced_colors == colors)
        return;
    client->announced_colors = colors;
    SZ_WriteByte(&sv.reliable_broadcast, svc_updatecolors);
    // The message carries the slot, counted from 0, not the entity number.
    SZ_WriteByte(&sv.reliable_broadcast, int(client - svs.clients));
    SZ_WriteByte(&sv.reliable_broadcast, colors);
}

void VM_SV_clientcommand(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_clientcommand", 2, 2);
    server_client_t *client = SVVM_ClientSlot(SVVM_ParmEntityNumber(prog, 0));
    if (!client) {
        Con_Print("PF_clientcommand: entity is not a client\n");
        return;
    }
    const char *command = VM_ParmString(prog, 1);
    // The command runs as if this client had sent it, so handlers find the client in
    // current_client and see the client as the source.
    SVVM_AsClient(client, [&] { Cmd_ExecuteString(command, CMD_SRC_CLIENT, true); });
}

void VM_SV_dropclient(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_dropclient", 1, 1);
    const int number = SVVM_ParmEntityNumber(prog, 0);
    // Tested apart from SVVM_ClientSlot, which returns null for both cases, so that the warning
    // can tell a non-client entity from an empty slot.
    if (number < 1 || number > svs.maxclients) {
        VM_Warning(prog, "dropclient: not a client\n");
        return;
    }
    server_client_t *client = SVVM_ClientSlot(number);
    if (!client) {
        VM_Warning(prog, "dropclient: that client slot is not connected\n");
        return;
    }
    SVVM_AsClient(client, [] { Host_DropClient(false); });
}

void VM_SV_spawnclient(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_spawnclient", 0, 0);
    VM_AddBuiltinCost(prog, 2);
    // If every slot is taken the loop ends without a match, and the script gets entity 0.
    VM_Return(prog)->i = 0;
    for (int slot = 0; slot < svs.maxclients; ++slot) {
        if (svs.clients[slot].active)
            continue;
        // Charged only once a free slot is found; a call on a full server costs just the 2 above.
        VM_AddBuiltinCost(prog, SV_SPAWNCLIENT_COST);
        SV_ConnectClient(slot, nullptr);
        svs.clients[slot].spawned = 1;
        // Slot 0 is entity 1, so the new client's entity number is the slot plus one.
        VM_Return(prog)->i = slot + 1;
        return;
    }
}

void VM_SV_clienttype(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_clienttype", 1, 1);
    const int number = SVVM_ParmEntityNumber(prog, 0);
    if (number < 1 || number > svs.maxclients) {
        VM_ReturnFloat(prog, 3);
        return;
    }
    const server_client_t *client = SVVM_ClientSlot(number);
    // The codes are 0 for an empty slot, 1 for a client with a connection and 2 for an active one
    // without; 3, returned above, marks an entity outside the client range.
    VM_ReturnFloat(prog, !client ? 0 : client->connection ? 1 : 2);
}

// ---- custom stats, server keys and pausing ----

void VM_SV_AddStat(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_AddStat", 3, 3);
    // The table is allocated by the first call and reused by later ones. Should the allocation
    // fail, the pointer stays null and the next call tries again.
    if (!sv_customstats) {
        sv_customstats = static_cast<sv_customstat_t *>(
            Mem_Alloc(zone_pool, nullptr, sizeof(sv_customstat_t) * SV_NUM_CUSTOMSTATS));
        if (!sv_customstats) {
            VM_Warning(prog, "PF_SV_AddStat: not enough memory\n");
            return;
        }
    }
    const int n = SVVM_ParmInt(prog, 0);
    const std::uint8_t type = std::uint8_t(SVVM_ParmInt(prog, 1));
    // A field argument is an integer offset into the entity's cells, so it is read as such and not
    // as a float.
    const std::int32_t field = VM_Parm(prog, 2)->i;
    if (n < SV_FIRST_CUSTOMSTAT) {
        VM_Warning(prog, "PF_SV_AddStat: index may not be less than 32\n");
        return;
    }
    if (n >= SV_MAXSTATS) {
        VM_Warning(prog, "PF_SV_AddStat: index >= MAX_CL_STATS\n");
        return;
    }
    // A string takes four stats.
    if (n > SV_MAXSTATS - 4 && type == ev_string) {
        // The last index open to a string is SV_MAXSTATS - 4, whose four stats end exactly at
        // SV_MAXSTATS - 1.
        VM_Warning(prog, "PF_SV_AddStat: index > (MAX_CL_STATS-4) with string\n");
        return;
    }
    // The stat writer reads the field of every client's entity each frame.
    const int cells = type == ev_vector ? 3 : 1;
    // The whole value must fit: with 100 cells per entity a vector may start at 97 at the latest,
    // using 97 to 99, and other types at 99.
    if (field < 0 || field > prog->entity_fields - cells) {
        VM_Warning(prog, "PF_SV_AddStat: field offset %i does not fit the entity\n", field);
        return;
    }
    // Records are counted from the first custom stat. Registering the same index again replaces
    // the earlier record, and the last-record mark only ever grows here.
    const int record = n - SV_FIRST_CUSTOMSTAT;
    sv_customstats[record] = {.type = type, .fieldoffset = field};
    sv_customstats_last = std::max(sv_customstats_last, record);
}

void VM_SV_serverkey(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_serverkey", 1, 1);
    char value[VM_STRINGTEMP_LENGTH];
    InfoString_GetValue(svs.info_text, VM_ParmString(prog, 0), value, sizeof(value));
    VM_ReturnString(prog, value);
}

void VM_SV_setpause(prvm_prog_t *prog)
{
    // The argument is cut to an integer first, so 0.5 counts as 0 and unpauses. Pausing again
    // while paused starts the pause time anew.
    if (SVVM_ParmInt(prog, 0)) {
        sv.paused = 1;
        sv.pause_started = host.realtime;
    } else if (sv.paused) {
        sv.paused = 0;
        sv.pause_started = 0;
    }
    // Sent on each call, even when the state has not changed.
    SZ_WriteByte(&sv.reliable_broadcast, svc_setpause);
    SZ_WriteByte(&sv.reliable_broadcast, sv.paused);
}
