// r_skymask.cpp - sky surfaces as the sky's mask: flags, scissor and depth.
#include "render/r_skymask.h"

#include <algorithm>
#include <cstddef>

#include "core/cvar.h"
#include "core/matrixlib.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_entry.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_batch.h"
#include "render/r_callersurface.h"
#include "render/r_main_cvars.h"
#include "render/r_shader_generic.h"
#include "render/r_sky.h"
#include "render/r_surfstate.h"

namespace {

// The world-space box of count positions in entity space; false for none.
bool R_SkyMask_SurfaceBox(const float *positions, int count, float mins[3], float maxs[3])
{
    if (count <= 0)
        return false;
    for (int v = 0; v < count; ++v) {
        float p[3];
        Mat4_TransformPoint(&r_surface.matrix, positions + std::size_t(v) * 3, p);
        for (int k = 0; k < 3; ++k) {
            mins[k] = v ? std::min(mins[k], p[k]) : p[k];
            maxs[k] = v ? std::max(maxs[k], p[k]) : p[k];
        }
    }
    return true;
}

// Widens the scene's sky scissor s to cover r; an empty s becomes r.
void R_SkyMask_JoinScissor(const int r[4])
{
    int *s = r_sky_state.scissor;
    if (s[2] == 0) {
        std::copy_n(r, 4, s);
        return;
    }
    if (s[0] > r[0]) {
        s[2] += s[0] - r[0];
        s[0] = r[0];
    }
    if (s[1] > r[1]) {
        s[3] += s[1] - r[1];
        s[1] = r[1];
    }
    if (s[0] + s[2] < r[0] + r[2])
        s[2] = r[0] + r[2] - s[0];
    if (s[1] + s[3] < r[1] + r[3])
        s[3] = r[1] + r[3] - s[1];
}

// Each on-screen surface's window rectangle joins the scissor. A surface
// without vertices has no box and leaves it as it is.
void R_SkyMask_WidenScissor(int n, const model_surface_t *const *run)
{
    R_Batch_PrepareVertices(BATCH_WANT_VERTEX | BATCH_WANT_MULTIDRAW, n, run);
    const surface_state_t &s = r_surface;
    // A private copy packs the run's vertices from 0 in list order; only the
    // model's own arrays are indexed by the surfaces' vertex numbers.
    int packed = 0;
    for (int i = 0; i < n; ++i) {
        const model_surface_t *surface = run[i];
        const int first = s.batch_generated ? packed : surface->num_firstvertex;
        packed += surface->num_vertices;
        float mins[3], maxs[3];
        int rectangle[4];
        if (!R_SkyMask_SurfaceBox(s.batch_positions.data + std::size_t(first) * 3, surface->num_vertices, mins, maxs))
            continue;
        if (!R_ScissorForBBox(mins, maxs, rectangle))
            R_SkyMask_JoinScissor(rectangle);
    }
}

bool R_SkyMask_IsMap(const model_t *m)
{
    return m->type == mod_brushz1 || m->type == mod_brushz2 || m->type == mod_brushz3;
}

// Sky surfaces write depth only on a map whose format's switch allows it,
// and not where the view has no PVS to hide what lies behind them.
bool R_SkyMask_WritesDepth()
{
    const model_t *world = r_refdef.scene.world_model;
    if (!world || !R_SkyMask_IsMap(world))
        return false;
    const cvar_t &allowed = world->brush.isz3bsp ? r_z3bsp_renderskydepth : r_z1bsp_skymasking;
    return allowed.integer && !r_trippy.integer && !r_refdef.world_novis;
}

// The sky drawn later shows where these surfaces wrote depth alone.
void R_SkyMask_DrawDepth(int n, const model_surface_t *const *run)
{
    R_SetupShader_DepthOrShadow(false, false, false);
    GL_ColorMask(0, 0, 0, 0);
    GL_BlendFunc(GL_ZERO, GL_ONE);
    R_Model_PrepareDepthBatch(n, run);
    R_Batch_Draw();
    const int *mask = r_refdef.view.channel_mask;
    GL_ColorMask(mask[0], mask[1], mask[2], 1);
}

// Without a sky the surfaces are painted in the fog colour.
void R_SkyMask_DrawFogColour(int n, const model_surface_t *const *run)
{
    R_SetupShader_GenericUntextured(false, false);
    GL_BlendFunc(GL_ONE, GL_ZERO);
    R_Batch_PrepareVertices(BATCH_WANT_VERTEX | BATCH_WANT_NOGAPS, n, run);
    const float *fog = r_fogstate.color;
    GL_Color(fog[0], fog[1], fog[2], 1);
    const surface_state_t &s = r_surface;
    R_Mesh_PrepareVertices_Generic_Arrays(s.batch_vertex_count, s.batch_positions.data, nullptr, nullptr);
    R_Batch_Draw();
}

} // namespace

void R_Model_PrepareDepthBatch(int n, const model_surface_t *const *run)
{
    R_Batch_PrepareVertices(BATCH_WANT_VERTEX | BATCH_WANT_MULTIDRAW, n, run);
    const surface_state_t &s = r_surface;
    R_Mesh_PrepareVertices_Vertex3f(s.batch_vertex_count, s.batch_positions.data, s.batch_positions.buffer,
                                    s.batch_positions.offset);
}

void R_Model_DrawSkyMask(int n, const model_surface_t *const *run)
{
    R_SetupShader_GenericUntextured(false, false);
    r_sky_state.masked = 1;
    R_SetSurfaceDepthState();
    GL_DepthMask(1);
    if (r_sky_scissor.integer)
        R_SkyMask_WidenScissor(n, run);
    if (R_SkyMask_WritesDepth()) {
        R_Mesh_ResetTextureState();
        if (r_sky_state.active)
            R_SkyMask_DrawDepth(n, run);
        else
            R_SkyMask_DrawFogColour(n, run);
    }
    R_Mesh_ResetTextureState();
    GL_Color(1, 1, 1, 1);
}
