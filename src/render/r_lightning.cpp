// r_lightning.cpp - lightning beams as quads of the particle mesh, and their
// two materials.
#include "render/r_lightning.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "client/cl_meshentities.h"
#include "core/cvar.h"
#include "core/mathlib.h"
#include "core/zone.h"
#include "gfx/gl_textures.h"
#include "models/model_material.h"
#include "models/model_procmesh.h"
#include "render/gl_rmain.h"
#include "render/r_modules.h"
#include "render/r_skinframe.h"
#include "render/r_vec3.h"

// Draws a lightning beam by appending three textured quads, crossed around the beam's axis, to the
// shared particle mesh. The material is made the first time a beam needs it, either from a
// material script or from an image computed here, and is kept until the module starts again or
// shuts down. Both materials allocate in a pool owned by this module, so the module's start has to
// run before a beam can have a usable material. The colour, thickness, scroll and repeat variables
// are read for every beam, so changes show at once.
constinit cvar_t r_lightningbeam_thickness = {CVAR_SAVE, "r_lightningbeam_thickness", "8",
                                              "thickness of the lightning beam effect"};
constinit cvar_t r_lightningbeam_scroll = {CVAR_SAVE, "r_lightningbeam_scroll", "5",
                                           "speed of texture scrolling on the lightning beam effect"};
constinit cvar_t r_lightningbeam_repeatdistance = {CVAR_SAVE, "r_lightningbeam_repeatdistance", "128",
                                                   "how far to stretch the texture along the lightning beam effect"};
constinit cvar_t r_lightningbeam_color_red = {CVAR_SAVE, "r_lightningbeam_color_red", "1",
                                              "color of the lightning beam effect"};
constinit cvar_t r_lightningbeam_color_green = {CVAR_SAVE, "r_lightningbeam_color_green", "1",
                                                "color of the lightning beam effect"};
constinit cvar_t r_lightningbeam_color_blue = {CVAR_SAVE, "r_lightningbeam_color_blue", "1",
                                               "color of the lightning beam effect"};
constinit cvar_t r_lightningbeam_zmbtexture = {
    CVAR_SAVE, "r_lightningbeam_zmbtexture", "0",
    "load the zmb textures/particles/lightning.pcx texture instead of generating one, can look better"};

// Both materials count as unmade while their currentskinframe is null.
texture_t r_lightning_externaltexture;
texture_t r_lightning_builtintexture;

namespace {

// The materials' passes live in the module's own pool: the particle mesh's
// pool goes with every new map, the materials do not.
model_t r_lightning_owner;

// Over 128 columns this gives one control point every 8 columns.
constexpr int LIGHTNING_CONTROLPOINTS = 16;

bool R_LightningBeam_Made(const texture_t &t)
{
    return t.currentskinframe != nullptr;
}

// Serves as both shutdown and the first step of a start. The textures are reset along with the
// pool because their passes live in it; the null frames then make the next beam build its material
// again.
void R_LightningBeams_Clear()
{
    r_lightning_externaltexture = {};
    r_lightning_builtintexture = {};
    Mem_FreePool(&r_lightning_owner.mempool);
}

void R_LightningBeams_Start()
{
    R_LightningBeams_Clear();
    r_lightning_owner.mempool = Mem_AllocPool("R_LightningBeams", 0, nullptr);
}

void R_LightningBeams_NewMap()
{
    // A material that was not made has a null frame, so it is left out.
    for (texture_t *t : {&r_lightning_externaltexture, &r_lightning_builtintexture})
        if (R_LightningBeam_Made(*t))
            R_SkinFrame_Touch(t->currentskinframe);
}

// Material set-up allocates in the loading model's pool.
template <typename F>
void R_LightningBeam_SetUp(F &&setup)
{
    if (!r_lightning_owner.mempool)
        return;
    // The loading model is swapped for the duration of the set-up and put back, so a beam drawn
    // while a model loads does not disturb that load.
    model_t *saved = loadmodel;
    loadmodel = &r_lightning_owner;
    setup();
    loadmodel = saved;
}

// A failed set-up still leaves the shared missing frame current, so it is not
// tried again before the next start.
void R_LightningBeam_MakeExternal()
{
    R_LightningBeam_SetUp([] {
        texture_t &t = r_lightning_externaltexture;
        // The flags are forced over what the script asked for, so both materials blend alike. On
        // failure the variable goes back to 0, which makes R_LightningBeam_Material fall through
        // to the built-in image.
        if (Mod_LoadTextureFromZ3Shader(&t, "textures/particles/lightning", false, false, TEXF_ALPHA | TEXF_LINEAR))
            t.basematerialflags = t.currentmaterialflags = LIGHTNING_MATERIALFLAGS;
        else
            Cvar_SetValueQuick(&r_lightningbeam_zmbtexture, 0);
    });
}

void R_LightningBeam_MakeBuiltin()
{
    R_LightningBeam_SetUp([] {
        // The image is scratch: it is released as soon as the skin frame and the material have
        // been made from it.
        auto *image = static_cast<unsigned char *>(
            Mem_Alloc(temp_pool, nullptr, LIGHTNING_IMAGE_WIDTH * LIGHTNING_IMAGE_HEIGHT * 4));
        R_LightningBeam_MakeImage(image);
        skin_frame_t *frame = R_SkinFrame_LoadBGRA("lightningbeam", TEXF_LINEAR, image, LIGHTNING_IMAGE_WIDTH,
                                                   LIGHTNING_IMAGE_HEIGHT, false);
        Mod_LoadCustomMaterial(&r_lightning_builtintexture, "cl_beams_builtintexture", 0, LIGHTNING_MATERIALFLAGS,
                               frame);
        Mem_Free(image);
    });
}

texture_t *R_LightningBeam_Material()
{
    // This test has to come first: a failed script load clears the variable, and the next test
    // then builds the other material in the same call.
    if (r_lightningbeam_zmbtexture.integer && !R_LightningBeam_Made(r_lightning_externaltexture))
        R_LightningBeam_MakeExternal();
    if (!r_lightningbeam_zmbtexture.integer && !R_LightningBeam_Made(r_lightning_builtintexture))
        R_LightningBeam_MakeBuiltin();
    return r_lightningbeam_zmbtexture.integer ? &r_lightning_externaltexture : &r_lightning_builtintexture;
}

float R_LightningBeam_Random()
{
    // The divisor is 2^31, so with a RAND_MAX of 2147483647 the results run from just above 0 up
    // to 1.
    return float((double(std::rand()) + 0.5) / 2147483648.0);
}

// Corners S + O and S - O at sa, E - O and E + O at sb; the texture's t runs across.
void R_LightningBeam_AddQuad(model_t *mod, model_surface_t *surf, const float s[3], const float e[3],
                             const float o[3], float sa, float sb)
{
    const float d[3] = {e[0] - s[0], e[1] - s[1], e[2] - s[2]};
    float n[3];
    // The quad's normal is perpendicular to both the beam and the offset across it.
    R_Cross(d, o, n);
    Vec3_Normalize(n);
    const float r = r_lightningbeam_color_red.value, g = r_lightningbeam_color_green.value,
                b = r_lightningbeam_color_blue.value;
    // The corners go round the quad's edge, so the triangles 0-1-2 and 0-2-3 share the diagonal
    // and wind the same way.
    const struct {
        const float *end;
        float side, s, t;
    } corners[4] = {{s, 1, sa, 0}, {s, -1, sa, 1}, {e, -1, sb, 1}, {e, 1, sb, 0}};
    int index[4];
    for (int i = 0; i < 4; ++i) {
        const float *p = corners[i].end;
        const float side = corners[i].side;
        index[i] = Mod_Mesh_IndexForVertex(mod, surf, p[0] + side * o[0], p[1] + side * o[1], p[2] + side * o[2],
                                           n[0], n[1], n[2], corners[i].s, corners[i].t, 0, 0, r, g, b, 1);
    }
    Mod_Mesh_AddTriangle(mod, surf, index[0], index[1], index[2]);
    Mod_Mesh_AddTriangle(mod, surf, index[0], index[2], index[3]);
}

} // namespace

void R_LightningBeams_Init()
{
    for (cvar_t *v : {&r_lightningbeam_thickness, &r_lightningbeam_scroll, &r_lightningbeam_repeatdistance,
                      &r_lightningbeam_color_red, &r_lightningbeam_color_green, &r_lightningbeam_color_blue,
                      &r_lightningbeam_zmbtexture})
        Cvar_RegisterVariable(v);
    R_RegisterModule("R_LightningBeams", R_LightningBeams_Start, R_LightningBeams_Clear, R_LightningBeams_NewMap,
                     nullptr, nullptr);
}

void R_LightningBeam_MakeImage(unsigned char *out)
{
    struct point_t {
        float centre, intensity;
    } points[LIGHTNING_CONTROLPOINTS + 1];
    for (int i = 0; i < LIGHTNING_CONTROLPOINTS; ++i) {
        points[i].centre = float(double(R_LightningBeam_Random()) * 28 + 18);
        points[i].intensity = float(double(R_LightningBeam_Random()) * 0.8 + 0.2);
    }
    // The extra point repeats the first, which closes the loop: column 127 lies at f = 15.875 and
    // blends points 15 and 16, running toward point 0.
    points[LIGHTNING_CONTROLPOINTS] = points[0];
    std::fill_n(out, LIGHTNING_IMAGE_WIDTH * LIGHTNING_IMAGE_HEIGHT * 4, 0);
    for (int x = 0; x < LIGHTNING_IMAGE_WIDTH; ++x) {
        const float f = float(x) * LIGHTNING_CONTROLPOINTS / LIGHTNING_IMAGE_WIDTH;
        const int i = int(f);
        const float a = f - float(i);
        const float centre = points[i].centre * (1 - a) + points[i + 1].centre * a;
        const float c = points[i].intensity * (1 - a) + points[i + 1].intensity * a;
        for (int k = 0; k < LIGHTNING_IMAGE_HEIGHT; ++k) {
            unsigned char *p = out + (k * LIGHTNING_IMAGE_WIDTH + x) * 4;
            p[3] = 255;
            // The band fades to 0 at 16 rows from its centre. With centres from 18 to 46 the
            // outermost rows 0 and 63 stay black, so the quad shows no hard edge.
            const float w = 1 - std::fabs((float(k) - centre) * 0.0625f);
            if (w <= 0)
                continue;
            const float v = (w * c) * (w * c);
            // Red, green and blue get 255, 510 and 1020 times v, so blue saturates first: v = 0.25
            // gives 63, 127 and 255, and only the core turns white.
            for (int channel = 0; channel < 3; ++channel)
                p[2 - channel] = static_cast<unsigned char>(std::clamp(float(255 << channel) * v, 0.0f, 255.0f));
        }
    }
}

void R_LightningBeam_Add(const float start[3], const float end[3])
{
    model_t *mod = &cl_meshentitymodels[MESH_PARTICLES];
    if (!mod->mempool)
        return;
    texture_t *material = R_LightningBeam_Material();
    const float *eye = r_refdef.view.eye;
    float dir[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
    // A beam of length 0 keeps dir 0: its quads are the degenerate ones a
    // beam through the eye gives, not NaN vertices in the shared mesh.
    const float len = Vec3_Normalize(dir);
    const float v[3] = {eye[0] - start[0], eye[1] - start[1], eye[2] - start[2]};
    float p[3];
    // Removes the part of the eye vector that runs along the beam; what is left points from the
    // beam's axis to the eye, at right angles to the beam.
    R_MulAdd(v, -R_Dot(v, dir), dir, p);
    float right[3], up[3] = {p[0], p[1], p[2]};
    // Perpendicular to both the beam and the direction to the eye, so the quad spread along it
    // faces the viewer.
    R_Cross(dir, p, right);
    Vec3_Normalize(right);
    Vec3_Normalize(up);
    const float x = float(r_refdef.scene.time * -double(r_lightningbeam_scroll.value));
    // Keeps just the fraction, so the coordinates stay small however long the game runs: time
    // 10.25 at scroll 5 gives x = -51.25 and t0 = -0.25.
    const float t0 = x - std::trunc(x);
    // A beam of 256 units at the default repeat distance of 128 spans two copies of the image.
    const float t1 = t0 + len * (1 / r_lightningbeam_repeatdistance.value);
    model_surface_t *surf = Mod_Mesh_AddSurface(mod, material);
    // The offset reaches to both sides, so thickness 8 gives a quad 16 wide. 0.7071068 is the sine
    // of 45 degrees and keeps the two tilted quads at that same width.
    const float thick = r_lightningbeam_thickness.value, diagonal = thick * 0.7071068f;
    float offset[3];
    for (int i = 0; i < 3; ++i)
        offset[i] = thick * right[i];
    R_LightningBeam_AddQuad(mod, surf, start, end, offset, t0, t1);
    for (int i = 0; i < 3; ++i)
        offset[i] = diagonal * right[i] + diagonal * up[i];
    // The shifts by 0.33 and 0.66 make the three quads show different stretches of the bolt.
    R_LightningBeam_AddQuad(mod, surf, start, end, offset, t0 + 0.33f, t1 + 0.33f);
    for (int i = 0; i < 3; ++i)
        offset[i] = diagonal * right[i] + -diagonal * up[i];
    R_LightningBeam_AddQuad(mod, surf, start, end, offset, t0 + 0.66f, t1 + 0.66f);
}
