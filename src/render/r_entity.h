// r_entity.h - the renderer's record of one entity to draw, which the client
// fills for its network entities and the client traces read.
#pragma once
#include "core/matrixlib.h"
#include "models/model_shared.h"

// Render flags above the network state's byte (render_entity_t::flags).
constexpr int RENDER_SHADOW = 0x10000;
constexpr int RENDER_LIGHT = 0x20000;      // lit by world lighting
constexpr int RENDER_NOSELFSHADOW = 0x40000;
constexpr int RENDER_EQUALIZE = 0x80000;
constexpr int RENDER_NODEPTHTEST = 0x100000;
constexpr int RENDER_ADDITIVE = 0x200000;
constexpr int RENDER_DOUBLESIDED = 0x400000;
constexpr int RENDER_DYNAMICMODELLIGHT = 0x800000;
constexpr int RENDER_CUSTOMIZEDMODELLIGHT = 0x1000;

// The decals stuck on one entity; no decal is made yet, so it stays empty.
struct decalsystem_t {
    int numdecals = 0;
};

struct render_entity_t {
    mat4_t matrix;                         // model space to world space
    mat4_t inversematrix;
    float alpha = 1;
    float scale = 1;
    model_t *model = nullptr;
    int entitynumber = 0;                  // its index in cl.entities, 0 for others
    int flags = 0;                         // RENDER_ bits
    int effects = 0;                       // effect bits of the network state
    int internaleffects = 0;               // bit 0, bit 1: carries the first or the second team flag
    float colormap_shirtcolor[3] = {};     // from the colours' high nibble
    float colormap_pantscolor[3] = {};     // from the low nibble
    float colormod[3] = {1, 1, 1};
    float glowmod[3] = {1, 1, 1};
    double shadertime = 0;                 // client time the entity's shaders count from
    float mins[3] = {};                    // world-space box
    float maxs[3] = {};
    framegroupblend_t framegroupblend[MAX_FRAMEGROUPBLENDS] = {};  // the frame-group inputs of the frame blend
    frameblend_t frameblend[MAX_FRAMEBLENDS] = {};
    int skinnum = 0;
    int allowdecals = 0;
    decalsystem_t decalsystem;
    const skeleton_t *skeleton = nullptr;  // none: posed from the frame blend
    // The light of RENDER_CUSTOMIZEDMODELLIGHT, and where shading samples the
    // world's light (the zero vector: at the entity).
    float custommodellight_ambient[3] = {};
    float custommodellight_diffuse[3] = {};
    float custommodellight_lightdir[3] = {};
    float custommodellight_origin[3] = {};
    // What shading decided, for the renderer.
    float render_colormod[3] = {};
    float render_glowmod[3] = {};
    float render_modellight_ambient[3] = {};
    float render_modellight_diffuse[3] = {};
    float render_modellight_lightdir[3] = {};
    float render_modellight_specular[3] = {};
    float render_lightmap_ambient[3] = {};
    float render_lightmap_diffuse[3] = {};
    float render_lightmap_specular[3] = {};
    float render_rtlight_diffuse[3] = {};
    float render_rtlight_specular[3] = {};
    int render_modellight_forced = 0;      // light from the model-light colours alone
    int render_rtlight_disabled = 0;       // real-time lights leave it alone
};

// Empties an entity's decals.
void R_DecalSystem_Clear(decalsystem_t *decalsystem);
