// r_coronas.cpp - coronas of the world lights and the scene's lights: the
// query pool's growth, the two-pass query and draw, the query buffer and the
// trace used without queries.
#include "render/r_coronas.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "client/cl_collision.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_callersurface.h"
#include "render/r_matrix.h"
#include "render/r_screentargets.h"
#include "render/r_shader_generic.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_sprite.h"
#include "render/r_surfstate.h"
#include "render/r_vec3.h"
#include "render/r_worldlights.h"
#include "world/collision.h"

namespace {

// Draws a glowing square over each light that the viewer can see, dimmed by how much of it is
// hidden. R_Shadow_DrawCoronas passes over the lights twice: the first pass resets each light,
// works out its fade with depth and issues a pair of occlusion queries, the second draws. Issuing
// every query before reading any gives the GPU time to finish them. R_DrawCorona turns the two
// counts into a fraction, in the shader or on the CPU, and traces a line for a light without
// queries. A query name of 0 stands for no query.
constexpr float R_CORONA_MINLENGTH = 1.0f / 256;
constexpr float R_CORONA_NEARDEPTH = 32;   // no corona nearer; full from twice this
// Drawn without a depth test because hiding is already measured for the whole square; testing
// again would cut its edges off at nearby walls.
constexpr std::uint32_t R_CORONA_MATERIALFLAGS = MATERIALFLAG_ADD | MATERIALFLAG_NODEPTHTEST |
                                                 MATERIALFLAG_FULLBRIGHT | MATERIALFLAG_BLENDED |
                                                 MATERIALFLAG_TWOSIDED;
// The trace sees through what does not hide a light.
constexpr int R_CORONA_TRACESKIPMATERIALS = MATERIALFLAG_WATERALPHA | MATERIALFLAG_SKY | MATERIALFLAG_NODRAW |
                                            MATERIALFLAG_ALPHATEST | MATERIALFLAG_BLENDED |
                                            MATERIALFLAG_WATERSURFACE | MATERIALFLAG_REFRACT;
constexpr float r_corona_texcoord2f[8] = {0, 1, 0, 0, 1, 0, 1, 1};

constinit GLuint r_coronas_querybuffer = 0;   // 0 until first use in a context

const int *R_Coronas_QuadElements32()
{
    return reinterpret_cast<const int *>(quad_elements32.data());
}

// Single-precision sum of squares, its root in double.
double R_Coronas_Length(const float c[3])
{
    return std::sqrt(double(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]));
}

void R_Coronas_Square(float vertex3f[12], const float centre[3], float scale)
{
    // Built on the view's right and up axes, the square stays parallel to the screen; scale is
    // half its side.
    R_BuildSpriteQuad(vertex3f, centre, r_refdef.view.axis_right, r_refdef.view.axis_up, scale, -scale, -scale, scale);
}

// Creates names up to four per light at a time, so growth is rare.
void R_Coronas_GrowQueries(std::int64_t lights)
{
    r_occlusionqueries_t &q = r_occlusionqueries;
    // Each light uses two names. With 10 lights and an empty pool 40 names are made, enough until
    // there are more than 20 lights.
    if (q.maxqueries >= 2 * lights || q.maxqueries >= R_MAX_OCCLUSION_QUERIES)
        return;
    // At the limit some lights may get no names; R_BeginCoronaQuery then leaves their indices at 0
    // and they are traced instead.
    const int wanted = int(std::min<std::int64_t>(4 * lights, R_MAX_OCCLUSION_QUERIES));
    gl_entry.glGenQueries(wanted - q.maxqueries, q.queries + q.maxqueries);
    q.maxqueries = wanted;
}

// The state the query squares are drawn in: depth-tested, writing nothing.
void R_Coronas_BeginQueryState()
{
    R_SurfState_ActivateModelEntity(r_refdef.scene.world_entity, false, false, false);
    GL_BlendFunc(GL_ONE, GL_ZERO);
    GL_CullFace(0);
    GL_DepthMask(0);
    GL_DepthRange(0, 1);
    GL_PolygonOffset(0, 0);
    GL_DepthTest(1);
    R_Mesh_ResetTextureState();
    R_SetupShader_GenericUntextured(false, false);
}

void R_Coronas_QuerySquare(GLuint query, const float centre[3], float scale)
{
    float vertex3f[12];
    R_Coronas_Square(vertex3f, centre, scale);
    // Only one query of this target can be active at a time, so each square is enclosed in its own
    // begin and end.
    gl_entry.glBeginQuery(GL_SAMPLES_PASSED, query);
    R_Mesh_PrepareVertices_Vertex3f(4, vertex3f, nullptr, 0);
    R_Mesh_Draw(0, 4, 0, 2, R_Coronas_QuadElements32(), nullptr, 0, quad_elements16.data(), nullptr, 0);
    gl_entry.glEndQuery(GL_SAMPLES_PASSED);
}

// Has the GPU write the visible and all-pixels counts into the query buffer
// and binds it as uniform block 0, where the occluder shader divides them.
void R_Coronas_ResultsToBuffer(const rt_light_t *light)
{
    if (!r_coronas_querybuffer) {
        gl_entry.glGenBuffers(1, &r_coronas_querybuffer);
        gl_entry.glBindBuffer(GL_QUERY_BUFFER, r_coronas_querybuffer);
        // Eight bytes hold two 32-bit counts.
        gl_entry.glBufferData(GL_QUERY_BUFFER, 8, nullptr, GL_DYNAMIC_COPY);
    } else {
        gl_entry.glBindBuffer(GL_QUERY_BUFFER, r_coronas_querybuffer);
    }
    // While a query buffer is bound the pointer argument is a byte offset: the visible count goes
    // to 0 and the full count to 4. The CPU does not wait for either.
    gl_entry.glGetQueryObjectiv(light->corona_queryindex_visiblepixels, GL_QUERY_RESULT,
                                reinterpret_cast<GLint *>(std::uintptr_t(0)));
    gl_entry.glGetQueryObjectiv(light->corona_queryindex_allpixels, GL_QUERY_RESULT,
                                reinterpret_cast<GLint *>(std::uintptr_t(4)));
    // Unbound again, so a later result read lands in client memory.
    gl_entry.glBindBuffer(GL_QUERY_BUFFER, 0);
    // Through the backend's setter first: the base binding moves the generic
    // uniform-buffer binding the backend caches.
    GL_BindUniformBuffer(int(r_coronas_querybuffer));
    gl_entry.glBindBufferBase(GL_UNIFORM_BUFFER, 0, r_coronas_querybuffer);
}

// The visible fraction read back (waiting for it); 0 when either count is none.
float R_Coronas_ReadVisibleFraction(const rt_light_t *light)
{
    GLint visible = 0, all = 0;
    gl_entry.glGetQueryObjectiv(light->corona_queryindex_visiblepixels, GL_QUERY_RESULT, &visible);
    gl_entry.glGetQueryObjectiv(light->corona_queryindex_allpixels, GL_QUERY_RESULT, &all);
    if (visible <= 0 || all <= 0)
        return 0;
    // The two squares lie at different places on the screen and may cover slightly different
    // numbers of samples, so 101 of 100 is held to 1.
    return std::clamp(float(visible) / float(all), 0.0f, 1.0f);
}

bool R_Coronas_TraceReaches(const rt_light_t *light)
{
    trace_t trace;
    CL_Cache_TraceLineSurfaces(&trace, r_refdef.view.eye, light->shadoworigin, MOVE_NORMAL, SUPERCONTENTS_SOLID, 0,
                               R_CORONA_TRACESKIPMATERIALS);
    // All or nothing: the light counts as seen only if the line from the eye gets to it unblocked.
    return trace.fraction >= 1;
}

void R_Coronas_DrawSquare(const rt_light_t *light, const float colour[3], float scale, std::uint32_t flags)
{
    float vertex3f[12];
    R_Coronas_Square(vertex3f, light->shadoworigin, scale);
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    // The corners are already in world space, hence the identity matrices. The corona's colour
    // goes in as the entity tint.
    R_SurfState_ActivateCustomEntity(&identity, &identity, ENTFLAG_NODEPTHTEST, 0, colour[0], colour[1], colour[2], 1,
                                     4, vertex3f, r_corona_texcoord2f, nullptr, nullptr, nullptr, nullptr, 2,
                                     R_Coronas_QuadElements32(), quad_elements16.data(), false, false);
    R_DrawCallerSurface(r_shadow.lightcorona, &identity, flags, 0, 4, 0, 2, false, false);
}

// Clears last view's results and begins the query when the light takes part.
void R_Coronas_Begin(rt_light_t *light, int mode, bool selected, int usequeries)
{
    // Lights that sit this view out are reset as well: the draw pass looks only at
    // corona_visibility, and an old query name may by now belong to another light.
    light->corona_visibility = 0;
    light->corona_queryindex_visiblepixels = light->corona_queryindex_allpixels = 0;
    // The queried square has its own size factor: with a radius of 200, a size scale of 0.25 and
    // an occlusion scale of 0.1, it has a half side of 5 while the drawn one has 50.
    if (selected && (light->flags & mode) && light->corona > 0)
        R_BeginCoronaQuery(light, light->radius * light->coronasizescale * r_coronas_occlusionsizescale.value,
                           usequeries);
}

void R_Coronas_Draw(rt_light_t *light)
{
    if (light->corona_visibility > 0)
        R_DrawCorona(light, light->corona * r_coronas.value * 0.25f, light->radius * light->coronasizescale);
}

} // namespace

void R_Coronas_DeleteQueryBuffer()
{
    if (r_coronas_querybuffer && GL_PathIsGL(vid.renderpath) && gl_entry.glDeleteBuffers) {
        // Unbound through the backend so that its cached binding does not keep a deleted name,
        // which GL may hand out again for another buffer.
        if (gl_state.uniformbuffer == int(r_coronas_querybuffer))
            GL_BindUniformBuffer(0);
        gl_entry.glDeleteBuffers(1, &r_coronas_querybuffer);
    }
    // Cleared even when nothing was deleted, so the next use makes a buffer in the current
    // context.
    r_coronas_querybuffer = 0;
}

void R_BeginCoronaQuery(rt_light_t *light, float scale, int use_queries)
{
    // Each early return leaves corona_visibility at the 0 set by R_Coronas_Begin, and the draw
    // pass then skips the light.
    if (R_Coronas_Length(light->currentcolor) < R_CORONA_MINLENGTH)
        return;
    const render_view_t &view = r_refdef.view;
    // Distance along the view direction, not in a straight line: a light 48 ahead and 500 to the
    // side has a depth of 48. Lights behind the viewer come out negative and are dropped.
    const float depth = R_Dot(view.axis_forward, light->shadoworigin) - R_Dot(view.axis_forward, view.eye);
    if (depth < R_CORONA_NEARDEPTH)
        return;
    r_occlusionqueries_t &q = r_occlusionqueries;
    // The names are taken as a pair or not at all, so one nonzero index means that both are set.
    if (use_queries && q.numqueries + 2 <= q.maxqueries) {
        light->corona_queryindex_allpixels = q.queries[q.numqueries++];
        light->corona_queryindex_visiblepixels = q.queries[q.numqueries++];
        if (GL_PathIsGL(vid.renderpath)) {
            // All pixels: straight ahead at the light's depth, never hidden.
            float ahead[3];
            // At the same depth and size both squares project to the same size, so their ratio is
            // the part left visible. A light half off the screen's edge loses about half its
            // count, too.
            R_MulAdd(view.eye, depth, view.axis_forward, ahead);
            GL_DepthFunc(GL_ALWAYS);
            R_Coronas_QuerySquare(light->corona_queryindex_allpixels, ahead, scale);
            // Back to the normal comparison before the visible count, which also leaves it in
            // place for later drawing.
            GL_DepthFunc(GL_LEQUAL);
            R_Coronas_QuerySquare(light->corona_queryindex_visiblepixels, light->shadoworigin, scale);
        }
    }
    // At a depth of 48 this gives (48 - 32) / 32 = 0.5, and from 64 on it is 1.
    light->corona_visibility = std::clamp((depth - R_CORONA_NEARDEPTH) / R_CORONA_NEARDEPTH, 0.0f, 1.0f);
}

void R_DrawCorona(rt_light_t *light, float colourscale, float scale)
{
    std::uint32_t flags = R_CORONA_MATERIALFLAGS;
    if (light->corona_queryindex_visiblepixels) {
        // The shader can divide the counts itself, which spares the CPU the wait for the GPU that
        // the other branch has.
        if (GL_PathGroup(vid.renderpath) == GL_PATH_GLSL && vid.support.arb_query_buffer_object) {
            R_Coronas_ResultsToBuffer(light);
            flags |= MATERIALFLAG_OCCLUDER;
        } else {
            const float fraction = R_Coronas_ReadVisibleFraction(light);
            if (fraction <= 0)
                return;
            light->corona_visibility *= fraction;
        }
        // In the buffer case this holds only the fade with depth, as the shader supplies the
        // visible fraction; in the other case it holds the product of both.
        colourscale *= light->corona_visibility;
    } else if (!R_Coronas_TraceReaches(light)) {
        return;
    }
    float colour[3];
    for (int i = 0; i < 3; ++i)
        colour[i] = light->currentcolor[i] * colourscale;
    // Tested again after scaling, since a light bright enough to be queried may be too faint by
    // now.
    if (R_Coronas_Length(colour) <= R_CORONA_MINLENGTH)
        return;
    // Blending cannot add a negative colour, so a darkening light is negated and subtracted:
    // (-0.2, -0.1, 0) sums to -0.3 and is drawn as (0.2, 0.1, 0). The blend equation goes back to
    // adding at once, or later draws would subtract too.
    if (colour[0] + colour[1] + colour[2] < 0 && vid.support.ext_blend_subtract) {
        for (float &c : colour)
            c = -c;
        GL_BlendEquationSubtract(true);
        R_Coronas_DrawSquare(light, colour, scale, flags);
        GL_BlendEquationSubtract(false);
        return;
    }
    R_Coronas_DrawSquare(light, colour, scale, flags);
}

void R_Shadow_DrawCoronas()
{
    if ((r_coronas.value < R_CORONA_MINLENGTH && !gl_flashblend.value) || r_fb.water.rendering_views)
        return;
    const int mode = r_scene.world_lights_on ? LIGHTFLAG_REALTIMEMODE : LIGHTFLAG_NORMALMODE;
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    R_SetEntityMatrix(&identity);
    // The names can be used again in each view because every result is consumed before this
    // function returns.
    r_occlusionqueries.numqueries = 0;
    const int usequeries =
        GL_PathIsGL(vid.renderpath) && vid.support.arb_occlusion_query && r_coronas_occlusionquery.integer;
    const std::size_t range = R_Shadow_WorldLightRange();
    if (usequeries) {
        // The query squares must leave no colour behind. The view's own mask is restored before
        // the second pass, without which no corona would appear.
        GL_ColorMask(0, 0, 0, 0);
        // The range may include indices without a light, so this is an upper bound. The pool has
        // to grow before the first query takes names from it.
        R_Coronas_GrowQueries(std::int64_t(r_scene.light_count) + std::int64_t(range));
        R_Coronas_BeginQueryState();
    }
    const int debuglight = r_shadow_debuglight.integer;
    // A debug light of 3 leaves only the world light at index 3, a negative one lets all take
    // part. The scene's own lights are not filtered by it.
    for (std::size_t i = 0; i < range; ++i)
        if (world_light_t *light = R_Shadow_WorldLightAt(i))
            R_Coronas_Begin(&light->rtlight, mode, debuglight < 0 || std::size_t(debuglight) == i, usequeries);
    for (int i = 0; i < r_scene.light_count; ++i)
        R_Coronas_Begin(r_scene.light_list[i], mode, true, usequeries);
    if (usequeries) {
        const int *mask = r_refdef.view.channel_mask;
        GL_ColorMask(mask[0], mask[1], mask[2], 1);
    }
    for (std::size_t i = 0; i < range; ++i)
        if (world_light_t *light = R_Shadow_WorldLightAt(i))
            R_Coronas_Draw(&light->rtlight);
    for (int i = 0; i < r_scene.light_count; ++i)
        R_Coronas_Draw(r_scene.light_list[i]);
}
