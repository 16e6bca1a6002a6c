// r_scene.h - the renderer's scene: the entities of the frame. No scene is
// drawn yet; the client gives it its arrays.
#pragma once
#include "render/r_entity.h"

struct render_scene_t {
    render_entity_t **entities = nullptr; // the frame's entities, by reference
    int numentities = 0;
    int maxentities = 0;
    render_entity_t *tempentities = nullptr;   // entities made for one frame
    int numtempentities = 0;
    int maxtempentities = 0;
    bool expandtempentities = false;      // the temporary pool was too small this frame
    bool soundupdate = true;              // the view moves the listener
};

extern render_scene_t r_scene;
