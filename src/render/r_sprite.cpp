// r_sprite.cpp - sprite quads: the axes of each sprite type, labels of a
// fixed screen size and their tracking to the screen border, the queued
// draw, and the quad builders.
#include "render/r_sprite.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/console.h"
#include "core/cvar.h"
#include "core/mathlib.h"
#include "core/matrixlib.h"
#include "gfx/gl_backend.h"
#include "models/model_shared.h"
#include "models/model_sprite.h"
#include "render/gl_rmain.h"
#include "render/r_callersurface.h"
#include "render/r_material.h"
#include "render/r_meshqueue.h"
#include "render/r_screentargets.h"
#include "render/r_surfstate.h"
#include "render/r_vec3.h"
#include "screen/cl_screen.h"

namespace {

// Builds camera-dependent quads for sprites and draws them through the transparent queue.
// R_Model_Sprite_Draw only queues the entity; when the queue calls R_SpriteSetup, R_Sprite_Axes
// works out an origin o, a sideways axis h and an upward axis v in world space. Labels may first
// be moved to the screen border and are then sized by their depth. The blended frames share these
// vectors, and each is lit, built and drawn in turn. The current view in r_refdef steers most of
// this, so the result holds for the view being drawn.
constexpr float sprite_texcoord2f[8] = {0, 1, 0, 0, 1, 0, 1, 1};
// Turns the radians of atan into the degrees that the edge angles and the rotation work in.
constexpr double SPRITE_DEGREES = 180 / M_PI;

void R_Sprite_Scale(float v[3], float s)
{
    for (int i = 0; i < 3; ++i)
        v[i] *= s;
}

float R_Sprite_Length(const float v[3])
{
    return std::sqrt(R_Dot(v, v));
}

// Types 0 and 1 turn about the vertical through the sprite; straight above
// or below the eye that turn has no direction, so the view's left axis
// stands in (type 1's axis points the other way).
void R_Sprite_Upright(const float along[2], float sign, float s, float h[3], float v[3])
{
    const float length = std::sqrt(along[0] * along[0] + along[1] * along[1]);
    const float *left = r_refdef.view.axis_left;
    if (length == 0)
        for (int i = 0; i < 3; ++i)
            h[i] = sign * left[i] * s;
    else {
        // A quarter turn of the horizontal direction, brought to length s: along (1, 0) with sign
        // 1 gives h = (0, s, 0). The height difference plays no part, so the sprite stays upright.
        h[0] = -along[1] * sign * s / length;
        h[1] = along[0] * sign * s / length;
        h[2] = 0;
    }
    v[0] = v[1] = 0;
    v[2] = s;
}

// o moved so that it lands on a whole pixel along the axis (one texel a pixel).
void R_Sprite_SnapAlong(float o[3], const float axis[3], int pixels)
{
    const float *eye = r_refdef.view.eye;
    const float d[3] = {o[0] - eye[0], o[1] - eye[1], o[2] - eye[2]};
    // The offset from the eye measured in lengths of the axis. The axis must already be scaled to
    // one pixel, or the result would not count pixels.
    const double x = double(R_Dot(d, axis)) / double(R_Dot(axis, axis));
    // Moves pixels / 2 + x to the nearest whole number. With 640 pixels and x = 3.3 the remainder
    // of 323.8 is 0.8, the shift is -0.3 and x becomes 3. An odd size lands on a half: 641 pixels
    // take x to 3.5.
    const double shift = 0.5 - std::fmod(pixels / 2.0 + x + 0.5, 1.0);
    for (int i = 0; i < 3; ++i)
        o[i] = float(o[i] + axis[i] * shift);
}

// Labels: one texel covers a fixed number of console (or, rounded, screen) pixels.
void R_Sprite_LabelScale(int type, float s, const float o[3], float h[3], float v[3], float o_out[3])
{
    const render_view_t &view = r_refdef.view;
    // Depth along the view direction, not distance. It is taken before any snapping because the
    // caller passes the same array as o and o_out.
    const float z = R_Dot(view.axis_forward, o) - R_Dot(view.axis_forward, view.eye);
    const float cw = vid_conwidth.value, ch = vid_conheight.value, scale = r_labelsprites_scale.value;
    const float fx = view.tan_half_fov_x, fy = view.tan_half_fov_y;
    if (type == SPR_LABEL_SCALED) {
        // The view is fx * 2 * z wide at this depth, so dividing by the console width gives one
        // console pixel: fx = 1, z = 100 and 640 columns make 0.3125 units a texel. The entity's
        // scale s counts for this type but not for plain labels.
        R_Sprite_Scale(h, fx * 2 * z * s * scale / cw);
        R_Sprite_Scale(v, fy * 2 * z * s * scale / ch);
        return;
    }
    // Console pixels per screen pixel, divided by the label scale; the floor of 0.125 keeps a zero
    // scale from dividing by zero.
    const float ratio = std::max(cw / float(view.rect_width), ch / float(view.rect_height)) / std::max(0.125f, scale);
    if (!r_labelsprites_roundtopixels.integer || ratio <= 0.6f || ratio > 3.33f) {
        R_Sprite_Scale(h, fx * 2 * z * scale / cw);
        R_Sprite_Scale(v, fy * 2 * z * scale / ch);
        return;
    }
    // Near 1 a texel gets a whole screen pixel, above 1.41 half of one. A 1024-column console on a
    // view 1024 wide with scale 1 gives ratio 1 and k = 1.
    const int k = ratio <= 1.41f ? 1 : 2;
    R_Sprite_Scale(h, fx * 2 * z / float(k * view.rect_width));
    R_Sprite_Scale(v, fy * 2 * z / float(k * view.rect_height));
    if (k == 1) {
        // Snapping comes after scaling, since the axes now measure one pixel. They are at right
        // angles, so the second shift leaves the first in place.
        R_Sprite_SnapAlong(o_out, h, view.rect_width);
        R_Sprite_SnapAlong(o_out, v, view.rect_height);
    }
}

void R_Sprite_Overhead(float s, float o[3], float h[3], float v[3])
{
    const render_view_t &view = r_refdef.view;
    const float *F = view.axis_forward, *U = view.axis_up;
    for (int i = 0; i < 3; ++i)
        h[i] = view.axis_left[i] * s * r_overheadsprites_scalex.value;
    const float sy = s * r_overheadsprites_scaley.value;
    float n[3] = {o[0] - view.eye[0], o[1] - view.eye[1], o[2] - view.eye[2]};
    Vec3_Normalize(n);
    // Zero for a sprite straight ahead and growing towards the side of the view: a cosine of 0.8
    // with a perspective setting of 5 gives p = 1. It is taken before the pushback moves o.
    const float p = (1 - std::fabs(R_Dot(n, F))) * r_overheadsprites_perspective.value;
    R_MulAdd(o, -r_overheadsprites_pushback.value, n, o);
    // p is added to the vertical part alone, so a positive p tilts the sprite's up axis towards
    // the world's vertical.
    float u[3] = {U[0] * sy, U[1] * sy, U[2] * sy + p};
    Vec3_Normalize(u);
    v[0] = float(sy * u[0] + 0.07 * F[0]);
    v[1] = float(sy * u[1] + 0.07 * F[1]);
    v[2] = float(sy * u[2] + 0.3 * p + 0.07 * F[2]);
}

// The first frame of a tracked label turns towards its target, or without
// the turn an edge-1 label hangs below the border.
void R_Sprite_TurnTracked(int edge, float angle, const sprite_frame_t &f, float o[3], float h[3], float v[3])
{
    const float lr = f.left + f.right, ud = f.up + f.down;
    if (!(r_track_sprites_flags.integer & 1)) {
        if (edge == 1)
            for (int i = 0; i < 3; ++i)
                o[i] = float(o[i] - double(v[i]) * (std::fabs(f.up) + std::fabs(f.down)));
        return;
    }
    // Without an offset to the right side or upwards there is no usable direction from the origin
    // to the frame's middle, so the frame is not turned.
    if (lr < 0.0001f && ud < 0.0001f)
        return;
    // The angle from the origin to the frame's middle. A frame centred sideways and standing above
    // its origin has lr = 0 and ud > 0, which gives 90. atan covers half a circle, hence the 180
    // added for a negative lr.
    float a = float(std::atan(ud / lr) * SPRITE_DEGREES);
    if (lr < 0)
        a += 180;
    static constexpr float edgeangles[5] = {0, -90, 0, 90, 180};
    // The wanted angle is the target's own direction with flag 2, else a fixed one for the border.
    // The label at 90 degrees turns by -180 at edge 1, so it hangs below the top, and by 0 at edge
    // 3.
    const float b = r_track_sprites_flags.integer & 2 ? angle : edgeangles[edge];
    float axis[3];
    R_Cross(v, h, axis);
    Vec3_Normalize(axis);
    float turned[3];
    // h and v turn about the same axis by the same angle, so the quad keeps its shape.
    Vec3_RotateAroundAxis(turned, axis, h, b - a);
    std::copy(turned, turned + 3, h);
    Vec3_RotateAroundAxis(turned, axis, v, b - a);
    std::copy(turned, turned + 3, v);
}

// Sprites take no direction from their light: a quarter of the diffuse
// light becomes ambient.
void R_Sprite_LightFlat(texture_t *t, int type)
{
    if (!(t->currentmaterialflags & MATERIALFLAG_FULLBRIGHT)) {
        for (int i = 0; i < 3; ++i) {
            // An ambient of 0.2 with a diffuse of 0.8 becomes 0.4. The addition must precede the
            // next line, which clears the diffuse light.
            t->modellight_ambient[i] += t->modellight_diffuse[i] * 0.25f;
            t->modellight_diffuse[i] = t->modellight_specular[i] = 0;
        }
    }
    // Labels trade the near depth range for no depth test at all.
    if ((type == SPR_LABEL || type == SPR_LABEL_SCALED) && (t->currentmaterialflags & MATERIALFLAG_NEARDEPTHRANGE))
        t->currentmaterialflags = (t->currentmaterialflags & ~MATERIALFLAG_NEARDEPTHRANGE) | MATERIALFLAG_NODEPTHTEST;
}

// Draws one blended frame. The matrices are identity because the corners are built in world space,
// and the frame's share multiplies the opacity: 0.25 of an entity at 0.8 is drawn at 0.2. The
// vertex array is handed over first and filled further down, which has to happen before the draw.
void R_Sprite_DrawFrame(render_entity_t *ent, const frameblend_t &blend, const float o[3], const float h[3],
                        const float v[3], float vertex3f[12])
{
    const model_t *model = ent->model;
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    R_SurfState_ActivateCustomEntity(&identity, &identity, ent->render_flags, 0, ent->tint[0], ent->tint[1],
                                     ent->tint[2], blend.lerp * ent->opacity, 4, vertex3f, sprite_texcoord2f, nullptr,
                                     nullptr, nullptr, nullptr, 2, reinterpret_cast<const int *>(quad_elements32.data()),
                                     quad_elements16.data(), false, false);
    texture_t *t = R_Texture_ResolveCurrent(&model->data_textures[blend.subframe]);
    R_Sprite_LightFlat(t, model->sprnum_type);
    // The draw resolves the material again; a forced update there would
    // undo the flat light just given.
    r_surface.force_texture_update = 0;
    const sprite_frame_t &f = model->sprite_frames[blend.subframe];
    R_BuildSpriteQuad(vertex3f, o, h, v, f.left, f.right, f.down, f.up);
    R_DrawCallerTextureSurface(t, 0, 4, 0, 2, false, false);
}

} // namespace

// Fills o, h and v for the sprite's type, with o pulled one view-forward length towards the
// viewer. edge and angle stay 0 unless a label is tracked to the border. A false return means the
// sprite is not drawn in this view, which happens for labels while water views are rendered.
bool R_Sprite_Axes(const render_entity_t *ent, float o[3], float h[3], float v[3], int *edge, float *angle)
{
    const render_view_t &view = r_refdef.view;
    const float *F = view.axis_forward, *L = view.axis_left, *U = view.axis_up, *E = view.eye;
    vec3_t forward, left, up, origin;
    Mat4_ToVectors(&ent->model_to_world, forward, left, up, origin);
    for (int i = 0; i < 3; ++i)
        o[i] = origin[i] - F[i];
    *edge = 0;
    *angle = 0;
    const float s = ent->scale;
    const int type = ent->model->sprnum_type;
    switch (type) {
    case SPR_VIEW_UPRIGHT: {
        const float along[2] = {F[0], F[1]};
        R_Sprite_Upright(along, 1, s, h, v);
        return true;
    }
    case SPR_EYE_UPRIGHT: {
        const float along[2] = {o[0] - E[0], o[1] - E[1]};
        R_Sprite_Upright(along, -1, s, h, v);
        return true;
    }
    case SPR_ENTITY_ORIENTED:
        // The axes are taken as the entity's matrix gives them; s is not multiplied in.
        std::copy(left, left + 3, h);
        std::copy(up, up + 3, v);
        return true;
    case SPR_VIEW_ORIENTED:
        for (int i = 0; i < 3; ++i) {
            // Reads the entity's axes as if the view were the world: a left of (0, 1, 0) and an up
            // of (0, 0, 1) give the view's own left and up.
            h[i] = left[0] * F[i] + left[1] * L[i] + left[2] * U[i];
            v[i] = up[0] * F[i] + up[1] * L[i] + up[2] * U[i];
        }
        return true;
    case SPR_LABEL:
    case SPR_LABEL_SCALED:
        if (r_fb.water.rendering_views)
            return false;
        std::copy(L, L + 3, h);
        std::copy(U, U + 3, v);
        // Tracking goes first because it moves o, and the label's size depends on the depth of the
        // final place.
        if (r_track_sprites.integer)
            R_Sprite_TrackToScreenEdge(o, h, v, edge, angle);
        R_Sprite_LabelScale(type, s, o, h, v, o);
        return true;
    case SPR_OVERHEAD:
        R_Sprite_Overhead(s, o, h, v);
        return true;
    default:
        // An unknown type is reported and then drawn like a view-parallel one.
        if (type != SPR_VIEW_PARALLEL)
            Con_Printf("R_SpriteSetup: unknown sprite type %i\n", type);
        for (int i = 0; i < 3; ++i) {
            h[i] = L[i] * s;
            v[i] = U[i] * s;
        }
        return true;
    }
}

// Moves a label that lies outside the view to the nearest border, keeping its distance from the
// eye. Edges are numbered 1 top, 2 left, 3 bottom and 4 right; 0 means the point was inside, by a
// tolerance of 1/32 unit, and nothing is moved or scaled.
void R_Sprite_TrackToScreenEdge(float o[3], float h[3], float v[3], int *edge, float *angle)
{
    const render_view_t &view = r_refdef.view;
    bool inside = true;
    for (int p = 0; p < 4; ++p)
        inside &= R_Dot(view.planes[p].normal, o) - view.planes[p].dist >= -0.03125f;
    *edge = 0;
    if (inside)
        return;
    float local[3];
    Mat4_TransformPoint(&view.world_to_camera, o, local);
    const float fx = view.tan_half_fov_x, fy = view.tan_half_fov_y;
    // Multiplying by the other axis's tangent compares both offsets as shares of the half view
    // without a division. With fx = 1, fy = 0.75 and a point 20 left and 12 up, x = 15 and y = 12.
    float x = local[1] * fy, y = local[2] * fx;
    // The larger offset becomes 1 and so lands on the border; the example gives x = 1, y = 0.8 and
    // edge 2. The floor avoids dividing by zero for a point straight behind the eye.
    const float m = std::max({std::fabs(x), std::fabs(y), 0.0001f});
    x /= m;
    y /= m;
    if (std::fabs(y) > std::fabs(x))
        *edge = y > 0 ? 1 : 3;
    else
        *edge = x > 0 ? 2 : 4;
    const float *E = view.eye, *F = view.axis_forward;
    const float d[3] = {o[0] - E[0], o[1] - E[1], o[2] - E[2]};
    const float r = R_Sprite_Length(d), ih = 1 / R_Sprite_Length(h), iv = 1 / R_Sprite_Length(v);
    // The forward part t is chosen so that the new point is again r from the eye. With fx = 1, x =
    // 1, y = 0 and r = 100, t is about 70.7, and 70.7 forward plus 70.7 sideways is 100 away.
    const float t = std::sqrt(r * r / (1 + fx * fx * x * x * ih * ih + fy * fy * y * y * iv * iv));
    for (int i = 0; i < 3; ++i)
        o[i] = E[i] + F[i] * t + h[i] * (fx * t * x * ih) + v[i] * (fy * t * y * iv);
    if (r_track_sprites_flags.integer & 2) {
        *angle = float(std::atan(-y / x) * SPRITE_DEGREES);
        // atan cannot tell left from right, so the right half gets 180 more. The middles of edges
        // 1 to 4 come out as -90, 0, 90 and 180, the same as the fixed edge angles.
        if (x < 0)
            *angle += 180;
    }
    R_Sprite_Scale(h, r_track_sprites_scalew.value);
    R_Sprite_Scale(v, r_track_sprites_scaleh.value);
}

// Queues the entity by pointer, so it must still exist when the queue runs. ENTFLAG_NOCULL wins
// over ENTFLAG_NODEPTHTEST when both are set. A negative first subframe means there is nothing to
// draw.
void R_Model_Sprite_Draw(render_entity_t *ent)
{
    if (ent->blended_frames[0].subframe < 0)
        return;
    const int category = ent->render_flags & ENTFLAG_NOCULL ? 0 : ent->render_flags & ENTFLAG_NODEPTHTEST ? 2 : 1;
    float origin[3];
    Mat4_GetOrigin(&ent->model_to_world, origin);
    MeshQueue_QueueTransparentDraw(category, origin, R_SpriteSetup, ent, 0, r_surface.current_rtlight);
}

void R_SpriteSetup(const void *entity, const rt_light_t *, int, const int *)
{
    // The queue hands entities back as it was given them: ours are mutable.
    auto *ent = const_cast<render_entity_t *>(static_cast<const render_entity_t *>(entity));
    float o[3], h[3], v[3], angle;
    int edge;
    if (!R_Sprite_Axes(ent, o, h, v, &edge, &angle))
        return;
    // Static because its address goes into the shared surface state, which outlives this call. The
    // frames reuse it, so each is drawn before the next overwrites it.
    static float vertex3f[12];
    bool first = true;
    for (const frameblend_t &blend : ent->blended_frames) {
        if (blend.lerp < 0.01f)
            continue;
        // Turned once, for the first frame that is really drawn. o, h and v are shared, so a
        // second turn would add to the first, and the later frames follow this one's turn.
        if (first && edge)
            R_Sprite_TurnTracked(edge, angle, ent->model->sprite_frames[blend.subframe], o, h, v);
        first = false;
        R_Sprite_DrawFrame(ent, blend, o, h, v, vertex3f);
    }
    r_surface.entity = nullptr;
}

void R_BuildSpriteQuad(float out[12], const float origin[3], const float h[3], const float v[3], float left,
                       float right, float down, float up)
{
    // The order must match sprite_texcoord2f, which has an entry for each corner. With origin 0, h
    // = (0, 1, 0), v = (0, 0, 1), right 8 and down -4, the first corner is (0, 8, -4).
    const float corners[4][2] = {{right, down}, {right, up}, {left, up}, {left, down}};
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 3; ++i)
            out[c * 3 + i] = origin[i] + h[i] * corners[c][0] + v[i] * corners[c][1];
}

// Builds a strip 2 * w wide from p1 to p2 that faces the eye. The corners go round the outline,
// both of p1 and then both of p2, so the p2 pair has its signs swapped; otherwise the quad would
// cross itself.
void R_BuildBeamQuad(float out[12], const float p1[3], const float p2[3], float w)
{
    const float *eye = r_refdef.view.eye;
    const float d[3] = {p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
    const float e1[3] = {eye[0] - p1[0], eye[1] - p1[1], eye[2] - p1[2]};
    const float e2[3] = {eye[0] - p2[0], eye[1] - p2[1], eye[2] - p2[2]};
    float q[3], r[3];
    // At right angles to both the beam and the line to the eye. e2 is e1 - d, so both products
    // agree but for rounding and the sides run parallel. A beam along x seen from a point level
    // with it gets its width in z: w = 2 puts the corners at z = -2 and 2.
    R_Cross(d, e1, q);
    R_Cross(d, e2, r);
    Vec3_Normalize(q);
    Vec3_Normalize(r);
    for (int i = 0; i < 3; ++i) {
        out[i] = p1[i] + q[i] * w;
        out[3 + i] = p1[i] - q[i] * w;
        out[6 + i] = p2[i] - r[i] * w;
        out[9 + i] = p2[i] + r[i] * w;
    }
}
