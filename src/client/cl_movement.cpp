// cl_movement.cpp - movement prediction. The physics mirrors the server's
// player movement, so that the player drawn at once lands where the server
// later puts it.
#include "client/cl_movement.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "client/cl_collision.h"
#include "client/cl_input.h"
#include "client/client.h"
#include "core/com_game.h"
#include "core/cvar.h"
#include "core/mathlib.h"
#include "server/server.h"
#include "world/collision.h"

namespace {

// Replays the moves the server has not yet executed on top of the last state received from it. The
// settings are read first, from server stats or local variables; the replay then starts at the
// player entity's origin and runs each unanswered move, oldest first, through swimming, ground or
// air physics. Those three change the velocity and leave the position to the shared slide move,
// which also refreshes hull, ground and water state. One movement_state_t carries everything
// between steps, and the result goes into cl as the predicted origin and velocity.
constexpr int CL_MASK_PLAYERCLIP = SUPERCONTENTS_SOLID | SUPERCONTENTS_PLAYERCLIP;
// Movement traces also stop at bodies; the unstick test uses the mask above without them, so
// overlapping a body does not push the origin away.
constexpr int CL_MASK_PLAYERBODY = CL_MASK_PLAYERCLIP | SUPERCONTENTS_BODY;
constexpr float CL_DEGREES_PER_RADIAN = 57.2957763671875f;

float CL_Dot(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

float CL_Length(const float *v)
{
    return std::sqrt(CL_Dot(v, v));
}

float CL_HorizontalSpeed(const float *v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1]);
}

bool CL_IsZero(const float *v)
{
    return v[0] == 0 && v[1] == 0 && v[2] == 0;
}

// A zero vector gives zeros instead of a division by zero. The length is taken before anything is
// written, so v and out may be the same array, as several callers here use it.
void CL_Normalized(const float *v, float *out)
{
    const float length = CL_Length(v);
    for (int i = 0; i < 3; i++)
        out[i] = length > 0 ? v[i] / length : 0;
}

// Stats are stored as integers, and a float stat carries its bit pattern. 800.0 arrives as the
// integer 1145569280, so a numeric conversion would give a useless value.
float CL_StatFloat(int stat)
{
    return std::bit_cast<float>(cl.stats[stat]);
}

// A negative setting means "use the fallback"; 0 is a real value and is kept.
float CL_ValueOr(const cvar_t &own, const cvar_t &fallback)
{
    return own.value < 0 ? fallback.value : own.value;
}

bool CL_PredictedProtocolIsKJ()
{
    return cls.protocol == PROTOCOL_KJ;
}

trace_t CL_MoveTraceBox(const movement_state_t *s, const float *start, const float *mins, const float *maxs,
                        const float *end, int mask)
{
    trace_t trace;
    CL_TraceBox(&trace, start, mins, maxs, end, MOVE_NORMAL, collision_extendmovelength.value, s->self, mask, 0, 0,
                1, 1, nullptr, 1);
    return trace;
}

trace_t CL_MoveTraceHull(const movement_state_t *s, const float *start, const float *end, int mask)
{
    return CL_MoveTraceBox(s, start, s->mins, s->maxs, end, mask);
}

// Reads what the point lies in from the trace's start contents, so the caller can mask out the
// liquids.
int CL_MovePointContents(const movement_state_t *s, const float *point)
{
    trace_t trace;
    CL_TracePoint(&trace, point, MOVE_NOMONSTERS, s->self, 0, 0, 0, 1, 0, nullptr, 0);
    return trace.startsupercontents;
}

bool CL_MovePointSolid(const movement_state_t *s, const float *point)
{
    trace_t trace;
    CL_TracePoint(&trace, point, MOVE_NOMONSTERS, s->self, SUPERCONTENTS_SOLID, 0, 0, 1, 0, nullptr, 0);
    return trace.startsolid != 0;
}

void CL_SetHull(movement_state_t *s, const float *mins, const float *maxs)
{
    std::copy_n(mins, 3, s->mins);
    std::copy_n(maxs, 3, s->maxs);
}

// The 27 unstick offsets: centre, single axes, flat diagonals, then the
// eight flat ones raised and lowered by 1/8.
void CL_UnstickOffset(int i, float *offset)
{
    constexpr float e = 0.125f;
    static constexpr float flat[9][2] = {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1},
                                         {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    // Offsets 0 to 2 are the centre, then up and down by 1/8.
    if (i < 3) {
        offset[0] = offset[1] = 0;
        offset[2] = i == 0 ? 0 : i == 1 ? e : -e;
        return;
    }
    // Indices 3 to 10 map to the flat entries 1 to 8, and 11 to 18 and 19 to 26 run through the
    // same eight again. Index 12 gives j = 2, so the offset is (0.125, 0, 0.125).
    const int j = i < 11 ? i - 2 : (i - 11) % 8 + 1;
    offset[0] = flat[j][0] * e;
    offset[1] = flat[j][1] * e;
    offset[2] = i < 11 ? 0 : i < 19 ? e : -e;
}

// Takes the first offset at which the crouching hull is free, the unmoved origin being tried
// first. If all 27 are blocked, the origin stays as it is. The crouching hull is used because the
// standing one is chosen only afterwards, when there is room for it.
void CL_Unstick(movement_state_t *s)
{
    for (int i = 0; i < 27; i++) {
        float offset[3], point[3];
        CL_UnstickOffset(i, offset);
        for (int k = 0; k < 3; k++)
            point[k] = s->origin[k] + offset[k];
        const trace_t trace = CL_MoveTraceBox(s, point, cl.player_crouch_mins, cl.player_crouch_maxs, point,
                                              CL_MASK_PLAYERCLIP);
        if (!trace.startsolid) {
            std::copy_n(point, 3, s->origin);
            return;
        }
    }
}

// Crouching takes effect at once, but standing up needs room: a crouched player whose standing
// hull would start in something solid keeps the small hull and the crouched flag until a later
// call finds space.
void CL_ChooseHull(movement_state_t *s)
{
    if (s->cmd.crouch) {
        CL_SetHull(s, cl.player_crouch_mins, cl.player_crouch_maxs);
        s->crouched = 1;
        return;
    }
    if (s->crouched) {
        const trace_t trace =
            CL_MoveTraceBox(s, s->origin, cl.player_stand_mins, cl.player_stand_maxs, s->origin, CL_MASK_PLAYERBODY);
        if (trace.startsolid) {
            CL_SetHull(s, cl.player_crouch_mins, cl.player_crouch_maxs);
            return;
        }
        s->crouched = 0;
    }
    CL_SetHull(s, cl.player_stand_mins, cl.player_stand_maxs);
}

// Removes the part of the velocity that goes into the plane.
void CL_ClipVelocity(float *velocity, const float *normal)
{
    // With velocity (300, 0, -100) and an upward normal (0, 0, 1), into is -100 and the result is
    // (300, 0, 0). Motion away from the plane would be removed just the same, so callers must
    // first know that the move goes into it.
    const float into = CL_Dot(velocity, normal);
    for (int i = 0; i < 3; i++)
        velocity[i] -= normal[i] * into;
}

// Looks from one unit above the origin to one unit below it. A surface counts as ground when its
// normal's z is above 0.7, a slope of up to about 45 degrees.
void CL_FindGround(movement_state_t *s)
{
    const float start[3] = {s->origin[0], s->origin[1], s->origin[2] + 1};
    const float end[3] = {s->origin[0], s->origin[1], s->origin[2] - 1};
    const trace_t trace = CL_MoveTraceHull(s, start, end, CL_MASK_PLAYERBODY);
    if (trace.fraction < 1 && trace.plane.normal[2] > 0.7) {
        s->onground = 1;
        // Only downward motion into the ground is removed; a velocity leaving the surface, such as
        // a jump, stays whole.
        if (CL_Dot(s->velocity, trace.plane.normal) < 0)
            CL_ClipVelocity(s->velocity, trace.plane.normal);
        return;
    }
    s->onground = 0;
}

// Probes three heights in turn: one unit above the hull's bottom, the hull's middle, and 22 units
// above the origin. Each probe runs only if the one below it was in liquid, so the level goes from
// 0 to 3 without gaps. The liquid type comes from the lowest point alone.
void CL_FindWaterLevel(movement_state_t *s)
{
    float point[3] = {s->origin[0], s->origin[1], s->origin[2] + s->mins[2] + 1};
    s->watertype = CL_MovePointContents(s, point) & SUPERCONTENTS_LIQUIDSMASK;
    s->waterlevel = 0;
    if (!s->watertype)
        return;
    s->waterlevel = 1;
    point[2] = s->origin[2] + (s->mins[2] + s->maxs[2]) * 0.5f;
    if (!(CL_MovePointContents(s, point) & SUPERCONTENTS_LIQUIDSMASK))
        return;
    s->waterlevel = 2;
    point[2] = s->origin[2] + 22;
    if (CL_MovePointContents(s, point) & SUPERCONTENTS_LIQUIDSMASK)
        s->waterlevel = 3;
}

// A blocked move along a wall tries the same move raised by the step height,
// then settles; the step counts only when it went on further than the wall.
void CL_TryStep(movement_state_t *s, const float *target, trace_t *trace)
{
    const float raised[3] = {s->origin[0], s->origin[1], s->origin[2] + cl.movevars_stepheight};
    const float raisedtarget[3] = {target[0], target[1], raised[2]};
    const trace_t up = CL_MoveTraceHull(s, raised, raisedtarget, CL_MASK_PLAYERBODY);
    // There is no room for the hull at the raised height, so the caller's blocked trace stands.
    if (up.startsolid)
        return;
    // From where the raised move ended, the hull is lowered back to the starting height, so it
    // comes to rest on top of the step.
    const float top[3] = {float(up.endpos[0]), float(up.endpos[1]), float(up.endpos[2])};
    const float bottom[3] = {top[0], top[1], s->origin[2]};
    const trace_t down = CL_MoveTraceHull(s, top, bottom, CL_MASK_PLAYERBODY);
    // Ending within 1/32 of the blocked move on both axes means the step gained nothing, and the
    // wall hit is kept.
    if (std::fabs(down.endpos[0] - trace->endpos[0]) < 1.0 / 32 &&
        std::fabs(down.endpos[1] - trace->endpos[1]) < 1.0 / 32)
        return;
    // The fraction and plane come from the raised move, so the slide goes on as if the step had
    // not been in the way. Only the end position is the lowered one.
    trace->fraction = up.fraction;
    trace->plane = up.plane;
    std::copy_n(down.endpos, 3, trace->endpos);
}

float CL_Clamp(float v, float lo, float hi)
{
    return std::min(std::max(v, lo), hi);
}

// How much of a move points along angle a (degrees from straight ahead): 1
// exactly along it, 0 from 45 degrees off.
float CL_MoveDirection(const move_command_t &cmd, float a)
{
    if (cmd.forwardmove == 0 && cmd.sidemove == 0)
        return 0;
    // The angle of the move is 0 straight ahead and 90 to the right. The double fmod wraps the
    // difference into -180 to 180 before it is scaled, so that 1 stands for 45 degrees. A move
    // 22.5 degrees off gives 0.5.
    float e = a - std::atan2(cmd.sidemove, cmd.forwardmove) * CL_DEGREES_PER_RADIAN;
    e = (std::fmod(std::fmod(e + 180, 360) + 360, 360) - 180) / 45;
    return std::fabs(e) > 1 ? 0 : 1 - std::fabs(e);
}

// a moved toward b by the strafe amount k, geometrically.
float CL_GeomLerp(float a, float k, float b)
{
    if (a == 0)
        return k < 1 ? 0 : b;
    if (b == 0)
        return k > 0 ? 0 : a;
    return a * std::pow(std::fabs(b / a), k);
}

// The values of one air move. wishspeed0 is the requested speed before the air cap, wishspeed the
// capped one that strafing may lower further, and wishspeed2 the capped one before that strafe
// limit. The sign of accelqw selects a speed clamp and its size the blend.
struct cl_airwish_t {
    float wishdir[3];
    float wishspeed, wishspeed0, wishspeed2;
    float accel, accelqw;
    float t;
};

void CL_AirStrafeAdjust(movement_state_t *s, cl_airwish_t *w)
{
    if (cl.movevars_airstopaccelerate != 0) {
        float flat[3] = {s->velocity[0], s->velocity[1], 0}, dir[3];
        CL_Normalized(flat, dir);
        // The more the wish opposes the current horizontal motion, the closer the acceleration
        // gets to the stop value: fully reversed uses all of it, and at a right angle or less
        // none.
        w->accel += (cl.movevars_airstopaccelerate - w->accel) * std::max(0.0f, -CL_Dot(dir, w->wishdir));
    }
    // The strafe amount: 1 for a pure sideways move and 0 once the move is 45 degrees or more from
    // both sides. At most one of the two terms is above zero.
    const float k = CL_MoveDirection(s->cmd, -90) + CL_MoveDirection(s->cmd, 90);
    if (cl.movevars_maxairstrafespeed != 0)
        w->wishspeed = std::min(w->wishspeed, CL_GeomLerp(cl.movevars_maxairspeed, k, cl.movevars_maxairstrafespeed));
    if (cl.movevars_airstrafeaccelerate != 0)
        w->accel = CL_GeomLerp(cl.movevars_airaccelerate, k, cl.movevars_airstrafeaccelerate);
    if (cl.movevars_airstrafeaccel_kj != 0) {
        const float chosen = k > 0.5f ? cl.movevars_airstrafeaccel_kj : cl.movevars_airaccel_kj;
        const float sign = chosen >= 0 ? 1.0f : -1.0f;
        // The blend works on one minus the size, and the sign is put back afterwards, taken from
        // the strafe value only when strafing outweighs the rest.
        w->accelqw = sign * (1 - CL_GeomLerp(1 - std::fabs(cl.movevars_airaccel_kj), k,
                                             1 - std::fabs(cl.movevars_airstrafeaccel_kj)));
    }
}

// This replaces the ordinary air acceleration for a pure forward or back move that does not oppose
// the current velocity; any sideways input turns it off.
bool CL_BunnyApplies(const movement_state_t *s, const cl_airwish_t &w)
{
    return cl.movevars_bunny_turnaccel != 0 && CL_Dot(s->velocity, w.wishdir) > 0 && s->cmd.sidemove == 0 &&
           s->cmd.forwardmove != 0;
}

void CL_BunnyAccelerate(movement_state_t *s, const cl_airwish_t &w)
{
    if (w.wishspeed2 == 0)
        return;
    const float c = CL_HorizontalSpeed(s->velocity);
    const float maxair = cl.movevars_maxairspeed;
    float wanted;
    // Well below the wished speed, the target grows toward it and is capped there. The 1.01 leaves
    // a small margin, so a player already about at that speed goes to the other branch.
    if (w.wishspeed2 > c * 1.01f) {
        wanted = std::min(c + cl.movevars_bunny_airforwardaccel * maxair * w.t, w.wishspeed2);
    } else {
        // A top speed equal to the air speed would divide by zero: that term
        // then adds nothing, rather than a NaN that spreads into every move.
        const float span = cl.movevars_bunny_topspeed - maxair;
        // The gain fades as speed nears the top: with a top of 925, an air speed of 320 and a
        // current speed of 622.5 it is 302.5 / 605 = 0.5, and from 925 on it is 0.
        const float gain = span != 0 ? std::max(0.0f, (cl.movevars_bunny_topspeed - c) / span) : 0;
        wanted = std::max(c, maxair) + gain * cl.movevars_bunny_accel * maxair * w.t;
    }
    // The velocity change needed to reach the target, with z left at 0 so that the vertical speed
    // is untouched. Its length is kept in n before it is normalized, so the step below cannot
    // overshoot.
    float a[3] = {w.wishdir[0] * wanted - s->velocity[0], w.wishdir[1] * wanted - s->velocity[1], 0};
    const float n = CL_Length(a);
    CL_Normalized(a, a);
    const float step = std::min(cl.movevars_bunny_turnaccel * maxair * w.t, n);
    const float flat[3] = {s->velocity[0], s->velocity[1], 0};
    float dir[3];
    CL_Normalized(flat, dir);
    const float q = CL_Dot(a, dir);
    // Where the change points backward, only the given ratio of that part is kept: with 0.8, a
    // backward part of -0.5 becomes -0.4, leaving more of the step for turning.
    if (cl.movevars_bunny_backtosideratio < 1 && q < 0)
        for (int i = 0; i < 3; i++)
            a[i] -= dir[i] * (1 - cl.movevars_bunny_backtosideratio) * q;
    for (int i = 0; i < 3; i++)
        s->velocity[i] += a[i] * step;
}

void CL_AirAccelerate(movement_state_t *s, cl_airwish_t w)
{
    const float stretch = cl.movevars_airaccel_kj_stretchfactor;
    // The sign of accelqw is read here, before its absolute value is taken below. A result of -1
    // turns off the speed clamp near the end.
    const float clampfactor = stretch > 0 ? stretch : w.accelqw < 0 ? 1 : -1;
    float accelqw = std::fabs(w.accelqw);
    // The step is normally scaled by the uncapped wish speed. With acceleration 10, 0.02 s, a wish
    // of 320 and a cap of 30, the step is 64; with this flag it is 6.
    if (cl.moveflags & MOVEFLAG_KJWORLDACCEL)
        w.wishspeed0 = w.wishspeed;
    float v = CL_Dot(s->velocity, w.wishdir);
    const float vz = s->velocity[2];
    // The velocity is split into v along the wish and p across it. The wish is flat, so the
    // vertical speed is in neither; it is saved in vz and added back at the end.
    float p[3] = {s->velocity[0] - v * w.wishdir[0], s->velocity[1] - v * w.wishdir[1], -v * w.wishdir[2]};
    const float step = w.accel * w.t * w.wishspeed0;
    float cur = CL_HorizontalSpeed(s->velocity);
    const float limit = cl.movevars_airspeedlimit_nonkj;
    if (limit > 0) {
        const float bound = std::max(w.wishspeed, std::min(cur, limit));
        // Moves the blend toward 1 as the speed nears the limit. With a limit of 900, a wish of
        // 300, a speed of 600 and a blend of 0.5, it becomes 1 - 0.5 * 300 / 600 = 0.75; at 900 it
        // is 1. The lower bound keeps it above zero.
        accelqw = CL_Clamp(1 - (1 - accelqw) * (limit - bound) / std::max(1.0f, limit - w.wishspeed), 1e-6f, 1);
    }
    // fw and bw are the horizontal speeds that the same step would give if it pushed straight
    // along or straight against the current motion. They bound the clamp and the sideways friction
    // below.
    const float fw = cur + CL_Clamp(w.wishspeed - cur, 0, step) * accelqw + step * (1 - accelqw);
    const float bw =
        std::max(0.0f, cur - CL_Clamp(w.wishspeed + cur, 0, step) * accelqw - step * (1 - accelqw));
    // At a blend of 1 the step stops at the wished speed; at 0 the whole step is added with no
    // cap; between them the two are mixed.
    v += CL_Clamp(w.wishspeed - v, 0, step) * accelqw + step * (1 - accelqw);
    const float sf = cl.movevars_airaccel_sideways_friction / cl.movevars_maxairspeed;
    const float p2 = CL_Dot(p, p);
    float pscale;
    if (sf < 0 && p2 > 0) {
        const float f = std::max(0.0f, 1 + w.t * w.wishspeed * sf);
        // The scale of p at which the total horizontal speed would be exactly bw. Taking the
        // larger of it and the friction factor keeps the friction from slowing the player more
        // than a straight push backward would.
        const float m = (bw * bw - v * v) / p2;
        pscale = m <= 0 ? f : std::max(std::sqrt(m), f);
    } else {
        pscale = std::max(0.0f, 1 - w.t * w.wishspeed * sf);
    }
    for (int i = 0; i < 3; i++)
        s->velocity[i] = p[i] * pscale + v * w.wishdir[i];
    const float length = CL_Length(s->velocity);
    if (clampfactor >= 0 && length > 0) {
        // The allowed speed lies between the old speed and fw: from 400 to 410 with a factor of
        // 0.5 it is 405. The velocity is only ever shortened to it, never stretched.
        cur += (fw - cur) * clampfactor;
        if (cur < length)
            for (float &c : s->velocity)
                c *= cur / length;
    }
    s->velocity[2] += vz;
}

void CL_AirControl(movement_state_t *s, const cl_airwish_t &w)
{
    // Full control of 32 is given straight ahead and falls to 0 at 22.5 degrees off, beyond which
    // the function returns at once.
    float k = 32 * (2 * CL_MoveDirection(s->cmd, 0) - 1);
    if (k <= 0)
        return;
    k *= CL_Clamp(w.wishspeed2 / cl.movevars_maxairspeed, 0, 1);
    // Vertical speed is set aside, so that only the horizontal direction turns and a fall or jump
    // goes on unchanged.
    const float zspeed = s->velocity[2];
    s->velocity[2] = 0;
    float speed = CL_Length(s->velocity);
    CL_Normalized(s->velocity, s->velocity);
    const float d = CL_Dot(s->velocity, w.wishdir);
    if (d > 0) {
        k *= std::pow(d, cl.movevars_aircontrol_power) * w.t;
        // The penalty grows with the angle between motion and wish. After the turn the vector is
        // normalized and scaled by speed, so without a penalty the horizontal speed is unchanged.
        speed = std::max(0.0f, speed - cl.movevars_aircontrol_penalty * std::sqrt(std::max(0.0f, 1 - d * d)) * k / 32);
        for (int i = 0; i < 3; i++)
            s->velocity[i] = s->velocity[i] * speed + w.wishdir[i] * k * cl.movevars_aircontrol;
        CL_Normalized(s->velocity, s->velocity);
    }
    for (float &c : s->velocity)
        c *= speed;
    s->velocity[2] = zspeed;
}

float CL_Gravity(float t)
{
    return cl.movevars_gravity * cl.movevars_entgravity * t;
}

// The second half of split gravity, after the slide.
void CL_GravityAfterSlide(movement_state_t *s, float g)
{
    // Half of the gravity was applied before the slide and the other half follows here. It is left
    // out when the slide ended on ground and gravity there is turned off.
    if ((cl.moveflags & MOVEFLAG_GRAVITYUNAFFECTEDBYTICRATE) &&
        !((cl.moveflags & MOVEFLAG_NOGRAVITYONGROUND) && s->onground))
        s->velocity[2] -= g * 0.5f;
}

float CL_GravityBeforeSlide()
{
    return cl.moveflags & MOVEFLAG_GRAVITYUNAFFECTEDBYTICRATE ? 0.5f : 1.0f;
}

void CL_WishFrom(const float *forward, const float *right, const move_command_t &cmd, float up, float *wishvel)
{
    for (int i = 0; i < 3; i++)
        wishvel[i] = forward[i] * cmd.forwardmove + right[i] * cmd.sidemove;
    wishvel[2] += up;
}

// Climbs out of the water when something solid is 24 units ahead and 8 up, but the spot another 24
// higher is open. The time set here turns off swimming friction and input until the jump ends, and
// clearing canjump keeps a held key from jumping again on landing.
void CL_TryWaterJump(movement_state_t *s)
{
    const float yaw[3] = {0, s->cmd.viewangles[1], 0};
    float f[3], r[3], u[3];
    Angles_ToVectors(yaw, f, r, u);
    float spot[3] = {s->origin[0] + f[0] * 24, s->origin[1] + f[1] * 24, s->origin[2] + f[2] * 24 + 8};
    if (!CL_MovePointSolid(s, spot))
        return;
    spot[2] += 24;
    if (CL_MovePointSolid(s, spot))
        return;
    s->velocity[0] = f[0] * 50;
    s->velocity[1] = f[1] * 50;
    s->velocity[2] = 310;
    s->waterjumptime = 2;
    s->onground = 0;
    s->cmd.canjump = 0;
}

float CL_SwimJumpSpeed(const movement_state_t *s)
{
    if (s->watertype & SUPERCONTENTS_LAVA)
        return 50;
    if (s->watertype & SUPERCONTENTS_SLIME)
        return 80;
    const bool strong = game_edition == GAME_PREDECESSOR || game_edition == GAME_TESSMAR ||
                        game_edition == GAME_EMBERLINE;
    return strong ? 200 : 100;
}

void CL_SwimPhysics(movement_state_t *s, float t)
{
    if (s->waterlevel == 2 && s->cmd.jump && s->velocity[2] >= -180)
        CL_TryWaterJump(s);
    // Without input the player sinks slowly: 60 becomes 42 after the factor of 0.7 below, if the
    // top speed allows it. Any input replaces all three components.
    float wishvel[3] = {0, 0, -60};
    const move_command_t &cmd = s->cmd;
    if (cmd.forwardmove != 0 || cmd.sidemove != 0 || cmd.upmove != 0) {
        float f[3], r[3], u[3];
        Angles_ToVectors(cmd.viewangles, f, r, u);
        CL_WishFrom(f, r, cmd, cmd.upmove, wishvel);
    }
    float wishdir[3];
    float wishspeed = CL_Length(wishvel);
    CL_Normalized(wishvel, wishdir);
    wishspeed = std::min(wishspeed, cl.movevars_maxspeed) * 0.7f;
    if (s->crouched)
        wishspeed *= 0.5f;
    if (s->waterjumptime <= 0) {
        // On the KJ protocol, friction grows with the water level; otherwise one strength holds at
        // every level.
        const float level = CL_PredictedProtocolIsKJ() ? float(s->waterlevel) : 1.0f;
        const float scale = CL_Clamp(1 - t * cl.movevars_waterfriction * level, 0, 1);
        for (float &c : s->velocity)
            c *= scale;
        // Only what is missing along the wished direction is added, so a player already faster
        // that way is not sped up further.
        const float add = wishspeed - CL_Dot(s->velocity, wishdir);
        if (add > 0)
            for (int i = 0; i < 3; i++)
                s->velocity[i] += wishdir[i] * std::min(add, cl.movevars_wateraccelerate * t * wishspeed);
        if (s->cmd.jump)
            s->velocity[2] = CL_SwimJumpSpeed(s);
    }
    CL_SlideMove(s);
}

void CL_GroundFriction(movement_state_t *s, float t)
{
    const float speed = CL_HorizontalSpeed(s->velocity);
    if (speed <= 0)
        return;
    float friction = cl.movevars_friction;
    if (cl.movevars_edgefriction != 1) {
        // Probes 16 units ahead along the motion, from the hull's bottom to 34 units down. If
        // nothing is hit, the player is nearing a drop and the edge friction applies.
        const float start[3] = {s->origin[0] + s->velocity[0] * 16 / speed,
                                s->origin[1] + s->velocity[1] * 16 / speed, s->origin[2] + s->mins[2]};
        const float end[3] = {start[0], start[1], start[2] - 34};
        trace_t trace;
        if (CL_PredictedProtocolIsKJ())
            trace = CL_MoveTraceHull(s, start, end, CL_MASK_PLAYERBODY);
        else
            CL_TraceLine(&trace, start, end, MOVE_NORMAL, s->self, CL_MASK_PLAYERBODY, 0, 0,
                         collision_extendmovelength.value, 1, 1, nullptr, 1, 0);
        if (trace.fraction == 1 && !trace.startsolid)
            friction *= cl.movevars_edgefriction;
    }
    // Below the stop speed, friction acts as if the speed were the stop speed, which brings the
    // player to rest instead of fading forever. With stop speed 100, friction 4, speed 50 and 0.05
    // s, the scale is 1 - 0.05 * 4 * 2 = 0.6, leaving 30.
    const float control = speed < cl.movevars_stopspeed ? cl.movevars_stopspeed / speed : 1;
    const float scale = std::max(0.0f, 1 - t * friction * control);
    for (float &c : s->velocity)
        c *= scale;
}

void CL_GroundPhysics(movement_state_t *s, const float *wishdir, float wishspeed, float t)
{
    wishspeed = std::min(wishspeed, cl.movevars_maxspeed);
    if (s->crouched)
        wishspeed *= 0.5f;
    // Friction comes first, so the acceleration below makes up the loss and a held key can keep
    // the full speed.
    CL_GroundFriction(s, t);
    const float add = wishspeed - CL_Dot(s->velocity, wishdir);
    if (add > 0)
        for (int i = 0; i < 3; i++)
            s->velocity[i] += wishdir[i] * std::min(add, cl.movevars_accelerate * t * wishspeed);
    const float g = CL_Gravity(t);
    if (!(cl.moveflags & MOVEFLAG_NOGRAVITYONGROUND))
        s->velocity[2] -= g * CL_GravityBeforeSlide();
    if (CL_PredictedProtocolIsKJ())
        s->velocity[2] = 0;
    // A player at rest needs no slide; hull, ground and water were already refreshed at the start
    // of the move.
    if (!CL_IsZero(s->velocity))
        CL_SlideMove(s);
    CL_GravityAfterSlide(s, g);
}

void CL_AirPhysics(movement_state_t *s, const float *wishdir, float wishspeed, float t)
{
    // During a water jump, steering is skipped, but gravity and the slide still run.
    if (s->waterjumptime <= 0) {
        cl_airwish_t w = {};
        std::copy_n(wishdir, 3, w.wishdir);
        w.t = t;
        w.wishspeed0 = wishspeed;
        w.wishspeed = std::min(wishspeed, cl.movevars_maxairspeed);
        if (s->crouched)
            w.wishspeed *= 0.5f;
        w.wishspeed2 = w.wishspeed;
        w.accel = cl.movevars_airaccelerate;
        w.accelqw = cl.movevars_airaccel_kj;
        CL_AirStrafeAdjust(s, &w);
        if (CL_BunnyApplies(s, w))
            CL_BunnyAccelerate(s, w);
        else
            CL_AirAccelerate(s, w);
        if (cl.movevars_aircontrol != 0)
            CL_AirControl(s, w);
    }
    const float g = CL_Gravity(t);
    s->velocity[2] -= g * CL_GravityBeforeSlide();
    CL_SlideMove(s);
    CL_GravityAfterSlide(s, g);
}

bool CL_MayJump(const movement_state_t *s)
{
    // When canjump is tracked, a held key jumps only once: the flag is cleared by the jump and set
    // again when the key is released.
    return s->cmd.jump && s->onground && (s->cmd.canjump || !cl_movement_track_canjump.integer);
}

} // namespace

// The order matters: the origin is freed first, then the hull is chosen there, and the ground and
// water tests use both. A water jump ends here on landing, when it stops rising or when its time
// runs out.
void CL_UpdateMoveStatus(movement_state_t *s)
{
    CL_Unstick(s);
    CL_ChooseHull(s);
    CL_FindGround(s);
    CL_FindWaterLevel(s);
    if (s->onground || s->velocity[2] <= 0 || s->waterjumptime <= 0)
        s->waterjumptime = 0;
}

// Moves the hull for the command's frame time, clipping the velocity at each surface hit and going
// on with the time left, for at most eight passes.
void CL_SlideMove(movement_state_t *s)
{
    CL_UpdateMoveStatus(s);
    float startvelocity[3];
    std::copy_n(s->velocity, 3, startvelocity);
    float remaining = float(s->cmd.frametime);
    for (int pass = 0; pass < 8 && !CL_IsZero(s->velocity); pass++) {
        const float target[3] = {s->origin[0] + s->velocity[0] * remaining, s->origin[1] + s->velocity[1] * remaining,
                                 s->origin[2] + s->velocity[2] * remaining};
        trace_t trace = CL_MoveTraceHull(s, s->origin, target, CL_MASK_PLAYERBODY);
        // Only a vertical surface is tried as a step; slopes are handled by clipping.
        if (trace.fraction < 1 && trace.plane.normal[2] == 0)
            CL_TryStep(s, target, &trace);
        if (trace.fraction >= 0.001)
            for (int i = 0; i < 3; i++)
                s->origin[i] = float(trace.endpos[i]);
        if (trace.fraction == 1)
            break;
        if (trace.plane.normal[2] > 0.7)
            s->onground = 1;
        CL_ClipVelocity(s->velocity, trace.plane.normal);
        // A hit at fraction 0.4 of a 0.05 s move leaves 0.03 s for the next pass.
        remaining -= remaining * float(trace.fraction);
    }
    // A water jump keeps its starting velocity, so brushing the wall it climbs does not end the
    // climb.
    if (s->waterjumptime > 0)
        std::copy_n(startvelocity, 3, s->velocity);
}

// The water level, read after the status update, decides first: at 2 or more the player swims and
// the ground jump is not considered. The wish is built from yaw alone, so looking up or down does
// not slow walking.
void CL_PlayerMovePhysics(movement_state_t *s)
{
    const float t = float(s->cmd.frametime);
    if (!s->cmd.jump)
        s->cmd.canjump = 1;
    s->waterjumptime -= t;
    CL_UpdateMoveStatus(s);
    if (s->waterlevel >= 2) {
        CL_SwimPhysics(s, t);
        return;
    }
    if (CL_MayJump(s)) {
        s->velocity[2] += cl.movevars_jumpvelocity;
        // Clearing this sends the rest of the move through the air physics, so the take-off frame
        // has no ground friction.
        s->onground = 0;
        s->cmd.canjump = 0;
    }
    const float yaw[3] = {0, s->cmd.viewangles[1], 0};
    float f[3], r[3], u[3], wishvel[3], wishdir[3];
    Angles_ToVectors(yaw, f, r, u);
    CL_WishFrom(f, r, s->cmd, 0, wishvel);
    const float wishspeed = CL_Length(wishvel);
    CL_Normalized(wishvel, wishdir);
    if (s->onground)
        CL_GroundPhysics(s, wishdir, wishspeed, t);
    else
        CL_AirPhysics(s, wishdir, wishspeed, t);
}

// Moves of 0.5 ms or less only track the jump key. Those above 50 ms run as two halves, so 0.08 s
// becomes two steps of 0.04 s; the frame time is restored afterwards because the command is still
// in use by the caller.
void CL_PredictPlayerMoveStep(movement_state_t *s)
{
    const double t = s->cmd.frametime;
    if (t <= 0.0005) {
        if (!s->cmd.jump)
            s->cmd.canjump = 1;
        return;
    }
    if (t <= 0.05) {
        CL_PlayerMovePhysics(s);
        return;
    }
    s->cmd.frametime = t * 0.5;
    CL_PlayerMovePhysics(s);
    CL_PlayerMovePhysics(s);
    s->cmd.frametime = t;
}

namespace {

// Pairs a float member of the client state with the stat index it is read from, so that one loop
// can fill them all.
struct cl_movestat_t {
    float client_state_t::*field;
    int stat;
};

// The variables copied from the server's movement stats.
constexpr cl_movestat_t cl_movestats[] = {
    {&client_state_t::movevars_wallfriction, 237},
    {&client_state_t::movevars_waterfriction, 239},
    {&client_state_t::movevars_friction, 238},
    {&client_state_t::movevars_timescale, 241},
    {&client_state_t::movevars_gravity, 242},
    {&client_state_t::movevars_stopspeed, 243},
    {&client_state_t::movevars_maxspeed, 244},
    {&client_state_t::movevars_spectatormaxspeed, 245},
    {&client_state_t::movevars_accelerate, 246},
    {&client_state_t::movevars_airaccelerate, 247},
    {&client_state_t::movevars_wateraccelerate, 248},
    {&client_state_t::movevars_entgravity, 249},
    {&client_state_t::movevars_jumpvelocity, 250},
    {&client_state_t::movevars_edgefriction, 251},
    {&client_state_t::movevars_maxairspeed, 252},
    {&client_state_t::movevars_stepheight, 253},
    {&client_state_t::movevars_airaccel_kj, 254},
    {&client_state_t::movevars_airaccel_kj_stretchfactor, 220},
    {&client_state_t::movevars_airaccel_sideways_friction, 255},
    {&client_state_t::movevars_airstopaccelerate, 231},
    {&client_state_t::movevars_airstrafeaccelerate, 232},
    {&client_state_t::movevars_maxairstrafespeed, 233},
    {&client_state_t::movevars_airstrafeaccel_kj, 223},
    {&client_state_t::movevars_aircontrol, 234},
    {&client_state_t::movevars_aircontrol_power, 224},
    {&client_state_t::movevars_aircontrol_penalty, 221},
    {&client_state_t::movevars_bunny_airforwardaccel, 226},
    {&client_state_t::movevars_bunny_accel, 227},
    {&client_state_t::movevars_bunny_topspeed, 228},
    {&client_state_t::movevars_bunny_turnaccel, 229},
    {&client_state_t::movevars_bunny_backtosideratio, 230},
    {&client_state_t::movevars_ticrate, 240},
    {&client_state_t::movevars_airspeedlimit_nonkj, 222},
};

constexpr int CL_STAT_MOVEFLAGS = 225;
constexpr int CL_STAT_TICRATE = 240;

void CL_MoveVarsFromStats()
{
    for (const cl_movestat_t &m : cl_movestats)
        cl.*m.field = CL_StatFloat(m.stat);
    cl.moveflags = cl.stats[CL_STAT_MOVEFLAGS];
}

// Used when the server sends no movement stats: local variables stand in, and features without a
// local setting are switched off with 0.
void CL_MoveVarsFromVariables()
{
    cl.moveflags = 0;
    cl.movevars_wallfriction = cl_movement_wallfriction.value;
    cl.movevars_waterfriction = CL_ValueOr(cl_movement_waterfriction, cl_movement_friction);
    cl.movevars_friction = cl_movement_friction.value;
    cl.movevars_timescale = cls.demoplayback ? 1 : slowmo.value;
    cl.movevars_gravity = sv_gravity.value;
    cl.movevars_stopspeed = cl_movement_stopspeed.value;
    cl.movevars_maxspeed = cl_movement_maxspeed.value;
    cl.movevars_spectatormaxspeed = cl_movement_maxspeed.value;
    cl.movevars_accelerate = cl_movement_accelerate.value;
    cl.movevars_airaccelerate = CL_ValueOr(cl_movement_airaccelerate, cl_movement_accelerate);
    cl.movevars_wateraccelerate = CL_ValueOr(cl_movement_wateraccelerate, cl_movement_accelerate);
    cl.movevars_entgravity = 1;
    cl.movevars_jumpvelocity = cl_movement_jumpvelocity.value;
    cl.movevars_edgefriction = cl_movement_edgefriction.value;
    cl.movevars_maxairspeed = cl_movement_maxairspeed.value;
    cl.movevars_stepheight = cl_movement_stepheight.value;
    cl.movevars_airaccel_kj = cl_movement_airaccel_kj.value;
    cl.movevars_airaccel_kj_stretchfactor = 0;
    cl.movevars_airaccel_sideways_friction = cl_movement_airaccel_sideways_friction.value;
    cl.movevars_airstopaccelerate = 0;
    cl.movevars_airstrafeaccelerate = 0;
    cl.movevars_maxairstrafespeed = 0;
    cl.movevars_airstrafeaccel_kj = 0;
    cl.movevars_aircontrol = 0;
    cl.movevars_aircontrol_power = 2;
    cl.movevars_aircontrol_penalty = 0;
    cl.movevars_bunny_airforwardaccel = 0;
    cl.movevars_bunny_accel = 0;
    cl.movevars_bunny_topspeed = 0;
    cl.movevars_bunny_turnaccel = 0;
    cl.movevars_bunny_backtosideratio = 0;
    // The clamp keeps the divisor between 1 and 1000: at 50 packets a second and a time scale of 1
    // this is 0.02, and a setting of 0 cannot divide by zero.
    cl.movevars_ticrate = cl.movevars_timescale / std::clamp(cl_netfps.value, 1.0f, 1000.0f);
    cl.movevars_airspeedlimit_nonkj = 0;
}

// The history moves newer than the server's last executed one, counted
// from the newest, and the milliseconds they cover.
int CL_UnansweredMoves(int *msec)
{
    int count = 0;
    *msec = 0;
    // The history runs from newest to oldest, so the first move already answered ends the count.
    for (int i = 0; i < CL_MAX_MOVECMDS && cl.movecmd[i].sequence > unsigned(cls.server_move_sequence); i++) {
        *msec += cl.movecmd[i].msec;
        count++;
    }
    return count;
}

// Prediction waits until the server has acknowledged a move and the unanswered moves cover at
// least the minimum ping. It also needs a completed sign-on, and stops in demos and intermissions.
bool CL_ShouldPredict()
{
    int msec = 0;
    CL_UnansweredMoves(&msec);
    if (cls.server_move_sequence == 0 || msec < cl_movement_minping.value)
        return false;
    return cl_movement.integer && cls.signon == SIGNONS && !cls.demoplayback && cl.stats[0] > 0 &&
           !cl.intermission;
}

void CL_ReplayMoves(movement_state_t *s)
{
    int msec = 0;
    const int count = CL_UnansweredMoves(&msec);
    // Runs from the oldest unanswered move to the newest: with a count of 3, moves 2, 1 and 0.
    // Each takes canjump from the move before it and stores its own result for the next one and
    // for later replays.
    for (int i = count - 1; i >= 0; i--) {
        s->cmd = cl.movecmd[i];
        s->cmd.canjump = i + 1 < CL_MAX_MOVECMDS ? cl.movecmd[i + 1].canjump : 0;
        CL_PredictPlayerMoveStep(s);
        cl.movecmd[i].canjump = s->cmd.canjump;
    }
    // The last slide moved the player after its own status check, so ground and water are tested
    // once more at the final position.
    CL_UpdateMoveStatus(s);
}

} // namespace

// A nonzero tick-rate stat is the sign that the server sends its movement settings as stats. On
// the KJ protocol only the flags are cleared here, and the movement variables keep the values they
// have.
void CL_SetupMoveVars()
{
    if (cls.protocol == PROTOCOL_KJ)
        cl.moveflags = 0;
    else if (cl.stats[CL_STAT_TICRATE])
        CL_MoveVarsFromStats();
    else
        CL_MoveVarsFromVariables();
    if (!(cl.moveflags & MOVEFLAG_VALID) && game_edition == GAME_PREDECESSOR)
        cl.moveflags = MOVEFLAG_KJWORLDACCEL;
    if (cl.movevars_aircontrol_power <= 0)
        cl.movevars_aircontrol_power = 2;
}

void CL_ReplayPredictedMoves()
{
    // Set before the early return, so that the received velocity is in place even when no replay
    // runs.
    std::copy_n(cl.velocity[0], 3, cl.movement_velocity);
    // While predicting, the replay runs only when one has been asked for through movement_replay,
    // which is cleared again below.
    if (!cl_movement_replay.integer || (cl.movement_predicted && !cl.movement_replay))
        return;
    movement_state_t s;
    if (cl.entities && cl.playerentity > 0 && cl.playerentity < cl.num_entities)
        std::copy_n(cl.entities[cl.playerentity].state_current.origin, 3, s.origin);
    std::copy_n(cl.velocity[0], 3, s.velocity);
    // Starting as crouched makes the first hull choice test for headroom before it takes the
    // standing hull.
    s.crouched = 1;
    cl.movement_predicted = CL_ShouldPredict();
    if (cl.movement_predicted)
        CL_ReplayMoves(&s);
    if (!cls.demoplayback) {
        cl.movement_replay = 0;
        std::copy_n(s.origin, 3, cl.movement_origin);
        std::copy_n(s.velocity, 3, cl.movement_velocity);
    }
    // Without prediction the ground state already in cl stays untouched.
    if (cl.movement_predicted)
        cl.onground = s.onground;
}
