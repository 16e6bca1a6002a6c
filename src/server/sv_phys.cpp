// sv_phys.cpp - the server's physics: linking entities into the world and the
// physics frame.
#include "server/sv_phys.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "core/console.h"
#include "core/host.h"
#include "core/mathlib.h"
#include "core/matrixlib.h"
#include "models/model_shared.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys_push.h"
#include "server/sv_phys_step.h"
#include "server/sv_phys_toss.h"
#include "server/sv_phys_walk.h"
#include "server/sv_touch.h"
#include "server/sv_user.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

static prvm_prog_t *SV_PhysProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

// The private block is reached two ways here: through ent->priv for the free flag, and through
// this cast for the server's own fields, such as first_run and the water check state.
static server_edict_private_t *SV_EdictPrivate(prvm_edict_t *ent)
{
    return reinterpret_cast<server_edict_private_t *>(ent->priv);
}

// The axis-aligned bounds of mins..maxs turned by angles about the origin.
static void SV_RotatedBounds(const float *mins, const float *maxs, const float *angles, float *outmins,
                             float *outmaxs)
{
    // The matrix has no translation and a scale of 1, so the result stays relative to the entity's
    // origin, which SV_LinkEdict adds later.
    mat4_t m;
    Mat4_CreateFromOriginAnglesScale(&m, 0, 0, 0, angles[0], angles[1], angles[2], 1);
    for (int corner = 0; corner < 8; corner++) {
        // Each bit of corner picks one axis: corner 5 is binary 101, which takes maxs for x, mins
        // for y and maxs for z.
        const vec3_t in = {corner & 1 ? maxs[0] : mins[0], corner & 2 ? maxs[1] : mins[1],
                           corner & 4 ? maxs[2] : mins[2]};
        vec3_t out;
        Mat4_TransformPoint(&m, in, out);
        for (int k = 0; k < 3; k++) {
            // Corner 0 seeds both outputs, so the caller need not initialise them. A box of
            // -16..16 in x and y turned by a yaw of 45 degrees comes out as about -22.6..22.6.
            outmins[k] = corner ? std::min(outmins[k], out[k]) : out[k];
            outmaxs[k] = corner ? std::max(outmaxs[k], out[k]) : out[k];
        }
    }
}

// The model's bounds that cover its rotation: any pitch or roll, or yaw alone.
static void SV_ModelBounds(const model_t *model, const float *angles, const float *avelocity, const float **mins,
                           const float **maxs)
{
    // Pitch and roll are tested first because the yaw bounds do not cover a tilted model. Angular
    // velocity counts as well as the angles, so a model that is about to turn already has the
    // wider box. Angles of (0, 90, 0) at rest take the yaw bounds, (10, 90, 0) the fully rotated
    // ones. The pointers handed back lead into the model itself, so the caller copies the values.
    if (angles[0] || angles[2] || avelocity[0] || avelocity[2]) {
        *mins = model->rotatedmins;
        *maxs = model->rotatedmaxs;
    } else if (angles[1] || avelocity[1]) {
        *mins = model->yawmins;
        *maxs = model->yawmaxs;
    } else {
        *mins = model->normalmins;
        *maxs = model->normalmaxs;
    }
}

// Works out the entity's absolute box from its origin and size and enters it in the world's area
// grid. The box is a snapshot: code that changes the origin, the size, or the angles of a rotated
// shape has to link again before the grid reflects it. The world entity and free entities are
// ignored, so a caller may link an entity that its own think has just removed.
void SV_LinkEdict(prvm_edict_t *ent)
{
    prvm_prog_t *prog = SV_PhysProg();
    if (ent == prog->edicts || ent->priv->free)
        return;
    const int number = PRVM_NUM_FOR_EDICT(prog, ent);
    // The index comes from a float field that the game program can write, so a value outside
    // 0..MAX_MODELS-1 is reported and replaced by 0 before the lookup.
    int modelindex = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_modelindex)->f);
    if (modelindex < 0 || modelindex >= MAX_MODELS) {
        Con_Printf("edict %i: SOLID_BSP with invalid modelindex!\n", number);
        modelindex = 0;
    }
    model_t *model = SV_GetModelByIndex(modelindex);

    server_edict_private_t *priv = SV_EdictPrivate(ent);
    // The order matters: the frame blend is computed from the group blend written just before it,
    // together with the model and the current time.
    VM_GenerateFrameGroupBlend(prog, priv->framegroupblend, ent);
    VM_FrameBlendFromFrameGroupBlend(priv->frameblend, priv->framegroupblend, model, sv.time);
    VM_UpdateEdictSkeleton(prog, ent, model);

    const float *origin = &PRVM_EdictField(prog, ent, PRVM_FIELD_origin)->f;
    const float *entmins = &PRVM_EdictField(prog, ent, PRVM_FIELD_mins)->f;
    const float *entmaxs = &PRVM_EdictField(prog, ent, PRVM_FIELD_maxs)->f;
    const float *angles = &PRVM_EdictField(prog, ent, PRVM_FIELD_angles)->f;
    float mins[3], maxs[3];
    // This test comes before the SOLID_BSP one, so a physics object that is also SOLID_BSP uses
    // its own mins and maxs, turned by its angles, and not the bounds of its model.
    if (VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_movetype)->f) == MOVETYPE_PHYSICS) {
        SV_RotatedBounds(entmins, entmaxs, angles, mins, maxs);
    } else if (VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_solid)->f) == SOLID_BSP && model) {
        if (!model->TraceBox)
            Con_DevPrintf("edict %i: SOLID_BSP with non-collidable model\n", number);
        const float *bmins, *bmaxs;
        SV_ModelBounds(model, angles, &PRVM_EdictField(prog, ent, PRVM_FIELD_avelocity)->f, &bmins, &bmaxs);
        for (int k = 0; k < 3; k++) {
            mins[k] = bmins[k];
            maxs[k] = bmaxs[k];
        }
    } else {
        // Other entities keep an upright box whatever their angles are. This also takes in a
        // SOLID_BSP entity that has no model.
        for (int k = 0; k < 3; k++) {
            mins[k] = entmins[k];
            maxs[k] = entmaxs[k];
        }
    }
    float grow[3] = {0, 0, 0};
    if (sv_legacy_bbox_expand.integer) {
        // Items grow by 15 units sideways, everything else by 1, and both by 1 up and down. With x
        // sizes of -16..16 at x = 100, an item is linked as 69..131 and another entity as 83..117.
        const bool item = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_flags)->f) & FL_ITEM;
        grow[0] = grow[1] = item ? 15.0f : 1.0f;
        grow[2] = 1;
    }
    // The results go straight into the entity's absmin and absmax fields, so the game program sees
    // the same box as the area grid, growth included.
    float *absmin = &PRVM_EdictField(prog, ent, PRVM_FIELD_absmin)->f;
    float *absmax = &PRVM_EdictField(prog, ent, PRVM_FIELD_absmax)->f;
    for (int k = 0; k < 3; k++) {
        absmin[k] = origin[k] + mins[k] - grow[k];
        absmax[k] = origin[k] + maxs[k] + grow[k];
    }
    World_LinkEdict_AreaGrid(&sv.world, ent, absmin, absmax);
}

// self and other the world, then the function.
static void SV_CallFrameFunction(prvm_prog_t *prog, int function, const char *missing)
{
    // Entity number 0 is the world.
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = 0;
    PRVM_GlobalField(prog, PRVM_GLOBAL_other)->i = 0;
    // Thinks leave their own time in this global, so it is set back to the frame's time before
    // each call.
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
    prog->execute_program(prog, function, missing);
}

namespace {

constexpr int SV_MAX_THINKS_PER_FRAME = 128;   // ends chains of thinks that keep rescheduling
constexpr int MOVETYPE_SCRIPT_FIRST = 128;     // movement types left to the game script
constexpr int MOVETYPE_SCRIPT_LAST = 191;

// A vector field is three floats in a row, so the address of the first serves as the vector. The
// pointer leads into the entity store and must be fetched again after the game program has run, as
// SV_RunThink does for nextthink.
float *SV_Vector(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfield_t field)
{
    return &PRVM_EdictField(prog, ent, field)->f;
}

// Moves and turns by plain integration without a trace, so nothing blocks the entity: 200 units
// per second over a frame of 0.05 seconds is 10 units. It does not link the entity; SV_Physics and
// SV_Physics_ClientEntity do that afterwards.
void SV_Physics_Noclip(prvm_prog_t *prog, prvm_edict_t *ent)
{
    float *origin = SV_Vector(prog, ent, PRVM_FIELD_origin);
    float *angles = SV_Vector(prog, ent, PRVM_FIELD_angles);
    const float *velocity = SV_Vector(prog, ent, PRVM_FIELD_velocity);
    const float *avelocity = SV_Vector(prog, ent, PRVM_FIELD_avelocity);
    for (int k = 0; k < 3; k++) {
        origin[k] += float(sv.frametime) * velocity[k];
        angles[k] += float(sv.frametime) * avelocity[k];
    }
}

// A stepping entity's water state, tested again only when its fall moved it
// or a pusher carried it since the last test.
void SV_StepWaterCheck(prvm_prog_t *prog, prvm_edict_t *ent)
{
    server_edict_private_t *priv = SV_EdictPrivate(ent);
    const float *origin = SV_Vector(prog, ent, PRVM_FIELD_origin);
    if (!priv->force_water_check && origin[0] == priv->water_check_origin[0] &&
        origin[1] == priv->water_check_origin[1] && origin[2] == priv->water_check_origin[2])
        return;
    // Clearing the flag and storing the origin means that an entity at rest is tested once and
    // then skipped until one of them changes.
    priv->force_water_check = 0;
    for (int k = 0; k < 3; k++)
        priv->water_check_origin[k] = origin[k];
    SV_CheckWaterTransition(ent);
}

// Both ends of the range count. For these types the engine neither moves the entity nor runs its
// think from the movement switches, and it prints no warning.
bool SV_IsScriptMovetype(int movetype)
{
    return movetype >= MOVETYPE_SCRIPT_FIRST && movetype <= MOVETYPE_SCRIPT_LAST;
}

// Runs SV_Physics over the non-player entities from the first up; the count
// is re-read after each, so entities spawned higher run in the same pass.
void SV_PhysicsPass(prvm_prog_t *prog, bool onlyunrun)
{
    // Entity 0 is the world and 1..maxclients are the players, so with 8 client slots the pass
    // starts at entity 9.
    for (int i = svs.maxclients + 1; i < prog->num_edicts; i++) {
        prvm_edict_t *ent = prog->edicts + i;
        // SV_Physics sets first_run, so a pass with onlyunrun picks up just those the full pass
        // did not reach, such as an entity spawned into a slot below the one being run.
        if (!ent->priv->free && !(onlyunrun && SV_EdictPrivate(ent)->first_run))
            SV_Physics(ent);
    }
}

void SV_ForceRetouch(prvm_prog_t *prog)
{
    // Players are included here, unlike in SV_PhysicsPass; only the world is left out.
    for (int i = 1; i < prog->num_edicts; i++) {
        prvm_edict_t *ent = prog->edicts + i;
        if (!ent->priv->free)
            SV_TouchTriggers(ent);
    }
}

} // namespace

// Bad components are replaced before the speed is summed, because a NaN in the sum would make both
// comparisons below false and slip past the limit.
void SV_SanitizeVelocity(prvm_edict_t *ent)
{
    constexpr double SV_MIN_SPEED_SQUARED = 1e-7;
    prvm_prog_t *prog = SV_PhysProg();
    float *velocity = SV_Vector(prog, ent, PRVM_FIELD_velocity);
    float *origin = SV_Vector(prog, ent, PRVM_FIELD_origin);
    const int number = PRVM_NUM_FOR_EDICT(prog, ent);
    const char *classname = PRVM_GetString(prog, PRVM_EdictField(prog, ent, PRVM_FIELD_classname)->i);
    for (int k = 0; k < 3; k++) {
        // Infinities are caught as well as NaNs. Only the bad component is zeroed; the others keep
        // their values.
        if (!std::isfinite(velocity[k])) {
            Con_Printf("Got a NaN velocity on entity #%i (%s)\n", number, classname);
            velocity[k] = 0;
        }
        if (!std::isfinite(origin[k])) {
            Con_Printf("Got a NaN origin on entity #%i (%s)\n", number, classname);
            origin[k] = 0;
        }
    }
    // In double: the square of a huge finite speed overflows a float.
    double speedsquared = 0;
    for (int k = 0; k < 3; k++)
        speedsquared += double(velocity[k]) * velocity[k];
    // Scaling the whole vector keeps its direction. With a limit of 2000, a velocity of (3000,
    // 4000, 0) has speed 5000, so the scale is 0.4 and the result (1200, 1600, 0). A speed below
    // about 0.0003 is brought to a full stop.
    const double limit = sv_maxvelocity.value;
    double scale = 1;
    if (speedsquared < SV_MIN_SPEED_SQUARED)
        scale = 0;
    else if (speedsquared > limit * limit)
        scale = limit / std::sqrt(speedsquared);
    for (int k = 0; k < 3; k++)
        velocity[k] = float(velocity[k] * scale);
}

// Runs the entity's think if it falls due by the end of this frame. The result says whether the
// entity still exists, not whether a think ran: it is 1 when nothing was due, and 0 only when the
// entity was freed, after which the caller must not move it.
int SV_RunThink(prvm_edict_t *ent)
{
    prvm_prog_t *prog = SV_PhysProg();
    const double frameend = sv.time + sv.frametime;
    float *nextthink = &PRVM_EdictField(prog, ent, PRVM_FIELD_nextthink)->f;
    // At time 10 with a frame of 0.05, a nextthink of 10.04 runs now and 10.06 waits. Zero or less
    // means no think is scheduled.
    if (*nextthink <= 0 || *nextthink > frameend)
        return 1;
    for (int run = 0; run < SV_MAX_THINKS_PER_FRAME && !ent->priv->free; run++) {
        // An overdue think does not see a time in the past: at time 10, a nextthink of 9.5 runs as
        // 10, while 10.04 runs as 10.04.
        const float time = std::max(float(sv.time), *nextthink);
        // nextthink is cleared before the call and not after it, so that a new time set by the
        // think survives and a think that sets none does not repeat.
        PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = time;
        *nextthink = 0;
        PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = PRVM_NUM_FOR_EDICT(prog, ent);
        PRVM_GlobalField(prog, PRVM_GLOBAL_other)->i = 0;
        prog->execute_program(prog, PRVM_EdictField(prog, ent, PRVM_FIELD_think)->i,
                              "ZH function self.think is missing");
        // The store may have moved during the call; the handle has not.
        nextthink = &PRVM_EdictField(prog, ent, PRVM_FIELD_nextthink)->f;
        // Only a number above the think's time runs it again: not a NaN.
        if (!(*nextthink > time) || *nextthink > frameend || !sv_gameplayfix_multiplethinksperframe.integer)
            break;
    }
    return !ent->priv->free;
}

// Places the entity relative to its aiment without a trace. Three fields serve as the attachment:
// view_ofs is the offset, punchangle the aiment angles at which that offset holds, and v_angle the
// angles added to the aiment's.
void SV_Physics_Follow(prvm_edict_t *ent)
{
    prvm_prog_t *prog = SV_PhysProg();
    prvm_edict_t *aiment = PRVM_EDICT_NUM(prog, PRVM_EdictField(prog, ent, PRVM_FIELD_aiment)->i);
    const float *aimangles = SV_Vector(prog, aiment, PRVM_FIELD_angles);
    const float *aimorigin = SV_Vector(prog, aiment, PRVM_FIELD_origin);
    const float *punch = SV_Vector(prog, ent, PRVM_FIELD_punchangle);
    const float *ofs = SV_Vector(prog, ent, PRVM_FIELD_view_ofs);
    float *origin = SV_Vector(prog, ent, PRVM_FIELD_origin);
    // When the aiment still has the reference angles, the offset applies unturned and both
    // rotations can be skipped.
    if (aimangles[0] == punch[0] && aimangles[1] == punch[1] && aimangles[2] == punch[2]) {
        for (int k = 0; k < 3; k++)
            origin[k] = aimorigin[k] + ofs[k];
    } else {
        // The offset is held in the frame of punchangle; carry it into the aiment's.
        vec3_t f, r, u, v;
        const vec3_t reference = {-punch[0], punch[1], punch[2]};
        Angles_ToVectors(reference, f, r, u);
        // This step sums the reference axes weighted by the offset. The next one takes dot
        // products with the aiment's axes instead, so the two are not interchangeable. Pitch is
        // negated for both.
        for (int k = 0; k < 3; k++)
            v[k] = ofs[0] * f[k] + ofs[1] * r[k] + ofs[2] * u[k];
        const vec3_t turned = {-aimangles[0], aimangles[1], aimangles[2]};
        Angles_ToVectors(turned, f, r, u);
        origin[0] = aimorigin[0] + (v[0] * f[0] + v[1] * f[1] + v[2] * f[2]);
        origin[1] = aimorigin[1] + (v[0] * r[0] + v[1] * r[1] + v[2] * r[2]);
        origin[2] = aimorigin[2] + (v[0] * u[0] + v[1] * u[1] + v[2] * u[2]);
    }
    float *angles = SV_Vector(prog, ent, PRVM_FIELD_angles);
    const float *vangle = SV_Vector(prog, ent, PRVM_FIELD_v_angle);
    for (int k = 0; k < 3; k++)
        angles[k] = aimangles[k] + vangle[k];
    SV_LinkEdict(ent);
}

// Runs one frame for an entity that is not a player. A think may free its entity, so whatever
// follows SV_RunThink depends on its result.
void SV_Physics(prvm_edict_t *ent)
{
    prvm_prog_t *prog = SV_PhysProg();
    server_edict_private_t *priv = SV_EdictPrivate(ent);
    if (!priv->first_run) {
        priv->first_run = 1;
        // With the setting at 1 or more, the first call only marks the entity, so a new projectile
        // stays where it was spawned until its next run.
        if (sv_gameplayfix_delayprojectiles.integer >= 1)
            return;
    }
    const int movetype = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_movetype)->f);
    switch (movetype) {
    case MOVETYPE_NONE:
        SV_RunThink(ent);
        break;
    case MOVETYPE_WALK:
        if (SV_RunThink(ent))
            SV_WalkMove(ent);
        break;
    case MOVETYPE_STEP:
        // Stepping entities move first and think afterwards, the reverse of the walking and tossed
        // types. The water check comes last, so it sees where both have left the entity.
        SV_Physics_Step(ent);
        if (SV_RunThink(ent))
            SV_StepWaterCheck(prog, ent);
        break;
    case MOVETYPE_FLY:
    case MOVETYPE_TOSS:
    case MOVETYPE_FLYMISSILE:
    case MOVETYPE_BOUNCE:
    case MOVETYPE_BOUNCEMISSILE:
    case MOVETYPE_FLY_WORLDONLY:
        if (SV_RunThink(ent))
            SV_Physics_TossBounce(ent);
        break;
    case MOVETYPE_PUSH:
    case MOVETYPE_FAKEPUSH:
        // SV_RunThink is not used for pushers: it measures nextthink against sv.time, and a pusher
        // keeps a clock of its own.
        SV_Physics_Pusher(ent);
        break;
    case MOVETYPE_NOCLIP:
        if (SV_RunThink(ent)) {
            SV_CheckWater(ent);
            SV_Physics_Noclip(prog, ent);
        }
        // This runs even when the think freed the entity, which is harmless because SV_LinkEdict
        // returns at once for a free one.
        SV_LinkEdict(ent);
        break;
    case MOVETYPE_FOLLOW:
        if (SV_RunThink(ent))
            SV_Physics_Follow(ent);
        break;
    case MOVETYPE_PHYSICS:
        if (SV_RunThink(ent)) {
            // No movement is made here; linking and touching take in the position the entity
            // already has.
            SV_LinkEdict(ent);
            SV_TouchTriggers(ent);
        }
        break;
    default:
        if (!SV_IsScriptMovetype(movetype))
            Con_Printf("SV_Physics: bad movetype %i\n", movetype);
        break;
    }
}

namespace {

// The server drives the player's movement: no move command came in time.
bool SV_ClientTimedOut()
{
    return current_client->input_timeout <= 0;
}

// time and self the player, then PlayerPreThink or PlayerPostThink.
void SV_CallPlayerFunction(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfunction_t function,
                           const char *missing)
{
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = PRVM_NUM_FOR_EDICT(prog, ent);
    prog->execute_program(prog, prog->funcoffsets[function], missing);
}

// The same inside a move command, where the program sees a frametime of 0.
void SV_CallPlayerFunctionInMove(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfunction_t function,
                                 const char *missing)
{
    // The real frametime is put back after the call, as the zero would otherwise stay in the
    // global for the program functions that follow.
    PRVM_GlobalField(prog, PRVM_GLOBAL_frametime)->f = 0;
    SV_CallPlayerFunction(prog, ent, function, missing);
    PRVM_GlobalField(prog, PRVM_GLOBAL_frametime)->f = float(sv.frametime);
}

// A fixangle the program set is handed to the send path once.
void SV_TakeFixAngle(prvm_prog_t *prog, prvm_edict_t *ent)
{
    // The angles are copied before the flag is cleared, so each time the program sets fixangle it
    // yields one pending turn with the angles of that moment.
    prvm_cell_t *fixangle = PRVM_EdictField(prog, ent, PRVM_FIELD_fixangle);
    if (!fixangle->f)
        return;
    const float *angles = SV_Vector(prog, ent, PRVM_FIELD_angles);
    for (int k = 0; k < 3; k++)
        current_client->fixangle_angles[k] = angles[k];
    current_client->fixangle_pending = 1;
    fixangle->f = 0;
}

using sv_playerstep_t = void (*)(prvm_edict_t *ent);

// Runs the steps on every player entity that is not free, current_client
// set to each slot in turn, used or not.
void SV_PlayerPass(prvm_prog_t *prog, std::initializer_list<sv_playerstep_t> steps)
{
    // Client slot i owns entity i + 1, since entity 0 is the world. Slots without a player that
    // has begun are not filtered here, so each step checks begun for itself.
    for (int i = 0; i < svs.maxclients; i++) {
        current_client = svs.clients + i;
        prvm_edict_t *ent = prog->edicts + i + 1;
        if (ent->priv->free)
            continue;
        for (const sv_playerstep_t step : steps)
            step(ent);
    }
}

void SV_PhysicsPlayers(prvm_prog_t *prog)
{
    // With the setting on, all players finish one stage before any starts the next: for A and B,
    // pre A, pre B, move A, move B, post A, post B. With it off, A goes through all three stages
    // before B starts, so B's prethink already sees A moved.
    if (sv_gameplayfix_consistentplayerprethink.integer) {
        SV_PlayerPass(prog, {SV_Physics_ClientEntity_PreThink});
        SV_PlayerPass(prog, {SV_Physics_ClientEntity});
        SV_PlayerPass(prog, {SV_Physics_ClientEntity_PostThink});
    } else {
        SV_PlayerPass(prog, {SV_Physics_ClientEntity_PreThink, SV_Physics_ClientEntity,
                             SV_Physics_ClientEntity_PostThink});
    }
}

} // namespace

// Velocity and origin are cleaned around each call because both the player move and the game
// program can write them.
void SV_Physics_ClientEntity_PreThink(prvm_edict_t *ent)
{
    if (!current_client->begun)
        return;
    SV_SanitizeVelocity(ent);
    if (SV_ClientTimedOut())
        SV_RunPlayerMove();
    SV_SanitizeVelocity(ent);
    SV_CallPlayerFunction(SV_PhysProg(), ent, PRVM_FUNCTION_PlayerPreThink, "ZH function PlayerPreThink is missing");
    SV_SanitizeVelocity(ent);
}

// The server frame's share of a player's movement. Thinks run here for the types that use
// SV_RunThink, but apart from pushers the entity is moved only when the client has timed out;
// otherwise its move commands drive it through SV_Physics_ClientEntity_NoThink.
void SV_Physics_ClientEntity(prvm_edict_t *ent)
{
    prvm_prog_t *prog = SV_PhysProg();
    if (!current_client->begun) {
        // Input held from before the player began is dropped, so it cannot act once the player
        // does begin.
        current_client->current_move = {};
        return;
    }
    SV_SanitizeVelocity(ent);
    // Players are never freed: each move runs whatever their think reported.
    const int movetype = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_movetype)->f);
    switch (movetype) {
    case MOVETYPE_NONE:
    case MOVETYPE_PHYSICS:
        SV_RunThink(ent);
        break;
    case MOVETYPE_WALK:
    case MOVETYPE_FLY:
    case MOVETYPE_FLY_WORLDONLY:
        SV_RunThink(ent);
        if (SV_ClientTimedOut())
            SV_WalkMove(ent);
        break;
    case MOVETYPE_STEP:
        if (SV_ClientTimedOut())
            SV_Physics_Step(ent);
        if (SV_RunThink(ent))
            SV_StepWaterCheck(prog, ent);
        break;
    case MOVETYPE_TOSS:
    case MOVETYPE_FLYMISSILE:
    case MOVETYPE_BOUNCE:
    case MOVETYPE_BOUNCEMISSILE:
        SV_RunThink(ent);
        if (SV_ClientTimedOut())
            SV_Physics_TossBounce(ent);
        break;
    case MOVETYPE_PUSH:
    case MOVETYPE_FAKEPUSH:
        SV_Physics_Pusher(ent);
        break;
    case MOVETYPE_NOCLIP:
        SV_RunThink(ent);
        if (SV_ClientTimedOut()) {
            SV_CheckWater(ent);
            SV_Physics_Noclip(prog, ent);
        }
        break;
    case MOVETYPE_FOLLOW:
        SV_RunThink(ent);
        if (SV_ClientTimedOut())
            SV_Physics_Follow(ent);
        break;
    default:
        if (!SV_IsScriptMovetype(movetype))
            Con_Printf("SV_Physics_ClientEntity: bad movetype %i\n", movetype);
        break;
    }
    // Cleaning comes before linking so that a NaN origin does not reach the absolute box and the
    // area grid. It is repeated at the end because touch functions can change the velocity again.
    SV_SanitizeVelocity(ent);
    SV_LinkEdict(ent);
    SV_TouchTriggers(ent);
    SV_SanitizeVelocity(ent);
}

void SV_Physics_ClientEntity_PostThink(prvm_edict_t *ent)
{
    prvm_prog_t *prog = SV_PhysProg();
    if (!current_client->begun)
        return;
    SV_SanitizeVelocity(ent);
    SV_CallPlayerFunction(prog, ent, PRVM_FUNCTION_PlayerPostThink, "ZH function PlayerPostThink is missing");
    SV_SanitizeVelocity(ent);
    // Taken after PlayerPostThink, so a fixangle set there is handed on in the same frame.
    SV_TakeFixAngle(prog, ent);
    // Counts down once per server frame and stops at 0. If nothing refills it, 0.25 with frames of
    // 0.125 reaches 0 after two frames, and the server takes over the movement in the third.
    current_client->input_timeout = std::max(current_client->input_timeout - float(sv.frametime), 0.0f);
}

// Runs one move for current_client, which the caller must have set. self.think is not run here, so
// thinks keep to the server's frames and not to the pace of the client's commands.
void SV_Physics_ClientEntity_NoThink()
{
    prvm_prog_t *prog = SV_PhysProg();
    prvm_edict_t *ent = current_client->edict;
    // Set first because SV_RunPlayerMove comes before the prethink call, which swaps the value for
    // 0 and then restores it.
    PRVM_GlobalField(prog, PRVM_GLOBAL_frametime)->f = float(sv.frametime);
    SV_RunPlayerMove();
    SV_CallPlayerFunctionInMove(prog, ent, PRVM_FUNCTION_PlayerPreThink, "ZH function PlayerPreThink is missing");
    SV_SanitizeVelocity(ent);
    const int movetype = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_movetype)->f);
    switch (movetype) {
    case MOVETYPE_NONE:
    case MOVETYPE_PHYSICS:
        break;
    case MOVETYPE_WALK:
    case MOVETYPE_FLY:
    case MOVETYPE_FLY_WORLDONLY:
        SV_WalkMove(ent);
        break;
    case MOVETYPE_STEP:
        SV_Physics_Step(ent);
        break;
    case MOVETYPE_TOSS:
    case MOVETYPE_FLYMISSILE:
    case MOVETYPE_BOUNCE:
    case MOVETYPE_BOUNCEMISSILE:
        SV_Physics_TossBounce(ent);
        break;
    case MOVETYPE_NOCLIP:
        SV_Physics_Noclip(prog, ent);
        break;
    case MOVETYPE_FOLLOW:
        SV_Physics_Follow(ent);
        break;
    default:
        // A move command cannot drive a pusher, whose clock is its own.
        if (!SV_IsScriptMovetype(movetype))
            Con_Printf("SV_Physics_ClientEntity_NoThink: bad movetype %i\n", movetype);
        break;
    }
    SV_CallPlayerFunctionInMove(prog, ent, PRVM_FUNCTION_PlayerPostThink, "ZH function PlayerPostThink is missing");
    SV_TakeFixAngle(prog, ent);
}

// Runs one server frame: StartFrame, the physics world, players, the remaining entities, then
// EndFrame. The clock moves last, so all of these start from the same sv.time.
void SV_PhysicsFrame()
{
    prvm_prog_t *prog = SV_PhysProg();
    PRVM_GlobalField(prog, PRVM_GLOBAL_frametime)->f = float(sv.frametime);
    SV_CallFrameFunction(prog, prog->funcoffsets[PRVM_FUNCTION_StartFrame], "ZH function StartFrame is missing");
    World_Physics_Frame(&sv.world, sv.frametime, sv_gravity.value);
    // Looked at after StartFrame, so a value set there acts in this frame. It counts frames: 2
    // retouches every entity now and in the next frame, and is then 0.
    prvm_cell_t *force_retouch = PRVM_GlobalField(prog, PRVM_GLOBAL_force_retouch);
    if (force_retouch->f > 0)
        SV_ForceRetouch(prog);
    SV_PhysicsPlayers(prog);
    // Freezing stops the other entities and the clock below, while players still run.
    if (!sv_freezenonclients.integer) {
        SV_PhysicsPass(prog, false);
        // A negative setting gives entities that the first pass missed their first run in the
        // frame they were spawned, instead of leaving them for the next.
        if (sv_gameplayfix_delayprojectiles.integer < 0)
            SV_PhysicsPass(prog, true);
    }
    if (force_retouch->f > 0)
        force_retouch->f = std::max(force_retouch->f - 1, 0.0f);
    // EndFrame is optional: an offset of 0 means the program does not define it.
    if (prog->funcoffsets[PRVM_FUNCTION_EndFrame])
        SV_CallFrameFunction(prog, prog->funcoffsets[PRVM_FUNCTION_EndFrame], "ZH function EndFrame is missing");
    // Trims free slots off the top of the list so that the loops over num_edicts stay short. It
    // stops at the first slot that cannot be reused yet, leaves gaps lower down alone, and does
    // not go below the world and the reserved entities.
    while (prog->num_edicts > prog->reserved_edicts + 1 &&
           PRVM_ED_CanAlloc(prog, prog->edicts + prog->num_edicts - 1))
        prog->num_edicts--;
    if (!sv_freezenonclients.integer)
        sv.time += sv.frametime;
}
