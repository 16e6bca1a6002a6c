// r_scenerecord.h - what each rendered view was asked to draw: the view and
// copies of the scene's entities and lights, handed to a hook before anything
// is drawn, so that a test sees what a program put into the scene.
#pragma once
#include <span>

#include "render/gl_rmain.h"

struct r_scenerecord_t {
    render_view_t view;
    std::span<const render_entity_t> entities;     // copies, in the scene's order
    std::span<const rt_light_t> lights;
};

using r_scenerecorder_t = void (*)(const r_scenerecord_t &record);
extern r_scenerecorder_t r_scenerecorder;  // null: nothing is copied

// Copies the current view and scene and calls the hook; nothing without one.
// The copies live until the next call.
void R_SceneRecord_Frame();
