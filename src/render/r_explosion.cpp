// r_explosion.cpp - explosion shells: the shared sphere, the noise texture,
// spawning, moving with traces and the additive draw.
#include "render/r_explosion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "client/cl_collision.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/cvar.h"
#include "core/matrixlib.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "gfx/noise.h"
#include "render/gl_rmain.h"
#include "render/r_matrix.h"
#include "render/r_meshqueue.h"
#include "render/r_modules.h"
#include "render/r_shader_generic.h"
#include "world/collision.h"

// Explosion shells are expanding, noise-dented spheres kept in a fixed array of slots, where an
// alpha of 0 marks a free slot. One unit sphere, built at init and needed before the first spawn,
// supplies the shape, texture coordinates and triangles of every shell. Spawning scales it by
// fresh noise into the slot's own world-space vertices and velocities. The move pass then ages and
// moves the live shells by client time and queues the survivors by slot index, and the draw
// callback uses that index to read the slot back and add the shell to the picture.
constinit explosion_t r_explosions[MAX_EXPLOSIONS] = {};
// One past the highest slot in use, not a count of live shells: with shells in slots 0 and 5 only,
// it is 6.
constinit int r_numexplosions = 0;
constinit cvar_t r_explosionclip = {CVAR_SAVE, "r_explosionclip", "1",
                                    "enables collision detection for explosion shell (so that it flattens against "
                                    "walls and floors)"};
constinit cvar_t r_drawexplosions = {0, "r_drawexplosions", "1", "enables rendering of explosion shells"};

namespace {

constexpr int EXPLOSIONTEXTURESIZE = 128;

struct explosion_mesh_t {
    float vertex[EXPLOSIONVERTS][3];       // unit sphere; the unused pole columns stay 0
    float texcoord2f[EXPLOSIONVERTS][2];
    int noiseindex[EXPLOSIONVERTS];        // into the spawn's 8 x 8 noise
    unsigned short element3s[EXPLOSIONTRIS * 3];
};
constinit explosion_mesh_t explosion_mesh = {};
// Shared scratch, refilled by each spawn. A shell keeps its shape because the factors are baked
// into its vertices and velocities.
constinit unsigned char explosion_noise[EXPLOSIONGRID * EXPLOSIONGRID] = {};
constinit rtexturepool_t *explosion_texturepool = nullptr;
constinit rtexture_t *explosion_texture = nullptr;

int R_Explosion_Vertex(int ring, int column)
{
    return ring * (EXPLOSIONGRID + 1) + column;
}

// Ring 0 is the top pole, ring 8 the bottom; the poles use column 0 alone.
void R_Explosion_BuildMesh()
{
    explosion_mesh_t &m = explosion_mesh;
    for (int i = 0; i <= EXPLOSIONGRID; ++i) {
        // Latitude from -pi/2 at ring 0 to pi/2 at ring 8. Height is -sin(a), so ring 0 gets z = 1
        // and ring 4 is the equator.
        const float a = float((i * 0.125 - 0.5) * M_PI);
        for (int d = 0; d <= EXPLOSIONGRID; ++d) {
            const float b = float(d * 0.125 * 2 * M_PI);
            const int v = R_Explosion_Vertex(i, d);
            m.texcoord2f[v][0] = float(d) * 0.125f;
            m.texcoord2f[v][1] = float(i) * 0.125f;
            // The last column repeats column 0's position with texture coordinate 1 instead of 0.
            // The inner modulo gives both the same noise, so the seam stays closed when the shell
            // is dented. The outer one wraps ring 8 onto row 0: its column 0 becomes 64 % 64 = 0.
            m.noiseindex[v] = (i * EXPLOSIONGRID + d % EXPLOSIONGRID) % (EXPLOSIONGRID * EXPLOSIONGRID);
            if ((i == 0 || i == EXPLOSIONGRID) && d)
                continue;
            m.vertex[v][0] = std::cos(b) * std::cos(a);
            m.vertex[v][1] = std::sin(b) * std::cos(a);
            m.vertex[v][2] = -std::sin(a);
        }
    }
    unsigned short *e = m.element3s;
    for (int i = 0; i < EXPLOSIONGRID; ++i)
        for (int j = 0; j < EXPLOSIONGRID; ++j) {
            // At a pole both columns collapse to 0, so one triangle of the quad has two equal
            // corners and covers nothing, while the other completes the fan. The index count thus
            // stays at six per cell.
            const int d = i ? j : 0, d1 = i ? j + 1 : 0;
            const int e0 = i + 1 < EXPLOSIONGRID ? j : 0, e1 = i + 1 < EXPLOSIONGRID ? j + 1 : 0;
            for (int v : {R_Explosion_Vertex(i, d), R_Explosion_Vertex(i, d1), R_Explosion_Vertex(i + 1, e0),
                          R_Explosion_Vertex(i, d1), R_Explosion_Vertex(i + 1, e1), R_Explosion_Vertex(i + 1, e0)})
                *e++ = static_cast<unsigned short>(v);
        }
}

unsigned char R_Explosion_Clamp(int v)
{
    return static_cast<unsigned char>(std::clamp(v, 0, 255));
}

void R_Explosion_Start()
{
    constexpr int size = EXPLOSIONTEXTURESIZE;
    // Static because the four buffers total 114688 bytes, a lot for a stack.
    static unsigned char noise1[size * size], noise2[size * size], noise3[size * size], pixels[size * size * 4];
    fractalnoise(noise1, size, size / 4);
    fractalnoise(noise2, size, size / 32);
    fractalnoise(noise3, size, size / 32);
    for (int i = 0; i < size * size; ++i) {
        // The product of two noises leaves bright patches on black. With both at 128, r is 49152 /
        // 256 - 128 = 64, giving red 128, green 64 and blue 32, so dim areas look red and the
        // brightest clamp towards white.
        const int r = (3 * noise1[i] * noise2[i]) / 256 - 128;
        unsigned char *p = pixels + i * 4;
        p[2] = R_Explosion_Clamp(r * 2);
        p[1] = R_Explosion_Clamp(r);
        p[0] = R_Explosion_Clamp(r / 2);
        // Alpha is stretched for contrast: noise of 42 or less becomes 0, and 128 or more becomes
        // 255.
        p[3] = R_Explosion_Clamp(noise3[i] * 3 - 128);
    }
    explosion_texturepool = R_AllocTexturePool();
    explosion_texture = R_LoadTexture2D(explosion_texturepool, "explosiontexture", size, size, pixels, TEXTYPE_BGRA,
                                        TEXF_ALPHA | TEXF_MIPMAP | TEXF_LINEAR, -1, nullptr);
}

void R_Explosion_Shutdown()
{
    R_FreeTexturePool(&explosion_texturepool);
    // The texture belonged to the pool just freed, so its handle must not outlive it.
    explosion_texture = nullptr;
}

void R_Explosion_NewMap()
{
    r_numexplosions = 0;
    std::fill(std::begin(r_explosions), std::end(r_explosions), explosion_t{});
}

// Solid contents only, with brush-model network entities.
void R_Explosion_Trace(trace_t *trace, const float *start, const float *end)
{
    CL_TraceLine(trace, start, end, MOVE_NOMONSTERS, nullptr, SUPERCONTENTS_SOLID, 0, 0,
                 collision_extendmovelength.value, 1, 0, nullptr, 0, 0);
}

void R_Explosion_TraceTo(float *vertex, const float *from, const float *to)
{
    trace_t trace;
    // The trace finishes before the result is written, so the output may be the same array as the
    // end point, as it is when spawning.
    R_Explosion_Trace(&trace, from, to);
    for (int k = 0; k < 3; ++k)
        vertex[k] = float(trace.endpos[k]);
}

// Vertices that hit something lose their speed into the surface and slide along it.
void R_Explosion_MoveVertices(explosion_t &e, float dt)
{
    for (int i = 0; i < EXPLOSIONVERTS; ++i) {
        float *vel = e.vertvel[i], *pos = e.vert[i];
        // Skips the unused pole columns, whose velocity is zero from the start, and vertices
        // stopped completely by surfaces, saving a trace for each.
        if (vel[0] == 0 && vel[1] == 0 && vel[2] == 0)
            continue;
        const float target[3] = {pos[0] + vel[0] * dt, pos[1] + vel[1] * dt, pos[2] + vel[2] * dt};
        if (!e.clipping) {
            std::copy(target, target + 3, pos);
            continue;
        }
        trace_t trace;
        R_Explosion_Trace(&trace, pos, target);
        if (trace.fraction < 1) {
            const float *n = trace.plane.normal;
            // Speed along the plane normal. On a floor with normal (0, 0, 1), velocity (100, 0,
            // -50) gives -50, and subtracting it leaves (100, 0, 0). The vertex stops at the hit
            // point for this step and slides from the next one.
            const float into = vel[0] * n[0] + vel[1] * n[1] + vel[2] * n[2];
            for (int k = 0; k < 3; ++k)
                vel[k] -= n[k] * into;
        }
        for (int k = 0; k < 3; ++k)
            pos[k] = float(trace.endpos[k]);
    }
}

// False when the shell has faded or outlived its end.
bool R_Explosion_Update(explosion_t &e, float t)
{
    // Time since this shell's last update, so a repeated call at the same client time neither
    // fades nor moves it.
    const float dt = t - e.time;
    e.time = t;
    e.alpha -= e.fade * dt;
    if (e.alpha < 0 || t > e.endtime) {
        // Exactly 0, since that value is what frees the slot for the next spawn.
        e.alpha = 0;
        return false;
    }
    R_Explosion_MoveVertices(e, dt);
    return e.alpha != 0;
}

void R_Explosion_DrawCallback(const void *, const rt_light_t *, int count, const int *surfaces)
{
    GL_BlendFunc(GL_SRC_ALPHA, GL_ONE);
    // Shells are tested against depth but do not write it, so they cannot hide transparent
    // surfaces drawn after them.
    GL_DepthMask(0);
    GL_DepthRange(0, 1);
    GL_PolygonOffset(r_refdef.surface_offset_factor, r_refdef.surface_offset_units);
    GL_DepthTest(1);
    GL_CullFace(r_refdef.view.cull_normal);
    // The vertices are already in world space.
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    R_SetEntityMatrix(&identity);
    R_SetupShader_Generic(explosion_texture, nullptr, GL_MODULATE, 1, false, false, false);
    for (int i = 0; i < count; ++i) {
        const explosion_t &e = r_explosions[surfaces[i]];
        // The blend weights the colour by the texture's alpha alone, so the shell's fade goes into
        // the colour, with the vertex alpha left at 1.
        const float c = e.alpha * r_refdef.view.brightness;
        GL_Color(c, c, c, 1);
        R_Mesh_PrepareVertices_Generic_Arrays(EXPLOSIONVERTS, e.vert[0], nullptr, explosion_mesh.texcoord2f[0]);
        R_Mesh_Draw(0, EXPLOSIONVERTS, 0, EXPLOSIONTRIS, nullptr, nullptr, 0, explosion_mesh.element3s, nullptr, 0);
    }
}

} // namespace

void R_Explosion_Init()
{
    R_Explosion_BuildMesh();
    for (cvar_t *v : {&r_explosionclip, &r_drawexplosions})
        Cvar_RegisterVariable(v);
    R_RegisterModule("R_Explosions", R_Explosion_Start, R_Explosion_Shutdown, R_Explosion_NewMap, nullptr, nullptr);
}

void R_Explosion_Spawn(const float origin[3])
{
    const float lifetime = cl_explosions_lifetime.value;
    // The fade and the speeds divide by the lifetime: at 0 there is no shell
    // to show, only one drawn once with a NaN alpha.
    if (lifetime == 0)
        return;
    fractalnoise_inplace(explosion_noise, EXPLOSIONGRID, EXPLOSIONGRID / 2);
    // When all slots are taken the new explosion is dropped; no running one is replaced.
    explosion_t *slot = std::find_if(std::begin(r_explosions), std::end(r_explosions),
                                     [](const explosion_t &e) { return e.alpha == 0; });
    if (slot == std::end(r_explosions))
        return;
    r_numexplosions = std::max(r_numexplosions, int(slot - r_explosions) + 1);
    explosion_t &e = *slot;
    const float t = float(cl.time);
    e.starttime = t;
    e.endtime = t + lifetime;
    e.time = t;
    e.alpha = cl_explosions_alpha_start.value;
    // Alpha lost per second: going from 1 to 0 over half a second gives 2.
    e.fade = (cl_explosions_alpha_start.value - cl_explosions_alpha_end.value) / lifetime;
    // Fixed for the shell's life, so changing the variable affects only later spawns.
    e.clipping = r_explosionclip.integer != 0;
    std::copy(origin, origin + 3, e.origin);
    const float start = cl_explosions_size_start.value, growth = cl_explosions_size_end.value - start;
    for (int i = 0; i < EXPLOSIONVERTS; ++i) {
        const float m = R_Explosion_NoiseFactor(i);
        const float *unit = explosion_mesh.vertex[i];
        for (int k = 0; k < 3; ++k) {
            e.vert[i][k] = origin[k] + unit[k] * start * m;
            // The noise factor scales size and speed alike, so an unobstructed shell keeps its
            // dents as it grows. From size 16 to 128 in half a second, a vertex with factor 1
            // moves at 224 units per second.
            e.vertvel[i][k] = unit[k] * growth * m / lifetime;
        }
        // Pulls the starting vertex back to the first solid between it and the centre, so the
        // shell does not begin on the far side of a wall.
        if (e.clipping)
            R_Explosion_TraceTo(e.vert[i], origin, e.vert[i]);
    }
}

void R_Explosion_MoveAndQueue()
{
    // While drawing is off shells do not age and keep their slots; the first update afterwards
    // covers the whole gap at once.
    if (!r_drawexplosions.integer || r_numexplosions < 1)
        return;
    const float t = float(cl.time);
    for (int i = 0; i < r_numexplosions; ++i) {
        explosion_t &e = r_explosions[i];
        if (e.alpha == 0 || !R_Explosion_Update(e, t))
            continue;
        MeshQueue_QueueTransparentDraw(1, e.origin, R_Explosion_DrawCallback, nullptr, i, nullptr);
    }
    // Runs after the updates so slots freed in this pass are trimmed too. Free slots below a live
    // one remain in range and are skipped above.
    while (r_numexplosions > 0 && r_explosions[r_numexplosions - 1].alpha == 0)
        --r_numexplosions;
}

const float *R_Explosion_UnitVertex(int vertex)
{
    return explosion_mesh.vertex[vertex];
}

float R_Explosion_NoiseFactor(int vertex)
{
    // Maps a noise byte of 0..255 to 0.5..1.5. The result describes the latest spawn only.
    return float(explosion_noise[explosion_mesh.noiseindex[vertex]]) * (1.0f / 255) + 0.5f;
}
