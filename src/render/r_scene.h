// r_scene.h - the renderer's scene: the entities and lights of the frame. No
// scene is drawn yet; the client builds it.
#pragma once
#include <array>

#include "render/r_entity.h"
#include "render/r_shadow.h"

constexpr int MAX_DLIGHTS = 256;           // lights of one scene
constexpr int R_MAXLIGHTSTYLES = 256;           // as many as the server sends

constexpr std::array<float, R_MAXLIGHTSTYLES> R_FullBrightStyles()
{
    std::array<float, R_MAXLIGHTSTYLES> values{};
    values.fill(1);
    return values;
}

struct render_scene_t {
    render_entity_t **entities = nullptr; // the frame's entities, by reference
    int numentities = 0;
    int maxentities = 0;
    render_entity_t *tempentities = nullptr;   // entities made for one frame
    int numtempentities = 0;
    int maxtempentities = 0;
    bool expandtempentities = false;      // the temporary pool was too small this frame
    bool soundupdate = true;              // the view moves the listener
    bool extraupdate = false;             // sound may be updated during the render
    render_entity_t *worldentity = nullptr;
    model_t *worldmodel = nullptr;
    rt_light_t templights[MAX_DLIGHTS];   // the frame's dynamic lights
    rt_light_t *lights[MAX_DLIGHTS] = {};
    int numlights = 0;
    // Brightness of each light style: a factor, and the same in 1/256 steps.
    // Full until a level's styles are known.
    std::array<float, R_MAXLIGHTSTYLES> rtlightstylevalue = R_FullBrightStyles();
    int lightstylevalue[R_MAXLIGHTSTYLES] = {};
    double time = 0;
    float ambientintensity = 0;           // r_ambient / 64
    float lightmapintensity = 1;
};

extern render_scene_t &r_scene;           // r_refdef.scene

struct cvar_t;
// The renderer's variables that building and lighting a scene read.
extern cvar_t r_speeds;
extern cvar_t r_dynamic;
extern cvar_t r_lerplightstyles;
extern cvar_t r_fullbright;
extern cvar_t r_fullbright_directed;
extern cvar_t r_fullbright_directed_ambient;
extern cvar_t r_fullbright_directed_diffuse;
extern cvar_t r_fullbright_directed_pitch;
extern cvar_t r_fullbright_directed_pitch_relative;
extern cvar_t r_equalize_entities_fullbright;
extern cvar_t r_equalize_entities_minambient;
extern cvar_t r_equalize_entities_by;
extern cvar_t r_equalize_entities_to;
extern cvar_t r_hdr_glowintensity;

// Registers the scene's variables; part of the renderer's start-up chain.
void R_Scene_Init();
