// r_entity.h - the renderer's record of one entity to draw, which the client
// and the client game fill and the renderer and the client traces read.
#pragma once
#include <cstdint>

#include "core/matrixlib.h"
#include "models/model_shared.h"
#include "render/r_decals.h"

struct r_meshbuffer_t;

// Render flags the renderer tests (render_entity_t::render_flags).
constexpr std::uint32_t ENTFLAG_VIEWMODEL = 0x4;
constexpr std::uint32_t ENTFLAG_EXTERIORMODEL = 0x8;
constexpr std::uint32_t ENTFLAG_NOCULL = 0x40;
constexpr std::uint32_t ENTFLAG_CUSTOMLIGHT = 0x1000;
constexpr std::uint32_t ENTFLAG_SHADOW = 0x10000;
constexpr std::uint32_t ENTFLAG_LIGHT = 0x20000;
constexpr std::uint32_t ENTFLAG_NOSELFSHADOW = 0x40000;
constexpr std::uint32_t ENTFLAG_DYNAMICLIGHT = 0x80000;
constexpr std::uint32_t ENTFLAG_NODEPTHTEST = 0x100000;
constexpr std::uint32_t ENTFLAG_ADDITIVE = 0x200000;
constexpr std::uint32_t ENTFLAG_DOUBLESIDED = 0x400000;
constexpr std::uint32_t ENTFLAG_FORCEENTITYLIGHT = 0x800000;

// An array of the animation cache: frame data, and the buffer and byte
// offset it was stored at (none and 0 for client arrays).
struct render_array_t {
    float *data = nullptr;
    const r_meshbuffer_t *buffer = nullptr;
    int offset = 0;
};

struct render_entity_t {
    mat4_t model_to_world;
    mat4_t world_to_model;
    float opacity = 1;                     // 0..1
    float scale = 1;
    float sort_bias = 0;                   // added to the sort distance of its transparent surfaces
    model_t *model = nullptr;
    int entity_number = 0;                 // network number, 0 for others; above 32768 the client game's
    float pants_colour[3] = {};            // 0..1; all zero: not colour-mapped
    float shirt_colour[3] = {};
    int effect_bits = 0;
    int extra_effect_bits = 0;             // bit 0, bit 1: carries the first or the second team flag
    int skin = 0;
    std::uint32_t render_flags = 0;        // ENTFLAG_ bits and the network state's flag byte
    float tint[3] = {1, 1, 1};
    float glow_tint[3] = {1, 1, 1};
    framegroupblend_t animation_inputs[MAX_FRAMEGROUPBLENDS] = {};
    double shader_time_base = 0;           // client time the entity's shaders count from
    float bounds_min[3] = {};              // world space
    float bounds_max[3] = {};
    frameblend_t blended_frames[MAX_FRAMEBLENDS] = {};
    const skeleton_t *skeleton = nullptr;  // none: posed from the blended frames
    // The animation cache of the view being rendered; none: nothing of that kind cached.
    render_array_t animcache_positions;    // 3 floats per model vertex
    render_array_t animcache_normals;
    render_array_t animcache_svectors;
    render_array_t animcache_tvectors;
    render_array_t animcache_bone_transforms;  // 3x4 floats per bone, in the uniform buffer too
    int animcache_bone_transforms_size = 0;    // bytes
    // The light of ENTFLAG_CUSTOMLIGHT.
    float given_light_ambient[3] = {};
    float given_light_diffuse[3] = {};
    float given_light_direction[3] = {};
    float light_sample_point[3] = {};      // the zero vector: at the entity's origin
    // What shading decided, for the renderer.
    float fullbright_colour[3] = {};
    float glow_colour[3] = {};
    float modellight_ambient[3] = {};
    float modellight_diffuse[3] = {};
    float modellight_direction[3] = {};    // model space
    float modellight_specular[3] = {};
    float lightmap_ambient[3] = {};
    float lightmap_diffuse[3] = {};
    float lightmap_specular[3] = {};
    float rtlight_diffuse[3] = {};
    float rtlight_specular[3] = {};
    int uses_entity_light = 0;             // lit by the values above instead of lightmaps
    int no_realtime_light = 0;
    int keeps_decals = 0;
    decal_system_t decals;
    double last_seen_time = 0;             // host time the occlusion test last saw it; 0 never
    float wave_params[4] = {};
};
