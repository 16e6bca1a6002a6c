// cl_effects.h - the client's short-lived visual things besides the network
// entities: temporary render entities of one frame, sprite-animation effects,
// beams, light flashes and light styles, and how the scene gets them.
#pragma once
#include "core/matrixlib.h"
#include "render/r_shadow.h"

struct model_t;
struct render_entity_t;

constexpr int CL_MAX_EFFECTS = 256;
constexpr int CL_MAX_BEAMS = 256;
constexpr int CL_MAX_DLIGHTS = 256;

// Light-mode flags of the client's lights: normal and real-time modes.
constexpr int CL_LIGHTFLAGS = LIGHTFLAG_NORMALMODE | LIGHTFLAG_REALTIMEMODE;

// A sprite animation played once at a point.
struct cl_effect_t {
    int active = 0;                        // 0: a free slot
    float origin[3] = {};
    double starttime = 0;
    float framerate = 0;                   // frames per second, at least 1
    int modelindex = 0;
    int startframe = 0;
    int endframe = 0;                      // startframe + frame count, exclusive
    int frame = 0;                         // frame shown now
    double frame1time = 0;                 // when the frame before the current one began
    double frame2time = 0;                 // when the current frame began
};

struct beam_t {
    int entity = 0;                        // owner, 0 none
    int lightning = 0;                     // end light and polygon beam
    model_t *model = nullptr;              // segment model; null: a free slot
    float endtime = 0;                     // client time after which it is gone
    float start[3] = {};
    float end[3] = {};
};

// A dynamic light ("light flash").
struct cl_dlight_t {
    float die = 0;                         // client time it ends; 0 when made without a lifetime
    const void *owner = nullptr;           // kept for the caller, never read
    float origin[3] = {};                  // pushed out of solid
    mat4_t matrix;                         // orientation without scale, origin above
    float color[3] = {};
    char cubemapname[64] = {};             // "cubemaps/%i" or empty
    float radius = 0;                      // 0: a free slot
    float decay = 0;                       // intensity lost per second
    float intensity = 0;
    float initialradius = 0;
    float initialcolor[3] = {};
    int style = -1;
    int shadow = 0;
    float corona = 0;
    float coronasizescale = 0;
    float ambientscale = 0;
    float diffusescale = 0;
    float specularscale = 0;
    int flags = 0;                         // LIGHTFLAG_ bits
    rt_light_t rtlight;
};

// The next temporary render entity of this frame, zeroed and in the scene, or
// null when the scene is full or the pool is (then it grows next frame).
render_entity_t *CL_NewTempEntity(double shadertime);
// The frame's start: the temporary pool empties, and doubles when asked to.
void CL_ResetTempEntities();
// Starts a sprite animation; a bad rate or count is refused with a message.
void CL_Effect(const float origin[3], int modelindex, int startframe, int framecount, float framerate);
// Starts a dynamic light from matrix (its scale dropped) in the first free
// slot; a radius that is not above 0 makes none. lifetime 0: one frame.
void CL_AllocLightFlash(const void *owner, const mat4_t *matrix, float radius, float red, float green, float blue,
                        float decay, float lifetime, int cubemapnum, int style, int shadow, float corona,
                        int flags, float coronasizescale, float ambientscale, float diffusescale,
                        float specularscale);
// Frame step: intensity falls by decay x frametime; spent lights are freed,
// the others shrink and dim by the decay settings.
void CL_DecayLightFlashes(float frametime);
// Starts a beam, replacing the beam of the same non-zero entity.
void CL_NewBeam(int entity, const float start[3], const float end[3], model_t *model, int lightning);
// The beam's end points now: the view entity's beam follows the view.
void CL_GetBeamPositions(const beam_t *beam, float start[3], float end[3]);
// Scene steps: beams as lights, polygons or model chains; sprite effects
// animated and drawn; dynamic lights and the light-style values.
void CL_AddBeamsToScene();
void CL_AddEffectsToScene();
void CL_AddLightsToScene();
// Adds a light to the scene unless it holds MAX_DLIGHTS already.
void CL_AddSceneLight(const mat4_t *matrix, const float color[3], int style, const char *cubemapname, int shadow,
                      float corona, float coronasizescale, float ambientscale, float diffusescale,
                      float specularscale);
// The two colormap triples from a colours value: shirt row by the high
// nibble, pants row by the low one; a negative value clears both.
void CL_SetEntityColormapColors(render_entity_t *ent, int colormap);
