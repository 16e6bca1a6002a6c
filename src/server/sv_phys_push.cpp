// sv_phys_push.cpp - pushers: brush entities that move on their own clock,
// carry what stands on them and push what they run into, or undo the whole
// move when something cannot be got out of the way.
#include "server/sv_phys_push.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/console.h"
#include "core/mathlib.h"
#include "core/matrixlib.h"
#include "models/model_shared.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "server/sv_phys_toss.h"
#include "server/sv_touch.h"
#include "server/sv_world.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "world/collision.h"
#include "world/collision_clip.h"

namespace {

constexpr int SV_PUSH_MAX_MODELINDEX = MAX_MODELS - 1;
constexpr float SV_PUSH_REGION_MARGIN = 1;
constexpr double SV_PUSH_NUDGE_BEYOND = 1.0 / 32;  // past the contact plane, so the next trace starts free
constexpr int SV_PUSH_FACE_TRACES = 11;            // ten nudges per face, then one look whether it is free
constexpr int SV_PUSH_FACES = 6;

// One call's lists; SV_PushMove is not re-entrant, so they are shared.
prvm_edict_t *sv_pushcandidates[SV_MAX_EDICTSINBOX];
std::uint16_t sv_pushmoved[SV_MAX_EDICTSINBOX];  // entity numbers in the order they were moved
static_assert(SV_MAX_EDICTSINBOX <= 1 << 16, "moved entity numbers are 16 bits");

// What the candidates of one move are tested and pushed against.
struct sv_pusher_t {
    prvm_edict_t *ent;
    int number;
    float move[3];
    float turn[3];
    bool rotated;                          // turned before or during the move: carry by rotation
    vec3_t forward, left, up;              // the inverse of the turn
    float solid;
    float oldorigin[3], oldangles[3];
    float oldltime;
    float regionmins[3], regionmaxs[3];    // where candidates are looked for
    model_t *clipmodel;
    mat4_t matrix, inverse;                // at the final position
};

prvm_prog_t *SV_PushProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

server_edict_private_t *SV_PushPrivate(prvm_edict_t *ent)
{
    return reinterpret_cast<server_edict_private_t *>(ent->priv);
}

// Field pointers are re-read after every script call: the field store may move.
float *SV_PushVector(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return &PRVM_EdictField(SV_PushProg(), ent, field)->f;
}

float &SV_PushFloat(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return PRVM_EdictField(SV_PushProg(), ent, field)->f;
}

int SV_PushInt(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return VM_TruncateToInt(SV_PushFloat(ent, field));
}

void SV_PushCopy(float *to, const float *from)
{
    for (int k = 0; k < 3; k++)
        to[k] = from[k];
}

float SV_PushDot(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

bool SV_PushIsZero(const float *v)
{
    return v[0] == 0 && v[1] == 0 && v[2] == 0;
}

// Each angle into 0..360.
void SV_PushWrapAngles(prvm_edict_t *ent)
{
    float *angles = SV_PushVector(ent, PRVM_FIELD_angles);
    for (int k = 0; k < 3; k++)
        angles[k] = float(angles[k] - 360.0 * std::floor(double(angles[k]) / 360.0));
}

// The pusher's own move along velocity and avelocity over t seconds, unlinked.
void SV_PushAdvance(prvm_edict_t *ent, float t)
{
    float *origin = SV_PushVector(ent, PRVM_FIELD_origin);
    float *angles = SV_PushVector(ent, PRVM_FIELD_angles);
    const float *velocity = SV_PushVector(ent, PRVM_FIELD_velocity);
    const float *avelocity = SV_PushVector(ent, PRVM_FIELD_avelocity);
    for (int k = 0; k < 3; k++) {
        origin[k] += velocity[k] * t;
        angles[k] += avelocity[k] * t;
    }
    SV_PushFloat(ent, PRVM_FIELD_ltime) += t;
}

bool SV_PushNeverMoved(int movetype)
{
    return movetype == MOVETYPE_NONE || movetype == MOVETYPE_PUSH || movetype == MOVETYPE_NOCLIP ||
           movetype == MOVETYPE_FOLLOW || movetype == MOVETYPE_FLY_WORLDONLY;
}

bool SV_PushStandsOn(prvm_edict_t *c, const sv_pusher_t &p)
{
    return PRVM_EDICT_NUM(SV_PushProg(), PRVM_EdictField(SV_PushProg(), c, PRVM_FIELD_groundentity)->i) == p.ent;
}

// The region the pusher's bounds sweep over the move, one unit wider.
void SV_PushSweptRegion(prvm_edict_t *ent, const float *move, const float *turn, float *mins, float *maxs)
{
    const float *bmins = SV_PushVector(ent, PRVM_FIELD_mins);
    const float *bmaxs = SV_PushVector(ent, PRVM_FIELD_maxs);
    // A model slot that holds no model leaves the entity's own box, as its link does.
    if (const model_t *model = SV_GetModelByIndex(SV_PushInt(ent, PRVM_FIELD_modelindex))) {
        if (turn[0] || turn[2]) {
            bmins = model->rotatedmins;
            bmaxs = model->rotatedmaxs;
        } else if (turn[1]) {
            bmins = model->yawmins;
            bmaxs = model->yawmaxs;
        } else {
            bmins = model->normalmins;
            bmaxs = model->normalmaxs;
        }
    }
    const float *origin = SV_PushVector(ent, PRVM_FIELD_origin);
    for (int k = 0; k < 3; k++) {
        const float low = move[k] > 0 ? 0 : move[k];
        const float high = move[k] > 0 ? move[k] : 0;
        mins[k] = bmins[k] + origin[k] + low - SV_PUSH_REGION_MARGIN;
        maxs[k] = bmaxs[k] + origin[k] + high + SV_PUSH_REGION_MARGIN;
    }
}

// Whether c's box at its origin is inside the pusher at its final position.
bool SV_PushInside(const sv_pusher_t &p, prvm_edict_t *c, int mask)
{
    server_edict_private_t *priv = SV_PushPrivate(p.ent);
    const skeleton_t *skeleton = nullptr;
    if (priv->anim.skeleton_bones) {
        priv->skeleton = {priv->anim.skeleton_model, priv->anim.skeleton_bones, priv->anim.skeleton_numbones};
        skeleton = &priv->skeleton;
    }
    const float *origin = SV_PushVector(c, PRVM_FIELD_origin);
    trace_t trace;
    Collision_ClipToGenericEntity(&trace, p.clipmodel, priv->frameblend, skeleton,
                                  SV_PushVector(p.ent, PRVM_FIELD_mins), SV_PushVector(p.ent, PRVM_FIELD_maxs),
                                  collision_extendmovelength.value, SUPERCONTENTS_BODY, &p.matrix, &p.inverse, origin,
                                  SV_PushVector(c, PRVM_FIELD_mins), SV_PushVector(c, PRVM_FIELD_maxs), origin, mask, 0,
                                  0);
    return trace.startsolid;
}

// c's way along the pusher's move, turned about the pusher's origin.
void SV_PushVectorFor(const sv_pusher_t &p, prvm_edict_t *c, const float *pivot, float *push)
{
    SV_PushCopy(push, p.move);
    if (!p.rotated)
        return;
    const float *origin = SV_PushVector(c, PRVM_FIELD_origin);
    const float *pusherorigin = SV_PushVector(p.ent, PRVM_FIELD_origin);
    vec3_t o;
    for (int k = 0; k < 3; k++)
        o[k] = origin[k] - pusherorigin[k] + pivot[k];
    const vec3_t turned = {SV_PushDot(o, p.forward), SV_PushDot(o, p.left), SV_PushDot(o, p.up)};
    for (int k = 0; k < 3; k++)
        push[k] += turned[k] - o[k];
}

// Nudges stuck off what the free box meets when widened to c's face of the
// box on that side; false when it cannot get there.
bool SV_PushNudgeFace(prvm_edict_t *c, int axis, bool maxside, const float *boxmins, const float *boxmaxs,
                      const float *freemins, const float *freemaxs, float *stuck)
{
    const int mask = SV_HitSuperContentsMask(c);
    for (int attempt = 0; attempt < SV_PUSH_FACE_TRACES; attempt++) {
        float test[3];
        SV_PushCopy(test, stuck);
        test[axis] += maxside ? boxmaxs[axis] - freemaxs[axis] : boxmins[axis] - freemins[axis];
        const trace_t trace = SV_TraceBox(stuck, freemins, freemaxs, test, MOVE_NOMONSTERS, c, mask, 0, 0,
                                          collision_extendmovelength.value);
        if (trace.bmodelstartsolid)
            return false;
        if (trace.fraction >= 1)
            return true;
        const float *n = trace.plane.normal;
        const double nudge = n[0] * (trace.endpos[0] - test[0]) + n[1] * (trace.endpos[1] - test[1]) +
                             n[2] * (trace.endpos[2] - test[2]) + SV_PUSH_NUDGE_BEYOND;
        for (int k = 0; k < 3; k++)
            stuck[k] = float(stuck[k] + n[k] * nudge);
    }
    return false;
}

// Frees c by widening a point box at its centre face by face (z, y, x; min
// side first) to its full box. True with c's origin placed where it is free.
bool SV_PushNudgeOut(prvm_edict_t *c, const float *pivot)
{
    float boxmins[3], boxmaxs[3], stuck[3], freemins[3], freemaxs[3];
    SV_PushCopy(boxmins, SV_PushVector(c, PRVM_FIELD_mins));
    SV_PushCopy(boxmaxs, SV_PushVector(c, PRVM_FIELD_maxs));
    SV_PushCopy(stuck, SV_PushVector(c, PRVM_FIELD_origin));
    SV_PushCopy(freemins, pivot);
    SV_PushCopy(freemaxs, pivot);
    for (int face = 0; face < SV_PUSH_FACES; face++) {
        const int axis = 2 - face / 2;
        const bool maxside = face % 2;
        if (!SV_PushNudgeFace(c, axis, maxside, boxmins, boxmaxs, freemins, freemaxs, stuck))
            return false;
        if (maxside)
            freemaxs[axis] = boxmaxs[axis];
        else
            freemins[axis] = boxmins[axis];
    }
    SV_PushCopy(SV_PushVector(c, PRVM_FIELD_origin), stuck);
    return true;
}

// Puts the pusher and every entity moved so far back where they were.
void SV_PushUndo(const sv_pusher_t &p, int moved)
{
    SV_PushCopy(SV_PushVector(p.ent, PRVM_FIELD_origin), p.oldorigin);
    SV_PushCopy(SV_PushVector(p.ent, PRVM_FIELD_angles), p.oldangles);
    SV_PushFloat(p.ent, PRVM_FIELD_ltime) = p.oldltime;
    SV_LinkEdict(p.ent);
    prvm_prog_t *prog = SV_PushProg();
    for (int i = 0; i < moved; i++) {
        prvm_edict_t *e = prog->edicts + sv_pushmoved[i];
        const server_edict_private_t *priv = SV_PushPrivate(e);
        SV_PushCopy(SV_PushVector(e, PRVM_FIELD_origin), priv->pushed_from_origin);
        SV_PushCopy(SV_PushVector(e, PRVM_FIELD_angles), priv->pushed_from_angles);
        SV_LinkEdict(e);
    }
}

void SV_PushCallBlocked(const sv_pusher_t &p, prvm_edict_t *blocker)
{
    prvm_prog_t *prog = SV_PushProg();
    const int blocked = PRVM_EdictField(prog, p.ent, PRVM_FIELD_blocked)->i;
    if (!blocked)
        return;
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = p.number;
    PRVM_GlobalField(prog, PRVM_GLOBAL_other)->i = PRVM_NUM_FOR_EDICT(prog, blocker);
    prog->execute_program(prog, blocked, "ZH function self.blocked is missing");
}

enum sv_pushresult_t { SV_PUSH_NEXT, SV_PUSH_BLOCKED };

// What a candidate that cannot be freed does: nothing at zero width,
// shrinks when not solid, else blocks.
sv_pushresult_t SV_PushStuck(prvm_edict_t *c)
{
    float *mins = SV_PushVector(c, PRVM_FIELD_mins);
    float *maxs = SV_PushVector(c, PRVM_FIELD_maxs);
    if (mins[0] == maxs[0])
        return SV_PUSH_NEXT;
    const int solid = SV_PushInt(c, PRVM_FIELD_solid);
    if (solid != SOLID_NOT && solid != SOLID_TRIGGER)
        return SV_PUSH_BLOCKED;
    mins[0] = mins[1] = 0;
    SV_PushCopy(maxs, mins);
    return SV_PUSH_NEXT;
}

// Carries or pushes one candidate; the list entry is appended before it moves.
sv_pushresult_t SV_PushCandidate(const sv_pusher_t &p, prvm_edict_t *c, int *moved)
{
    if (SV_PushNeverMoved(SV_PushInt(c, PRVM_FIELD_movetype)))
        return SV_PUSH_NEXT;
    prvm_prog_t *prog = SV_PushProg();
    const int number = PRVM_NUM_FOR_EDICT(prog, c);
    if (PRVM_EdictField(prog, c, PRVM_FIELD_owner)->i == p.number ||
        PRVM_EdictField(prog, p.ent, PRVM_FIELD_owner)->i == number)
        return SV_PUSH_NEXT;
    server_edict_private_t *priv = SV_PushPrivate(c);
    priv->force_water_check = 1;
    const int mask = SV_HitSuperContentsMask(c);
    const bool rides = (SV_PushInt(c, PRVM_FIELD_flags) & FL_ONGROUND) && SV_PushStandsOn(c, p);
    if (!rides && !SV_PushInside(p, c, mask))
        return SV_PUSH_NEXT;

    float pivot[3], push[3];
    const float *mins = SV_PushVector(c, PRVM_FIELD_mins);
    const float *maxs = SV_PushVector(c, PRVM_FIELD_maxs);
    for (int k = 0; k < 3; k++)
        pivot[k] = mins[k] + (maxs[k] - mins[k]) * 0.5f;
    SV_PushVectorFor(p, c, pivot, push);
    SV_PushCopy(priv->pushed_from_origin, SV_PushVector(c, PRVM_FIELD_origin));
    SV_PushCopy(priv->pushed_from_angles, SV_PushVector(c, PRVM_FIELD_angles));
    sv_pushmoved[(*moved)++] = std::uint16_t(number);

    if (SV_PushInt(c, PRVM_FIELD_movetype) == MOVETYPE_PHYSICS) {
        float *origin = SV_PushVector(c, PRVM_FIELD_origin);
        for (int k = 0; k < 3; k++)
            origin[k] += push[k];
        SV_LinkEdict(c);
        SV_TouchTriggers(c);
        return SV_PUSH_NEXT;
    }

    // The pusher must not stop the entity it moves.
    SV_PushFloat(p.ent, PRVM_FIELD_solid) = SOLID_NOT;
    trace_t trace;
    const bool stayed = SV_MoveAndImpact(&trace, c, push, true);
    SV_PushVector(c, PRVM_FIELD_angles)[1] += float(trace.fraction) * p.turn[1];
    SV_PushFloat(p.ent, PRVM_FIELD_solid) = p.solid;
    if (!stayed)
        return SV_PUSH_NEXT;

    // A walker keeps its footing while carried; others only after a full ride.
    if (SV_PushInt(c, PRVM_FIELD_movetype) != MOVETYPE_WALK && (trace.fraction < 1 || !SV_PushStandsOn(c, p))) {
        float &flags = SV_PushFloat(c, PRVM_FIELD_flags);
        flags = float(VM_TruncateToInt(flags) & ~FL_ONGROUND);
    }
    if (!SV_PushInside(p, c, mask))
        return SV_PUSH_NEXT;
    if (SV_PushNudgeOut(c, pivot)) {
        const float still[3] = {0, 0, 0};
        SV_MoveAndImpact(&trace, c, still, true);
        return SV_PUSH_NEXT;
    }
    return SV_PushStuck(c);
}

// Checks the pusher, keeps its place and moves it alone. False when that is
// all: a pusher that is not solid moved by itself, or the call was refused.
bool SV_PushBegin(sv_pusher_t &p, float t)
{
    prvm_edict_t *ent = p.ent;
    const float solid = SV_PushFloat(ent, PRVM_FIELD_solid);
    switch (VM_TruncateToInt(solid)) {
    case SOLID_NOT:
    case SOLID_TRIGGER:
        SV_PushAdvance(ent, t);
        SV_PushWrapAngles(ent);
        SV_LinkEdict(ent);
        return false;
    case SOLID_BBOX:
    case SOLID_SLIDEBOX:
    case SOLID_BSP:
    case SOLID_CORPSE:
        break;
    default:
        Con_Printf("SV_PushMove: entity #%i, unrecognized solid type %f\n", p.number, double(solid));
        return false;
    }
    const float modelindex = SV_PushFloat(ent, PRVM_FIELD_modelindex);
    const int index = VM_TruncateToInt(modelindex);
    if (index < 1 || index > SV_PUSH_MAX_MODELINDEX) {
        Con_Printf("SV_PushMove: entity #%i has an invalid modelindex %f\n", p.number, double(modelindex));
        return false;
    }
    const float *angles = SV_PushVector(ent, PRVM_FIELD_angles);
    const float *velocity = SV_PushVector(ent, PRVM_FIELD_velocity);
    const float *avelocity = SV_PushVector(ent, PRVM_FIELD_avelocity);
    p.rotated = SV_PushDot(angles, angles) + SV_PushDot(avelocity, avelocity) > 0;
    for (int k = 0; k < 3; k++) {
        p.move[k] = velocity[k] * t;
        p.turn[k] = avelocity[k] * t;
    }
    SV_PushSweptRegion(ent, p.move, p.turn, p.regionmins, p.regionmaxs);
    const vec3_t back = {-p.turn[0], -p.turn[1], -p.turn[2]};
    Angles_ToVectorsFLU(back, p.forward, p.left, p.up);
    SV_PushCopy(p.oldorigin, SV_PushVector(ent, PRVM_FIELD_origin));
    SV_PushCopy(p.oldangles, angles);
    p.oldltime = SV_PushFloat(ent, PRVM_FIELD_ltime);
    SV_PushAdvance(ent, t);
    SV_LinkEdict(ent);

    p.clipmodel = SV_GetModelFromEdict(ent);
    const float *origin = SV_PushVector(ent, PRVM_FIELD_origin);
    angles = SV_PushVector(ent, PRVM_FIELD_angles);
    Mat4_CreateFromOriginAnglesScale(&p.matrix, origin[0], origin[1], origin[2], angles[0], angles[1], angles[2], 1);
    Mat4_InvertSimple(&p.inverse, &p.matrix);
    p.solid = solid;
    return true;
}

} // namespace

void SV_PushMove(prvm_edict_t *pusher, float movetime)
{
    if (SV_PushIsZero(SV_PushVector(pusher, PRVM_FIELD_velocity)) &&
        SV_PushIsZero(SV_PushVector(pusher, PRVM_FIELD_avelocity))) {
        SV_PushFloat(pusher, PRVM_FIELD_ltime) += movetime;
        return;
    }
    sv_pusher_t p{};
    p.ent = pusher;
    p.number = PRVM_NUM_FOR_EDICT(SV_PushProg(), pusher);
    if (!SV_PushBegin(p, movetime))
        return;
    if (SV_PushInt(pusher, PRVM_FIELD_movetype) != MOVETYPE_FAKEPUSH) {
        const int found = SV_EntitiesInBox(p.regionmins, p.regionmaxs, SV_MAX_EDICTSINBOX, sv_pushcandidates);
        const int count = std::min(found, SV_MAX_EDICTSINBOX);
        int moved = 0;
        for (int i = 0; i < count; i++) {
            prvm_edict_t *c = sv_pushcandidates[i];
            if (SV_PushCandidate(p, c, &moved) == SV_PUSH_BLOCKED) {
                SV_PushUndo(p, moved);
                SV_PushCallBlocked(p, c);
                break;
            }
        }
    }
    SV_PushWrapAngles(pusher);
}

void SV_Physics_Pusher(prvm_edict_t *ent)
{
    prvm_prog_t *prog = SV_PushProg();
    const float oldltime = SV_PushFloat(ent, PRVM_FIELD_ltime);
    const float thinktime = SV_PushFloat(ent, PRVM_FIELD_nextthink);
    float movetime = float(sv.frametime);
    if (oldltime + sv.frametime > thinktime)
        movetime = thinktime - oldltime;
    if (movetime > 0)
        SV_PushMove(ent, movetime);
    if (thinktime > oldltime && thinktime <= SV_PushFloat(ent, PRVM_FIELD_ltime)) {
        SV_PushFloat(ent, PRVM_FIELD_nextthink) = 0;
        PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
        PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = PRVM_NUM_FOR_EDICT(prog, ent);
        PRVM_GlobalField(prog, PRVM_GLOBAL_other)->i = 0;
        prog->execute_program(prog, PRVM_EdictField(prog, ent, PRVM_FIELD_think)->i,
                              "ZH function self.think is missing");
    }
}
