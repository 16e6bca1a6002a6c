// clvm_cmds_world.cpp - the client program's world and entity builtins. The
// radius search, the toss path, the monster step and the ground test are the
// server's, run against the client's collision world, where the network
// brush models and players count as well as the program's own entities.
#include "client/clvm_cmds_world.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/cl_collision.h"
#include "client/cl_entities.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "core/console.h"
#include "core/mathlib.h"
#include "models/model_shared.h"
#include "models/model_z1bsp.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow.h"
#include "screen/cl_particles.h"
#include "server/server.h"
#include "server/sv_move.h"
#include "server/svvm_cmds_shared.h"
#include "sound/snd_main.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_misc.h"
#include "vm/prvm_string.h"
#include "world/world.h"

namespace {

// Carries out the client program's calls that move, trace, light and sound its entities. A builtin
// fetches its arguments with the VM_Parm helpers, works on entity fields and globals in place
// through CLVM_Field and CLVM_Global, and leaves its result in the return cell. Traces run against
// the client's collision world, and CLVM_SetTraceGlobals publishes them where the program is meant
// to see them. The shared step, toss and radius code reaches that world through callback tables
// filled here. The flag clvm_step_settrace links walkmove to the box trace and must be false
// outside a step.
constexpr int CLVM_LEAKMARK_WAITING = -1;  // the leak test waits for the entity's origin
// Set by VM_CL_setorigin in place of the waiting mark once the entity has been given an origin.
constexpr int CLVM_LEAKMARK_PLACED = -2;
constexpr int CLVM_PARTICLE_EFFECT = 35;   // "SVC_PARTICLE"
// Bits 0, 1, 3 and 4 of the program's sound flags pass; bit 2 and those above 4 are dropped, so
// 0x3f becomes 0x1b.
constexpr int CLVM_SOUND_FLAGMASK = 0x1b;
constexpr float CLVM_DROPTOFLOOR_DEPTH = 256;
constexpr int CLVM_RF_USEAXIS = 0x10;

// Set while walkmove's step runs with settrace: each step trace is published.
constinit bool clvm_step_settrace = false;

prvm_prog_t *CLVM_Prog()
{
    return CL_VM_Prog();
}

int CLVM_ParmInt(prvm_prog_t *prog, int n)
{
    return VM_TruncateToInt(VM_Parm(prog, n)->f);
}

// Gives the address of the field inside the entity, so a write through it changes the entity at
// once. For a vector field the y and z components follow at [1] and [2]. Copy a value out first if
// the old one is still needed after a write.
float *CLVM_Field(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfield_t field)
{
    return &PRVM_EdictField(prog, ent, field)->f;
}

float *CLVM_Global(prvm_prog_t *prog, prvm_knownglobal_t global)
{
    return &PRVM_GlobalField(prog, global)->f;
}

void CLVM_Copy(const float in[3], float out[3])
{
    for (int k = 0; k < 3; ++k)
        out[k] = in[k];
}

void CLVM_TraceEnd(const trace_t &trace, float out[3])
{
    for (int k = 0; k < 3; ++k)
        out[k] = float(trace.endpos[k]);
}

prvm_edict_t *CLVM_Self(prvm_prog_t *prog)
{
    return PRVM_EDICT_NUM(prog, PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i);
}

int CLVM_Flags(prvm_prog_t *prog, prvm_edict_t *ent)
{
    return VM_TruncateToInt(*CLVM_Field(prog, ent, PRVM_FIELD_flags));
}

// No ground entity is stored as 0, which is also the world's entity number.
void CLVM_SetGround(prvm_prog_t *prog, prvm_edict_t *ent, const prvm_edict_t *ground)
{
    PRVM_EdictField(prog, ent, PRVM_FIELD_groundentity)->i = ground ? PRVM_NUM_FOR_EDICT(prog, ground) : 0;
}

// The contents under a point for the ground and liquid tests: brush models
// count with sv_gameplayfix_swiminbmodels, players never.
int CLVM_PointSuperContents(const float *point)
{
    trace_t trace;
    const int type = sv_gameplayfix_swiminbmodels.integer ? MOVE_NOMONSTERS : MOVE_WORLDONLY;
    CL_TracePoint(&trace, point, type, nullptr, 0, 0, 0, 1, 0, nullptr, 0);
    return trace.startsupercontents;
}

// A box trace of the entity's own box; a walkmove with settrace publishes it.
trace_t CLVM_MoverBoxTrace(prvm_edict_t *ent, const float *start, const float *mins, const float *maxs,
                           const float *end, int type)
{
    trace_t trace;
    int networkentity = 0;
    CL_TraceBox(&trace, start, mins, maxs, end, type, collision_extendmovelength.value, ent,
                CL_HitSuperContentsMask(ent), 0, 0, 1, 1, &networkentity, 1);
    // False for droptofloor and tracetoss, so their single traces are not published here;
    // tracetoss publishes its final trace itself.
    if (clvm_step_settrace)
        CLVM_SetTraceGlobals(CLVM_Prog(), trace, networkentity);
    return trace;
}

trace_t CLVM_StepBoxTrace(prvm_edict_t *ent, const float *start, const float *end)
{
    prvm_prog_t *prog = CLVM_Prog();
    return CLVM_MoverBoxTrace(ent, start, CLVM_Field(prog, ent, PRVM_FIELD_mins),
                              CLVM_Field(prog, ent, PRVM_FIELD_maxs), end, MOVE_NORMAL);
}

trace_t CLVM_TossTrace(prvm_edict_t *ent, const float *start, const float *mins, const float *maxs,
                       const float *end)
{
    return CLVM_MoverBoxTrace(ent, start, mins, maxs, end, MOVE_NORMAL);
}

// The ground test's line traces: the builtin's meet network players, the step's do not.
trace_t CLVM_GroundLine(prvm_edict_t *ent, const float *start, const float *end, int type, int players)
{
    trace_t trace;
    CL_TraceLine(&trace, start, end, type, ent, CL_HitSuperContentsMask(ent), 0, 0,
                 collision_extendmovelength.value, 1, players, nullptr, 1, 0);
    return trace;
}

trace_t CLVM_BuiltinGroundLine(prvm_edict_t *ent, const float *start, const float *end)
{
    return CLVM_GroundLine(ent, start, end, MOVE_NORMAL, 1);
}

trace_t CLVM_StepGroundLine(prvm_edict_t *ent, const float *start, const float *end)
{
    return CLVM_GroundLine(ent, start, end, MOVE_NOMONSTERS, 0);
}

void CLVM_Relink(prvm_edict_t *ent)
{
    CL_LinkEdict(ent);
}

// The callbacks for walkmove. It differs from clvm_bottom_world in the ground line alone: this one
// passes monsters and network players. Box traces, contents and relinking are the same in both
// tables, so a change to one of those functions changes the step and the ground test together.
constinit const movestep_world_t clvm_step_world = {
    .prog = CLVM_Prog,
    .box = CLVM_StepBoxTrace,
    .groundline = CLVM_StepGroundLine,
    .groundcontents = CLVM_PointSuperContents,
    .liquidcontents = CLVM_PointSuperContents,
    .relink = CLVM_Relink,
    .nosteepslopes = nullptr,
};

// The callbacks for checkbottom. Its ground lines use MOVE_NORMAL and meet network players, so an
// entity may count as supported by something that the step's ground lines pass through.
constinit const movestep_world_t clvm_bottom_world = {
    .prog = CLVM_Prog,
    .box = CLVM_StepBoxTrace,
    .groundline = CLVM_BuiltinGroundLine,
    .groundcontents = CLVM_PointSuperContents,
    .liquidcontents = CLVM_PointSuperContents,
    .relink = CLVM_Relink,
    .nosteepslopes = nullptr,
};

int CLVM_EntitiesInBox(const float *mins, const float *maxs, int maxedicts, prvm_edict_t **list)
{
    return World_EntitiesInBox(&cl.world, mins, maxs, maxedicts, list);
}

// Sets the entity's model to the name and index, and its box to the model's.
void CLVM_SetModel(prvm_prog_t *prog, prvm_edict_t *ent, const model_t *model, int index)
{
    PRVM_EdictField(prog, ent, PRVM_FIELD_model)->i = PRVM_SetEngineString(prog, model->name);
    *CLVM_Field(prog, ent, PRVM_FIELD_modelindex) = float(index);
    SetMinMaxSize(prog, ent, model->normalmins, model->normalmaxs);
}

// The program's own list from its start to the first gap; the entry of the
// name, or -1.
int CLVM_FindProgramModel(const char *name)
{
    for (int i = 0; i < MAX_CL_MODELS && cl.cszh_model_precache[i]; ++i)
        if (!std::strcmp(cl.cszh_model_precache[i]->name, name))
            return i;
    return -1;
}

// Unlike the program's own list, this one may have holes, so the search skips empty slots and runs
// through the whole table.
int CLVM_FindNetworkModel(const char *name)
{
    for (int i = 0; i < MAX_CL_MODELS; ++i)
        if (cl.model_precache[i] && !std::strcmp(cl.model_precache[i]->name, name))
            return i;
    return -1;
}

// A value within [low, high]; NaN never is.
bool CLVM_InRange(float value, float low, float high)
{
    return value >= low && value <= high;
}

// The render record of a static entity from the program entity's fields.
void CLVM_FillStatic(prvm_prog_t *prog, prvm_edict_t *ent, render_entity_t &r)
{
    r.model = CL_GetModelByIndex(VM_TruncateToInt(*CLVM_Field(prog, ent, PRVM_FIELD_modelindex)));
    // Out of step, so that animated statics do not play in unison.
    const double start = (double(std::rand() & 0x7fffffff) + 0.5) / 2147483648.0 * 9 - 10;
    r.animation_inputs[0] = {.frame = VM_TruncateToInt(*CLVM_Field(prog, ent, PRVM_FIELD_frame)), .lerp = 1,
                             .start = start};
    r.skin = VM_TruncateToInt(*CLVM_Field(prog, ent, PRVM_FIELD_skin));
    r.effect_bits = VM_TruncateToInt(*CLVM_Field(prog, ent, PRVM_FIELD_effects));
    // A field the program never set reads as 0, so 0 stands for the default of 1 in both alpha and
    // scale. A program cannot ask for a fully invisible static entity with alpha 0.
    const float alpha = *CLVM_Field(prog, ent, PRVM_FIELD_alpha);
    const float scale = *CLVM_Field(prog, ent, PRVM_FIELD_scale);
    r.opacity = alpha == 0 ? 1 : alpha;
    r.scale = scale == 0 ? 1 : scale;
    const float *colormod = CLVM_Field(prog, ent, PRVM_FIELD_colormod);
    const float *glowmod = CLVM_Field(prog, ent, PRVM_FIELD_glowmod);
    // A colour counts as unset only when all three components are 0. A colormod of (1, 0, 0) is
    // kept as it is and tints red, while (0, 0, 0) becomes (1, 1, 1) rather than black.
    const bool nocolormod = colormod[0] == 0 && colormod[1] == 0 && colormod[2] == 0;
    const bool noglowmod = glowmod[0] == 0 && glowmod[1] == 0 && glowmod[2] == 0;
    for (int k = 0; k < 3; ++k) {
        r.tint[k] = nocolormod ? 1 : colormod[k];
        r.glow_tint[k] = noglowmod ? 1 : glowmod[k];
    }
}

// Needs r.scale from CLVM_FillStatic. With the axis flag the orientation comes from the program's
// v_forward, v_right and v_up as they stand at the call, so the program sets them just before
// makestatic; otherwise the angles field decides.
void CLVM_StaticMatrix(prvm_prog_t *prog, prvm_edict_t *ent, render_entity_t &r)
{
    const float *origin = CLVM_Field(prog, ent, PRVM_FIELD_origin);
    if (VM_TruncateToInt(*CLVM_Field(prog, ent, PRVM_FIELD_renderflags)) & CLVM_RF_USEAXIS) {
        const float *right = CLVM_Global(prog, PRVM_GLOBAL_v_right);
        // The matrix is built from forward, left and up, while the program's global points right,
        // so it is negated.
        const float left[3] = {-right[0], -right[1], -right[2]};
        Mat4_FromVectors(&r.model_to_world, CLVM_Global(prog, PRVM_GLOBAL_v_forward), left,
                         CLVM_Global(prog, PRVM_GLOBAL_v_up), origin);
        Mat4_Scale(&r.model_to_world, r.scale, 1);
        return;
    }
    const float *angles = CLVM_Field(prog, ent, PRVM_FIELD_angles);
    Mat4_CreateFromOriginAnglesScale(&r.model_to_world, origin[0], origin[1], origin[2], angles[0], angles[1],
                                     angles[2], r.scale);
}

// Lighting, shadow and blending flags of a static entity from its effects,
// in the renderer's bits, as network and program entities get them.
void CLVM_StaticFlags(render_entity_t &r)
{
    const std::uint32_t effects = std::uint32_t(r.effect_bits);
    // With r_fullbright on, no light flag is given at all. Otherwise an ordinary entity gets
    // ENTFLAG_LIGHT, and an EF_FULLBRIGHT one gets light flags only when
    // r_equalize_entities_fullbright asks for them.
    if (!r_fullbright.integer) {
        if (!(effects & EF_FULLBRIGHT))
            r.render_flags |= ENTFLAG_LIGHT;
        else if (r_equalize_entities_fullbright.integer)
            r.render_flags |= ENTFLAG_LIGHT | ENTFLAG_DYNAMICLIGHT;
    }
    // Only an opaque entity casts a shadow: an opacity of 0.99 is enough to lose it, as is any one
    // of the three effects.
    if (!(effects & (EF_ADDITIVE | EF_NOSHADOW | EF_NODEPTHTEST)) && r.opacity >= 1)
        r.render_flags |= ENTFLAG_SHADOW;
    if (effects & EF_NODEPTHTEST)
        r.render_flags |= ENTFLAG_NODEPTHTEST;
    if (effects & EF_ADDITIVE)
        r.render_flags |= ENTFLAG_ADDITIVE;
    if (effects & EF_DOUBLESIDED)
        r.render_flags |= ENTFLAG_DOUBLESIDED;
}

// The shared part of traceline and tracebox: the cost, the finite check,
// the trace and its globals; mins null for a line.
void CLVM_Trace(prvm_prog_t *prog, const float *start, const float *mins, const float *maxs, const float *end,
                int type, prvm_edict_t *ignore)
{
    VM_AddBuiltinCost(prog, 30);
    // The check comes before the trace so that a NaN or infinite coordinate is reported with the
    // call's own arguments instead of reaching the collision code. The box corners are looked at
    // only when there is a box.
    if (!VM_FiniteVector(start) || !VM_FiniteVector(end) ||
        (mins && (!VM_FiniteVector(mins) || !VM_FiniteVector(maxs))))
        VM_TraceNaNError(prog, start, mins, maxs, end, type, PRVM_NUM_FOR_EDICT(prog, ignore));
    const clvm_traceselection_t select = CLVM_TraceSelection(type);
    trace_t trace;
    int networkentity = 0;
    if (mins)
        CL_TraceBox(&trace, start, mins, maxs, end, type, collision_extendtraceboxlength.value, ignore,
                    CL_HitSuperContentsMask(ignore), 0, 0, select.brushmodels, select.players, &networkentity, 1);
    else
        CL_TraceLine(&trace, start, end, type, ignore, CL_HitSuperContentsMask(ignore), 0, 0,
                     collision_extendtracelinelength.value, select.brushmodels, select.players, &networkentity, 1,
                     0);
    CLVM_SetTraceGlobals(prog, trace, networkentity);
}

} // namespace

// Values other than the two named types, including ones the program makes up, select brush models
// and players alike.
clvm_traceselection_t CLVM_TraceSelection(int type)
{
    if (type == MOVE_WORLDONLY)
        return {0, 0};
    return {1, type == MOVE_NOMONSTERS ? 0 : 1};
}

// The network entity number is written at every call, with 0 when none was hit, so a number from
// an earlier trace does not linger beside a new result.
void CLVM_SetTraceGlobals(prvm_prog_t *prog, const trace_t &trace, int networkentity)
{
    VM_SetTraceGlobals(prog, &trace);
    *CLVM_Global(prog, PRVM_GLOBAL_trace_networkentity) = float(networkentity);
}

void VM_CL_makevectors(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_makevectors", 1, 1);
    float angles[3];
    VM_ParmVector(prog, 0, angles);
    Angles_ToVectors(angles, CLVM_Global(prog, PRVM_GLOBAL_v_forward), CLVM_Global(prog, PRVM_GLOBAL_v_right),
                     CLVM_Global(prog, PRVM_GLOBAL_v_up));
}

void VM_CL_setorigin(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_setorigin", 2, 2);
    prvm_edict_t *ent = VM_ModifiableEntity(prog, 0, "setorigin");
    if (!ent)
        return;
    float origin[3];
    VM_ParmVector(prog, 1, origin);
    CLVM_Copy(origin, CLVM_Field(prog, ent, PRVM_FIELD_origin));
    // Only a waiting mark changes; an entity with another mark keeps it through later moves.
    if (ent->priv->mark == CLVM_LEAKMARK_WAITING)
        ent->priv->mark = CLVM_LEAKMARK_PLACED;
    // Linking follows the write of the origin, because the collision grid has to hold the entity
    // at its new place for later traces and searches.
    CL_LinkEdict(ent);
}

// The program's own list is searched before the network list, so a model in both gets a negative
// index. Slot 0 of the own list becomes -1 and slot 4 becomes -5, which keeps 0 free for no model.
// A name in neither list leaves the entity without a model and with an empty box, and warns.
void VM_CL_setmodel(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_setmodel", 2, 2);
    prvm_edict_t *ent = VM_ParmEdict(prog, 0);
    const char *name = VM_ParmString(prog, 1);
    *CLVM_Field(prog, ent, PRVM_FIELD_modelindex) = 0;
    PRVM_EdictField(prog, ent, PRVM_FIELD_model)->i = 0;
    if (const int i = CLVM_FindProgramModel(name); i >= 0) {
        CLVM_SetModel(prog, ent, cl.cszh_model_precache[i], -(i + 1));
        return;
    }
    if (const int i = CLVM_FindNetworkModel(name); i >= 0) {
        CLVM_SetModel(prog, ent, cl.model_precache[i], i);
        return;
    }
    const float zero[3] = {};
    SetMinMaxSize(prog, ent, zero, zero);
    VM_Warning(prog, "setmodel: model '%s' not precached\n", name);
}

void VM_CL_setsize(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_setsize", 3, 3);
    prvm_edict_t *ent = VM_ModifiableEntity(prog, 0, "setsize");
    if (!ent)
        return;
    float mins[3], maxs[3];
    VM_ParmVector(prog, 1, mins);
    VM_ParmVector(prog, 2, maxs);
    SetMinMaxSize(prog, ent, mins, maxs);
}

// Arguments are entity, channel, sample, volume and attenuation, then optional pitch and flags.
// Volume, attenuation and channel are checked before anything plays, and a refused value gives a
// warning and no sound.
void VM_CL_sound(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_sound", 5, 7);
    prvm_edict_t *ent = VM_ParmEdict(prog, 0);
    const char *sample = VM_ParmString(prog, 2);
    const float volume = VM_Parm(prog, 3)->f;
    const float attenuation = VM_Parm(prog, 4)->f;
    if (!CLVM_InRange(volume, 0, 1)) {
        VM_Warning(prog, "VM_CL_sound: volume must be in range 0-1\n");
        return;
    }
    if (!CLVM_InRange(attenuation, 0, 4)) {
        VM_Warning(prog, "VM_CL_sound: attenuation must be in range 0-4\n");
        return;
    }
    // Pitch is a percentage: 150 plays at speed 1.5. A missing, zero or negative pitch plays at
    // normal speed.
    const float pitch = prog->argc >= 6 ? VM_Parm(prog, 5)->f : 0;
    const float speed = pitch > 0 ? pitch * 0.01f : 1;
    const int flags = prog->argc >= 7 ? CLVM_ParmInt(prog, 6) & CLVM_SOUND_FLAGMASK : 0;
    // A nonzero sound_starttime says when the sound began, and the difference becomes the position
    // to start from: with cl.time at 12 and a start of 10, playback starts 2 seconds in. Zero
    // means from the beginning.
    const float starttime = *CLVM_Global(prog, PRVM_GLOBAL_sound_starttime);
    const float startposition = starttime ? float(cl.time) - starttime : 0;
    const int channel = CLVM_ParmInt(prog, 1);
    if (channel < -128 || channel > 127) {
        VM_Warning(prog, "VM_CL_sound: channel must be in range 0-127\n");
        return;
    }
    // Program entities use a number range of their own for sounds, so entity 5 plays as the base
    // plus 5. The origin lookup and the sound start must get the same shifted number.
    const int entnum = PRVM_NUM_FOR_EDICT(prog, ent) + CL_CSZH_SOUNDENTITY_BASE;
    float origin[3] = {};
    CL_VM_GetEntitySoundOrigin(entnum, origin);
    S_StartSoundFull(entnum, channel, S_FindName(sample), origin, volume, attenuation, startposition, flags, speed);
}

void VM_CL_spawn(prvm_prog_t *prog)
{
    VM_Return(prog)->i = PRVM_NUM_FOR_EDICT(prog, PRVM_ED_Alloc(prog));
}

void VM_CL_traceline(prvm_prog_t *prog)
{
    if (prog->argc != 4)
        prog->error_callback("VM_CL_traceline wrong parameter count %i (4 to 4 expected ) !", prog->argc);
    float start[3], end[3];
    VM_ParmVector(prog, 0, start);
    VM_ParmVector(prog, 1, end);
    CLVM_Trace(prog, start, nullptr, nullptr, end, CLVM_ParmInt(prog, 2), VM_ParmEdict(prog, 3));
}

// Six arguments are used; a seventh and eighth are accepted and not read.
void VM_CL_tracebox(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_tracebox", 6, 8);
    float start[3], mins[3], maxs[3], end[3];
    VM_ParmVector(prog, 0, start);
    VM_ParmVector(prog, 1, mins);
    VM_ParmVector(prog, 2, maxs);
    VM_ParmVector(prog, 3, end);
    CLVM_Trace(prog, start, mins, maxs, end, CLVM_ParmInt(prog, 4), VM_ParmEdict(prog, 5));
}

// Returns 0 on failure and the negative index on success, the same number setmodel stores in
// modelindex. Precaching a name twice gives the first slot again and loads nothing.
void VM_CL_precache_model(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_precache_model", 1, 1);
    const char *name = VM_ParmString(prog, 0);
    VM_ReturnFloat(prog, 0);
    if (const int i = CLVM_FindProgramModel(name); i >= 0) {
        VM_ReturnFloat(prog, float(-(i + 1)));
        return;
    }
    // Inline models are the current map's.
    model_t *model = Mod_LoadByName(name, false, false, name[0] == '*' ? cl.model_name[1] : nullptr);
    if (!model || !model->loaded || model->type == mod_invalid) {
        VM_Warning(prog, "VM_CL_precache_model: model \"%s\" not found\n", name);
        return;
    }
    // The first free slot is taken and the list stays contiguous, as CLVM_FindProgramModel
    // requires.
    for (int i = 0; i < MAX_CL_MODELS; ++i) {
        if (!cl.cszh_model_precache[i]) {
            cl.cszh_model_precache[i] = model;
            VM_ReturnFloat(prog, float(-(i + 1)));
            return;
        }
    }
    VM_Warning(prog, "VM_CL_precache_model: no free models\n");
}

// Describes the client's side of the search and leaves the work to VM_FindRadius: candidates come
// from the client's collision grid, so an entity that is not linked there is not offered.
void VM_CL_findradius(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_findradius", 2, 3);
    static constexpr vm_radiussearch_t search = {
        .builtin = "VM_CL_findradius",
        .nochain = "VM_findchain: %s doesnt have the specified chain field !",
        .overflow = "CSZH_EntitiesInBox returned %i edicts, max was %i\n",
        .entitiesinbox = CLVM_EntitiesInBox,
        .maxedicts = CL_MAX_EDICTSINBOX,
        .cost = 0,
    };
    VM_FindRadius(prog, search);
}

// Moves self by one step in the direction yaw and returns 1 when it moved. The 0 written at the
// start is the answer for each early exit, including an entity that neither flies, swims nor
// stands on ground.
void VM_CL_walkmove(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_walkmove", 2, 3);
    VM_ReturnFloat(prog, 0);
    prvm_edict_t *ent = CLVM_Self(prog);
    if (VM_RefusedEntity(prog, ent, "walkmove", "modify"))
        return;
    const bool settrace = prog->argc >= 3 && VM_Parm(prog, 2)->f != 0;
    if (!(CLVM_Flags(prog, ent) & (FL_FLY | FL_SWIM | FL_ONGROUND)))
        return;
    // Degrees to radians: yaw 90 with distance 16 gives a move of about (0, 16, 0).
    const float yaw = VM_Parm(prog, 0)->f * float(M_PI) * 2 / 360;
    const float dist = VM_Parm(prog, 1)->f;
    const float move[3] = {std::cos(yaw) * dist, std::sin(yaw) * dist, 0};
    // The running function and self are saved across the step and put back, so the calling code
    // continues with its own values whatever the step's callbacks leave there.
    prvm_function_t *const function = prog->current_function;
    const prvm_cell_t self = *PRVM_GlobalField(prog, PRVM_GLOBAL_self);
    clvm_step_settrace = settrace;
    const bool moved = MoveStep_Move(clvm_step_world, ent, move, true, false);
    // Must be cleared right after the step, or a later droptofloor or tracetoss would publish its
    // inner traces too.
    clvm_step_settrace = false;
    prog->current_function = function;
    *PRVM_GlobalField(prog, PRVM_GLOBAL_self) = self;
    VM_ReturnFloat(prog, moved ? 1 : 0);
}

// Moves self down to the first thing hit within 256 units, marks it as on ground and returns 1.
// From a height of 100 the trace ends at -156.
void VM_CL_droptofloor(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_droptofloor", 0, 2);
    VM_ReturnFloat(prog, 0);
    prvm_edict_t *ent = CLVM_Self(prog);
    if (VM_RefusedEntity(prog, ent, "droptofloor", "modify"))
        return;
    float origin[3], end[3];
    CLVM_Copy(CLVM_Field(prog, ent, PRVM_FIELD_origin), origin);
    CLVM_Copy(origin, end);
    end[2] -= CLVM_DROPTOFLOOR_DEPTH;
    const trace_t trace = CLVM_MoverBoxTrace(ent, origin, CLVM_Field(prog, ent, PRVM_FIELD_mins),
                                             CLVM_Field(prog, ent, PRVM_FIELD_maxs), end, MOVE_NORMAL);
    // Nothing was hit within the depth, so origin, flags and ground entity stay as they were and
    // the result is 0.
    if (trace.fraction == 1)
        return;
    CLVM_TraceEnd(trace, CLVM_Field(prog, ent, PRVM_FIELD_origin));
    *CLVM_Field(prog, ent, PRVM_FIELD_flags) = float(CLVM_Flags(prog, ent) | FL_ONGROUND);
    CLVM_SetGround(prog, ent, trace.ent);
    VM_ReturnFloat(prog, 1);
}

void VM_CL_lightstyle(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_lightstyle", 2, 2);
    const float value = VM_Parm(prog, 0)->f;
    const int style = VM_TruncateToInt(value);
    const char *pattern = VM_ParmString(prog, 1);
    // NaN is tested on the float, because the truncated integer no longer shows it. Valid styles
    // run from 0 to one below the capacity.
    if (std::isnan(value) || style < 0 || style >= cl.lightstyle_capacity) {
        VM_Warning(prog, "VM_CL_lightstyle >= MAX_LIGHTSTYLES\n");
        return;
    }
    cl_lightstyle_t &ls = cl.lightstyles[style];
    // A pattern too long for the map is cut so that the terminator still fits; the stored length
    // is that of the cut text, and an empty pattern has length 0.
    const std::size_t length = strnlen(pattern, sizeof(ls.map) - 1);
    std::memcpy(ls.map, pattern, length);
    ls.map[length] = 0;
    ls.length = int(length);
}

void VM_CL_checkbottom(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_checkbottom", 1, 1);
    VM_ReturnFloat(prog, MoveStep_CheckBottom(clvm_bottom_world, VM_ParmEdict(prog, 0)) ? 1 : 0);
}

void VM_CL_pointcontents(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_pointcontents", 1, 1);
    float point[3];
    VM_ParmVector(prog, 0, point);
    VM_ReturnFloat(prog, float(Mod_Z1BSP_NativeContentsFromSuperContents(CLVM_PointSuperContents(point))));
}

void VM_CL_particle(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_particle", 4, 4);
    float origin[3], direction[3];
    VM_ParmVector(prog, 0, origin);
    VM_ParmVector(prog, 1, direction);
    // The colour keeps its low eight bits when it is passed on, so 300 becomes 44; the count loses
    // its fraction, so 20.7 becomes 20.
    const int color = CLVM_ParmInt(prog, 2);
    const float count = float(CLVM_ParmInt(prog, 3));
    CL_ParticleEffect(CLVM_PARTICLE_EFFECT, count, origin, origin, direction, direction, nullptr, color & 0xff,
                      true, true);
}

void VM_CL_tracetoss(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_tracetoss", 2, 2);
    VM_AddBuiltinCost(prog, 600);
    prvm_edict_t *ent = VM_ParmEdict(prog, 0);
    if (ent == prog->edicts) {
        VM_Warning(prog, "tracetoss: can not use world entity\n");
        return;
    }
    VM_ParmEdict(prog, 1);
    const float entgravity = *CLVM_Field(prog, ent, PRVM_FIELD_gravity);
    // An entity gravity of 0 means the normal 1. The factor 0.05 is the time of one toss step in
    // seconds, so a map gravity of 800 takes 40 off the vertical speed per step.
    const float gravity = (entgravity ? entgravity : 1) * cl.movevars_gravity * 0.05f;
    const vm_tosspath_t path = {.gravity_before = gravity, .trace = CLVM_TossTrace};
    const trace_t trace = VM_TraceToss(prog, ent, path);
    // The toss callback returns the trace alone, without a network entity number, so 0 is
    // published.
    CLVM_SetTraceGlobals(prog, trace, 0);
}

// Copies the entity's look into the client's static table and then frees the program's entity. The
// entity is freed even when the table is full, so the program must not use it after the call in
// either case.
void VM_CL_makestatic(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_makestatic", 1, 1);
    prvm_edict_t *ent = VM_ModifiableEntity(prog, 0, "makestatic");
    if (!ent)
        return;
    if (cl.num_static_entities < cl.static_entity_capacity) {
        cl_entity_t &slot = cl.static_entities[cl.num_static_entities];
        // The slot is rebuilt from defaults because the steps below leave some members alone and
        // add flag bits to what is there.
        new (&slot) cl_entity_t{};
        render_entity_t &r = slot.render;
        CLVM_FillStatic(prog, ent, r);
        CLVM_StaticMatrix(prog, ent, r);
        CLVM_StaticFlags(r);
        r.keeps_decals = 1;
        CL_UpdateRenderEntity(&r);
        // Counted only once the record is complete.
        cl.num_static_entities++;
    } else {
        Con_Printf("Too many static entities");
    }
    PRVM_ED_Free(prog, ent);
}

// Attenuation is scaled by 64 for the static sound call, so the program's 1 becomes 64 and 3
// becomes 192.
void VM_CL_ambientsound(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_ambientsound", 4, 4);
    float origin[3];
    sfx_t *sfx = S_FindName(VM_ParmString(prog, 0));
    VM_ParmVector(prog, 1, origin);
    S_StaticSound(sfx, origin, VM_Parm(prog, 2)->f, VM_Parm(prog, 3)->f * 64);
}

// Returns ambient light plus half the diffuse: 0.2 and 0.6 give 0.5 in a component. Without a
// flags argument the lightmap alone is sampled.
void VM_CL_getlight(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_getlight", 1, 3);
    float point[3], ambient[3], diffuse[3], direction[3];
    VM_ParmVector(prog, 0, point);
    const int flags = prog->argc >= 2 ? CLVM_ParmInt(prog, 1) : LP_LIGHTMAP;
    R_SampleLightingAtPoint(ambient, diffuse, direction, point, flags, r_refdef.scene.lightmap_brightness,
                            r_refdef.scene.ambient);
    float color[3];
    for (int k = 0; k < 3; ++k)
        color[k] = ambient[k] + diffuse[k] * 0.5f;
    VM_ReturnVector(prog, color);
    constexpr struct {
        prvm_knownglobal_t global;
        int part;
    } parts[] = {{PRVM_GLOBAL_getlight_ambient, 0}, {PRVM_GLOBAL_getlight_diffuse, 1}, {PRVM_GLOBAL_getlight_dir, 2}};
    const float *values[3] = {ambient, diffuse, direction};
    for (const auto &p : parts)
        if (prog->globaloffsets[p.global] >= 0)
            CLVM_Copy(values[p.part], CLVM_Global(prog, p.global));
}

void VM_CL_checkpvs(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_checkpvs", 2, 2);
    float viewpos[3], mins[3], maxs[3];
    VM_ParmVector(prog, 0, viewpos);
    prvm_edict_t *ent = VM_ParmEdict(prog, 1);
    const float *origin = CLVM_Field(prog, ent, PRVM_FIELD_origin);
    const float *entmins = CLVM_Field(prog, ent, PRVM_FIELD_mins);
    const float *entmaxs = CLVM_Field(prog, ent, PRVM_FIELD_maxs);
    // The box is built from origin, mins and maxs instead of absmin and absmax, so it is current
    // even if the entity moved without being linked again. An origin of 100 with mins of -16
    // starts at 84.
    for (int k = 0; k < 3; ++k) {
        mins[k] = origin[k] + entmins[k];
        maxs[k] = origin[k] + entmaxs[k];
    }
    VM_ReturnFloat(prog, VM_CheckPVSBox(prog, cl.worldmodel, viewpos, ent, mins, maxs));
}
