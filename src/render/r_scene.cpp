// r_scene.cpp - the renderer's scene, and the decals of its entities.
#include "render/r_scene.h"

#include "core/cvar.h"
#include "render/gl_rmain.h"

constinit render_scene_t &r_scene = r_refdef.scene;

constinit cvar_t r_speeds = {0, "r_speeds", "0", "displays rendering statistics and per-subsystem timings"};
constinit cvar_t r_dynamic = {CVAR_SAVE, "r_dynamic", "1", "enables dynamic lights (light flashes)"};
constinit cvar_t r_lerplightstyles = {CVAR_SAVE, "r_lerplightstyles", "0",
                                      "enable animation smoothing on flickering lights"};
constinit cvar_t r_fullbright = {0, "r_fullbright", "0", "makes the map and entities draw without lighting"};
constinit cvar_t r_fullbright_directed = {0, "r_fullbright_directed", "0",
                                          "lights unlit entities from a fixed direction instead of evenly"};
constinit cvar_t r_fullbright_directed_ambient = {0, "r_fullbright_directed_ambient", "0.5",
                                                  "ambient light of the directed fullbright light"};
constinit cvar_t r_fullbright_directed_diffuse = {0, "r_fullbright_directed_diffuse", "0.75",
                                                  "diffuse light of the directed fullbright light"};
constinit cvar_t r_fullbright_directed_pitch = {0, "r_fullbright_directed_pitch", "20",
                                                "pitch from which the directed fullbright light comes"};
constinit cvar_t r_fullbright_directed_pitch_relative = {0, "r_fullbright_directed_pitch_relative", "0",
    "adds the view pitch to the pitch of the directed fullbright light"};
constinit cvar_t r_equalize_entities_fullbright = {CVAR_SAVE, "r_equalize_entities_fullbright", "0",
                                                   "lights fullbright entities evenly"};
constinit cvar_t r_equalize_entities_minambient = {CVAR_SAVE, "r_equalize_entities_minambient", "0.5",
                                                   "least share of ambient light on evened entities"};
constinit cvar_t r_equalize_entities_by = {CVAR_SAVE, "r_equalize_entities_by", "0.7",
                                           "how far the light of evened entities is pulled to an even grey"};
constinit cvar_t r_equalize_entities_to = {CVAR_SAVE, "r_equalize_entities_to", "0.8",
                                           "above 0: evened entities are pulled to an even grey"};
constinit cvar_t r_hdr_glowintensity = {CVAR_SAVE, "r_hdr_glowintensity", "1", "brightness of glow textures"};

void R_Scene_Init()
{
    for (cvar_t *v : {&r_speeds, &r_dynamic, &r_lerplightstyles, &r_fullbright, &r_fullbright_directed,
                      &r_fullbright_directed_ambient, &r_fullbright_directed_diffuse, &r_fullbright_directed_pitch,
                      &r_fullbright_directed_pitch_relative, &r_equalize_entities_fullbright,
                      &r_equalize_entities_minambient, &r_equalize_entities_by, &r_equalize_entities_to,
                      &r_hdr_glowintensity})
        Cvar_RegisterVariable(v);
}

void R_DecalSystem_Clear(decalsystem_t *decalsystem)
{
    decalsystem->numdecals = 0;
}
