// sv_entitystate.cpp - entity states for the network and their culling for
// each client.
#include "server/sv_entitystate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/com_game.h"
#include "core/console.h"
#include "core/host.h"
#include "core/matrixlib.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "net/entityframe5.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "server/sv_send.h"
#include "server/sv_touch.h"
#include "server/sv_world.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

// Effect bits the server reads.
constexpr std::uint32_t EF_MUZZLEFLASH_LIGHT = 0x10;   // in the bare-texture edition: a light, not a flag
constexpr std::uint32_t EF_NODRAW = 0x10;
constexpr std::uint32_t EF_ADDITIVE = 0x20;
constexpr std::uint32_t EF_FULLBRIGHT = 0x200;
constexpr std::uint32_t EF_NODEPTHTEST = 0x2000;       // drawn through walls, so never culled
constexpr std::uint32_t EF_LOWPRECISION = 0x400000;
constexpr std::uint32_t EF_YAWBOUNDS = 0x8000000;      // cull with the yaw bounds even unrotated
constexpr std::uint32_t EF_LIGHTS = 0xCCF;             // the effects that shed light
constexpr std::uint8_t LIGHTPFLAG_FULLDYNAMIC = 0x80;
constexpr int MODEL_MAXINDEX = MAX_MODELS - 1;
constexpr int CSZH_SENDFLAGS_ALL = 0xFFFFFF;
constexpr int SV_MAXCLUSTERS = 16;
constexpr float SV_MAXORIGIN_SQUARED = 4e18f;         // farther entities are never sent
constexpr float SV_PVSRADIUS = 8;

// The light an effect sheds at least, in the order the radius is raised.
constexpr struct {
    std::uint32_t effect;
    int radius;
} sv_effectlights[] = {
    {0x1, 80}, {0x2, 100}, {0x4, 400}, {0x8, 200}, {0x80, 200}, {0x40, 200}, {0x400, 250}, {0x800, 100},
};

static_assert(RAND_MAX == 0x7fffffff, "the sample points assume 31 random bits");

// Occluder candidates of one line-of-sight test.
constinit prvm_edict_t *sv_touchedlist[MAX_EDICTS] = {};

// By entity number, the content of its state as last built and its version;
// the states carry no default values, so that the table stays all zero and
// out of the program's data. A content that comes back after a change gets a
// new version: the numbers only ever grow, over levels too.
constinit sv_sendstates_t sv_builtstates;
constinit std::uint64_t sv_builtversions[MAX_EDICTS] = {};
constinit std::uint64_t sv_lastversion = 0;
// Per entity: its version before the current one, and the bits changed since.
constinit std::uint64_t sv_previousversions[MAX_EDICTS] = {};
constinit std::uint32_t sv_changedbits[MAX_EDICTS] = {};
// False once SV_FindPassGameCode found nothing that runs game code.
constinit bool sv_passgamecode = true;

// What culling reads of each state of sv.send_states, at the same index:
// every client's pass walks this dense run instead of looking into each
// entity's private part and model.
struct sv_cullrecord_t {
    const server_edict_private_t *priv = nullptr;   // the cull box
    bool submodel = false;                 // a brush submodel of the world
    int num_clusters = 0;                  // as in priv; the usual few share a cache line with the rest
    int clusters[SV_MAXCLUSTERS] = {};
};
constinit sv_cullrecord_t sv_cullrecords[MAX_EDICTS] = {};

// How marking decides a state beyond the viewer's own entity and the
// per-client hide and show-only numbers.
enum sv_markkind_t : std::uint8_t {
    SV_MARK_FULL,                          // the whole test: a customize function or a tag
    SV_MARK_HIDDEN,                        // no draw, or neither model nor light
    SV_MARK_VIEWMODEL,                     // shown to its view-model client alone
    SV_MARK_ALWAYS,                        // no depth test
    SV_MARK_SUBMODEL,                      // a brush submodel: culled unless never culled
    SV_MARK_CULLED,                        // culled by the visible set and the trace
};

// What marking reads of each state of sv.send_states, at the same index, in
// a record small enough that every client's pass walks the run from the
// first cache; the states' own fields are read only where a test needs more.
struct sv_markrecord_t {
    std::uint16_t number = 0;
    std::uint16_t nodrawtoclient = 0;
    std::uint16_t drawonlytoclient = 0;
    std::uint16_t viewmodelforclient = 0;
    sv_markkind_t kind = SV_MARK_FULL;
    bool onecluster = false;               // the cull record lists exactly one cluster, this one
    std::int32_t cluster = 0;
};
static_assert(sizeof(sv_markrecord_t) == 16);
constinit sv_markrecord_t sv_markrecords[MAX_EDICTS] = {};
constinit int sv_fullmarks = 0;            // this frame's records of the whole test

prvm_prog_t *SV_EntityStateProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

server_edict_private_t *SV_CullPrivate(prvm_edict_t *ent)
{
    return reinterpret_cast<server_edict_private_t *>(ent->priv);
}

float SV_Float(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfield_t field)
{
    return PRVM_EdictField(prog, ent, field)->f;
}

int SV_Int(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfield_t field)
{
    return VM_TruncateToInt(SV_Float(prog, ent, field));
}

int SV_Ref(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfield_t field)
{
    return PRVM_EdictField(prog, ent, field)->i;
}

// A scaled byte (alpha, scale): the truncation, at most 255 when positive,
// else its low 8 bits; fallback when the scaled value is 0.
std::uint8_t SV_ScaledByte(float scaled, std::uint8_t fallback)
{
    if (scaled == 0)
        return fallback;
    const int a = VM_TruncateToInt(scaled);
    return a > 0 ? std::uint8_t(std::min(a, 255)) : std::uint8_t(a);
}

// colormod and glowmod: 32ths of each component, or the neutral 32 when all are 0.
void SV_ColourMod(const prvm_cell_t *v, std::uint8_t *out)
{
    if (v[0].f * v[0].f + v[1].f * v[1].f + v[2].f * v[2].f == 0)
        return;
    for (int k = 0; k < 3; k++)
        out[k] = std::uint8_t(std::clamp(VM_TruncateToInt(v[k].f * 32), 0, 255));
}

std::uint16_t SV_LightValue(float value)
{
    return std::uint16_t(std::clamp(VM_TruncateToInt(value), 0, 65535));
}

int SV_ModelIndexOf(prvm_prog_t *prog, prvm_edict_t *ent)
{
    const int m = SV_Int(prog, ent, PRVM_FIELD_modelindex);
    if (m < 1 || m > MODEL_MAXINDEX || !sv.models[m])
        return 0;
    const int model = SV_Ref(prog, ent, PRVM_FIELD_model);
    return model && PRVM_GetString(prog, model)[0] ? m : 0;
}

int SV_VisibilityRadius(int glow, const std::uint16_t *light, std::uint8_t lightpflags, bool glowtrail,
                        std::uint32_t effects)
{
    int r = std::max(glow * 4, (lightpflags & LIGHTPFLAG_FULLDYNAMIC) ? int(light[3]) : 0);
    if (glowtrail)
        r = std::max(r, 100);
    if (effects & EF_LIGHTS)
        for (const auto &e : sv_effectlights)
            if (effects & e.effect)
                r = std::max(r, e.radius);
    return r;
}

// The box the state is culled with: the model's bounds as the entity turns
// and scales it, or the entity's own box, grown to hold its light.
void SV_CullBox(prvm_prog_t *prog, prvm_edict_t *ent, const entity_state_t *s, float *mins, float *maxs)
{
    const model_t *model = s->modelindex ? sv.models[s->modelindex] : nullptr;
    if (model && model->type != mod_null) {
        const float scale = s->scale * (1.0f / 16);
        const float *bmins = model->normalmins, *bmaxs = model->normalmaxs;
        if (s->angles[0] || s->angles[2])
            bmins = model->rotatedmins, bmaxs = model->rotatedmaxs;
        else if (s->angles[1] || ((s->effects | std::uint32_t(model->effects)) & EF_YAWBOUNDS))
            bmins = model->yawmins, bmaxs = model->yawmaxs;
        for (int k = 0; k < 3; k++) {
            mins[k] = s->origin[k] + scale * bmins[k];
            maxs[k] = s->origin[k] + scale * bmaxs[k];
        }
    } else {
        const prvm_cell_t *emins = PRVM_EdictField(prog, ent, PRVM_FIELD_mins);
        const prvm_cell_t *emaxs = PRVM_EdictField(prog, ent, PRVM_FIELD_maxs);
        for (int k = 0; k < 3; k++) {
            mins[k] = s->origin[k] + emins[k].f;
            maxs[k] = s->origin[k] + emaxs[k].f;
        }
    }
    if (s->visibility_radius)
        for (int k = 0; k < 3; k++) {
            mins[k] = std::min(mins[k], s->origin[k] - s->visibility_radius);
            maxs[k] = std::max(maxs[k], s->origin[k] + s->visibility_radius);
        }
}

// The clusters are looked up again only when the box moved or changed size.
void SV_UpdateCullClusters(server_edict_private_t *priv, const float *mins, const float *maxs)
{
    if (std::equal(mins, mins + 3, priv->cullmins) && std::equal(maxs, maxs + 3, priv->cullmaxs))
        return;
    std::copy(mins, mins + 3, priv->cullmins);
    std::copy(maxs, maxs + 3, priv->cullmaxs);
    priv->num_clusters = -1;
    model_t *world = sv.worldmodel;
    if (world && world->brush.FindBoxClusters) {
        const int count = world->brush.FindBoxClusters(world, mins, maxs, SV_MAXCLUSTERS, priv->clusters);
        if (count <= SV_MAXCLUSTERS)
            priv->num_clusters = count;
    }
}

// A client-program entity: its pending change flags go to every client, all
// of them when its Version changed.
void SV_PassClientProgramChanges(prvm_prog_t *prog, prvm_edict_t *ent, int n)
{
    prvm_cell_t *sendflags = PRVM_EdictField(prog, ent, PRVM_FIELD_SendFlags);
    int f = VM_TruncateToInt(sendflags->f);
    sendflags->f = 0;
    const int version = SV_Int(prog, ent, PRVM_FIELD_Version);
    if (version && version != sv.cszh_entity_version[n])
        f = CSZH_SENDFLAGS_ALL;
    sv.cszh_entity_version[n] = version;
    if (f)
        for (int i = 0; i < svs.maxclients; i++)
            svs.clients[i].cszh_send_flags[n] |= f;
}

// Copies the bones into the entity's state store; whether they changed
// since its last build.
bool SV_StoreStateBones(prvm_prog_t *prog, sv_statebones_t &store, const mat4_t *bones, int count)
{
    if (store.capacity < count) {
        if (store.bones)
            Mem_Free(store.bones);
        store.bones = static_cast<mat4_t *>(
            Mem_Alloc(prog->progs_mempool, nullptr, sizeof(mat4_t) * std::size_t(count)));
        store.capacity = count;
        store.count = 0;
    }
    const bool same = store.count == count && !std::memcmp(store.bones, bones, sizeof(mat4_t) * std::size_t(count));
    std::copy_n(bones, count, store.bones);
    store.count = count;
    return !same;
}

// The entity's skeleton object as it stands now, through its bone cache,
// when it fits the state's model.
void SV_FillSkeleton(prvm_prog_t *prog, prvm_edict_t *ent, entity_state_t *s)
{
    sv_statebones_t &store = sv.send_bones[s->number];
    store.moved = false;
    const model_t *model = s->modelindex ? sv.models[s->modelindex] : nullptr;
    if (SV_Int(prog, ent, PRVM_FIELD_skeletonindex) < 1 || !model)
        return;
    VM_UpdateEdictSkeleton(prog, ent, model);
    const prvm_edict_animprivate_t &anim = SV_CullPrivate(ent)->anim;
    if (!anim.skeleton_bones)
        return;
    store.moved = SV_StoreStateBones(prog, store, anim.skeleton_bones, anim.skeleton_numbones);
    s->skeleton = {model, store.bones, anim.skeleton_numbones};
}

void SV_FillComplexAnimation(prvm_prog_t *prog, prvm_edict_t *ent, entity_state_t *s)
{
    s->flags |= RENDER_COMPLEXANIMATION;
    SV_FillSkeleton(prog, ent, s);
    const prvm_knownfield_t frames[4] = {PRVM_FIELD_frame, PRVM_FIELD_frame2, PRVM_FIELD_frame3, PRVM_FIELD_frame4};
    const prvm_knownfield_t times[4] = {PRVM_FIELD_frame1time, PRVM_FIELD_frame2time, PRVM_FIELD_frame3time,
                                        PRVM_FIELD_frame4time};
    const float l2 = SV_Float(prog, ent, PRVM_FIELD_lerpfrac);
    const float l3 = SV_Float(prog, ent, PRVM_FIELD_lerpfrac3);
    const float l4 = SV_Float(prog, ent, PRVM_FIELD_lerpfrac4);
    const float lerps[4] = {1 - l2 - l3 - l4, l2, l3, l4};
    for (int k = 0; k < 4; k++)
        s->framegroupblend[k] = {.frame = SV_Int(prog, ent, frames[k]), .lerp = lerps[k],
                                 .start = SV_Float(prog, ent, times[k])};
    s->frame = 0;
}

bool SV_InShortRange(const float *origin)
{
    return std::all_of(origin, origin + 3, [](float v) { return v >= -32768 && v <= 32767; });
}

} // namespace

int SV_BuildEntityState(prvm_edict_t *ent, entity_state_t *out, int number)
{
    prvm_prog_t *prog = SV_EntityStateProg();
    const bool scripted = SV_Ref(prog, ent, PRVM_FIELD_SendEntity) != 0;
    if (sv_onlycszhnetworking.integer && !scripted && number > svs.maxclients)
        return 0;
    const prvm_cell_t *origin = PRVM_EdictField(prog, ent, PRVM_FIELD_origin);
    const float distance2 = origin[0].f * origin[0].f + origin[1].f * origin[1].f + origin[2].f * origin[2].f;
    if (!(distance2 < SV_MAXORIGIN_SQUARED))
        return 0;

    std::uint32_t effects = std::uint32_t(SV_Int(prog, ent, PRVM_FIELD_effects));
    const int modelindex = SV_ModelIndexOf(prog, ent);
    const int glow = std::clamp(VM_TruncateToInt(SV_Float(prog, ent, PRVM_FIELD_glow_size) * 0.25f), 0, 255);
    const bool glowtrail = SV_Float(prog, ent, PRVM_FIELD_glow_trail) != 0;
    const int viewmodelforclient = SV_Ref(prog, ent, PRVM_FIELD_viewmodelforclient);
    std::uint8_t flags = (glowtrail ? RENDER_GLOWTRAIL : 0) | (viewmodelforclient ? RENDER_VIEWMODEL : 0);

    const prvm_cell_t *color = PRVM_EdictField(prog, ent, PRVM_FIELD_color);
    std::uint16_t light[4] = {SV_LightValue(color[0].f * 256), SV_LightValue(color[1].f * 256),
                              SV_LightValue(color[2].f * 256), SV_LightValue(SV_Float(prog, ent, PRVM_FIELD_light_lev))};
    std::uint8_t lightpflags = std::uint8_t(SV_Int(prog, ent, PRVM_FIELD_pflags));
    if (game_edition == GAME_BARETEXTURES) {
        if (effects & EF_ADDITIVE) {
            lightpflags |= LIGHTPFLAG_FULLDYNAMIC;
            effects &= ~(EF_MUZZLEFLASH_LIGHT | EF_ADDITIVE);
            light[0] = 51, light[1] = 256, light[2] = 51, light[3] = 200;
        } else {
            if (effects & EF_MUZZLEFLASH_LIGHT)
                lightpflags |= LIGHTPFLAG_FULLDYNAMIC;
            effects &= ~EF_MUZZLEFLASH_LIGHT;
        }
    }
    const int radius = SV_VisibilityRadius(glow, light, lightpflags, glowtrail, effects);
    const int customize = SV_Ref(prog, ent, PRVM_FIELD_customizeentityforclient);
    if (!customize && number > svs.maxclients && !modelindex && !radius)
        return 0;

    entity_state_t &s = *out;
    s = entity_state_defaults;
    s.active = 1;
    s.number = std::uint16_t(number);
    const prvm_cell_t *angles = PRVM_EdictField(prog, ent, PRVM_FIELD_angles);
    for (int k = 0; k < 3; k++) {
        s.origin[k] = origin[k].f;
        s.angles[k] = angles[k].f;
    }
    s.colormap = std::uint8_t(SV_Int(prog, ent, PRVM_FIELD_colormap));
    s.modelindex = std::uint16_t(modelindex);
    s.skin = std::uint8_t(SV_Int(prog, ent, PRVM_FIELD_skin));
    s.frame = std::uint16_t(SV_Int(prog, ent, PRVM_FIELD_frame));
    s.viewmodelforclient = std::uint16_t(viewmodelforclient);
    s.exteriormodeltoclient = std::uint16_t(SV_Ref(prog, ent, PRVM_FIELD_exteriormodeltoclient));
    s.nodrawtoclient = std::uint16_t(SV_Ref(prog, ent, PRVM_FIELD_nodrawtoclient));
    s.drawonlytoclient = std::uint16_t(SV_Ref(prog, ent, PRVM_FIELD_drawonlytoclient));
    s.tagentity = std::uint16_t(SV_Ref(prog, ent, PRVM_FIELD_tag_entity));
    s.customizeentityforclient = std::uint32_t(customize);
    s.tagindex = std::uint8_t(SV_Int(prog, ent, PRVM_FIELD_tag_index));
    s.glowsize = std::uint8_t(glow);
    s.traileffectnum = std::uint16_t(SV_Int(prog, ent, PRVM_FIELD_traileffectnum));
    SV_ColourMod(PRVM_EdictField(prog, ent, PRVM_FIELD_colormod), s.colormod);
    SV_ColourMod(PRVM_EdictField(prog, ent, PRVM_FIELD_glowmod), s.glowmod);
    s.alpha = SV_ScaledByte(SV_Float(prog, ent, PRVM_FIELD_alpha) * 255, s.alpha);
    s.alpha = SV_ScaledByte(SV_Float(prog, ent, PRVM_FIELD_renderamt), s.alpha);
    s.scale = SV_ScaledByte(SV_Float(prog, ent, PRVM_FIELD_scale) * 16, s.scale);
    if (const int glowcolor = SV_Int(prog, ent, PRVM_FIELD_glow_color))
        s.glowcolor = std::uint8_t(glowcolor);
    if (SV_Float(prog, ent, PRVM_FIELD_fullbright))
        effects |= EF_FULLBRIGHT;
    if (const int modelflags = SV_Int(prog, ent, PRVM_FIELD_modelflags))
        effects |= std::uint32_t(modelflags) << 24;
    if (SV_Int(prog, ent, PRVM_FIELD_movetype) == MOVETYPE_STEP)
        flags |= RENDER_STEP;
    if (number != sv.client_entity_number && (effects & EF_LOWPRECISION) && SV_InShortRange(s.origin))
        flags |= RENDER_LOWPRECISION;
    if (SV_Float(prog, ent, PRVM_FIELD_colormap) >= 1024)
        flags |= RENDER_COLORMAPPED;
    s.flags = flags;
    s.effects = effects;
    if (SV_Float(prog, ent, PRVM_FIELD_sendcomplexanimation))
        SV_FillComplexAnimation(prog, ent, &s);
    std::copy(light, light + 4, s.light);
    s.lightstyle = std::uint8_t(SV_Int(prog, ent, PRVM_FIELD_style));
    s.lightpflags = lightpflags;
    s.visibility_radius = std::uint16_t(radius);

    float cullmins[3], cullmaxs[3];
    SV_CullBox(prog, ent, &s, cullmins, cullmaxs);
    for (int k = 0; k < 3; k++)
        s.center[k] = (cullmins[k] + cullmaxs[k]) * 0.5f;
    SV_UpdateCullClusters(SV_CullPrivate(ent), cullmins, cullmaxs);

    if (scripted) {
        SV_PassClientProgramChanges(prog, ent, number);
        s.active = 2;
    }
    return 1;
}

namespace {

bool SV_HasNaNCoordinate(const entity_state_t *s)
{
    return std::any_of(s->origin, s->origin + 3, [](float v) { return std::isnan(v); }) ||
           std::any_of(s->angles, s->angles + 3, [](float v) { return std::isnan(v); });
}

// Keeps the version of entity n while its state comes out as it did last
// time; a NaN coordinate makes every state a change, and so do bones moved
// in the store the state points at. A change keeps the version it replaces
// with the bits that changed, once for every client.
void SV_UpdateStateVersion(const entity_state_t *s, int n)
{
    entity_state_t &built = sv_builtstates[n];
    const bool moved = s->skeleton.relativetransforms && sv.send_bones[n].moved;
    if (sv_builtversions[n] && !moved && EntityFrame5_SameState(&built, s))
        return;
    // Moved bones are compared by value against each database's own copy:
    // the built state's store already holds the new ones.
    sv_previousversions[n] = moved ? 0 : sv_builtversions[n];
    sv_changedbits[n] = sv_previousversions[n] ? EntityFrame5_ChangedBits(&built, s) : 0;
    built = *s;
    sv_builtversions[n] = SV_HasNaNCoordinate(s) ? 0 : ++sv_lastversion;
}

bool SV_IsBrushSubmodel(const entity_state_t *s)
{
    const model_t *model = s->modelindex ? sv.models[s->modelindex] : nullptr;
    return model && model->name[0] == '*';
}

sv_cullrecord_t &SV_CullRecord(const entity_state_t *s)
{
    return sv_cullrecords[s - sv.send_states.states];
}

// The tests of SV_IsVisibleFully in its order, past the per-client numbers.
sv_markkind_t SV_MarkKind(const entity_state_t *s, const sv_cullrecord_t &cull)
{
    if (s->customizeentityforclient)
        return SV_MARK_FULL;
    if ((s->effects & EF_NODRAW) || (!s->modelindex && !s->visibility_radius))
        return SV_MARK_HIDDEN;
    if (s->tagentity && !s->viewmodelforclient)
        return SV_MARK_FULL;
    if (s->viewmodelforclient)
        return SV_MARK_VIEWMODEL;
    if (s->effects & EF_NODEPTHTEST)
        return SV_MARK_ALWAYS;
    return cull.submodel ? SV_MARK_SUBMODEL : SV_MARK_CULLED;
}

void SV_FillMarkRecord(const entity_state_t *s, const sv_cullrecord_t &cull)
{
    sv_markrecords[s - sv.send_states.states] = {
        .number = s->number,
        .nodrawtoclient = s->nodrawtoclient,
        .drawonlytoclient = s->drawonlytoclient,
        .viewmodelforclient = s->viewmodelforclient,
        .kind = SV_MarkKind(s, cull),
        .onecluster = cull.num_clusters == 1,
        .cluster = cull.num_clusters == 1 ? cull.clusters[0] : 0,
    };
}

// Takes the state's cull box and clusters as its last build left them.
void SV_FillCullRecord(prvm_prog_t *prog, const entity_state_t *s)
{
    sv_cullrecord_t &cull = SV_CullRecord(s);
    cull.priv = SV_CullPrivate(prog->edicts + s->number);
    cull.num_clusters = cull.priv->num_clusters;
    std::copy(cull.priv->clusters, cull.priv->clusters + std::max(cull.num_clusters, 0), cull.clusters);
    cull.submodel = SV_IsBrushSubmodel(s);
    SV_FillMarkRecord(s, cull);
}

} // namespace

void SV_BuildEntityStates()
{
    prvm_prog_t *prog = SV_EntityStateProg();
    sv_passgamecode = true;
    std::fill(std::begin(sv.send_state_index), std::end(sv.send_state_index), nullptr);
    sv.send_state_count = 0;
    sv_fullmarks = 0;
    for (int n = 1; n < prog->num_edicts; n++) {
        prvm_edict_t *ent = prog->edicts + n;
        if (ent->priv->free)
            continue;
        entity_state_t *s = &sv.send_states[sv.send_state_count];
        if (SV_BuildEntityState(ent, s, n)) {
            sv.send_state_index[n] = s;
            ++sv.send_state_count;
            SV_UpdateStateVersion(s, n);
            SV_FillCullRecord(prog, s);
            sv_fullmarks += sv_markrecords[sv.send_state_count - 1].kind == SV_MARK_FULL;
        }
    }
}

bool SV_FindPassGameCode()
{
    prvm_prog_t *prog = SV_EntityStateProg();
    sv_passgamecode = false;
    for (int i = 0; i < sv.send_state_count && !sv_passgamecode; i++)
        sv_passgamecode = sv.send_states[i].customizeentityforclient || sv.send_states[i].active == 2;
    for (int n = 1; n < prog->num_edicts && !sv_passgamecode; n++)
        sv_passgamecode = SV_Ref(prog, prog->edicts + n, PRVM_FIELD_camera_transform) && !prog->edicts[n].priv->free;
    return sv_passgamecode;
}

entityframe5_version_t SV_StateVersion(const entity_state_t *s)
{
    if (s->customizeentityforclient)
        return {};
    const int n = s->number;
    return {.version = sv_builtversions[n], .previous = sv_previousversions[n], .changed_bits = sv_changedbits[n]};
}

namespace {

// A point within lo..hi on every axis, from 31 random bits each.
void SV_RandomPointInBox(const float *lo, const float *hi, float *out)
{
    for (int k = 0; k < 3; k++)
        out[k] = lo[k] + float((std::rand() + 0.5) / 2147483648.0) * (hi[k] - lo[k]);
}

bool SV_IsOccluder(prvm_prog_t *prog, prvm_edict_t *ent)
{
    if (ent->priv->free || SV_Int(prog, ent, PRVM_FIELD_solid) != SOLID_BSP)
        return false;
    const int m = SV_Int(prog, ent, PRVM_FIELD_modelindex);
    const model_t *model = m >= 1 && m <= MODEL_MAXINDEX ? sv.models[m] : nullptr;
    if (!model || !model->brush.TraceLineOfSight)
        return false;
    const float alpha = SV_Float(prog, ent, PRVM_FIELD_alpha);
    return (alpha == 0 || alpha >= 1) && !(std::uint32_t(SV_Int(prog, ent, PRVM_FIELD_effects)) & EF_ADDITIVE);
}

// The opaque brush entities about the eye box and the test points, into
// sv_touchedlist; their count.
int SV_FindOccluders(const float *mins, const float *maxs)
{
    prvm_prog_t *prog = SV_EntityStateProg();
    int count = SV_EntitiesInBox(mins, maxs, MAX_EDICTS, sv_touchedlist);
    if (count > MAX_EDICTS) {
        Con_Printf("SV_EntitiesInBox returned %i edicts, max was %i\n", count, MAX_EDICTS);
        count = MAX_EDICTS;
    }
    int occluders = 0;
    for (int i = 0; i < count; i++)
        if (SV_IsOccluder(prog, sv_touchedlist[i]))
            sv_touchedlist[occluders++] = sv_touchedlist[i];
    return occluders;
}

// Whether the brush entity stands between start and end, tested in its own
// space against the accept box carried there too.
bool SV_OccluderBlocks(prvm_edict_t *ent, const float *start, const float *end, const float *acceptmins,
                       const float *acceptmaxs)
{
    prvm_prog_t *prog = SV_EntityStateProg();
    const prvm_cell_t *origin = PRVM_EdictField(prog, ent, PRVM_FIELD_origin);
    const prvm_cell_t *angles = PRVM_EdictField(prog, ent, PRVM_FIELD_angles);
    mat4_t toworld, tolocal;
    Mat4_CreateFromOriginAnglesScale(&toworld, origin[0].f, origin[1].f, origin[2].f,
                                     angles[0].f * float(SV_GetPitchSign(prog, ent)), angles[1].f, angles[2].f, 1);
    Mat4_InvertSimple(&tolocal, &toworld);
    float lstart[3], lend[3], lmins[3], lmaxs[3], corner0[3], corner1[3];
    Mat4_TransformPoint(&tolocal, start, lstart);
    Mat4_TransformPoint(&tolocal, end, lend);
    Mat4_TransformPoint(&tolocal, acceptmins, corner0);
    Mat4_TransformPoint(&tolocal, acceptmaxs, corner1);
    for (int k = 0; k < 3; k++) {
        const float centre = (corner0[k] + corner1[k]) * 0.5f, half = std::fabs(corner1[k] - corner0[k]) * 0.5f;
        lmins[k] = centre - half;
        lmaxs[k] = centre + half;
    }
    model_t *model = sv.models[SV_Int(prog, ent, PRVM_FIELD_modelindex)];
    return !model->brush.TraceLineOfSight(model, lstart, lend, lmins, lmaxs);
}

void SV_GrowBox(float *mins, float *maxs, const float *p)
{
    for (int k = 0; k < 3; k++) {
        mins[k] = std::min(mins[k], p[k]);
        maxs[k] = std::max(maxs[k], p[k]);
    }
}

} // namespace

int SV_BoxVisibleFromEye(int samples, const float *eye, const float *boxmins, const float *boxmaxs, float eyejitter,
                         float enlarge)
{
    float lo[3], hi[3], eyemins[3], eyemaxs[3];
    for (int k = 0; k < 3; k++) {
        lo[k] = (1 + enlarge) * boxmins[k] - enlarge * boxmaxs[k];
        hi[k] = (1 + enlarge) * boxmaxs[k] - enlarge * boxmins[k];
        eyemins[k] = eye[k] - eyejitter;
        eyemaxs[k] = eye[k] + eyejitter;
    }
    const int count = std::min(samples, SV_MAXTRACESAMPLES);
    float points[SV_MAXTRACESAMPLES][3];
    for (int i = 0; i < count; i++) {
        if (i == 0)
            for (int k = 0; k < 3; k++)
                points[0][k] = (lo[k] + hi[k]) * 0.5f;
        else
            SV_RandomPointInBox(lo, hi, points[i]);
    }
    int occluders = 0;
    if (sv_cullentities_trace_entityocclusion.integer) {
        float spanmins[3], spanmaxs[3];
        std::copy(eyemins, eyemins + 3, spanmins);
        std::copy(eyemaxs, eyemaxs + 3, spanmaxs);
        for (int i = 0; i < count; i++)
            SV_GrowBox(spanmins, spanmaxs, points[i]);
        occluders = SV_FindOccluders(spanmins, spanmaxs);
    }
    model_t *world = sv.worldmodel;
    for (int i = 0; i < count; i++) {
        float start[3];
        SV_RandomPointInBox(eyemins, eyemaxs, start);
        if (world && world->brush.TraceLineOfSight && !world->brush.TraceLineOfSight(world, start, points[i], lo, hi))
            continue;
        const bool blocked = std::any_of(sv_touchedlist, sv_touchedlist + occluders, [&](prvm_edict_t *ent) {
            return SV_OccluderBlocks(ent, start, points[i], lo, hi);
        });
        if (!blocked)
            return 1;
    }
    return 0;
}

namespace {

// The client a marking pass is for; its game functions may drop it.
constinit sv_servedclient_t sv_markedclient = {};

// The customize function decides whether this client gets the entity, and
// may change it for this client alone.
bool SV_CustomizeForClient(prvm_prog_t *prog, entity_state_t *s)
{
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = s->number;
    PRVM_GlobalField(prog, PRVM_GLOBAL_other)->i = sv.client_entity_number;
    prog->execute_program(prog, int(s->customizeentityforclient), "customizeentityforclient: NULL function");
    if (!SV_StillServed(sv_markedclient) || !prog->globals[OFS_RETURN].f || !SV_BuildEntityState(prog->edicts + s->number, s, s->number))
        return false;
    SV_FillCullRecord(prog, s);
    return true;
}

bool SV_ClusterVisible(int c)
{
    return c >= 0 && (c >> 3) < sv.pvs_bytes && (sv.pvs[c >> 3] & (1 << (c & 7)));
}

bool SV_PassesVisibleSet(const entity_state_t *s)
{
    const std::ptrdiff_t index = s - sv.send_states.states;
    if (sv_markrecords[index].onecluster)
        return SV_ClusterVisible(sv_markrecords[index].cluster);
    const sv_cullrecord_t &cull = sv_cullrecords[index];
    if (cull.num_clusters < 0) {
        model_t *world = sv.worldmodel;
        return !world || !world->brush.BoxTouchingPVS ||
               world->brush.BoxTouchingPVS(world, sv.pvs, cull.priv->cullmins, cull.priv->cullmaxs);
    }
    return std::any_of(cull.clusters, cull.clusters + cull.num_clusters, SV_ClusterVisible);
}

int SV_TraceSamples(const entity_state_t *s)
{
    if (s->number <= svs.maxclients)
        return sv_cullentities_trace_samples_players.integer;
    return s->visibility_radius ? sv_cullentities_trace_samples_extra.integer : sv_cullentities_trace_samples.integer;
}

// Line of sight from any eye; a success holds for a delay, so that an
// entity briefly hidden is not dropped and sent again.
bool SV_PassesTrace(const entity_state_t *s, const server_edict_private_t *priv)
{
    const int samples = SV_TraceSamples(s);
    if (samples <= 0)
        return true;
    float &until = svs.clients[sv.client_index].visible_until[s->number];
    for (int e = 0; e < sv.eye_count; e++)
        if (SV_BoxVisibleFromEye(samples, sv.eyes[e], priv->cullmins, priv->cullmaxs,
                                 sv_cullentities_trace_eyejitter.value, sv_cullentities_trace_enlarge.value)) {
            const float delay = s->number <= svs.maxclients ? sv_cullentities_trace_delay_players.value
                                                            : sv_cullentities_trace_delay.value;
            until = float(host.realtime) + delay;
            return true;
        }
    return host.realtime <= until;
}

// The culling a pass applies, as the variables stand when a decision is
// taken; a pass without whole tests runs no game code, so one reading holds
// for all of it.
struct sv_passcull_t {
    bool visibleset = false;               // by the eyes' visible set
    bool trace = false;                    // by line of sight
};

sv_passcull_t SV_PassCulling()
{
    // The variable first: with trace culling off (the default) nothing else is read.
    const model_t *world = sv.worldmodel;
    return {.visibleset = sv_cullentities_pvs.integer && !r_novis.integer && !r_trippy.integer && sv.pvs_bytes,
            .trace = sv_cullentities_trace.integer && !r_trippy.integer && world && world->brush.TraceLineOfSight};
}

bool SV_PassesCulling(const entity_state_t *s, sv_passcull_t cull)
{
    if (cull.visibleset && !SV_PassesVisibleSet(s)) {
        ++sv.stats_culled_pvs;
        return false;
    }
    if (cull.trace && !SV_CullRecord(s).submodel && !SV_PassesTrace(s, SV_CullRecord(s).priv)) {
        ++sv.stats_culled_trace;
        return false;
    }
    return true;
}

bool SV_PassesCulling(const entity_state_t *s)
{
    return SV_PassesCulling(s, SV_PassCulling());
}

// Links between s and the end of its tag chain, counting no further than limit + 1.
int SV_TagChainLength(const entity_state_t *s, int limit)
{
    int links = 0;
    for (; s && s->tagentity && links <= limit; ++links)
        s = sv.send_state_index[s->tagentity];
    return links;
}

void SV_MarkEntity(entity_state_t *s, int depth);

// Brush submodels skip culling where the variable asks, except on three
// protocols that never had the exception.
bool SV_NeverCullsSubmodels()
{
    return sv_cullentities_nevercullbmodels.integer && sv.protocol != PROTOCOL_TOLVAVX &&
           sv.protocol != PROTOCOL_VANDRELMOVIE && sv.protocol != PROTOCOL_TOLVA;
}

bool SV_IsVisibleFully(prvm_prog_t *prog, entity_state_t *s, int depth)
{
    if (s->customizeentityforclient && !SV_CustomizeForClient(prog, s))
        return false;
    const int c = sv.client_entity_number;
    if (s->number == c)
        return true;
    if (s->nodrawtoclient == c || (s->drawonlytoclient && s->drawonlytoclient != c) || (s->effects & EF_NODRAW))
        return false;
    if (!s->modelindex && !s->visibility_radius)
        return false;
    if (s->viewmodelforclient)
        return s->viewmodelforclient == c;
    if (s->tagentity) {
        // A chain longer than the walk may follow is not shown, rather than
        // recursing as deep as the entity count.
        if (SV_TagChainLength(s, SV_MAXTAGLINKS - depth) > SV_MAXTAGLINKS - depth)
            return false;
        entity_state_t *parent = sv.send_state_index[s->tagentity];
        if (!parent)
            return false;
        SV_MarkEntity(parent, depth + 1);
        return sv.visible_mark[parent->number] == sv.mark_pass;
    }
    if (s->effects & EF_NODEPTHTEST)
        return true;
    if (SV_CullRecord(s).submodel && SV_NeverCullsSubmodels())
        return true;
    return SV_PassesCulling(s);
}

// The decision of a state whose record holds it (any kind but the whole test).
bool SV_RecordDecides(const sv_markrecord_t &r, const entity_state_t *s, sv_passcull_t cull)
{
    const int c = sv.client_entity_number;
    if (r.number == c)
        return true;
    if (r.nodrawtoclient == c || (r.drawonlytoclient && r.drawonlytoclient != c))
        return false;
    switch (r.kind) {
    case SV_MARK_HIDDEN:
        return false;
    case SV_MARK_VIEWMODEL:
        return r.viewmodelforclient == c;
    case SV_MARK_ALWAYS:
        return true;
    case SV_MARK_SUBMODEL:
        return SV_NeverCullsSubmodels() || SV_PassesCulling(s, cull);
    default:
        return SV_PassesCulling(s, cull);
    }
}

// SV_IsVisibleFully's decision, from the state's mark record where that holds it.
bool SV_IsVisible(prvm_prog_t *prog, entity_state_t *s, int depth)
{
    const sv_markrecord_t &r = sv_markrecords[s - sv.send_states.states];
    if (r.kind == SV_MARK_FULL)
        return SV_IsVisibleFully(prog, s, depth);
    return SV_RecordDecides(r, s, SV_PassCulling());
}

void SV_MarkEntity(entity_state_t *s, int depth)
{
    const int n = s->number;
    if (sv.considered_mark[n] == sv.mark_pass)
        return;
    sv.considered_mark[n] = sv.mark_pass;
    ++sv.stats_considered;
    if (!SV_IsVisible(SV_EntityStateProg(), s, depth))
        return;
    ++sv.stats_visible;
    sv.visible_mark[n] = sv.mark_pass;
}

void SV_AddEye(const float *eye, int level)
{
    std::copy(eye, eye + 3, sv.eyes[sv.eye_count]);
    sv.eye_levels[sv.eye_count] = level;
    ++sv.eye_count;
}

// The player's eye, its visible set, and the eye where the player will be
// after its ping when it can see that point.
void SV_AddPlayerEyes(prvm_prog_t *prog, const server_client_t *client)
{
    prvm_edict_t *camera = PRVM_EDICT_NUM(prog, client->camera_entity);
    const prvm_cell_t *origin = PRVM_EdictField(prog, camera, PRVM_FIELD_origin);
    const prvm_cell_t *view_ofs = PRVM_EdictField(prog, client->edict, PRVM_FIELD_view_ofs);
    float eye[3];
    for (int k = 0; k < 3; k++)
        eye[k] = origin[k].f + view_ofs[k].f;
    model_t *world = sv.worldmodel;
    sv.pvs_bytes = world && world->brush.FatPVS
                       ? world->brush.FatPVS(world, eye, SV_PVSRADIUS, sv.pvs, SV_PVSBYTES, false)
                       : 0;
    SV_AddEye(eye, 0);
    if (!sv_cullentities_trace_prediction.integer)
        return;
    const float t = std::min(std::max(client->ping, 0.0f), sv_cullentities_trace_prediction_time.value);
    const prvm_cell_t *velocity = PRVM_EdictField(prog, camera, PRVM_FIELD_velocity);
    float predicted[3];
    for (int k = 0; k < 3; k++)
        predicted[k] = eye[k] + velocity[k].f * t;
    if (SV_BoxVisibleFromEye(1, eye, predicted, predicted, 0, 0))
        SV_AddEye(predicted, 0);
}

// Every entity with a camera function is asked where the client would see
// from through it; those that move the point are cameras. False when one
// dropped the client.
bool SV_FindCameras(prvm_prog_t *prog)
{
    sv.camera_count = 0;
    if (!sv_passgamecode)
        return true;
    for (int n = 1; n < prog->num_edicts && sv.camera_count < SV_MAXCAMERAS; n++) {
        prvm_edict_t *ent = prog->edicts + n;
        // The field first: few entities have a camera function, and it spares
        // every other one a look at its private part.
        const int function = SV_Ref(prog, ent, PRVM_FIELD_camera_transform);
        if (!function || ent->priv->free)
            continue;
        PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
        PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = n;
        PRVM_GlobalField(prog, PRVM_GLOBAL_other)->i = sv.client_entity_number;
        prvm_cell_t *endpos = PRVM_GlobalField(prog, PRVM_GLOBAL_trace_endpos);
        prvm_cell_t *parms = prog->globals + OFS_PARM0;
        for (int k = 0; k < 3; k++) {
            endpos[k].f = parms[k].f = sv.eyes[0][k];
            parms[3 + k].f = 0;
        }
        prog->execute_program(prog, function, "ZH function e.camera_transform is missing");
        if (!SV_StillServed(sv_markedclient))
            return false;
        if (endpos[0].f == sv.eyes[0][0] && endpos[1].f == sv.eyes[0][1] && endpos[2].f == sv.eyes[0][2])
            continue;
        sv_camera_t &camera = sv.cameras[sv.camera_count++];
        camera = {.position = {endpos[0].f, endpos[1].f, endpos[2].f}, .entity = n};
    }
    return true;
}

// Whether an eye of level 0 or 1 sees the camera entity; that eye's index, or -1.
int SV_EyeSeeingCamera(prvm_prog_t *prog, int entity)
{
    prvm_edict_t *ent = prog->edicts + entity;
    const prvm_cell_t *origin = PRVM_EdictField(prog, ent, PRVM_FIELD_origin);
    const prvm_cell_t *mins = PRVM_EdictField(prog, ent, PRVM_FIELD_mins);
    const prvm_cell_t *maxs = PRVM_EdictField(prog, ent, PRVM_FIELD_maxs);
    float boxmins[3], boxmaxs[3];
    for (int k = 0; k < 3; k++) {
        boxmins[k] = origin[k].f + mins[k].f;
        boxmaxs[k] = origin[k].f + maxs[k].f;
    }
    for (int e = 0; e < sv.eye_count; e++)
        if (sv.eye_levels[e] <= 1 &&
            SV_BoxVisibleFromEye(sv_cullentities_trace_samples.integer, sv.eyes[e], boxmins, boxmaxs,
                                 sv_cullentities_trace_eyejitter.value, sv_cullentities_trace_enlarge.value))
            return e;
    return -1;
}

// Cameras seen from an eye become eyes; the walk goes round until a whole
// round finds none or every eye is taken.
void SV_AddCameraEyes(prvm_prog_t *prog)
{
    if (!sv.camera_count || sv.eye_count >= SV_MAXEYES)
        return;
    for (int i = 0, visits = 0;;) {
        sv_camera_t &camera = sv.cameras[i];
        if (camera.entity) {
            const int e = SV_EyeSeeingCamera(prog, camera.entity);
            if (e >= 0) {
                SV_AddEye(camera.position, sv.eye_levels[e] + 1);
                camera.entity = 0;
                visits = 0;
            }
        }
        i = (i + 1) % sv.camera_count;
        if (sv.eye_count >= SV_MAXEYES || ++visits >= sv.camera_count)
            return;
    }
}

// A pass over a frame without whole tests: no decision reaches another
// state, so each is taken in index order and the visible ones are listed
// as they are found.
void SV_MarkFromRecords()
{
    const sv_passcull_t cull = SV_PassCulling();
    const int pass = sv.mark_pass;
    int listed = 0;
    for (int i = 0; i < sv.send_state_count; i++) {
        const sv_markrecord_t &r = sv_markrecords[i];
        sv.considered_mark[r.number] = pass;
        if (!SV_RecordDecides(r, &sv.send_states[i], cull))
            continue;
        sv.visible_mark[r.number] = pass;
        sv.visible_states[listed++] = std::uint16_t(i);
    }
    sv.stats_considered = sv.send_state_count;
    sv.stats_visible = listed;
    sv.visible_count = listed;
}

void SV_MergeEyeVisibleSets()
{
    model_t *world = sv.worldmodel;
    if (!world || !world->brush.FatPVS)
        return;
    for (int e = 1; e < sv.eye_count; e++)
        sv.pvs_bytes = world->brush.FatPVS(world, sv.eyes[e], SV_PVSRADIUS, sv.pvs, SV_PVSBYTES, sv.pvs_bytes != 0);
}

} // namespace

void SV_MarkEntityForClient(entity_state_t *s)
{
    SV_MarkEntity(s, 0);
}

bool SV_MarkEntitiesForClient(int slot)
{
    prvm_prog_t *prog = SV_EntityStateProg();
    sv.client_index = slot;
    sv.client_entity_number = slot + 1;
    sv.eye_count = 0;
    sv.stats_considered = sv.stats_visible = sv.stats_culled_pvs = sv.stats_culled_trace = 0;
    sv_markedclient = SV_ServedClient(svs.clients + slot);
    SV_AddPlayerEyes(prog, svs.clients + slot);
    if (!SV_FindCameras(prog))
        return false;
    SV_AddCameraEyes(prog);
    SV_MergeEyeVisibleSets();
    ++sv.mark_pass;
    if (!sv_fullmarks) {
        SV_MarkFromRecords();
        return true;
    }
    sv.visible_count = -1;
    for (int i = 0; i < sv.send_state_count; i++) {
        // Only the whole test runs game code (a customize function, also a tag parent's).
        const bool full = sv_markrecords[i].kind == SV_MARK_FULL;
        SV_MarkEntityForClient(&sv.send_states[i]);
        if (full && !SV_StillServed(sv_markedclient))
            return false;
    }
    return true;
}
