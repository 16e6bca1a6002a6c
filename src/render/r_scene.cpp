// r_scene.cpp - the renderer's scene.
#include "render/r_scene.h"

constinit render_scene_t r_scene = {};
