// r_sky.h - the sky: a box of six face images found by a base name, or the
// two scrolling layers of a classic sky drawn on a flattened sphere, behind
// the sky surfaces of the world.
#pragma once
#include <cstddef>

struct cvar_t;
struct skin_frame_t;

constexpr std::size_t R_SKYNAME_MAX = 1000;            // characters of a sky name
constexpr std::size_t R_SKYNAME_SIZE = R_SKYNAME_MAX + 1;
constexpr int R_SKYBOX_FACES = 6;                      // +x, -x, +y, -y, +z, -z

// The sky flags of one scene, cleared by R_Sky_BeginFrame and filled by the
// drawing of sky surfaces.
struct sky_state_t {
    unsigned char sphere = 0;              // draw the classic layers this scene
    unsigned char box = 0;                 // draw the sky box this scene
    int active = 0;                        // the sky is drawn this scene
    int masked = 0;                        // at least one sky surface was drawn
    int scissor[4] = {};                   // x, y, width, height in window pixels; width or height 0: none
};

extern sky_state_t r_sky_state;
extern char r_skyname[R_SKYNAME_SIZE];     // the sky box's base name; empty: none
extern skin_frame_t *r_skyboxfaces[R_SKYBOX_FACES];
extern cvar_t r_sky;
extern cvar_t r_skyscroll1;
extern cvar_t r_skyscroll2;
extern cvar_t r_sky_scissor;

// Registers loadsky, the sky's variables and the module "R_Sky".
void R_Sky_Init();
// Names the sky box and loads its faces: 1 when the name is unchanged or a
// face was found, 0 when the name is too long (nothing changes) or no face
// of any set was found (the name stays, with no faces).
int R_Sky_SetName(const char *name);
// Forgets the faces and loads those of the current name: 1 when one was found
// or the name is empty.
int R_SkyBox_LoadFaces();
// Forgets the faces and the name.
int R_SkyBox_Unload();
// Decides the scene's sky: the box when a face is loaded, else the classic
// layers when the world has them.
void R_Sky_BeginFrame();
// Draws the sky without depth test, limited to the sky surfaces' rectangle
// with r_sky_scissor; the world then draws over it.
void R_Sky_Draw();
