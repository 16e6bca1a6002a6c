// sv_phys_toss.cpp - thrown and flying things, and the moves every movement
// type shares: one step with the impact touches, out of solid, the water state.
#include "server/sv_phys_toss.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/console.h"
#include "core/host.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "models/model_z1bsp.h"
#include "server/server.h"
#include "server/sv_phys_walk.h"
#include "server/sv_sound.h"
#include "server/sv_touch.h"
#include "server/sv_world.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_misc.h"
#include "vm/prvm_string.h"
#include "world/collision.h"

namespace {

// The move mark of an entity: idle, a move is running its impact, or the
// program's setorigin moved the entity meanwhile.
constexpr int SV_MOVEMARK_IDLE = 0;
// SV_MoveAndImpact sets this just before linking and touching, then reads it back. Any value other
// than this one or SV_MOVEMARK_MOVED at that point is reported as overwritten.
constexpr int SV_MOVEMARK_IMPACT = -1;
constexpr int SV_MOVEMARK_MOVED = -2;

constexpr int SV_MAX_TOSS_MOVES = 5;       // moves per frame, the first and its slides
// Counted per trace type, so SV_NudgeOutOfSolid runs at most 20 traces for one call.
constexpr int SV_NUDGE_STEPS = 10;         // depth corrections a nudge pass tries
constexpr float SV_UPWARD_LEAVES_GROUND = 1.0f / 32;
// A plane tilted up to about 45 degrees from level still counts as floor; anything steeper does
// not let an entity land.
constexpr float SV_FLOOR_NORMAL_Z = 0.7f;
constexpr float SV_SMALL_VELOCITY = 0.1f;  // components below it are zeroed after a bounce
// A box 56 units high gives 56 * 0.36 = 20.16, so vertical tries reach 20 units up and down.
constexpr float SV_UNSTICK_HEIGHT_SHARE = 0.36f;   // of the entity's height: farthest vertical try

// One unit along one or two horizontal axes or the vertical, in trying order.
constexpr float sv_unstickoffsets[][3] = {
    {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0},
    {0, 1, 0}, {-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}, {1, 1, 0},
};

prvm_prog_t *SV_TossProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

server_edict_private_t *SV_TossPrivate(prvm_edict_t *ent)
{
    return reinterpret_cast<server_edict_private_t *>(ent->priv);
}

// Field cells are re-read after every script call: a spawn may move the store.
float *SV_TossVector(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfield_t field)
{
    return &PRVM_EdictField(prog, ent, field)->f;
}

int SV_TossInt(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfield_t field)
{
    return VM_TruncateToInt(PRVM_EdictField(prog, ent, field)->f);
}

// The field's value, with 0 standing for the given default.
float SV_TossFactor(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfield_t field, float unset)
{
    const float value = PRVM_EdictField(prog, ent, field)->f;
    // A stored 0 cannot be told apart from a field never set, so 0 yields the default, for example
    // normal gravity.
    return value ? value : unset;
}

void SV_TossSetFlag(prvm_prog_t *prog, prvm_edict_t *ent, int bit, bool set)
{
    float *flags = SV_TossVector(prog, ent, PRVM_FIELD_flags);
    // The program keeps flags as a float, so the bits are changed on an integer copy and converted
    // back.
    const int bits = VM_TruncateToInt(*flags);
    *flags = float(set ? bits | bit : bits & ~bit);
}

const char *SV_TossClassname(prvm_prog_t *prog, prvm_edict_t *ent)
{
    return PRVM_GetString(prog, PRVM_EdictField(prog, ent, PRVM_FIELD_classname)->i);
}

int SV_MoveTraceType(int movetype, int solid)
{
    // The movement type decides before solidity: a MOVETYPE_FLYMISSILE entity traces as a missile
    // even when it is SOLID_NOT.
    if (movetype == MOVETYPE_FLYMISSILE)
        return MOVE_MISSILE;
    if (movetype == MOVETYPE_FLY_WORLDONLY)
        return MOVE_WORLDONLY;
    return solid == SOLID_NOT || solid == SOLID_TRIGGER ? MOVE_NOMONSTERS : MOVE_NORMAL;
}

// Sets time, self and other for ent touching other; false (nothing set) when
// either is gone, ent has no touch function or is not solid.
bool SV_PrepareImpactTouch(prvm_prog_t *prog, prvm_edict_t *ent, prvm_edict_t *other)
{
    // Asked anew for each side of an impact, because the first touch function may have removed
    // either entity or changed its solid field.
    if (ent->priv->free || other->priv->free || !PRVM_EdictField(prog, ent, PRVM_FIELD_touch)->i ||
        SV_TossInt(prog, ent, PRVM_FIELD_solid) == SOLID_NOT)
        return false;
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = PRVM_NUM_FOR_EDICT(prog, ent);
    PRVM_GlobalField(prog, PRVM_GLOBAL_other)->i = PRVM_NUM_FOR_EDICT(prog, other);
    return true;
}

void SV_RunTouch(prvm_prog_t *prog, prvm_edict_t *ent)
{
    prog->execute_program(prog, PRVM_EdictField(prog, ent, PRVM_FIELD_touch)->i,
                          "ZH function self.touch is missing");
}

// The touch functions of the mover and of what it hit; the hit side sees the
// trace from its own side.
void SV_Impact(prvm_prog_t *prog, prvm_edict_t *mover, const trace_t &trace)
{
    // The caller has made sure that the trace hit an entity; this is dereferenced without a check.
    prvm_edict_t *hit = trace.ent;
    prvm_cell_t *self = PRVM_GlobalField(prog, PRVM_GLOBAL_self);
    prvm_cell_t *other = PRVM_GlobalField(prog, PRVM_GLOBAL_other);
    // Both globals go back at the end, so an impact that happens while another program function is
    // using self and other does not disturb them.
    const int oldself = self->i, oldother = other->i;
    // Resetting the buffer to this size at the end releases every temporary string the touch
    // functions made.
    const int oldtempstrings = prog->tempstringsbuf.cursize;
    VM_SetTraceGlobals(prog, &trace);
    if (SV_PrepareImpactTouch(prog, mover, hit))
        SV_RunTouch(prog, mover);
    if (SV_PrepareImpactTouch(prog, hit, mover)) {
        // The hit entity did not move, so its own origin stands in as the end of the trace.
        const float *hitorigin = SV_TossVector(prog, hit, PRVM_FIELD_origin);
        prvm_cell_t *endpos = PRVM_GlobalField(prog, PRVM_GLOBAL_trace_endpos);
        prvm_cell_t *normal = PRVM_GlobalField(prog, PRVM_GLOBAL_trace_plane_normal);
        for (int k = 0; k < 3; k++) {
            endpos[k].f = hitorigin[k];
            // Seen from the hit side the plane faces the other way. A floor at height 64 with
            // normal (0, 0, 1) and distance 64 becomes (0, 0, -1) and -64, which is still the same
            // plane.
            normal[k].f = -trace.plane.normal[k];
        }
        PRVM_GlobalField(prog, PRVM_GLOBAL_trace_plane_dist)->f = -trace.plane.dist;
        PRVM_GlobalField(prog, PRVM_GLOBAL_trace_ent)->i = PRVM_NUM_FOR_EDICT(prog, mover);
        // These details describe what the mover ran into; they are cleared so the hit side does
        // not take them for properties of the mover.
        PRVM_GlobalField(prog, PRVM_GLOBAL_trace_vxstartcontents)->f = 0;
        PRVM_GlobalField(prog, PRVM_GLOBAL_trace_vxhitcontents)->f = 0;
        PRVM_GlobalField(prog, PRVM_GLOBAL_trace_vxhitz3surfaceflags)->f = 0;
        PRVM_GlobalField(prog, PRVM_GLOBAL_trace_vxhittexturename)->i = 0;
        SV_RunTouch(prog, hit);
    }
    self->i = oldself;
    other->i = oldother;
    prog->tempstringsbuf.cursize = oldtempstrings;
}

// A box trace of the entity in place, as the nudge tests it.
trace_t SV_NudgeTrace(prvm_edict_t *ent, const float *point, const float *mins, const float *maxs, int type)
{
    // Start and end are the same point, so only the start-solid state and the start depth matter
    // in the result.
    return SV_TraceBox(point, mins, maxs, point, type, ent, SV_HitSuperContentsMask(ent), 0, 0,
                       collision_extendmovelength.value);
}

// Tries the offset; true (offset written out, entity relinked) when the
// entity is free there.
bool SV_TryUnstickOffset(prvm_edict_t *ent, const float *candidate, float *offset)
{
    if (SV_TestEntityPosition(ent, candidate))
        return false;
    for (int k = 0; k < 3; k++)
        offset[k] = candidate[k];
    // The offset is handed out for the caller's report; neither this function nor SV_UnstickEntity
    // adds it to the origin.
    SV_LinkEdict(ent);
    return true;
}

// The support of a resting entity: true when it rests on for this frame.
bool SV_TossStaysOnGround(prvm_prog_t *prog, prvm_edict_t *ent)
{
    if (SV_TossVector(prog, ent, PRVM_FIELD_velocity)[2] >= SV_UPWARD_LEAVES_GROUND &&
        sv_gameplayfix_upwardvelocityclearsongroundflag.integer) {
        // Plain subtraction is right only because the caller has checked that the bit is set: 768
        // (FL_ITEM and FL_ONGROUND) becomes 256.
        PRVM_EdictField(prog, ent, PRVM_FIELD_flags)->f -= float(FL_ONGROUND);
        return false;
    }
    prvm_cell_t *groundentity = PRVM_EdictField(prog, ent, PRVM_FIELD_groundentity);
    // Entity 0 is the world, which cannot go away, so there is no support to check. With the cvar
    // off, any support is taken on trust.
    if (groundentity->i == 0 || !sv_gameplayfix_noairborncorpse.integer)
        return true;
    prvm_edict_t *ground = PRVM_EDICT_NUM(prog, groundentity->i);
    server_edict_private_t *priv = SV_TossPrivate(ent);
    if (priv->suspended && ground->priv->free) {
        // With the ground entity cleared, later frames stop at the test for 0 above, so an item
        // allowed to stay suspended keeps hanging where its support was.
        groundentity->i = 0;
        if (sv_gameplayfix_noairborncorpse_allowsuspendeditems.integer)
            return true;
        // The support is gone for good: leave the ground, or the next frame
        // would find the entity resting on the world in mid-air.
        SV_TossSetFlag(prog, ent, FL_ONGROUND, false);
        return false;
    }
    const server_edict_private_t *under = SV_TossPrivate(ground);
    // The boxes must be apart by more than nothing to lose the support: a bottom at 64 on a top at
    // 64 still rests. When they are apart FL_ONGROUND stays set, and the caller goes on to move
    // the entity this frame.
    for (int k = 0; k < 3; k++)
        if (priv->cullmins[k] > under->cullmaxs[k] || priv->cullmaxs[k] < under->cullmins[k])
            return false;
    return true;
}

void SV_ZeroSmallComponents(float *velocity)
{
    for (int k = 0; k < 3; k++)
        if (std::fabs(velocity[k]) < SV_SMALL_VELOCITY)
            velocity[k] = 0;
}

// velocity += n * -(velocity . n) * factor, small components zeroed.
void SV_ClipToPlane(float *velocity, const float *n, float factor)
{
    // The factor sets how much speed comes back: 1 slides along the plane, 2 mirrors the velocity,
    // values between lose some of it. Velocity (100, 0, -200) on a floor with factor 1.5 gives
    // into = 300 and leaves as (100, 0, 100).
    const float into = -(velocity[0] * n[0] + velocity[1] * n[1] + velocity[2] * n[2]) * factor;
    for (int k = 0; k < 3; k++)
        velocity[k] += n[k] * into;
    SV_ZeroSmallComponents(velocity);
}

// The entity comes to rest on what it hit.
void SV_TossLand(prvm_prog_t *prog, prvm_edict_t *ent, const trace_t &trace, bool suspend)
{
    SV_TossSetFlag(prog, ent, FL_ONGROUND, true);
    PRVM_EdictField(prog, ent, PRVM_FIELD_groundentity)->i = PRVM_NUM_FOR_EDICT(prog, trace.ent);
    // Remembered so that SV_TossStaysOnGround can tell a lost brush support from other cases;
    // SV_Physics_TossBounce clears it once the entity moves again.
    if (suspend)
        SV_TossPrivate(ent)->suspended = 1;
    float *velocity = SV_TossVector(prog, ent, PRVM_FIELD_velocity);
    float *avelocity = SV_TossVector(prog, ent, PRVM_FIELD_avelocity);
    for (int k = 0; k < 3; k++)
        velocity[k] = avelocity[k] = 0;
}

// The velocity's answer to the plane it hit, by movement type; true when the
// entity came to rest.
bool SV_TossRespond(prvm_prog_t *prog, prvm_edict_t *ent, const trace_t &trace)
{
    const int movetype = SV_TossInt(prog, ent, PRVM_FIELD_movetype);
    const float *n = trace.plane.normal;
    float *velocity = SV_TossVector(prog, ent, PRVM_FIELD_velocity);
    if (movetype == MOVETYPE_BOUNCEMISSILE) {
        const float bouncefactor = PRVM_EdictField(prog, ent, PRVM_FIELD_bouncefactor)->f;
        SV_ClipToPlane(velocity, n, bouncefactor ? 1 + bouncefactor : 2);
    } else if (movetype == MOVETYPE_BOUNCE) {
        const float bouncefactor = PRVM_EdictField(prog, ent, PRVM_FIELD_bouncefactor)->f;
        SV_ClipToPlane(velocity, n, bouncefactor ? 1 + bouncefactor : 1.5f);
        // Measured after the bounce, so this is the speed of leaving the plane. With the cvar off
        // only the vertical speed counts, which on a slope can differ from the speed off the
        // surface.
        const float intoplane = sv_gameplayfix_grenadebouncedownslopes.integer
                                    ? std::fabs(velocity[0] * n[0] + velocity[1] * n[1] + velocity[2] * n[2])
                                    : velocity[2];
        // With gravity 800 and the defaults the limit is 0.075 * 800 * 1 = 60. A fall at 200
        // leaves a level floor at 100 and bounces on; a fall at 100 leaves at 50 and comes to
        // rest.
        const float stop = SV_TossFactor(prog, ent, PRVM_FIELD_bouncestop, 0.075f) * sv_gravity.value *
                           SV_TossFactor(prog, ent, PRVM_FIELD_gravity, 1);
        if (n[2] > SV_FLOOR_NORMAL_Z && intoplane < stop) {
            SV_TossLand(prog, ent, trace, false);
            return true;
        }
    } else {
        // Other types do not bounce: they lose the speed into the plane, rest on the first floor
        // they meet and slide along walls.
        SV_ClipToPlane(velocity, n, 1);
        if (n[2] > SV_FLOOR_NORMAL_Z) {
            SV_TossLand(prog, ent, trace, SV_TossInt(prog, trace.ent, PRVM_FIELD_solid) == SOLID_BSP);
            return true;
        }
    }
    // Reached only without a landing, so a flag left from earlier support is dropped here.
    SV_TossSetFlag(prog, ent, FL_ONGROUND, false);
    return false;
}

// One move of the toss, unsticking and moving again when it started inside
// a brush; false when the entity must stop moving this frame.
bool SV_TossMove(prvm_edict_t *ent, trace_t *trace, const float *move)
{
    // SV_MoveAndImpact can return true for an entity its touches removed, so the free state needs
    // its own check.
    if (!SV_MoveAndImpact(trace, ent, move, true) || ent->priv->free)
        return false;
    if (trace->bmodelstartsolid && sv_gameplayfix_unstickentities.integer) {
        // The result is not looked at: the same move is made once more whether or not a free place
        // was found.
        SV_UnstickEntity(ent);
        if (!SV_MoveAndImpact(trace, ent, move, true) || ent->priv->free)
            return false;
    }
    return true;
}

bool SV_IsSplashContents(int contents)
{
    return contents == CONTENTS_WATER || contents == CONTENTS_SLIME;
}

} // namespace

// Nudges, traces, places, links and touches, in that order. False means only that the program
// moved the entity during the touches, which makes the trace stale; true does not promise that the
// entity still exists.
bool SV_MoveAndImpact(trace_t *trace, prvm_edict_t *ent, const float *push, bool dotouchtriggers)
{
    prvm_prog_t *prog = SV_TossProg();
    // Read before any touch function runs, so the trace type and the later impact test use the
    // values the move began with.
    const int solid = SV_TossInt(prog, ent, PRVM_FIELD_solid);
    const int movetype = SV_TossInt(prog, ent, PRVM_FIELD_movetype);
    float mins[3], maxs[3];
    for (int k = 0; k < 3; k++) {
        mins[k] = SV_TossVector(prog, ent, PRVM_FIELD_mins)[k];
        maxs[k] = SV_TossVector(prog, ent, PRVM_FIELD_maxs)[k];
    }
    // A negative separation turns the nudge off altogether. It may write the origin, so it has to
    // come before the trace that starts there.
    if (sv_gameplayfix_nudgeoutofsolid.integer && sv_gameplayfix_nudgeoutofsolid_separation.value >= 0)
        SV_NudgeOutOfSolid(ent);
    float *origin = SV_TossVector(prog, ent, PRVM_FIELD_origin);
    float end[3];
    for (int k = 0; k < 3; k++)
        end[k] = origin[k] + push[k];
    *trace = SV_TraceBox(origin, mins, maxs, end, SV_MoveTraceType(movetype, solid), ent,
                         SV_HitSuperContentsMask(ent), 0, 0, collision_extendmovelength.value);
    // Inside the world nothing is moved, linked or touched; the caller learns of it from the
    // trace.
    if (trace->worldstartsolid)
        return true;
    for (int k = 0; k < 3; k++)
        origin[k] = float(trace->endpos[k]);
    server_edict_private_t *priv = SV_TossPrivate(ent);
    // Must be set before the link and the touches, since those are what may run program code that
    // moves the entity.
    priv->move_mark = SV_MOVEMARK_IMPACT;
    SV_LinkEdict(ent);
    if (dotouchtriggers)
        SV_TouchTriggers(ent);
    // An entity resting on what it hit does not touch it again, or lying on a platform would fire
    // touch functions every frame. The flag and ground entity are read after the triggers, which
    // may have changed them.
    if (solid >= SOLID_TRIGGER && trace->ent &&
        (!(SV_TossInt(prog, ent, PRVM_FIELD_flags) & FL_ONGROUND) ||
         PRVM_EdictField(prog, ent, PRVM_FIELD_groundentity)->i != PRVM_NUM_FOR_EDICT(prog, trace->ent)))
        SV_Impact(prog, ent, *trace);
    priv = SV_TossPrivate(ent);            // a spawn in the touches may have grown the entity store
    switch (priv->move_mark) {
    case SV_MOVEMARK_IMPACT:
        priv->move_mark = SV_MOVEMARK_IDLE;
        return true;
    case SV_MOVEMARK_MOVED:
        priv->move_mark = SV_MOVEMARK_IDLE;
        return false;
    default:
        // A nested call for the same entity that completes its own impact leaves the mark idle,
        // which is one way to arrive here. The move is then treated as undisturbed.
        Con_Printf("The edict mark had been overwritten! Please debug this.\n");
        return true;
    }
}

bool SV_NudgeOutOfSolid(prvm_edict_t *ent)
{
    prvm_prog_t *prog = SV_TossProg();
    // Clip hulls already keep their boxes apart from the walls.
    const bool cliphulls = sv.worldmodel && sv.worldmodel->brush.z1.numclipnodes;
    const float separation = cliphulls ? 0 : sv_gameplayfix_nudgeoutofsolid_separation.value;
    float mins[3], maxs[3];
    for (int k = 0; k < 3; k++) {
        mins[k] = SV_TossVector(prog, ent, PRVM_FIELD_mins)[k] - separation;
        maxs[k] = SV_TossVector(prog, ent, PRVM_FIELD_maxs)[k] + separation;
    }
    // The second pass ignores brush entities and starts again from the unchanged origin, since the
    // origin is written only on success.
    for (const int type : {MOVE_NOMONSTERS, MOVE_WORLDONLY}) {
        float point[3];
        for (int k = 0; k < 3; k++)
            point[k] = SV_TossVector(prog, ent, PRVM_FIELD_origin)[k];
        // The point reached by the last correction is not traced again, so a pass that needs all
        // ten corrections counts as failed.
        for (int step = 0; step < SV_NUDGE_STEPS; step++) {
            const trace_t trace = SV_NudgeTrace(ent, point, mins, maxs, type);
            if (!trace.startsolid || trace.startdepth >= 0) {
                float *origin = SV_TossVector(prog, ent, PRVM_FIELD_origin);
                for (int k = 0; k < 3; k++)
                    origin[k] = point[k];
                return true;
            }
            // The depth is negative here, so subtracting moves outwards: depth -2 with normal (0,
            // 0, 1) raises the point by 2.
            for (int k = 0; k < 3; k++)
                point[k] = float(point[k] - trace.startdepth * trace.startdepthnormal[k]);
        }
    }
    return false;
}

// Returns 1 when the entity is already free, 2 when an offset freed it and 0 when none did. The
// offset is written only for 2.
int SV_FindUnstickOffset(prvm_edict_t *ent, float *offset)
{
    prvm_prog_t *prog = SV_TossProg();
    const float none[3] = {0, 0, 0};
    if (!SV_TestEntityPosition(ent, none))
        return 1;
    for (const auto &candidate : sv_unstickoffsets)
        if (SV_TryUnstickOffset(ent, candidate, offset))
            return 2;
    const float height = SV_TossVector(prog, ent, PRVM_FIELD_maxs)[2] - SV_TossVector(prog, ent, PRVM_FIELD_mins)[2];
    // The program sets the box: a non-finite or huge height must not overflow.
    const int limit = VM_TruncateToInt(height * SV_UNSTICK_HEIGHT_SHARE);
    // Distance 1 was covered by the table, so a box under about 6 units high gets no further
    // tries. The 64-bit counter can pass the largest int limit and end the loop, where an int
    // would overflow.
    for (std::int64_t i = 2; i <= limit; i++) {
        const float down[3] = {0, 0, float(-i)}, up[3] = {0, 0, float(i)};
        // Down is tried before up at each distance, so the nearest free height wins and ties go to
        // the lower one.
        if (SV_TryUnstickOffset(ent, down, offset) || SV_TryUnstickOffset(ent, up, offset))
            return 2;
    }
    return 0;
}

bool SV_UnstickEntity(prvm_edict_t *ent)
{
    prvm_prog_t *prog = SV_TossProg();
    float offset[3];
    switch (SV_FindUnstickOffset(ent, offset)) {
    case 1:
        return true;
    case 2:
        Con_DevPrintf("Unstuck entity %i (classname \"%s\") with offset %f %f %f.\n", PRVM_NUM_FOR_EDICT(prog, ent),
                      SV_TossClassname(prog, ent), double(offset[0]), double(offset[1]), double(offset[2]));
        return true;
    default:
        if (developer_extra.integer)
            Con_DevPrintf("Stuck entity %i (classname \"%s\").\n", PRVM_NUM_FOR_EDICT(prog, ent),
                          SV_TossClassname(prog, ent));
        return false;
    }
}

void SV_Physics_TossBounce(prvm_edict_t *ent)
{
    prvm_prog_t *prog = SV_TossProg();
    // The ground test has side effects on the flag and ground entity, and is run only for entities
    // that have FL_ONGROUND.
    if ((SV_TossInt(prog, ent, PRVM_FIELD_flags) & FL_ONGROUND) && SV_TossStaysOnGround(prog, ent))
        return;
    SV_TossPrivate(ent)->suspended = 0;
    SV_SanitizeVelocity(ent);
    const float frametime = float(sv.frametime);
    const int movetype = SV_TossInt(prog, ent, PRVM_FIELD_movetype);
    // Flying types and bouncing missiles skip gravity and keep their velocity until they hit
    // something.
    if (movetype == MOVETYPE_TOSS || movetype == MOVETYPE_BOUNCE)
        SV_TossVector(prog, ent, PRVM_FIELD_velocity)[2] -=
            SV_TossFactor(prog, ent, PRVM_FIELD_gravity, 1) * sv_gravity.value * frametime;
    float *angles = SV_TossVector(prog, ent, PRVM_FIELD_angles);
    const float *avelocity = SV_TossVector(prog, ent, PRVM_FIELD_avelocity);
    for (int k = 0; k < 3; k++)
        angles[k] += frametime * avelocity[k];
    float movetime = frametime;
    for (int moves = 1; movetime > 0; moves++) {
        // Fetched again on each pass: the impact changed the velocity, and its touch functions may
        // have moved the field store.
        const float *velocity = SV_TossVector(prog, ent, PRVM_FIELD_velocity);
        const float move[3] = {velocity[0] * movetime, velocity[1] * movetime, velocity[2] * movetime};
        trace_t trace;
        // The entity may be gone or placed elsewhere by the program, so the water check is skipped
        // too.
        if (!SV_TossMove(ent, &trace, move))
            return;
        if (trace.fraction == 1 || SV_TossRespond(prog, ent, trace))
            break;
        // The move limit also ends the case where every trace stops at fraction 0 and no time is
        // ever used up.
        if (!sv_gameplayfix_slidemoveprojectiles.integer || moves >= SV_MAX_TOSS_MOVES)
            break;
        // Only the unused time goes into the slide: 0.05 s stopped at fraction 0.4 leaves 0.03 s.
        // The cap keeps the remainder from going negative.
        movetime *= 1 - std::min(1.0f, float(trace.fraction));
    }
    SV_CheckWaterTransition(ent);
}

void SV_CheckWaterTransition(prvm_edict_t *ent)
{
    prvm_prog_t *prog = SV_TossProg();
    const int contents =
        Mod_Z1BSP_NativeContentsFromSuperContents(SV_PointSuperContents(SV_TossVector(prog, ent, PRVM_FIELD_origin)));
    const float watertype = PRVM_EdictField(prog, ent, PRVM_FIELD_watertype)->f;
    // A watertype of 0 means no earlier state to compare, so neither the transition call nor the
    // sound happens. The splash needs exactly one side to be water or slime: empty to water
    // sounds, water to slime does not.
    if (watertype && !SV_CheckContentsTransition(ent, contents) && sv_sound_watersplash.string[0] &&
        SV_IsSplashContents(VM_TruncateToInt(watertype)) != SV_IsSplashContents(contents))
        SV_StartSound(ent, 0, sv_sound_watersplash.string, 255, 1, false, 1);
    // The cells are looked up only after the transition call, as a program function run there
    // could move the store.
    prvm_cell_t *newtype = PRVM_EdictField(prog, ent, PRVM_FIELD_watertype);
    prvm_cell_t *waterlevel = PRVM_EdictField(prog, ent, PRVM_FIELD_waterlevel);
    const bool fixed = sv_gameplayfix_fixedcheckwatertransition.integer;
    if (!watertype && !fixed) {
        newtype->f = float(contents);
        waterlevel->f = 1;
    } else if (contents >= CONTENTS_SOLID) {
        if (fixed) {
            newtype->f = float(CONTENTS_EMPTY);
            waterlevel->f = 0;
        } else {
            // With the cvar off the contents number itself goes into waterlevel, and watertype
            // keeps its earlier value.
            waterlevel->f = float(contents);
        }
    } else {
        newtype->f = float(contents);
        // Only the origin is sampled, so the level says in or out of liquid and not how deep.
        waterlevel->f = 1;
    }
}
