// r_scene.h - the renderer's scenes: the entities and lights of the frame,
// one for the client and one for the menu, and the switch between them.
#pragma once
#include <array>
#include <cstdint>

#include "render/r_entity.h"
#include "render/r_shadow.h"

constexpr int MAX_DLIGHTS = 256;           // lights of one scene
constexpr int R_MAXLIGHTSTYLES = 256;      // as many as the server sends

constexpr int R_SCENE_CLIENT = 0;
constexpr int R_SCENE_MENU = 1;

constexpr std::array<float, R_MAXLIGHTSTYLES> R_FullBrightStyles()
{
    std::array<float, R_MAXLIGHTSTYLES> values{};
    values.fill(1);
    return values;
}

struct render_scene_t {
    int sound_between_passes = 0;          // mix sound between long passes
    double time = 0;
    render_entity_t *world_entity = nullptr;
    model_t *world_model = nullptr;
    render_entity_t **entity_list = nullptr;   // the frame's entities, by reference
    int entity_count = 0;
    int entity_capacity = 0;
    render_entity_t *frame_entities = nullptr; // entities made for one frame
    int frame_entity_count = 0;
    int frame_entity_capacity = 0;
    int frame_entities_full = 0;           // one was refused this frame; the client grows the array
    rt_light_t *light_list[MAX_DLIGHTS] = {};
    rt_light_t frame_lights[MAX_DLIGHTS];
    int light_count = 0;
    // Brightness of each light style, and the same in 1/256 steps. Full until
    // a level's styles are known.
    std::array<float, R_MAXLIGHTSTYLES> style_brightness = R_FullBrightStyles();
    std::uint16_t style_scale256[R_MAXLIGHTSTYLES] = {};
    float ambient = 0;                     // r_ambient / 64
    float lightmap_brightness = 1;
    int world_lights_on = 0;
    int world_light_shadows_on = 0;
    int dynamic_lights_on = 0;
    int dynamic_light_shadows_on = 0;
};

extern render_scene_t &r_scene;           // r_refdef.scene

// Makes scene which (R_SCENE_CLIENT or R_SCENE_MENU) current: the current one
// is stored whole and the chosen one copied in; nothing when it is current.
void R_Scene_Switch(int which);
// The chosen scene: the current record when it is selected, else its copy.
render_scene_t *R_Scene_Get(int which);
