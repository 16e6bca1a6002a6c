// cl_world.cpp - the world update and the scene it builds.
#include "client/cl_world.h"

#include <algorithm>
#include <cstdio>

#include "client/cl_collision.h"
#include "client/cl_effects.h"
#include "client/cl_entities.h"
#include "client/cl_main.h"
#include "client/cl_meshentities.h"
#include "client/cl_movement.h"
#include "client/cl_parse.h"
#include "client/client.h"
#include "core/com_game.h"
#include "core/cvar.h"
#include "gfx/palette.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_scene.h"
#include "screen/cl_particles.h"
#include "screen/view.h"
#include "world/collision.h"

namespace {

constexpr int CL_ATTACHMENT_DEPTH = 32;
constexpr float CL_MAX_FRAMETIME = 0.1f;   // seconds of decay and trail one frame may cover
constexpr int CL_VIEWMODEL_NUMBER = 0xFFFF;
constexpr int CL_ITEM_INVISIBILITY = 0x80000;
// The view entity's effect bits that CL_UpdateViewModel passes on to the weapon; other bits, such
// as the coloured lights, are masked off there.
constexpr std::uint32_t CL_VIEWMODEL_EFFECTS = EF_ADDITIVE | EF_NOGUNBOB | EF_FULLBRIGHT | EF_NODEPTHTEST;
constexpr int CL_FLASH_HITMASK = SUPERCONTENTS_SOLID | SUPERCONTENTS_SKY;
constexpr float CL_FLASH_RADIUS = 150;
constexpr float CL_ENTITYLIGHT_RADIUS = 350;
constexpr int CL_INTERNALEFFECT_FLAG1 = 1;     // the player carries the first team's flag
constexpr int CL_INTERNALEFFECT_FLAG2 = 2;     // the second team's

// The effect bits that draw a trail, in the order they are tried.
constexpr struct {
    std::uint32_t effect;
    int trail;
} cl_trails[] = {
    {EF_GIB, EFFECT_TR_BLOOD},         {EF_ZOMGIB, EFFECT_TR_SLIGHTBLOOD}, {EF_TRACER, EFFECT_TR_WIZSPIKE},
    {EF_TRACER2, EFFECT_TR_KNIGHTSPIKE}, {EF_ROCKET, EFFECT_TR_ROCKET},  {EF_GRENADE, EFFECT_TR_GRENADE},
    {EF_TRACER3, EFFECT_TR_VORESPIKE},
};

// Coloured lights of the effect bits: added colour and least radius.
constexpr struct {
    std::uint32_t effect;
    float color[3];
} cl_colourlights[] = {
    {EF_RED, {1.5f, 0.15f, 0.15f}},
    {EF_BLUE, {0.15f, 0.15f, 1.5f}},
};

constexpr float cl_zero[3] = {};

// In these games EF_BRIGHTFIELD stands for a trail. CL_EntityTrail and CL_EntityFrameEffects test
// this in opposite senses, so the bit gives either the trail or the entity particles, not both.
bool CL_FieldIsTrail()
{
    return game_edition == GAME_PREDECESSOR || game_edition == GAME_TESSMAR || game_edition == GAME_EMBERLINE;
}

bool CL_IsBrushModel(const model_t *model)
{
    return model && (model->type == mod_brushz1 || model->type == mod_brushz2 || model->type == mod_brushz3);
}

// Where the entity's effects come from: a map model's box centre, else its origin.
void CL_EffectOrigin(const render_entity_t &r, float origin[3])
{
    // A null model counts as no map model, so an entity that is only an effect still gets a usable
    // origin.
    if (!CL_IsBrushModel(r.model)) {
        Mat4_GetOrigin(&r.model_to_world, origin);
        return;
    }
    float centre[3];
    // The box is in model space, so its centre has to go through the matrix. Bounds of -16 and 48
    // give a centre of 16 on that axis before the transform.
    for (int i = 0; i < 3; i++)
        centre[i] = (r.model->normalmins[i] + r.model->normalmaxs[i]) * 0.5f;
    Mat4_TransformPoint(&r.model_to_world, centre, origin);
}

// The trail effect the entity draws, 0 for none.
int CL_EntityTrail(const cl_entity_t &ent)
{
    const std::uint32_t effects = std::uint32_t(ent.render.effect_bits);
    // The choices run from weakest to strongest, each overwriting the last: bright field, effect
    // bits, glow trail, then the trail number in the state. A rocket with RENDER_GLOWTRAIL
    // therefore draws the glow trail.
    int trail = (effects & EF_BRIGHTFIELD) && CL_FieldIsTrail() ? EFFECT_TR_RUVENDPLASMA : 0;
    if (effects && !(ent.render.render_flags & RENDER_VIEWMODEL)) {
        // The first matching row wins, so the order of cl_trails is a priority: an entity with
        // both EF_GIB and EF_ROCKET leaves blood.
        const auto *t = std::find_if(std::begin(cl_trails), std::end(cl_trails),
                                     [effects](const auto &row) { return effects & row.effect; });
        if (t != std::end(cl_trails))
            trail = t->trail;
    }
    if (ent.render.render_flags & RENDER_GLOWTRAIL)
        trail = EFFECT_TR_GLOWTRAIL;
    if (ent.state_current.traileffectnum)
        trail = ent.state_current.traileffectnum;
    return trail;
}

// Draws from where the last trail ended to the given origin. The velocity handed to the particles
// comes from the two network states, not from the interpolated positions.
void CL_EntityTrailSegment(cl_entity_t &ent, int trail, const float origin[3], float frametime)
{
    const entity_state_t &cur = ent.state_current, &prev = ent.state_previous;
    const double dt = cur.time - prev.time;
    // States 0.05 seconds apart give k = 20, so a move of 16 units becomes 320 units per second.
    // Equal times give k = 0 and no velocity instead of a division by zero.
    const float k = float(dt > 0 ? 1 / dt : dt);
    float velocity[3];
    for (int i = 0; i < 3; i++)
        velocity[i] = (cur.origin[i] - prev.origin[i]) * k;
    CL_ParticleTrail(trail, frametime, ent.trail_start, origin, velocity, velocity, &ent.render, cur.glowcolor,
                     false, true, nullptr, nullptr, 1);
}

// How far behind the player a carried team flag hangs, by the player's
// animation frame: its poses lean the back nearer or farther.
float CL_TeamFlagDistance(int frame)
{
    constexpr int CL_FLAGPOSES_FIRST = 29;
    static constexpr float poses[] = {16, 22, 26, 25, 24, 18, 16, 24, 24, 22, 18, 16};   // frames 29-40
    // The table's size sets the upper bound, so adding a pose widens the range by itself. Frame 31
    // reads entry 2, a distance of 26.
    if (frame >= CL_FLAGPOSES_FIRST && frame < CL_FLAGPOSES_FIRST + int(std::size(poses)))
        return poses[frame - CL_FLAGPOSES_FIRST];
    if (frame >= 103 && frame <= 106)
        return 20;
    if (frame >= 107 && frame <= 118)
        return 21;
    return 14;
}

// The team flag a player carries (internal effect bit 0 or 1), its skin
// telling the two teams apart.
void CL_AddTeamFlag(const render_entity_t &r)
{
    if (!(r.extra_effect_bits & (CL_INTERNALEFFECT_FLAG1 | CL_INTERNALEFFECT_FLAG2)))
        return;
    // Temporary entities last one frame, since CL_UpdateWorld resets them before the entities are
    // placed. When none is left the flag is simply not drawn.
    render_entity_t *flag = CL_NewTempEntity(r.shader_time_base);
    if (!flag)
        return;
    flag->model = CL_GetModelByIndex(cl.kj_modelindex_flag);
    // With both flag bits set the second team's skin wins.
    flag->skin = (r.extra_effect_bits & CL_INTERNALEFFECT_FLAG2) ? 1 : 0;
    mat4_t local;
    Mat4_CreateFromOriginAnglesScale(&local, -CL_TeamFlagDistance(r.animation_inputs[0].frame), -22, 0, 0, 0, -45, 1);
    // The offset is in the player's own space: behind, 22 units to one side and rolled by 45
    // degrees. Multiplying it after the player's matrix makes the flag turn and move with the
    // player.
    Mat4_Concat(&flag->model_to_world, &r.model_to_world, &local);
    CL_UpdateRenderEntity(flag);
}

// Step 14's effects of one placed entity.
void CL_EntityFrameEffects(cl_entity_t &ent, float frametime)
{
    render_entity_t &r = ent.render;
    float origin[3];
    CL_EffectOrigin(r, origin);
    if ((r.effect_bits & int(EF_BRIGHTFIELD)) && !CL_FieldIsTrail())
        CL_EntityParticles(&r);
    if (r.effect_bits & int(EF_FLAME))
        CL_ParticleTrail(EFFECT_EF_FLAME, frametime, origin, origin, cl_zero, cl_zero, nullptr, 0, false, true,
                         nullptr, nullptr, 1);
    if (r.effect_bits & int(EF_STARDUST))
        CL_ParticleTrail(EFFECT_EF_STARDUST, frametime, origin, origin, cl_zero, cl_zero, nullptr, 0, false, true,
                         nullptr, nullptr, 1);
    // A flash set to 1 is gone after 0.05 seconds. One long frame can take the level below zero,
    // so its users test for greater than 0, not for nonzero.
    if (ent.flash_level > 0)
        ent.flash_level -= 20 * frametime;
    const int trail = CL_EntityTrail(ent);
    // The first placement after a history reset draws nothing, because trail_start doesn't yet
    // hold a position of this entity.
    if (trail && ent.trail_ready)
        CL_EntityTrailSegment(ent, trail, origin, frametime);
    ent.trail_ready = 1;
    // Recorded even when no trail is drawn, so a trail that begins later starts at the last
    // position and not at some old one.
    std::copy_n(origin, 3, ent.trail_start);
    CL_AddTeamFlag(r);
}

// Fills entry 2 of each view value from entry 1 (previous) and entry 0 (newest). An f above 1,
// which cl_lerpexcess permits, carries the values past the newest message.
void CL_InterpolateView(float f)
{
    for (int i = 0; i < 3; i++) {
        cl.punchangle[2][i] = cl.punchangle[1][i] + (cl.punchangle[0][i] - cl.punchangle[1][i]) * f;
        cl.punchvector[2][i] = cl.punchvector[1][i] + (cl.punchvector[0][i] - cl.punchvector[1][i]) * f;
        cl.velocity[2][i] = cl.velocity[1][i] + (cl.velocity[0][i] - cl.velocity[1][i]) * f;
    }
    cl.viewzoom[2] = cl.viewzoom[1] + (cl.viewzoom[0] - cl.viewzoom[1]) * f;
    // Unless the server set the angles or a demo is playing, the view angles are left alone, so
    // old network angles don't overwrite the player's own turning.
    if (!cl.fixangle[0] && !cls.demoplayback)
        return;
    for (int i = 0; i < 3; i++) {
        // Turns the short way round. From 350 to 10 the difference is -340, which becomes 20;
        // halfway the angle is 360, not 180.
        float d = cl.net_viewangles[0][i] - cl.net_viewangles[1][i];
        if (d > 180)
            d -= 360;
        else if (d < -180)
            d += 360;
        cl.viewangles[i] = cl.net_viewangles[1][i] + d * f;
    }
}

// How far cl.time lies between the two newest messages, after bounding it.
float CL_LerpFraction()
{
    if (cl_nettimesyncboundmode.integer == 1)
        cl.time = cl.time < cl.mtime[1] ? cl.mtime[1] : std::min(cl.time, cl.mtime[0]);
    // Without a positive interval there is nothing to divide by, so the clock snaps to the newest
    // message and its state is used whole.
    if (cl.mtime[1] >= cl.mtime[0]) {
        cl.time = cl.mtime[0];
        return 1;
    }
    // Messages at 10.0 and 10.1 with the clock at 10.05 give 0.5. Below 0 the result is held at 0;
    // above 1 it may run on by cl_lerpexcess.
    const float f = float((cl.time - cl.mtime[1]) / (cl.mtime[0] - cl.mtime[1]));
    return f < 0 ? 0 : std::min(f, 1 + cl_lerpexcess.value);
}

void CL_ListBrushEntities()
{
    // Starts after the player slots; entity 0 is the world.
    for (int i = cl.maxclients + 1; i < cl.num_entities; i++) {
        cl_entity_t &ent = cl.entities[i];
        if (!cl.entities_active[i] || !ent.state_current.active)
            continue;
        const model_t *model = CL_GetModelByIndex(ent.state_current.modelindex);
        // A name beginning with '*' marks a submodel inside the map file. Models that cannot be
        // traced are left out of the list as well.
        if (!model || model->name[0] != '*' || !model->TraceBox)
            continue;
        CL_PositionNetworkEntity(&ent, CL_ATTACHMENT_DEPTH, 0);
        cl.brush_entities[cl.num_brush_entities++] = i;
    }
}

void CL_UpdateNetworkEntities(float frametime)
{
    for (int i = 1; i < cl.num_entities; i++) {
        if (!cl.entities_active[i])
            continue;
        cl_entity_t &ent = cl.entities[i];
        if (!ent.state_current.active) {
            // The entity number can be used again, so the decals of the old entity must not stay
            // on its slot.
            R_DecalSystem_Clear(&ent.render.decals);
            cl.entities_active[i] = 0;
            continue;
        }
        CL_PositionNetworkEntity(&ent, CL_ATTACHMENT_DEPTH, 1);
        if (!(ent.render.render_flags & RENDER_VIEWMODEL))
            CL_EntityFrameEffects(ent, frametime);
    }
}

// The weapon model from the stats, shown as the view entity shows.
void CL_UpdateViewModel()
{
    cl_entity_t &vm = cl.viewmodel_entity;
    // Kept before the state is rebuilt, since the model comparison below needs last frame's
    // weapon.
    vm.state_previous = vm.state_current;
    entity_state_t &s = vm.state_current;
    s = entity_state_defaults;
    s.time = cl.time;
    s.number = CL_VIEWMODEL_NUMBER;
    s.active = 1;
    s.modelindex = std::uint16_t(cl.stats[STAT_WEAPON]);
    s.frame = std::uint16_t(cl.stats[STAT_WEAPONFRAME]);
    s.flags = RENDER_VIEWMODEL;
    const bool dead = cl.stats[STAT_HEALTH] <= 0 && cl_deathnoviewmodel.integer;
    const bool unseen = (cl.stats[STAT_ITEMS] & CL_ITEM_INVISIBILITY) && game_edition != GAME_SHOWNVIEWMODEL;
    // Model index 0 hides the weapon while the rest of the state is still filled in. Death hides
    // it only when cl_deathnoviewmodel is set.
    if (dead || cl.intermission || unseen)
        s.modelindex = 0;
    const entity_state_t &view = cl.entities[cl.viewentity].state_current;
    s.alpha = view.alpha;
    s.effects = (view.effects & CL_VIEWMODEL_EFFECTS) | EF_NOSHADOW;
    // A new weapon restarts both animation inputs at its current frame, with the full weight on
    // the first; otherwise frames of the old model would be blended into the new one.
    if (s.modelindex != vm.state_previous.modelindex) {
        vm.render.animation_inputs[0] = {.frame = s.frame, .lerp = 1, .start = cl.time};
        vm.render.animation_inputs[1] = {.frame = s.frame, .lerp = 0, .start = cl.time};
    }
    CL_PositionNetworkEntity(&vm, CL_ATTACHMENT_DEPTH, 1);
}

void CL_AddToScene(render_entity_t *r)
{
    // When the list is full the entity is dropped for this frame.
    if (r_scene.entity_count < r_scene.entity_capacity)
        r_scene.entity_list[r_scene.entity_count++] = r;
}

void CL_AddWorldEntity()
{
    render_entity_t &r = cl.entities[0].render;
    Mat4_SetIdentity(&r.model_to_world);
    r.render_flags = r_fullbright.integer ? ENTFLAG_SHADOW : ENTFLAG_SHADOW | ENTFLAG_LIGHT;
    std::fill_n(r.tint, 3, 1.0f);
    std::fill_n(r.glow_tint, 3, 1.0f);
    r.keeps_decals = 1;
    // Steps the world's frame twice a second: a time of 3.7 gives frame 7.
    if (cl.worldmodel && cl.worldmodel->brush.isz2bsp)
        r.animation_inputs[0].frame = int(cl.time * 2);
    CL_UpdateRenderEntity(&r);
    r_scene.world_entity = &r;
    r_scene.world_model = cl.worldmodel;
}

void CL_AddStaticEntities()
{
    for (int i = 0; i < cl.num_static_entities && r_scene.entity_count < r_scene.entity_capacity; i++) {
        cl_entity_t &ent = cl.static_entities[i];
        render_entity_t &r = ent.render;
        // A client program's static entity has no baseline: it keeps the
        // model, flags and modulations it was made with.
        if (ent.state_baseline.modelindex) {
            // Flags are rebuilt from zero each time, so changes to r_fullbright and
            // r_equalize_entities_fullbright show at once and old bits don't linger.
            r.render_flags = 0;
            r.model = CL_GetModelByIndex(ent.state_baseline.modelindex);
            if (!r_fullbright.integer) {
                if (!(r.effect_bits & int(EF_FULLBRIGHT)))
                    r.render_flags |= ENTFLAG_LIGHT;
                else if (r_equalize_entities_fullbright.integer)
                    r.render_flags |= ENTFLAG_LIGHT | ENTFLAG_DYNAMICLIGHT;
            }
            if (!(r.effect_bits & int(EF_NOSHADOW | EF_NODEPTHTEST | EF_ADDITIVE)) && r.opacity >= 1)
                r.render_flags |= ENTFLAG_SHADOW;
            std::fill_n(r.tint, 3, 1.0f);
            std::fill_n(r.glow_tint, 3, 1.0f);
            r.keeps_decals = 1;
        }
        CL_UpdateRenderEntity(&r);
        CL_AddToScene(&r);
    }
}

// Whether an attached entity's parent can place it.
bool CL_ParentPresent(const entity_state_t &s)
{
    // Tag entity 0 means not attached. The range test must come before the lookup, since the
    // number may lie beyond the entities in use.
    return !s.tagentity || (s.tagentity < cl.num_entities && cl.entities[s.tagentity].state_current.active);
}

void CL_AddMuzzleFlash(const cl_entity_t &ent, const float origin[3])
{
    const render_entity_t &r = ent.render;
    // Ahead of and above the entity's origin, in its own space. The trace below stops the light at
    // a wall, so that it doesn't end up inside or behind it.
    const float ahead[3] = {18, 0, 16};
    float end[3];
    Mat4_TransformPoint(&r.model_to_world, ahead, end);
    trace_t trace;
    CL_TraceLine(&trace, origin, end, MOVE_NOMONSTERS, nullptr, CL_FLASH_HITMASK, 0, 0,
                 collision_extendmovelength.value, true, false, nullptr, false, false);
    mat4_t m;
    // Normalizing removes the entity's own scale, so the light's radius is 150 whatever size the
    // model is drawn at.
    Mat4_Normalize(&m, &r.model_to_world);
    Mat4_SetOrigin(&m, float(trace.endpos[0]), float(trace.endpos[1]), float(trace.endpos[2]));
    Mat4_Scale(&m, CL_FLASH_RADIUS, 1);
    // A fresh flash of level 1 gives a brightness of 4; after 0.025 seconds it is down to 2.
    const float level = ent.flash_level * 4;
    const float color[3] = {level, level, level};
    CL_AddSceneLight(&m, color, -1, nullptr, 1, 0, 0.25f, 0, 1, 1);
}

// The entity's own light (light pflags bit 7).
void CL_AddEntityLight(const cl_entity_t &ent)
{
    const entity_state_t &s = ent.state_current;
    float color[3] = {s.light[0] / 256.0f, s.light[1] / 256.0f, s.light[2] / 256.0f};
    // A colour of all zeros means none was given and becomes white. Otherwise 256 is full
    // brightness, so 128 gives 0.5.
    if (!s.light[0] && !s.light[1] && !s.light[2])
        std::fill_n(color, 3, 1.0f);
    const float radius = s.light[3] ? float(s.light[3]) : CL_ENTITYLIGHT_RADIUS;
    mat4_t m;
    Mat4_Normalize(&m, &ent.render.model_to_world);
    Mat4_Scale(&m, radius, 1);
    char cubemap[64] = {};
    // For a light entity the skin number picks the cubemap: skin 3 names cubemaps/3. Skin 0 leaves
    // the name empty.
    if (s.skin)
        std::snprintf(cubemap, sizeof(cubemap), "cubemaps/%i", s.skin);
    CL_AddSceneLight(&m, color, s.lightstyle, cubemap, !(s.lightpflags & PFLAGS_NOSHADOW),
                     s.lightpflags & PFLAGS_CORONA ? 1.0f : 0.0f, 0.25f, 0, 1, 1);
}

// The light of the effect bits and the glow: radius and colour.
float CL_EffectLight(const cl_entity_t &ent, float color[3])
{
    const std::uint32_t effects = std::uint32_t(ent.render.effect_bits);
    float radius = 0;
    std::fill_n(color, 3, 0.0f);
    if (effects & EF_DIMLIGHT) {
        std::fill_n(color, 3, 1.5f);
        radius = 200;
    }
    if (effects & EF_BRIGHTLIGHT) {
        for (int i = 0; i < 3; i++)
            color[i] += 3;
        // Plain assignment is enough here, as the only earlier radius is the smaller 200. The
        // later sources use max so they don't shrink it.
        radius = 400;
    }
    for (const auto &light : cl_colourlights) {
        if (!(effects & light.effect))
            continue;
        for (int i = 0; i < 3; i++)
            color[i] += light.color[i];
        radius = std::max(radius, 200.0f);
    }
    const entity_state_t &s = ent.state_current;
    if (s.glowsize) {
        // A glow size of 60 reaches 240 units. The colour is the palette entry scaled to 0..1.
        radius = std::max(radius, s.glowsize * 4.0f);
        for (int i = 0; i < 3; i++)
            color[i] += palette_tables.rgb[s.glowcolor][i] / 255.0f;
    }
    return radius;
}

// The internet-play projectiles of the last message, one temporary entity each.
void CL_AddProjectiles()
{
    model_t *model = CL_GetModelByIndex(cl.kj_modelindex_spike);
    for (int i = 0; i < cl.kj_num_nails; i++) {
        render_entity_t *ent = CL_NewTempEntity(0);
        // Once the temporary entities run out, the remaining nails would fail too, so the loop
        // ends.
        if (!ent)
            return;
        const kj_nail_t &n = cl.kj_nails[i];
        ent->model = model;
        Mat4_CreateFromOriginAnglesScale(&ent->model_to_world, n.origin[0], n.origin[1], n.origin[2], n.angles[0],
                                         n.angles[1], n.angles[2], 1);
        CL_UpdateRenderEntity(ent);
    }
}

// Start and end are the same point. The two flags are the reverse of those in
// CL_EntityFrameEffects, so the update and the scene pass each ask for a different half of the
// effect.
void CL_AddPointTrail(int effect, const float origin[3], const render_entity_t *ent, int palettecolor)
{
    CL_ParticleTrail(effect, 1, origin, origin, cl_zero, cl_zero, ent, palettecolor, true, false, nullptr, nullptr,
                     1);
}

} // namespace

// Empties the scene, then, once fully signed on, interpolates and places everything in a fixed
// order. Before sign-on is complete the scene stays empty and only the time is passed on.
double CL_UpdateWorld()
{
    r_scene.sound_between_passes = !r_speeds.integer;
    r_scene.entity_count = 0;
    r_scene.light_count = 0;
    Mat4_SetIdentity(&r_refdef.view.camera_matrix);
    r_refdef.view.brightness = 1;
    cl.num_brush_entities = 0;
    if (cls.state == CA_CONNECTED && cls.signon == SIGNONS) {
        // Has to come first: finding the fraction may move cl.time, which the frame time and the
        // later steps read.
        CL_InterpolateView(CL_LerpFraction());
        // A clock that ran backwards gives 0, and a stall of half a second counts as 0.1.
        const float frametime = float(std::clamp(cl.time - cl.oldtime, 0.0, double(CL_MAX_FRAMETIME)));
        CL_DecayLightFlashes(frametime);
        CL_ResetTempEntities();
        V_RecenterPitch();
        V_DecayColorShifts();
        // The brush entities are placed before the predicted moves are replayed, and the view
        // entity after them, so V_CalcRefdef works from this frame's positions.
        CL_ListBrushEntities();
        CL_ReplayPredictedMoves();
        CL_PositionNetworkEntity(&cl.entities[cl.viewentity], CL_ATTACHMENT_DEPTH, 1);
        V_CalcRefdef();
        CL_UpdateNetworkEntities(frametime);
        CL_UpdateViewModel();
        // With a client program running the scene is not filled here; CL_AddSceneEntities is then
        // left to be called separately. Mask 3 asks for network entities and the view model.
        if (!cl.cszh_loaded)
            CL_AddSceneEntities(3);
    }
    r_scene.time = cl.time;
    return cl.time;
}

void CL_UpdateAttachedEntities()
{
    for (int i = 1; i < cl.num_entities; i++) {
        cl_entity_t &ent = cl.entities[i];
        if (cl.entities_active[i] && ent.state_current.active &&
            ((ent.render.render_flags & RENDER_VIEWMODEL) || ent.state_current.tagentity))
            CL_PositionNetworkEntity(&ent, CL_ATTACHMENT_DEPTH, 1);
    }
    CL_PositionNetworkEntity(&cl.viewmodel_entity, CL_ATTACHMENT_DEPTH, 1);
}

void CL_AddSceneEntities(int mask)
{
    // The world, static entities, beams, effects and lights go in whatever the mask is.
    CL_AddWorldEntity();
    CL_AddStaticEntities();
    CL_AddBeamsToScene();
    CL_AddEffectsToScene();
    CL_AddLightsToScene();
    if (mask & 1) {
        for (int i = 1; i < cl.num_entities; i++) {
            if (!cl.entities_active[i])
                continue;
            if (cl.entities[i].state_current.active)
                CL_AddNetworkEntityToScene(&cl.entities[i]);
            else
                cl.entities_active[i] = 0;
        }
        // Nested in the test of bit 0, so a mask of 2 alone adds no view model.
        if (mask & 2)
            CL_AddNetworkEntityToScene(&cl.viewmodel_entity);
        CL_AddProjectiles();
    }
    V_CalcViewBlend();
    CL_MeshEntities_AppendToScene();
}

void CL_AddNetworkEntityToScene(cl_entity_t *ent)
{
    const entity_state_t &s = ent->state_current;
    // The world has its own path in CL_AddWorldEntity. An attached entity whose parent is gone is
    // skipped, lights included.
    if (ent == &cl.entities[0] || !s.active || !CL_ParentPresent(s))
        return;
    render_entity_t &r = ent->render;
    float origin[3];
    CL_EffectOrigin(r, origin);
    float color[3];
    float radius = CL_EffectLight(*ent, color);
    if (r.effect_bits & int(EF_FLAME))
        CL_AddPointTrail(EFFECT_EF_FLAME, origin, nullptr, 0);
    if (r.effect_bits & int(EF_STARDUST))
        CL_AddPointTrail(EFFECT_EF_STARDUST, origin, nullptr, 0);
    if (ent->flash_level > 0 && r_scene.light_count < MAX_DLIGHTS)
        CL_AddMuzzleFlash(*ent, origin);
    const int trail = r.model ? CL_EntityTrail(*ent) : 0;
    // An entity's own light replaces the one from its effect bits; the two are not added together.
    // View-model entities get no effect-bit light.
    if (s.lightpflags & PFLAGS_FULLDYNAMIC) {
        CL_AddEntityLight(*ent);
    } else if (radius > 0 && (color[0] || color[1] || color[2]) && !(r.render_flags & RENDER_VIEWMODEL)) {
        mat4_t m;
        Mat4_Normalize(&m, &r.model_to_world);
        Mat4_Scale(&m, radius, 1);
        CL_AddSceneLight(&m, color, -1, nullptr, 1, 1, 0.25f, 0, 1, 1);
    }
    if (trail)
        CL_AddPointTrail(trail, origin, &r, s.glowcolor);
    // Comes after the lights, so an entity without a model or with EF_NODRAW can still light its
    // surroundings.
    if (r.model && !(r.effect_bits & int(EF_NODRAW)))
        CL_AddToScene(&r);
}
