// gl_rmain.h - the renderer's view and frame.
#pragma once
#include "core/cvar.h"
#include "core/matrixlib.h"

// The view being rendered: its matrix is the default sound listener.
struct render_view_t {
    mat4_t matrix;                         // view to world
};

struct render_refdef_t {
    render_view_t view;
};

extern render_refdef_t r_refdef;
extern cvar_t r_lerpmodels;                // blend between the frames of animated models
extern cvar_t r_lerpsprites;               // blend between the frames of animated sprites

// The renderer's start-up chain; today there is no renderer to start.
void R_Renderer_Init();
