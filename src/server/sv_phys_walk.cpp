// sv_phys_walk.cpp - the sliding move, walking with its steps, and the
// position and water tests other movement types share.
#include "server/sv_phys_walk.h"

#include <cmath>

#include "core/console.h"
#include "core/mathlib.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "models/model_z1bsp.h"
#include "server/server.h"
#include "server/sv_phys_toss.h"
#include "server/sv_touch.h"
#include "server/sv_world.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"
#include "world/collision.h"

namespace {

constexpr int SV_MAX_CLIP_PLANES = 5;
constexpr int SV_MAX_BUMPS = 5;
constexpr float SV_FLOOR_NORMAL_Z = 0.7f;      // steeper surfaces are slopes, not floors
constexpr double SV_MIN_PROGRESS = 0.001;      // of the attempted move
constexpr float SV_STOP_EPSILON = 0.1f;        // clipped velocity components below it become 0
constexpr float SV_STEP_PROGRESS = 1.0f / 32;  // horizontal gain that makes a step worth it
constexpr float SV_STILL_SPEED = 1.0f / 32;    // slower than this is standing still on that axis

// Bits of the blocked result.
constexpr int SV_BLOCKED_FLOOR = 1;
constexpr int SV_BLOCKED_WALL = 2;
constexpr int SV_BLOCKED_MOVED = 8;            // the program relocated the entity during an impact
constexpr int SV_BLOCKED_STUCK = 3;            // whole values
constexpr int SV_BLOCKED_CORNERED = 7;

prvm_prog_t *SV_WalkProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

// A field of the entity, fetched anew at each use: program calls made by a
// push may move the field store.
float *SV_WalkVector(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return &PRVM_EdictField(SV_WalkProg(), ent, field)->f;
}

float &SV_WalkFloat(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return PRVM_EdictField(SV_WalkProg(), ent, field)->f;
}

int SV_WalkFlags(prvm_edict_t *ent)
{
    return VM_TruncateToInt(SV_WalkFloat(ent, PRVM_FIELD_flags));
}

void SV_WalkSetFlags(prvm_edict_t *ent, int flags)
{
    SV_WalkFloat(ent, PRVM_FIELD_flags) = float(flags);
}

int SV_WalkMovetype(prvm_edict_t *ent)
{
    return VM_TruncateToInt(SV_WalkFloat(ent, PRVM_FIELD_movetype));
}

void SV_Copy(float *out, const float *in)
{
    for (int k = 0; k < 3; k++)
        out[k] = in[k];
}

float SV_Dot(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

void SV_Clear(float *v)
{
    v[0] = v[1] = v[2] = 0;
}

bool SV_IsZero(const float *v)
{
    return v[0] == 0 && v[1] == 0 && v[2] == 0;
}

// True when a and b lie within SV_STEP_PROGRESS of each other in x and in y.
bool SV_HorizontallyClose(const float *a, const float *b)
{
    return std::fabs(a[0] - b[0]) < SV_STEP_PROGRESS && std::fabs(a[1] - b[1]) < SV_STEP_PROGRESS;
}

// Maps of the first game's format collide through clip hulls, which only fit
// the hull boxes; other boxes need their corners tested.
bool SV_WorldHasClipNodes()
{
    return sv.worldmodel && sv.worldmodel->brush.z1.numclipnodes > 0;
}

// True when one of the box's corners, each pulled in by 1/32 on axes at
// least 1/16 long, lies in something the mask stops at.
bool SV_BoxCornerInSolid(const float *start, const float *mins, const float *maxs, int mask)
{
    float m1[3], m2[3];
    for (int k = 0; k < 3; k++) {
        m1[k] = start[k] + mins[k];
        m2[k] = start[k] + maxs[k];
        if (m2[k] - m1[k] >= 1.0f / 16) {
            m1[k] += 1.0f / 32;
            m2[k] -= 1.0f / 32;
        }
    }
    for (int i = 0; i < 8; i++) {
        const float corner[3] = {i & 1 ? m2[0] : m1[0], i & 2 ? m2[1] : m1[1], i & 4 ? m2[2] : m1[2]};
        if (SV_PointSuperContents(corner) & mask)
            return true;
    }
    return false;
}

// The trace type a move of the entity uses.
int SV_WalkTraceType(prvm_edict_t *ent)
{
    const int movetype = SV_WalkMovetype(ent);
    if (movetype == MOVETYPE_FLYMISSILE)
        return MOVE_MISSILE;
    if (movetype == MOVETYPE_FLY_WORLDONLY)
        return MOVE_WORLDONLY;
    const int solid = VM_TruncateToInt(SV_WalkFloat(ent, PRVM_FIELD_solid));
    return solid == SOLID_TRIGGER || solid == SOLID_NOT ? MOVE_NOMONSTERS : MOVE_NORMAL;
}

// One push along (x, y, z); false when the program relocated the entity.
bool SV_WalkPush(trace_t *trace, prvm_edict_t *ent, float x, float y, float z, bool dotouchtriggers)
{
    const float push[3] = {x, y, z};
    return SV_MoveAndImpact(trace, ent, push, dotouchtriggers);
}

// base clipped against the plane, components too small to matter dropped.
void SV_ClipVelocity(const float *base, const float *normal, float *out)
{
    const float backoff = SV_Dot(base, normal);
    for (int k = 0; k < 3; k++) {
        out[k] = base[k] - normal[k] * backoff;
        if (out[k] > -SV_STOP_EPSILON && out[k] < SV_STOP_EPSILON)
            out[k] = 0;
    }
}

// The slide move's clip planes met since the last real progress.
struct sv_clipplanes_t {
    float normals[SV_MAX_CLIP_PLANES][3];
    int count = 0;
};

// Sets velocity to base clipped by the first plane whose result heads away
// from every other plane, or, between exactly two, along their crease. False
// when no direction is left.
bool SV_ClipToPlanes(const sv_clipplanes_t &planes, const float *base, float *velocity)
{
    for (int i = 0; i < planes.count; i++) {
        float clipped[3];
        SV_ClipVelocity(base, planes.normals[i], clipped);
        int j = 0;
        while (j < planes.count && (j == i || SV_Dot(clipped, planes.normals[j]) >= 0))
            j++;
        if (j == planes.count) {
            SV_Copy(velocity, clipped);
            return true;
        }
    }
    if (planes.count != 2)
        return false;
    const float *a = planes.normals[0], *b = planes.normals[1];
    float dir[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    Vec3_Normalize(dir);
    const float along = SV_Dot(dir, velocity);
    for (int k = 0; k < 3; k++)
        velocity[k] = dir[k] * along;
    return true;
}

// Result of an attempt to step up a wall in the middle of a slide.
enum sv_midstep_t { SV_MIDSTEP_REFUSED, SV_MIDSTEP_TAKEN, SV_MIDSTEP_MOVED };

// Up by stepheight, along push, and back down to the starting height; taken
// when it gained 1/32 in x or y, refused (origin put back, not relinked)
// otherwise. A taken step scales timeleft by what the forward push left.
sv_midstep_t SV_FlyMoveStep(prvm_edict_t *ent, const float *push, float stepheight, float *timeleft)
{
    float org[3];
    SV_Copy(org, SV_WalkVector(ent, PRVM_FIELD_origin));
    trace_t steptrace;
    if (!SV_WalkPush(&steptrace, ent, 0, 0, stepheight, false))
        return SV_MIDSTEP_MOVED;
    if (!SV_MoveAndImpact(&steptrace, ent, push, false))
        return SV_MIDSTEP_MOVED;
    const double forward = steptrace.fraction;
    trace_t downtrace;
    if (!SV_WalkPush(&downtrace, ent, 0, 0, org[2] - SV_WalkVector(ent, PRVM_FIELD_origin)[2], false))
        return SV_MIDSTEP_MOVED;
    float *origin = SV_WalkVector(ent, PRVM_FIELD_origin);
    if (!SV_HorizontallyClose(origin, org)) {
        *timeleft = float(double(*timeleft) * (1 - forward));
        return SV_MIDSTEP_TAKEN;
    }
    SV_Copy(origin, org);
    return SV_MIDSTEP_REFUSED;
}

// Records a floor hit: the on-ground flag and the ground entity.
void SV_FlyMoveLand(prvm_edict_t *ent, prvm_edict_t *ground)
{
    prvm_prog_t *prog = SV_WalkProg();
    if (!ground) {
        Con_Printf("SV_FlyMove: !trace.ent");
        ground = prog->edicts;
    }
    SV_WalkSetFlags(ent, SV_WalkFlags(ent) | FL_ONGROUND);
    PRVM_EdictField(prog, ent, PRVM_FIELD_groundentity)->i = PRVM_NUM_FOR_EDICT(prog, ground);
}

// The frame's gravity falls on the vertical velocity unless the entity rests
// on ground and that is asked to stop it.
void SV_FlyMoveGravity(prvm_edict_t *ent, float amount)
{
    if (sv_gameplayfix_nogravityonground.integer && (SV_WalkFlags(ent) & FL_ONGROUND))
        return;
    SV_WalkVector(ent, PRVM_FIELD_velocity)[2] -= amount;
}

// Puts the entity back where the walk's first slide left it.
struct sv_plainmove_t {
    float origin[3];
    float velocity[3];
    int flags;
    int groundentity;
};

sv_plainmove_t SV_RememberPlainMove(prvm_edict_t *ent)
{
    sv_plainmove_t plain;
    SV_Copy(plain.origin, SV_WalkVector(ent, PRVM_FIELD_origin));
    SV_Copy(plain.velocity, SV_WalkVector(ent, PRVM_FIELD_velocity));
    plain.flags = SV_WalkFlags(ent);
    plain.groundentity = PRVM_EdictField(SV_WalkProg(), ent, PRVM_FIELD_groundentity)->i;
    return plain;
}

void SV_RestorePlainMove(prvm_edict_t *ent, const sv_plainmove_t &plain)
{
    SV_Copy(SV_WalkVector(ent, PRVM_FIELD_origin), plain.origin);
    SV_Copy(SV_WalkVector(ent, PRVM_FIELD_velocity), plain.velocity);
    SV_WalkSetFlags(ent, plain.flags);
    PRVM_EdictField(SV_WalkProg(), ent, PRVM_FIELD_groundentity)->i = plain.groundentity;
}

// The checks and links that end every part of the walk.
void SV_WalkSettle(prvm_edict_t *ent)
{
    SV_SanitizeVelocity(ent);
    SV_LinkEdict(ent);
    SV_TouchTriggers(ent);
}

const char *SV_WalkClassname(prvm_edict_t *ent)
{
    prvm_prog_t *prog = SV_WalkProg();
    return PRVM_GetString(prog, PRVM_EdictField(prog, ent, PRVM_FIELD_classname)->i);
}

// Frees a stuck walker by the unstick search, or else by going back toward
// the last place it was known to be free; remembers that place while free.
void SV_WalkUnstick(prvm_edict_t *ent)
{
    const int number = PRVM_NUM_FOR_EDICT(SV_WalkProg(), ent);
    float offset[3] = {};
    switch (SV_FindUnstickOffset(ent, offset)) {
    case 1:
        SV_Copy(SV_WalkVector(ent, PRVM_FIELD_oldorigin), SV_WalkVector(ent, PRVM_FIELD_origin));
        return;
    case 2:
        Con_DevPrintf("Unstuck player entity %i (classname \"%s\") with offset %f %f %f.\n", number,
                      SV_WalkClassname(ent), double(offset[0]), double(offset[1]), double(offset[2]));
        return;
    default:
        break;
    }
    const float *oldorigin = SV_WalkVector(ent, PRVM_FIELD_oldorigin);
    const float *origin = SV_WalkVector(ent, PRVM_FIELD_origin);
    for (int k = 0; k < 3; k++)
        offset[k] = oldorigin[k] - origin[k];
    if (SV_TestEntityPosition(ent, offset)) {
        Con_DevPrintf("Stuck player entity %i (classname \"%s\").\n", number, SV_WalkClassname(ent));
        return;
    }
    Con_DevPrintf("Unstuck player entity %i (classname \"%s\") by restoring oldorigin.\n", number,
                  SV_WalkClassname(ent));
    SV_LinkEdict(ent);
}

// Whether a walker that met a wall may try to climb it.
bool SV_WalkMayStepUp(prvm_edict_t *ent, const float *startvelocity, int oldflags)
{
    if (std::fabs(startvelocity[0]) < SV_STILL_SPEED && std::fabs(startvelocity[1]) < SV_STILL_SPEED)
        return false;
    const int movetype = SV_WalkMovetype(ent);
    if (movetype == MOVETYPE_FLY)
        return true;
    if (movetype != MOVETYPE_WALK)
        return false;
    return sv_jumpstep.integer || (oldflags & FL_ONGROUND) || SV_WalkFloat(ent, PRVM_FIELD_waterlevel) != 0;
}

// Whether a walker that ran off its ground (and met no wall) follows it down.
bool SV_WalkMayStepDown(prvm_edict_t *ent, const float *startvelocity, int oldflags)
{
    return sv_gameplayfix_stepdown.integer && SV_WalkFloat(ent, PRVM_FIELD_waterlevel) < 3 &&
           startvelocity[2] < SV_STILL_SPEED && (oldflags & FL_ONGROUND) && !(SV_WalkFlags(ent) & FL_ONGROUND);
}

// Retries the frame's move from its start, sv_stepheight higher. False when
// the walk ends here (the step was refused or the program moved the entity).
bool SV_WalkStepUp(prvm_edict_t *ent, const float *startorigin, const float *startvelocity, bool applygravity,
                   const sv_plainmove_t &plain)
{
    SV_Copy(SV_WalkVector(ent, PRVM_FIELD_origin), startorigin);
    SV_Copy(SV_WalkVector(ent, PRVM_FIELD_velocity), startvelocity);
    trace_t trace;
    if (!SV_WalkPush(&trace, ent, 0, 0, sv_stepheight.value, true))
        return false;
    SV_WalkVector(ent, PRVM_FIELD_velocity)[2] = 0;
    float wallnormal[3] = {};
    const int clip = SV_FlyMove(ent, float(sv.frametime), applygravity, wallnormal, 0);
    SV_WalkVector(ent, PRVM_FIELD_velocity)[2] += startvelocity[2];
    if (clip & SV_BLOCKED_MOVED)
        return false;
    SV_WalkSettle(ent);
    if (clip && SV_HorizontallyClose(SV_WalkVector(ent, PRVM_FIELD_origin), plain.origin)) {
        // Relinked, so the world's index never holds the walker where it is not.
        SV_RestorePlainMove(ent, plain);
        SV_LinkEdict(ent);
        return false;
    }
    if ((clip & SV_BLOCKED_WALL) && sv_wallfriction.integer)
        SV_WallFriction(ent, wallnormal);
    return true;
}

// Pushes the walker down by a step; keeps the result only on a floor.
void SV_WalkStepDown(prvm_edict_t *ent, const float *startvelocity, const sv_plainmove_t &plain)
{
    trace_t trace;
    if (!SV_WalkPush(&trace, ent, 0, 0, float(startvelocity[2] * sv.frametime - sv_stepheight.value), true))
        return;
    if (!(trace.fraction < 1 && trace.plane.normal[2] > SV_FLOOR_NORMAL_Z))
        SV_RestorePlainMove(ent, plain);
    SV_WalkSettle(ent);
}

// True when a floor lies within one unit below the entity's box.
bool SV_WalkFloorBelow(prvm_edict_t *ent)
{
    const float *origin = SV_WalkVector(ent, PRVM_FIELD_origin);
    const float start[3] = {origin[0], origin[1], origin[2] + 1};
    const float end[3] = {origin[0], origin[1], origin[2] - 1};
    const trace_t trace = SV_TraceBox(start, SV_WalkVector(ent, PRVM_FIELD_mins), SV_WalkVector(ent, PRVM_FIELD_maxs),
                                      end, SV_WalkTraceType(ent), ent, SV_HitSuperContentsMask(ent), 0, 0,
                                      collision_extendmovelength.value);
    return trace.fraction < 1 && trace.plane.normal[2] > SV_FLOOR_NORMAL_Z;
}

} // namespace

int SV_TestEntityPosition(prvm_edict_t *ent, const float *offset)
{
    const int mask = SV_HitSuperContentsMask(ent);
    float *origin = SV_WalkVector(ent, PRVM_FIELD_origin);
    const float *mins = SV_WalkVector(ent, PRVM_FIELD_mins);
    const float *maxs = SV_WalkVector(ent, PRVM_FIELD_maxs);
    const float start[3] = {origin[0] + offset[0], origin[1] + offset[1], origin[2] + offset[2]};
    const int type = SV_WalkMovetype(ent) == MOVETYPE_FLY_WORLDONLY ? MOVE_WORLDONLY : MOVE_NOMONSTERS;
    const float extend = collision_extendmovelength.value;
    const trace_t trace = SV_TraceBox(start, mins, maxs, origin, type, ent, mask, 0, 0, extend);
    if (trace.startsupercontents & mask)
        return 1;
    const bool pointbox = mins[0] == maxs[0] && mins[1] == maxs[1] && mins[2] == maxs[2];
    if (SV_WorldHasClipNodes() && !pointbox && SV_BoxCornerInSolid(start, mins, maxs, mask))
        return 1;
    double distance = 0;
    for (int k = 0; k < 3; k++)
        distance += (trace.endpos[k] - origin[k]) * (trace.endpos[k] - origin[k]);
    if (distance >= 0.0001) {
        // The box stopped short of the origin: where it stopped is free, if
        // a box placed there agrees.
        const float candidate[3] = {float(trace.endpos[0]), float(trace.endpos[1]), float(trace.endpos[2])};
        const trace_t check = SV_TraceBox(candidate, mins, maxs, candidate, MOVE_NOMONSTERS, ent, mask, 0, 0, extend);
        if (check.startsolid)
            Con_Printf("SV_TestEntityPosition: trace.endpos detected to be in solid. NOT using it.\n");
        else
            SV_Copy(origin, candidate);
    }
    return 0;
}

int SV_CheckContentsTransition(prvm_edict_t *ent, int nativecontents)
{
    prvm_prog_t *prog = SV_WalkProg();
    const float watertype = SV_WalkFloat(ent, PRVM_FIELD_watertype);
    const int function = PRVM_EdictField(prog, ent, PRVM_FIELD_contentstransition)->i;
    if (watertype == float(nativecontents) || !function)
        return 0;
    VM_Parm(prog, 0)->f = watertype;
    VM_Parm(prog, 1)->f = float(nativecontents);
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = PRVM_NUM_FOR_EDICT(prog, ent);
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
    prog->execute_program(prog, function, "contentstransition: NULL function");
    return 1;
}

int SV_CheckWater(prvm_edict_t *ent)
{
    const float *origin = SV_WalkVector(ent, PRVM_FIELD_origin);
    float point[3] = {origin[0], origin[1], origin[2] + SV_WalkVector(ent, PRVM_FIELD_mins)[2] + 1};
    const int contents = Mod_Z1BSP_NativeContentsFromSuperContents(SV_PointSuperContents(point));
    if (SV_WalkFloat(ent, PRVM_FIELD_watertype) != 0)
        SV_CheckContentsTransition(ent, contents);
    // The transition function may have changed any field: read them again.
    float &waterlevel = SV_WalkFloat(ent, PRVM_FIELD_waterlevel);
    waterlevel = 0;
    SV_WalkFloat(ent, PRVM_FIELD_watertype) = float(CONTENTS_EMPTY);
    if (SV_PointSuperContents(point) & SUPERCONTENTS_LIQUIDSMASK) {
        SV_WalkFloat(ent, PRVM_FIELD_watertype) = float(contents);
        waterlevel = 1;
        origin = SV_WalkVector(ent, PRVM_FIELD_origin);
        point[2] = origin[2] + (SV_WalkVector(ent, PRVM_FIELD_mins)[2] + SV_WalkVector(ent, PRVM_FIELD_maxs)[2]) * 0.5f;
        if (SV_PointSuperContents(point) & SUPERCONTENTS_LIQUIDSMASK) {
            waterlevel = 2;
            point[2] = origin[2] + SV_WalkVector(ent, PRVM_FIELD_view_ofs)[2];
            if (SV_PointSuperContents(point) & SUPERCONTENTS_LIQUIDSMASK)
                waterlevel = 3;
        }
    }
    return waterlevel > 1;
}

void SV_WallFriction(prvm_edict_t *ent, const float *stepnormal)
{
    vec3_t forward, right, up;
    Angles_ToVectors(SV_WalkVector(ent, PRVM_FIELD_v_angle), forward, right, up);
    const float d = SV_Dot(stepnormal, forward) + 0.5f;
    if (d >= 0)
        return;
    float *velocity = SV_WalkVector(ent, PRVM_FIELD_velocity);
    const float into = SV_Dot(stepnormal, velocity);
    velocity[0] = (velocity[0] - stepnormal[0] * into) * (1 + d);
    velocity[1] = (velocity[1] - stepnormal[1] * into) * (1 + d);
}

int SV_FlyMove(prvm_edict_t *ent, float time, bool applygravity, float *stepnormal, float stepheight)
{
    if (time <= 0)
        return 0;
    float restorevelocity[3];
    SV_Copy(restorevelocity, SV_WalkVector(ent, PRVM_FIELD_velocity));
    const bool halfgravity = sv_gameplayfix_gravityunaffectedbyticrate.integer != 0;
    float gravity = 0;
    if (applygravity) {
        const float factor = SV_WalkFloat(ent, PRVM_FIELD_gravity);
        gravity = float(double(factor ? factor : 1.0f) * sv_gravity.value * sv.frametime);
        SV_FlyMoveGravity(ent, halfgravity ? gravity * 0.5f : gravity);
    }
    float primal[3], base[3];
    SV_Copy(primal, SV_WalkVector(ent, PRVM_FIELD_velocity));
    SV_Copy(base, primal);
    sv_clipplanes_t planes;
    int blocked = 0;
    float timeleft = time;
    for (int bump = 0; bump < SV_MAX_BUMPS; bump++) {
        if (SV_IsZero(SV_WalkVector(ent, PRVM_FIELD_velocity)))
            break;
        const float *velocity = SV_WalkVector(ent, PRVM_FIELD_velocity);
        const float push[3] = {velocity[0] * timeleft, velocity[1] * timeleft, velocity[2] * timeleft};
        trace_t trace;
        if (!SV_MoveAndImpact(&trace, ent, push, false)) {
            blocked |= SV_BLOCKED_MOVED;
            break;
        }
        if (trace.worldstartsolid && trace.allsolid) {
            SV_Copy(SV_WalkVector(ent, PRVM_FIELD_velocity), restorevelocity);
            return SV_BLOCKED_STUCK;
        }
        if (trace.fraction == 1)
            break;
        const float *normal = trace.plane.normal;
        if (normal[2] != 0) {
            if (normal[2] > SV_FLOOR_NORMAL_Z) {
                blocked |= SV_BLOCKED_FLOOR;
                SV_FlyMoveLand(ent, trace.ent);
            }
        } else if (stepheight != 0) {
            const sv_midstep_t step = SV_FlyMoveStep(ent, push, stepheight, &timeleft);
            if (step == SV_MIDSTEP_MOVED) {
                blocked |= SV_BLOCKED_MOVED;
                break;
            }
            if (step == SV_MIDSTEP_TAKEN) {
                planes.count = 0;
                continue;
            }
        } else {
            blocked |= SV_BLOCKED_WALL;
            if (stepnormal)
                SV_Copy(stepnormal, normal);
        }
        if (trace.fraction >= SV_MIN_PROGRESS) {
            SV_Copy(base, SV_WalkVector(ent, PRVM_FIELD_velocity));
            planes.count = 0;
        } else if (planes.count >= SV_MAX_CLIP_PLANES) {
            SV_Clear(SV_WalkVector(ent, PRVM_FIELD_velocity));
            blocked = SV_BLOCKED_STUCK;
            break;
        }
        timeleft = float(double(timeleft) * (1 - trace.fraction));
        SV_Copy(planes.normals[planes.count++], normal);
        float *current = SV_WalkVector(ent, PRVM_FIELD_velocity);
        if (!SV_ClipToPlanes(planes, base, current)) {
            SV_Clear(current);
            blocked = SV_BLOCKED_CORNERED;
            break;
        }
        if (SV_Dot(current, primal) <= 0) {
            SV_Clear(current);
            break;
        }
    }
    if (sv_gameplayfix_easierwaterjump.integer && (SV_WalkFlags(ent) & FL_WATERJUMP) && !(blocked & SV_BLOCKED_MOVED))
        SV_Copy(SV_WalkVector(ent, PRVM_FIELD_velocity), primal);
    if (applygravity && halfgravity)
        SV_FlyMoveGravity(ent, gravity * 0.5f);
    return blocked;
}

void SV_WalkMove(prvm_edict_t *ent)
{
    if (sv.frametime <= 0)
        return;
    if (sv_gameplayfix_unstickplayers.integer)
        SV_WalkUnstick(ent);
    const bool applygravity =
        !SV_CheckWater(ent) && SV_WalkMovetype(ent) == MOVETYPE_WALK && !(SV_WalkFlags(ent) & FL_WATERJUMP);
    SV_SanitizeVelocity(ent);
    const int oldflags = SV_WalkFlags(ent);
    float startorigin[3], startvelocity[3];
    SV_Copy(startorigin, SV_WalkVector(ent, PRVM_FIELD_origin));
    SV_Copy(startvelocity, SV_WalkVector(ent, PRVM_FIELD_velocity));
    const float multistep = sv_gameplayfix_stepmultipletimes.integer ? sv_stepheight.value : 0;
    int clip = SV_FlyMove(ent, float(sv.frametime), applygravity, nullptr, multistep);
    if (sv_gameplayfix_downtracesupportsongroundflag.integer && !(clip & SV_BLOCKED_FLOOR) && SV_WalkFloorBelow(ent))
        clip |= SV_BLOCKED_FLOOR;
    if (!(clip & SV_BLOCKED_FLOOR))
        SV_WalkSetFlags(ent, SV_WalkFlags(ent) & ~FL_ONGROUND);
    SV_WalkSettle(ent);
    if (clip & SV_BLOCKED_MOVED)
        return;
    if ((SV_WalkFlags(ent) & FL_WATERJUMP) || sv_nostep.integer)
        return;
    const sv_plainmove_t plain = SV_RememberPlainMove(ent);
    if (clip & SV_BLOCKED_WALL) {
        if (!SV_WalkMayStepUp(ent, startvelocity, oldflags) ||
            !SV_WalkStepUp(ent, startorigin, startvelocity, applygravity, plain))
            return;
    } else if (!SV_WalkMayStepDown(ent, startvelocity, oldflags)) {
        return;
    }
    SV_WalkStepDown(ent, startvelocity, plain);
}
