// cl_entities.cpp - the client's network entity array.
#include "client/cl_entities.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "client/cl_collision.h"
#include "client/cl_effects.h"
#include "client/cl_input.h"
#include "client/cl_main.h"
#include "client/cl_parse.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "core/com_game.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "models/model_skeletal.h"
#include "render/r_main_cvars.h"
#include "render/r_scene.h"
#include "render/r_sky.h"
#include "screen/cl_particles.h"
#include "screen/cl_screen.h"
#include "screen/view.h"
#include "server/server.h"
#include "sound/snd_main.h"
#include "vm/prvm_cmds.h"
#include "world/world_physics.h"

// Keeps the client's entity records and turns network states into entities ready to render.
// CL_ResetLevelState rebuilds the client state and its arrays for a level, and the expand
// functions grow two of them on demand. Once a decoder has stored a state,
// CL_UpdateEntityLerpHistory compares it with the previous one and decides whether motion blends
// or starts afresh. CL_PositionNetworkEntity later reads state and history, places the parent
// first, and ends in CL_UpdateRenderEntity, which derives the inverse matrix, frame blend and
// bounds.
constinit cvar_t developer_networkentities = {0, "developer_networkentities", "0",
    "prints received entities, value is 0-10 (higher for more info, 10 being the most verbose)"};

void CL_Entities_Init()
{
    Cvar_RegisterVariable(&developer_networkentities);
}

// Only the starting size: CL_ExpandEntities enlarges the array in steps of 256 up to MAX_EDICTS.
constexpr int CL_INITIAL_ENTITIES = 256;
// Given to the world by hand, since CL_PositionNetworkEntity skips entity 0 and would never work
// its flags out.
constexpr int CL_WORLD_RENDERFLAGS = ENTFLAG_SHADOW | ENTFLAG_LIGHT;
constexpr int CL_MAX_PARTICLES = 8192;
constexpr int CL_MAX_DECALS = 8192;
constexpr float CL_LERP_MAXSPAN = 0.1f;    // seconds: longer gaps between states snap
constexpr float CL_LERP_TELEPORT2 = 1000000;   // squared distance (1000 units) that counts as a teleport

// count records of T from the level pool, each default-made.
template <typename T>
T *CL_AllocLevelArray(int count)
{
    // The pool gives raw memory, so each record is constructed in place. No destructors run when
    // the pool is emptied, so a record must not own anything outside it.
    auto *array = static_cast<T *>(Mem_Alloc(cls.level_pool, nullptr, sizeof(T) * std::size_t(count)));
    for (int i = 0; i < count; i++)
        new (&array[i]) T{};
    return array;
}

// The boxes players are traced as; the tall editions stand higher.
void CL_SetPlayerHulls()
{
    // The usual box runs from -24 to 24 in height, both standing and crouched. The tall editions
    // keep the floor at -24 and end at 45 standing and 25 crouched, making 69 and 49 units.
    const bool tall = game_edition == GAME_PREDECESSOR || game_edition == GAME_TESSMAR || game_edition == GAME_EMBERLINE;
    for (int i = 0; i < 3; i++) {
        cl.player_stand_mins[i] = cl.player_crouch_mins[i] = i == 2 ? -24 : -16;
        cl.player_stand_maxs[i] = cl.player_crouch_maxs[i] = i == 2 ? 24 : 16;
    }
    if (tall) {
        cl.player_stand_maxs[2] = 45;
        cl.player_crouch_maxs[2] = 25;
    }
}

// The order matters: the client program and the physics world are shut down while cl and its
// arrays still exist, then the pool is emptied, and only then is cl made anew. Pointers into the
// old level arrays are dead afterwards.
void CL_ResetLevelState()
{
    CL_VM_Shutdown();
    World_Physics_End(&cl.world);          // its rigid bodies live outside the level pool
    Mem_EmptyPool(cls.level_pool);
    // Destroying and constructing in place puts the fields back to their initial values while cl
    // keeps its address. Until this is done, its array pointers refer to freed memory.
    cl.~client_state_t();
    new (&cl) client_state_t();
    S_StopAllSounds();
    cl.viewzoom[0] = cl.viewzoom[1] = 1;
    cl.sensitivity_scale = 1;
    cl.cszh_draw_world = Cvar_VariableValueOr("r_drawworld", 1) != 0;   // the renderer's, drawn by default
    cl.cszh_draw_engine_status_bar = cl.cszh_draw_crosshair = 1;
    // The capacities must match the allocations below, because the slot searches and the expand
    // functions rely on them instead of on the arrays.
    cl.entity_capacity = CL_INITIAL_ENTITIES;
    cl.static_entity_capacity = MAX_STATIC_ENTITIES;
    cl.lightstyle_capacity = MAX_LIGHTSTYLES;
    cl.brush_entity_capacity = MAX_EDICTS;
    cl.effect_capacity = CL_MAX_EFFECTS;
    cl.beam_capacity = CL_MAX_BEAMS;
    cl.dlight_capacity = CL_MAX_DLIGHTS;
    cl.particle_capacity = CL_MAX_PARTICLES;
    cl.decal_capacity = CL_MAX_DECALS;
    cl.entities = CL_AllocLevelArray<cl_entity_t>(CL_INITIAL_ENTITIES);
    // Sized for MAX_EDICTS from the start, as CL_ExpandEntities grows only cl.entities; any entity
    // number it accepts is then a valid index here.
    cl.entities_active = CL_AllocLevelArray<unsigned char>(MAX_EDICTS);
    cl.static_entities = CL_AllocLevelArray<cl_entity_t>(MAX_STATIC_ENTITIES);
    cl.lightstyles = CL_AllocLevelArray<cl_lightstyle_t>(MAX_LIGHTSTYLES);
    cl.brush_entities = CL_AllocLevelArray<int>(MAX_EDICTS);
    cl.effects = CL_AllocLevelArray<cl_effect_t>(CL_MAX_EFFECTS);
    cl.beams = CL_AllocLevelArray<beam_t>(CL_MAX_BEAMS);
    cl.dlights = CL_AllocLevelArray<cl_dlight_t>(CL_MAX_DLIGHTS);
    cl.particles = CL_AllocLevelArray<particle_t>(CL_MAX_PARTICLES);
    cl.decals = CL_AllocLevelArray<cl_decal_t>(CL_MAX_DECALS);
    cl.entities_classic = CL_AllocLevelArray<unsigned char>(MAX_EDICTS);
    CL_SetPlayerHulls();
    R_SkyBox_Unload();
    // The world is entity 0 and gets its render state here once. Its matrix has to be set before
    // CL_UpdateRenderEntity, which inverts it and derives the bounds from it.
    cl.entities[0].state_current.active = 1;
    render_entity_t &world = cl.entities[0].render;
    world.opacity = 1;
    world.render_flags = CL_WORLD_RENDERFLAGS;
    world.keeps_decals = 1;
    Mat4_SetIdentity(&world.model_to_world);
    CL_UpdateRenderEntity(&world);
    for (int &d : cl.kj_delta_sequence)
        d = -1;
    CL_ResetBestWeapons();
    SCR_NewMap();
}

// Makes number n a valid index. Growing moves the whole array, so pointers and references into
// cl.entities taken before the call must be fetched again.
void CL_ExpandEntities(int n)
{
    if (n < cl.entity_capacity)
        return;
    if (!cl.entities)
        System_Error("CL_ExpandEntities: cl.entities not initialized");
    if (n >= MAX_EDICTS)
        Host_Error("CL_ExpandEntities: num %i >= %i", n, MAX_EDICTS);
    // Rounds up to the next multiple of 256 above n: both 256 and 300 give 512.
    const int capacity = (n & ~255) + 256;
    auto *grown = static_cast<cl_entity_t *>(Mem_Alloc(cls.level_pool, nullptr, sizeof(cl_entity_t) * capacity));
    // The new memory holds no objects yet, so the old entities are copy-constructed into it rather
    // than assigned.
    std::uninitialized_copy_n(cl.entities, cl.entity_capacity, grown);
    for (int i = cl.entity_capacity; i < capacity; i++)
        new (&grown[i]) cl_entity_t{};     // the default states
    Mem_Free(cl.entities);
    cl.entities = grown;
    cl.entity_capacity = capacity;
}

// Works like CL_ExpandEntities, but starts from no array at all: the first call with n 0 makes 256
// records. As the scene may already list some of them, their pointers are moved along.
void CL_ExpandCSZHRenderEntities(int n)
{
    if (n < cl.cszh_render_entity_capacity)
        return;
    if (n >= MAX_EDICTS)
        Host_Error("CL_ExpandEntities: num %i >= %i", n, MAX_EDICTS);
    const int capacity = (n & ~255) + 256;
    render_entity_t *old = cl.cszh_render_entities;
    auto *grown = static_cast<render_entity_t *>(Mem_Alloc(cls.level_pool, nullptr, sizeof(render_entity_t) * capacity));
    std::uninitialized_copy_n(old, cl.cszh_render_entity_capacity, grown);
    for (int i = cl.cszh_render_entity_capacity; i < capacity; i++)
        new (&grown[i]) render_entity_t{};
    // The scene's references into the old array follow it to the new one.
    for (int i = 0; i < r_scene.entity_count; i++)
        if (old && r_scene.entity_list[i] >= old && r_scene.entity_list[i] < old + cl.cszh_render_entity_capacity)
            r_scene.entity_list[i] = grown + (r_scene.entity_list[i] - old);
    // Freed only now, since the loop above still compares with the old addresses and takes offsets
    // from them.
    Mem_Free(old);
    cl.cszh_render_entities = grown;
    cl.cszh_render_entity_capacity = capacity;
}

namespace {

// Left squared to save the root, so limits compared with it are squared too. It serves for origins
// and for angles.
float CL_Distance2(const float a[3], const float b[3])
{
    float d = 0;
    for (int i = 0; i < 3; i++)
        d += (a[i] - b[i]) * (a[i] - b[i]);
    return d;
}

// The interpolation starts afresh at the current state.
void CL_ResetLerpHistory(cl_entity_t &ent)
{
    // A span of 0 makes CL_EntityOriginAngles take next_origin and next_angles as they are, so the
    // entity appears at its new place without sliding there.
    const entity_state_t &s = ent.state_current;
    ent.lerp_span = 0;
    ent.lerp_start = float(cl.mtime[1]);
    std::copy_n(s.origin, 3, ent.prev_origin);
    std::copy_n(s.origin, 3, ent.next_origin);
    std::copy_n(s.angles, 3, ent.prev_angles);
    std::copy_n(s.angles, 3, ent.next_angles);
    ent.trail_ready = 0;
}

// Both slots get the current frame and the same start time. CL_LerpFrames takes equal times to
// mean that there is nothing to blend, until a different frame arrives.
void CL_ResetFrameHistory(cl_entity_t &ent)
{
    framegroupblend_t *slots = ent.render.animation_inputs;
    slots[0] = {.frame = ent.state_current.frame, .lerp = 1, .start = cl.time};
    slots[1] = {.frame = ent.state_current.frame, .lerp = 0, .start = cl.time};
}

// The animation restarts at the current frame, blending from the old one.
void CL_RestartAnimation(cl_entity_t &ent)
{
    framegroupblend_t *slots = ent.render.animation_inputs;
    slots[1] = slots[0];
    slots[1].lerp = 1;
    slots[0] = {.frame = ent.state_current.frame, .lerp = 0, .start = cl.time};
}

// The history moves on: what was the end becomes the start.
void CL_AdvanceLerpHistory(cl_entity_t &ent)
{
    // The old end must be saved as the start before the new state overwrites it.
    const entity_state_t &s = ent.state_current;
    std::copy_n(ent.next_origin, 3, ent.prev_origin);
    std::copy_n(ent.next_angles, 3, ent.prev_angles);
    std::copy_n(s.origin, 3, ent.next_origin);
    std::copy_n(s.angles, 3, ent.next_angles);
}

// Blending makes no sense across a jump of more than 1000 units, a view angle newly forced by the
// server, or a change of parent or tag. In the last case the old and new origins are relative to
// different things.
bool CL_LerpHistoryBreaks(const cl_entity_t &ent)
{
    const entity_state_t &cur = ent.state_current, &prev = ent.state_previous;
    return CL_Distance2(cur.origin, ent.next_origin) > CL_LERP_TELEPORT2 || (cl.fixangle[0] && !cl.fixangle[1]) ||
           cur.tagindex != prev.tagindex || cur.tagentity != prev.tagentity;
}

// A stepping entity moves on only when it moved noticeably; its span is the
// time since its last step.
void CL_StepLerpHistory(cl_entity_t &ent)
{
    // Squared changes of origin and angles are added and compared with 0.01: a shift of 0.05 units
    // gives 0.0025 and is ignored, one of 0.2 gives 0.04 and counts as a step.
    const entity_state_t &s = ent.state_current;
    if (CL_Distance2(s.origin, ent.next_origin) + CL_Distance2(s.angles, ent.next_angles) <= 0.01f)
        return;
    // The span is taken from the old lerp_start, so it must be worked out before that is
    // overwritten. A step 0.05 seconds after the last blends over 0.05; one after half a second
    // blends over 0.1.
    ent.lerp_span = std::clamp(float(cl.mtime[1]) - ent.lerp_start, 0.0f, CL_LERP_MAXSPAN);
    ent.lerp_start = float(cl.mtime[1]);
    CL_AdvanceLerpHistory(ent);
}

// The blend runs from the previous state's time for as long as the two states are apart: states at
// 5.00 and 5.05 give a span of 0.05. A longer gap is cut to 0.1 seconds, after which the entity
// waits at the newer state.
void CL_SmoothLerpHistory(cl_entity_t &ent)
{
    const entity_state_t &cur = ent.state_current, &prev = ent.state_previous;
    ent.lerp_start = float(prev.time);
    ent.lerp_span = std::clamp(float(cur.time - prev.time), 0.0f, CL_LERP_MAXSPAN);
    // The local one-player server runs in step with the client: nothing to smooth.
    if (cl.local_game && !sv_fixedframeratesingleplayer.integer)
        ent.lerp_span = 0;
    CL_AdvanceLerpHistory(ent);
}

} // namespace

// To be called once the new state is in state_current and the one before it in state_previous. The
// tests go from the strongest break to the weakest, and plain smoothing is what remains. Skipping
// the call for an active state would also leave the entity out of entities_active.
void CL_UpdateEntityLerpHistory(int number)
{
    cl_entity_t &ent = cl.entities[number];
    const entity_state_t &cur = ent.state_current, &prev = ent.state_previous;
    // The exclusive or finds bits that differ between the states. A teleport is told by its bit
    // flipping either way, not by its being set, so two teleports in a row are both noticed.
    const std::uint32_t changed = cur.effects ^ prev.effects;
    // A newly seen entity, or one with another model, has no usable past: position, frames, shader
    // time and muzzle flash all start again.
    if (!prev.active || prev.modelindex != cur.modelindex) {
        CL_ResetLerpHistory(ent);
        CL_ResetFrameHistory(ent);
        ent.render.shader_time_base = cl.time;
        ent.flash_level = 0;
    } else if (changed & EF_TELEPORT_BIT) {
        CL_ResetLerpHistory(ent);
        CL_ResetFrameHistory(ent);
    } else if (changed & EF_RESTARTANIM_BIT) {
        CL_RestartAnimation(ent);
    } else if (CL_LerpHistoryBreaks(ent)) {
        CL_ResetLerpHistory(ent);
    } else if (cur.flags & RENDER_STEP) {
        CL_StepLerpHistory(ent);
    } else {
        CL_SmoothLerpHistory(ent);
    }
    if (cur.effects & EF_MUZZLEFLASH)
        ent.flash_level = 1;
    if (changed & EF_RESTARTANIM_BIT)
        CL_RestartAnimation(ent);
    // Every decoder passes here with each state it stores: an active one
    // joins the set the world update places (and leaves once inactive).
    if (cur.active)
        cl.entities_active[number] = 1;
}

namespace {

// The flags an attached entity takes over from its parent in CL_ParentMatrix.
constexpr int CL_PLAYERFLAGS = RENDER_VIEWMODEL | RENDER_EXTERIORMODEL;
// Any one of these effects is enough for CL_EntityShadowFlag to deny a shadow.
constexpr std::uint32_t CL_NOSHADOW_EFFECTS = EF_NOSHADOW | EF_NODEPTHTEST | EF_ADDITIVE;

// Effect bits that become render flags.
constexpr struct {
    std::uint32_t effect;
    int flag;
} cl_effectflags[] = {
    {EF_NOSELFSHADOW, ENTFLAG_NOSELFSHADOW},   {EF_NODEPTHTEST, ENTFLAG_NODEPTHTEST},
    {EF_ADDITIVE, ENTFLAG_ADDITIVE},           {EF_DOUBLESIDED, ENTFLAG_DOUBLESIDED},
    {EF_DYNAMICMODELLIGHT, ENTFLAG_FORCEENTITYLIGHT},
};

// The colours come from the state itself when it is flagged as colormapped. Otherwise a colormap
// from 1 to maxclients names a player, whose scoreboard entry is one lower, and any other value
// clears both colours.
void CL_SetEntityColormap(render_entity_t &r, const entity_state_t &s)
{
    if (s.flags & RENDER_COLORMAPPED)
        CL_SetEntityColormapColors(&r, s.colormap);
    else if (s.colormap >= 1 && s.colormap <= cl.maxclients && cl.scores)
        CL_SetEntityColormapColors(&r, cl.scores[s.colormap - 1].colors);
    else
        CL_SetEntityColormapColors(&r, -1);
}

// The transform the entity is placed in: its parent's (at a tag), a view
// model's, or the identity; false when the parent is not there to follow.
bool CL_ParentMatrix(cl_entity_t *ent, int depth, int interpolate, mat4_t *parent)
{
    // Reads the entity's flags and effect bits, so the caller must have set them already. On false
    // the entity keeps its earlier matrix, as the caller then stops.
    const entity_state_t &s = ent->state_current;
    render_entity_t &r = ent->render;
    Mat4_SetIdentity(parent);
    if (!s.tagentity) {
        if (s.flags & RENDER_VIEWMODEL)
            *parent = r.effect_bits & EF_NOGUNBOB ? viewmodelmatrix_nobob : viewmodelmatrix_withbob;
        return true;
    }
    if (s.tagentity >= cl.num_entities)
        return false;
    cl_entity_t *p = &cl.entities[s.tagentity];
    // No client-program entity stands for a server entity yet.
    if (!p->state_current.active)
        return false;
    // The parent is placed first because its matrix for this frame is needed below. The falling
    // depth ends the recursion even if entities are attached to each other in a ring.
    CL_PositionNetworkEntity(p, depth - 1, interpolate);
    // What hangs on a view model or on the player's own body is then shown and hidden along with
    // it.
    r.render_flags |= p->render.render_flags & CL_PLAYERFLAGS;
    const render_entity_t &pr = p->render;
    mat4_t tag;
    // Tag numbers start at 1, and 0 means the parent's own origin. Mod_Alias_GetTagMatrix returns
    // 0 on success; if it fails, the parent's matrix is used without a tag.
    if (s.tagindex && pr.model &&
        !Mod_Alias_GetTagMatrix(pr.model, pr.blended_frames, pr.skeleton, s.tagindex - 1, &tag))
        Mat4_Concat(parent, &pr.model_to_world, &tag);
    else
        *parent = pr.model_to_world;
    return true;
}

// The blend of two angle sets through their forward and up vectors.
void CL_LerpAngles(const float a[3], const float b[3], float l, float out[3])
{
    // Blending the numbers would go the wrong way round at the wrap: halfway between yaw 350 and
    // yaw 10 they give 180, while the vectors give 0.
    vec3_t fa, ua, fb, ub, f, u;
    Angles_ToVectors(a, fa, nullptr, ua);
    Angles_ToVectors(b, fb, nullptr, ub);
    for (int i = 0; i < 3; i++) {
        f[i] = fa[i] * (1 - l) + fb[i] * l;
        u[i] = ua[i] * (1 - l) + ub[i] * l;
    }
    Angles_FromVectors(out, f, u, 0);
}

// Picks one of three sources: the predicted movement for the local player, the blend between the
// two history ends, or the newer end alone.
void CL_EntityOriginAngles(const cl_entity_t *ent, int interpolate, float origin[3], float angles[3])
{
    const entity_state_t &s = ent->state_current;
    // The predicted body stays upright and turns with the view's yaw alone. When the server has
    // forced the angles in both of the last messages, the networked state is used instead.
    if (s.number == cl.playerentity && cl.movement_predicted && !(cl.fixangle[0] && cl.fixangle[1])) {
        std::copy_n(cl.movement_origin, 3, origin);
        angles[0] = angles[2] = 0;
        angles[1] = cl.viewangles[1];
        return;
    }
    // The share of the span that has passed: with a start of 5.0 and a span of 0.1, time 5.04
    // gives 0.4. A span of 0 means no blending and must not become a divisor.
    const float l = ent->lerp_span > 0 ? float((cl.time - ent->lerp_start) / ent->lerp_span) : 0;
    // Past 1 the motion is carried on beyond the newer state, up to the excess cl_lerpexcess
    // allows; later than that the entity is put at the newer state.
    if (interpolate && !cls.timedemo && !cl_nolerp.integer && ent->lerp_span > 0 && l < 1 + cl_lerpexcess.value) {
        // A clock still behind the start holds the entity at the old end instead of moving it
        // backwards.
        const float lp = std::max(l, 0.0f);
        for (int i = 0; i < 3; i++)
            origin[i] = ent->prev_origin[i] + (ent->next_origin[i] - ent->prev_origin[i]) * lp;
        CL_LerpAngles(ent->prev_angles, ent->next_angles, lp, angles);
        return;
    }
    std::copy_n(ent->next_origin, 3, origin);
    std::copy_n(ent->next_angles, 3, angles);
}

// A frame number that is out of range, or a model without scenes, counts as a plain frame.
bool CL_FrameIsGroup(const model_t *model, int frame)
{
    return model && frame >= 0 && frame < model->numframes && model->animscenes &&
           model->animscenes[frame].framecount > 1;
}

// The classic two-slot history: a new frame starts blending in from the
// old one over at most the server's frame time.
void CL_LerpFrames(render_entity_t &r, int frame)
{
    // Slot 0 holds the current frame and slot 1 the one before. On a change all the weight stays
    // with the old frame for this call, and later calls shift it over.
    framegroupblend_t *slots = r.animation_inputs;
    if (frame != slots[0].frame) {
        slots[1] = slots[0];
        slots[1].lerp = 1;
        slots[0] = {.frame = frame, .lerp = 0, .start = cl.time};
        return;
    }
    // The full weight on the current frame is set before the early return, which covers slots that
    // started together and so have nothing to blend.
    slots[0].lerp = 1;
    slots[1].lerp = 0;
    if (slots[0].start <= slots[1].start)
        return;
    const bool groups = CL_FrameIsGroup(r.model, slots[0].frame) || CL_FrameIsGroup(r.model, slots[1].frame);
    float limit = groups ? cl_lerpanim_maxdelta_framegroups.value : cl_lerpanim_maxdelta_server.value;
    // The limit is never shorter than the gap between the last two server messages, so a blend is
    // not over long before the next frame can arrive.
    limit = std::max(limit, float(cl.mtime[0] - cl.mtime[1]));
    // The blend lasts as long as the old frame was shown, or the limit if that is less. If the
    // frames began at 9.9 and 10.0 and the limit is 0.05, time 10.02 gives a weight of 0.4.
    const double k = (cl.time - slots[0].start) / std::min(slots[0].start - slots[1].start, double(limit));
    slots[0].lerp = float(std::clamp(k, 0.0, 1.0));
    slots[1].lerp = 1 - slots[0].lerp;
}

// With r_fullbright no light flag is set at all. A fullbright entity gets none either, unless
// r_equalize_entities_fullbright asks for it to be lit, and then dynamically.
void CL_EntityLightingFlags(render_entity_t &r)
{
    if (r_fullbright.integer)
        return;
    if (!(r.effect_bits & EF_FULLBRIGHT))
        r.render_flags |= ENTFLAG_LIGHT;
    else if (r_equalize_entities_fullbright.integer)
        r.render_flags |= ENTFLAG_LIGHT | ENTFLAG_DYNAMICLIGHT;
}

// Depends on the opacity, the effect bits and the exterior model flag, so it has to run after
// these are final.
void CL_EntityShadowFlag(render_entity_t &r)
{
    if ((r.effect_bits & CL_NOSHADOW_EFFECTS) || r.opacity < 1 || (r.render_flags & RENDER_VIEWMODEL))
        return;
    // The exterior model is the player's own body; it casts a shadow only outside an intermission
    // and while cl_noplayershadow is off.
    if (!(r.render_flags & RENDER_EXTERIORMODEL) ||
        (!cl.intermission && cls.protocol != PROTOCOL_VANDRELMOVIE && !cl_noplayershadow.integer))
        r.render_flags |= ENTFLAG_SHADOW;
}

} // namespace

// Builds the render entity from the network state. The world, inactive entities and a used-up
// depth are left untouched. The early assignments must precede CL_ParentMatrix, which reads and
// extends the flags; the model must be known before the frame blending, and the lighting and
// shadow flags come after all that they depend on.
void CL_PositionNetworkEntity(cl_entity_t *ent, int depth, int interpolate)
{
    const entity_state_t &s = ent->state_current;
    if (depth <= 0 || !s.active || ent == &cl.entities[0])
        return;
    render_entity_t &r = ent->render;
    // The states carry fixed-point bytes: alpha 255 is opaque, scale 16 is life size, and 32 in
    // colormod or glowmod leaves a colour unchanged.
    r.opacity = float(s.alpha) / 255;
    r.scale = float(s.scale) / 16;
    r.render_flags = s.flags;
    r.effect_bits = int(s.effects);
    r.extra_effect_bits = s.flag_effects;
    for (int i = 0; i < 3; i++) {
        r.tint[i] = float(s.colormod[i]) / 32;
        r.glow_tint[i] = float(s.glowmod[i]) / 32;
    }
    // Entities kept outside the network array, such as the static ones, have no number and get 0.
    const bool inarray = ent >= cl.entities && ent < cl.entities + cl.num_entities;
    r.entity_number = inarray ? int(ent - cl.entities) : 0;
    CL_SetEntityColormap(r, s);
    r.skin = s.skin;
    mat4_t parent;
    if (!CL_ParentMatrix(ent, depth, interpolate, &parent))
        return;
    float origin[3], angles[3];
    CL_EntityOriginAngles(ent, interpolate, origin, angles);
    r.model = CL_GetModelByIndex(s.modelindex);
    int frame = s.frame;
    if (r.model) {
        // A skin or frame the model does not have falls back to the first one, so later lookups
        // stay within the model.
        if (r.skin >= r.model->numskins)
            r.skin = 0;
        if (frame >= r.model->numframes)
            frame = 0;
        // The model's own effects join in while the bits, read as unsigned, are below
        // EF_NOMODELFLAGS. The cast matters because a set top bit would make the signed value
        // negative and pass the test.
        if (std::uint32_t(r.effect_bits) < EF_NOMODELFLAGS)
            r.effect_bits |= r.model->effects;
        // Alias models take pitch with the opposite sign, so it is turned round before the matrix
        // is made.
        if (r.model->type == mod_alias)
            angles[0] = -angles[0];
        // The selectable entity under the cursor is lit up by doubling its tint and glow.
        if ((r.effect_bits & int(EF_SELECTABLE)) && s.number == cl.cmd.cursor_entitynumber)
            for (int i = 0; i < 3; i++) {
                r.tint[i] *= 2;
                r.glow_tint[i] *= 2;
            }
    } else if (s.lightpflags & PFLAGS_FULLDYNAMIC) {
        angles[0] = -angles[0];
    }
    if (!(r.render_flags & RENDER_VIEWMODEL) && (r.effect_bits & int(EF_ROTATE))) {
        // Turns by 100 degrees a second, wrapped into one circle: at 5 seconds 500 becomes 140.
        // The networked yaw is replaced, not added to.
        angles[1] = float(100 * cl.time - 360 * std::floor(100 * cl.time / 360));
        // The cosine is moved into the range 0 to 1, so the item rises by at most cl_itembobheight
        // and never sinks below its origin.
        if (cl_itembobheight.value)
            origin[2] += float((std::cos(cl.time * cl_itembobspeed.value * (2 * M_PI)) + 1) * 0.5 *
                               cl_itembobheight.value);
    }
    r.skeleton = nullptr;
    // A complex animation brings its own blend slots in the state, and the frame worked out above
    // is then not used.
    if (r.render_flags & RENDER_COMPLEXANIMATION)
        std::copy_n(s.framegroupblend, MAX_FRAMEGROUPBLENDS, r.animation_inputs);
    else
        CL_LerpFrames(r, frame);
    mat4_t local;
    Mat4_CreateFromOriginAnglesScale(&local, origin[0], origin[1], origin[2], angles[0], angles[1], angles[2],
                                     r.scale);
    // The local matrix is relative to the parent; for an entity without one, that is the identity
    // or the view model's matrix.
    Mat4_Concat(&r.model_to_world, &parent, &local);
    if (game_edition == GAME_BARETEXTURES && r.model && r.model->type == mod_sprite)
        r.render_flags |= ENTFLAG_ADDITIVE;
    // Must come before CL_EntityShadowFlag, which treats the exterior model as a case of its own.
    if (s.number == cl.viewentity)
        r.render_flags |= RENDER_EXTERIORMODEL;
    CL_EntityLightingFlags(r);
    CL_EntityShadowFlag(r);
    // Runs on the final effect bits, so effects inherited from the model become render flags too.
    for (const auto &m : cl_effectflags)
        if (std::uint32_t(r.effect_bits) & m.effect)
            r.render_flags |= m.flag;
    if (r.render_flags & RENDER_VIEWMODEL)
        r.render_flags |= ENTFLAG_NOSELFSHADOW;
    r.keeps_decals = 1;
    CL_UpdateRenderEntity(&r);
}

void CL_RecordEntityFrameAck(int frame)
{
    if (developer_networkentities.integer >= 10)
        Con_Printf("recv: svc_entities %i\n", frame);
    // Pairs the frame number with the sequence of the move being built. Once the ring is full, the
    // oldest pair is overwritten.
    entity_frame_ack_ring_t &ring = cl.entity_frame_ack_ring;
    ring.frames[ring.next] = frame;
    ring.move_sequences[ring.next] = int(cl.cmd.sequence);
    ring.next = (ring.next + 1) % CL_ENTITYFRAME_ACKS;
}

// Has to be called again after any change to model_to_world, animation_inputs or the model, since
// all it computes is derived from them.
void CL_UpdateRenderEntity(render_entity_t *ent)
{
    Mat4_InvertSimple(&ent->world_to_model, &ent->model_to_world);
    VM_FrameBlendFromFrameGroupBlend(ent->blended_frames, ent->animation_inputs, ent->model, cl.time);
    const float scale = Mat4_GetScale(&ent->model_to_world);
    float origin[3];
    Mat4_GetOrigin(&ent->model_to_world, origin);
    const model_t *model = ent->model;
    if (!model) {
        // Without a model there is no box to use, so the bounds become a cube of 32 units around
        // the origin.
        for (int i = 0; i < 3; i++) {
            ent->bounds_min[i] = origin[i] - 16;
            ent->bounds_max[i] = origin[i] + 16;
        }
        return;
    }
    // Pitched or rolled, turned, or neither: the model's box that covers it.
    const mat4_t &m = ent->model_to_world;
    const float *mins = model->normalmins, *maxs = model->normalmaxs;
    // The z parts of the first two axes are non-zero once the entity is pitched or rolled, which
    // calls for the largest box. A pure turn needs the yaw box, and the plain box fits tightest.
    if (m.m[2][0] || m.m[2][1]) {
        mins = model->rotatedmins;
        maxs = model->rotatedmaxs;
    } else if (m.m[0][1] || m.m[1][0]) {
        mins = model->yawmins;
        maxs = model->yawmaxs;
    }
    for (int i = 0; i < 3; i++) {
        // The box is scaled and then moved: with origin 100, a minimum of -16 and scale 2, the
        // bound is 68.
        ent->bounds_min[i] = origin[i] + mins[i] * scale;
        ent->bounds_max[i] = origin[i] + maxs[i] * scale;
    }
}
