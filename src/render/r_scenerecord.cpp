// r_scenerecord.cpp - the recorder of rendered views: copies made only while
// a hook listens, into arrays reused from view to view.
#include "render/r_scenerecord.h"

#include <vector>

constinit r_scenerecorder_t r_scenerecorder = nullptr;

namespace {

std::vector<render_entity_t> r_scenerecord_entities;
std::vector<rt_light_t> r_scenerecord_lights;

} // namespace

void R_SceneRecord_Frame()
{
    if (!r_scenerecorder)
        return;
    const render_scene_t &scene = r_refdef.scene;
    r_scenerecord_entities.clear();
    for (int i = 0; i < scene.entity_count; ++i)
        r_scenerecord_entities.push_back(*scene.entity_list[i]);
    r_scenerecord_lights.clear();
    for (int i = 0; i < scene.light_count; ++i)
        r_scenerecord_lights.push_back(*scene.light_list[i]);
    r_scenerecorder({r_refdef.view, r_scenerecord_entities, r_scenerecord_lights});
}
