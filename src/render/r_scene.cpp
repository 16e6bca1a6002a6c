// r_scene.cpp - the client's and the menu's scenes, and the decals of their entities.
#include "render/r_scene.h"

#include "render/gl_rmain.h"

namespace {

// The stored copy of each scene; the selected one lives in r_refdef.
constinit render_scene_t r_scene_stored[2] = {};
constinit int r_scene_current = R_SCENE_CLIENT;

}  // namespace

constinit render_scene_t &r_scene = r_refdef.scene;

void R_Scene_Switch(int which)
{
    if (which == r_scene_current)
        return;
    r_scene_stored[r_scene_current] = r_refdef.scene;
    r_scene_current = which;
    r_refdef.scene = r_scene_stored[which];
}

render_scene_t *R_Scene_Get(int which)
{
    return which == r_scene_current ? &r_refdef.scene : &r_scene_stored[which];
}

