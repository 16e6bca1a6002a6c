// draw.cpp - 2D pictures, fills, meshes and lines, the blend modes and the
// clip area. Each call draws its quad at once.
#include "gfx/draw.h"

#include <cmath>

#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/r_shader_generic.h"
#include "render/r_viewstate.h"
#include "screen/cl_screen.h"

// Draws rectangles, meshes and lines given in virtual-screen units, at once, through the mesh
// backend or direct GL calls. A drawing function first reports itself to the recorder, then asks
// DrawQ_Begin whether to go on, and only then sets blending, shader and vertices. The calls share
// r_refdef.stage2d: while it holds the ready value the 2D view is taken as current, and otherwise
// the next call sets it up again. Blend, depth-mask and scissor settings stay as the last call
// left them, since nothing here puts them back after a draw.
constinit int draw2dforce = 0;
constinit draw_recorder_t draw_recorder = nullptr;

namespace {

// The third value in use is 0, written by DrawQ_Finish. Only the ready value skips the set-up, so
// 0 and stale both lead to a new one.
constexpr int DRAW_STAGE_READY = 1;
constexpr int DRAW_STAGE_STALE = -1;

// Four corners: top left, top right, bottom right, bottom left.
struct drawquad_t {
    // The z of each corner stays at the 0 given here, because DrawQ_SetCorner writes x and y only.
    float vertex3f[12] = {};
    // The default spans the whole picture once, in the same corner order as the vertices.
    float texcoord2f[8] = {0, 0, 1, 0, 1, 1, 0, 1};
    float color4f[16] = {};
};

void DrawQ_SetupStage()
{
    if (r_refdef.stage2d == DRAW_STAGE_READY)
        return;
    r_refdef.stage2d = DRAW_STAGE_READY;
    // 2D covers the whole window whatever rectangle the 3D view has.
    render_view_t &view = r_refdef.view;
    // The window's rectangle is put into the shared view just for the set-up call and the old one
    // is restored after it, so the 3D view's rectangle survives 2D drawing.
    const int rect[4] = {view.rect_x, view.rect_y, view.rect_width, view.rect_height};
    view.rect_x = view.rect_y = 0;
    view.rect_width = vid.width;
    view.rect_height = vid.height;
    R_View_SetupState2D(0, nullptr, nullptr, float(vid_conwidth.integer), float(vid_conheight.integer));
    view.rect_x = rect[0];
    view.rect_y = rect[1];
    view.rect_width = rect[2];
    view.rect_height = rect[3];
}

// Runs before DrawQ_Begin in its callers, so a call is reported even when nothing gets drawn, and
// with the size as passed, before a 0 is replaced by the picture's own. The text field points at
// the picture's name itself, not at a copy.
void DrawQ_Record(drawcallkind_t kind, float x, float y, float width, float height, const float *color,
                  const cachepic_t *pic, float s0 = 0, float t0 = 0, float s1 = 0, float t1 = 0)
{
    if (draw_recorder)
        draw_recorder({.kind = kind, .x = x, .y = y, .width = width, .height = height, .red = color[0],
                       .green = color[1], .blue = color[2], .alpha = color[3], .text = pic ? pic->name : nullptr,
                       .length = 0, .color = -1, .ignorecolorcodes = false, .font = nullptr, .s0 = s0, .t0 = t0,
                       .s1 = s1, .t1 = t1});
}

// A null picture is allowed and gives a plain coloured rectangle instead of a textured one.
void DrawQ_SetupPicShader(cachepic_t *pic, bool usegamma)
{
    if (pic)
        R_SetupShader_Generic(Draw_GetPicTexture(pic), nullptr, GL_MODULATE, 1, usegamma, true, false);
    else
        R_SetupShader_GenericUntextured(usegamma, true);
}

// Corners are packed with 3 position floats and 4 colour floats each: corner 2 writes x and y at 6
// and 7, and its colour at 8 to 11.
void DrawQ_SetCorner(drawquad_t *quad, int corner, float x, float y, const float *color)
{
    quad->vertex3f[corner * 3] = x;
    quad->vertex3f[corner * 3 + 1] = y;
    for (int c = 0; c < 4; ++c)
        quad->color4f[corner * 4 + c] = color[c];
}

// One colour at every corner of the axis-aligned rectangle.
drawquad_t DrawQ_Rectangle(float x, float y, float width, float height, const float *color)
{
    drawquad_t quad;
    DrawQ_SetCorner(&quad, 0, x, y, color);
    DrawQ_SetCorner(&quad, 1, x + width, y, color);
    DrawQ_SetCorner(&quad, 2, x + width, y + height, color);
    DrawQ_SetCorner(&quad, 3, x, y + height, color);
    return quad;
}

// The quad is copied to lasting storage first: on the fixed-function paths
// the device reads client arrays from where they are, and Mesa's software
// driver was measured reading them after the call had returned.
void DrawQ_DrawQuad(const drawquad_t &quad)
{
    static constinit drawquad_t drawn = {};
    drawn = quad;
    R_Mesh_PrepareVertices_Generic_Arrays(4, drawn.vertex3f, drawn.color4f, drawn.texcoord2f);
    // Four vertices make two triangles through the fan indices, so the corners must go round the
    // outline in order; a zigzag order would fold the quad.
    R_Mesh_Draw(0, 4, 0, 2, reinterpret_cast<const int *>(polygon_fan_elements32.data()), nullptr, 0,
                polygon_fan_elements16.data(), nullptr, 0);
}

// A picture's size stands in for a width or height of exactly 0.
void DrawQ_PicSize(const cachepic_t *pic, float *width, float *height)
{
    if (!pic)
        return;
    // Each side is replaced on its own, without keeping the aspect: a 64 x 64 picture drawn with
    // width 0 and height 32 comes out 64 x 32.
    if (*width == 0)
        *width = float(pic->width);
    if (*height == 0)
        *height = float(pic->height);
}

bool DrawQ_UsesGamma(int flags)
{
    // Gamma applies only to the normal blend mode. DRAWFLAG_NOGAMMA lies outside the mask (512 &
    // 255 is 0), so it changes nothing here; DrawQ_SuperPic tests it itself.
    return !(flags & DRAWFLAG_BLENDMASK);
}

} // namespace

bool DrawQ_Begin()
{
    if (!gl_state.active)
        return false;
    // The view is set up even when the next line answers false, so callers that give up afterwards
    // have still changed the stage.
    DrawQ_SetupStage();
    return r_draw2d.integer || draw2dforce;
}

void DrawQ_ProcessDrawFlag(int flags, bool hasalpha)
{
    switch (flags & DRAWFLAG_BLENDMASK) {
    case DRAWFLAG_ADDITIVE:
        GL_DepthMask(0);
        // Without alpha the source is added in full; with it, the source is scaled by its alpha
        // first.
        GL_BlendFunc(hasalpha ? GL_SRC_ALPHA : GL_ONE, GL_ONE);
        break;
    case DRAWFLAG_MODULATE:
        GL_DepthMask(0);
        GL_BlendFunc(GL_DST_COLOR, GL_ZERO);
        break;
    case DRAWFLAG_2XMODULATE:
        GL_DepthMask(0);
        // Source times destination is counted twice, so a source of 0.5 leaves the destination as
        // it is and brighter values lighten it.
        GL_BlendFunc(GL_DST_COLOR, GL_SRC_COLOR);
        break;
    case DRAWFLAG_SCREEN:
        GL_DepthMask(0);
        // Gives source * (1 - destination) + destination: 0.5 over 0.5 becomes 0.75, and the sum
        // cannot pass 1 for inputs in 0 to 1.
        GL_BlendFunc(GL_ONE_MINUS_DST_COLOR, GL_ONE);
        break;
    default:
        // Mode 0 and any mode without a case land here. An opaque draw replaces the destination
        // and writes depth, while a translucent one blends and leaves depth alone.
        GL_DepthMask(hasalpha ? 0 : 1);
        GL_BlendFunc(hasalpha ? GL_SRC_ALPHA : GL_ONE, hasalpha ? GL_ONE_MINUS_SRC_ALPHA : GL_ZERO);
        break;
    }
}

void DrawQ_Pic(float x, float y, cachepic_t *pic, float width, float height, float red, float green, float blue,
               float alpha, int flags)
{
    const float color[4] = {red, green, blue, alpha};
    DrawQ_Record(DRAWCALL_PIC, x, y, width, height, color, pic, 0, 0, 1, 1);
    if (!DrawQ_Begin())
        return;
    DrawQ_ProcessDrawFlag(flags, alpha < 1 || (pic && pic->hasalpha));
    DrawQ_PicSize(pic, &width, &height);
    DrawQ_SetupPicShader(pic, DrawQ_UsesGamma(flags));
    DrawQ_DrawQuad(DrawQ_Rectangle(x, y, width, height, color));
}

void DrawQ_RotPic(float x, float y, cachepic_t *pic, float width, float height, float org_x, float org_y,
                  float angle, float red, float green, float blue, float alpha, int flags)
{
    const float color[4] = {red, green, blue, alpha};
    DrawQ_Record(DRAWCALL_ROTPIC, x, y, width, height, color, pic, 0, 0, 1, 1);
    if (!DrawQ_Begin())
        return;
    DrawQ_ProcessDrawFlag(flags, alpha < 1 || (pic && pic->hasalpha));
    // The size must be settled before the corner offsets below are computed from it.
    DrawQ_PicSize(pic, &width, &height);
    DrawQ_SetupPicShader(pic, DrawQ_UsesGamma(flags));
    const float theta = angle * 0.017453292f;
    // (ux, uy) is the direction of the picture's x axis and (vx, vy) that of its y axis. With y
    // pointing down, a positive angle turns counter-clockwise: at 90 degrees u is (0, -1) and v is
    // (1, 0), so with origin (0, 0) and width 10 the top right corner lands at (x, y - 10).
    const float ux = std::cos(-theta), uy = std::sin(-theta);
    const float vx = std::cos(1.5707963f - theta), vy = std::sin(1.5707963f - theta);
    drawquad_t quad;
    // Offsets are measured from the origin point, which therefore has offset 0 and stays at (x, y)
    // for every angle.
    const float us[4] = {-org_x, width - org_x, width - org_x, -org_x};
    const float vs[4] = {-org_y, -org_y, height - org_y, height - org_y};
    for (int corner = 0; corner < 4; ++corner)
        DrawQ_SetCorner(&quad, corner, x + us[corner] * ux + vs[corner] * vx, y + us[corner] * uy + vs[corner] * vy,
                        color);
    DrawQ_DrawQuad(quad);
}

void DrawQ_Fill(float x, float y, float width, float height, float red, float green, float blue, float alpha,
                int flags)
{
    const float color[4] = {red, green, blue, alpha};
    DrawQ_Record(DRAWCALL_FILL, x, y, width, height, color, nullptr);
    if (!DrawQ_Begin())
        return;
    DrawQ_ProcessDrawFlag(flags, alpha < 1);
    R_SetupShader_GenericUntextured(DrawQ_UsesGamma(flags), true);
    DrawQ_DrawQuad(DrawQ_Rectangle(x, y, width, height, color));
}

void DrawQ_SuperPic(float x, float y, cachepic_t *pic, float width, float height, float s1, float t1, float r1,
                    float g1, float b1, float a1, float s2, float t2, float r2, float g2, float b2, float a2,
                    float s3, float t3, float r3, float g3, float b3, float a3, float s4, float t4, float r4,
                    float g4, float b4, float a4, int flags)
{
    const float c1[4] = {r1, g1, b1, a1}, c2[4] = {r2, g2, b2, a2}, c3[4] = {r3, g3, b3, a3},
                c4[4] = {r4, g4, b4, a4};
    DrawQ_Record(DRAWCALL_SUPERPIC, x, y, width, height, c1, pic, s1, t1, s4, t4);
    if (!DrawQ_Begin())
        return;
    // For alphas in 0 to 1 the product is below 1 as soon as one corner's is, so a single
    // translucent corner turns blending on.
    DrawQ_ProcessDrawFlag(flags, a1 * a2 * a3 * a4 < 1 || (pic && pic->hasalpha));
    DrawQ_PicSize(pic, &width, &height);
    DrawQ_SetupPicShader(pic, !(flags & (DRAWFLAG_BLENDMASK | DRAWFLAG_NOGAMMA)));
    drawquad_t quad = DrawQ_Rectangle(x, y, width, height, c1);
    DrawQ_SetCorner(&quad, 1, x + width, y, c2);
    // The arguments come row by row but the quad goes round its outline, so the fourth colour
    // belongs to corner 2 and the third to corner 3. The texture coordinates below are swapped the
    // same way.
    DrawQ_SetCorner(&quad, 2, x + width, y + height, c4);
    DrawQ_SetCorner(&quad, 3, x, y + height, c3);
    const float st[8] = {s1, t1, s2, t2, s4, t4, s3, t3};
    std::copy(st, st + 8, quad.texcoord2f);
    DrawQ_DrawQuad(quad);
}

void DrawQ_Mesh(const drawqueuemesh_t *mesh, int flags, bool hasalpha)
{
    const float white[4] = {1, 1, 1, 1};
    DrawQ_Record(DRAWCALL_MESH, 0, 0, 0, 0, white, nullptr);
    if (!DrawQ_Begin())
        return;
    DrawQ_ProcessDrawFlag(flags, hasalpha);
    R_SetupShader_Generic(mesh->texture, nullptr, GL_MODULATE, 1, DrawQ_UsesGamma(flags), true, false);
    // The caller's arrays are passed on directly, without the copy DrawQ_DrawQuad makes, so they
    // must be valid for the draw.
    R_Mesh_PrepareVertices_Generic_Arrays(mesh->num_vertices, mesh->data_vertex3f, mesh->data_color4f,
                                          mesh->data_texcoord2f);
    R_Mesh_Draw(0, mesh->num_vertices, 0, mesh->num_triangles, mesh->data_element3i, nullptr, 0,
                mesh->data_element3s, nullptr, 0);
}

void DrawQ_Line(float, float x1, float y1, float x2, float y2, float red, float green, float blue, float alpha,
                int flags)
{
    const float color[4] = {red, green, blue, alpha};
    // The recorder gets the second point as a difference in the width and height fields, which may
    // be negative.
    DrawQ_Record(DRAWCALL_LINE, x1, y1, x2 - x1, y2 - y1, color, nullptr);
    if (!DrawQ_Begin() || GL_PathGroup(vid.renderpath) == GL_PATH_SOFT)
        return;
    DrawQ_ProcessDrawFlag(flags, alpha < 1);
    R_SetupShader_GenericUntextured(DrawQ_UsesGamma(flags), true);
    // Clearing the colour array lets the single colour set next apply to both vertices.
    R_Mesh_ColorPointer(4, GL_FLOAT, 0, nullptr, nullptr, 0);
    GL_Color(red, green, blue, alpha);
    gl_entry.glBegin(GL_LINES);
    gl_entry.glVertex2f(x1, y1);
    gl_entry.glVertex2f(x2, y2);
    gl_entry.glEnd();
    CHECKGLERROR;
}

void DrawQ_Lines(int numlines, int flags, bool hasalpha)
{
    const float white[4] = {1, 1, 1, 1};
    // The number of lines travels in the record's width field.
    DrawQ_Record(DRAWCALL_LINES, 0, 0, float(numlines), 0, white, nullptr);
    if (!DrawQ_Begin() || GL_PathGroup(vid.renderpath) == GL_PATH_SOFT)
        return;
    DrawQ_ProcessDrawFlag(flags, hasalpha);
    R_SetupShader_GenericUntextured(DrawQ_UsesGamma(flags), true);
    gl_entry.glDrawArrays(GL_LINES, 0, numlines * 2);
    CHECKGLERROR;
}

void DrawQ_SetClipArea(float x, float y, float width, float height)
{
    if (!gl_state.active)
        return;
    // Setting the view up first means the next draw finds it ready and does not run the set-up
    // after the scissor is in place.
    DrawQ_SetupStage();
    // A virtual size of 0 or less counts as 1, which avoids dividing by zero.
    const float sx = float(vid.width) / float(vid_conwidth.integer > 0 ? vid_conwidth.integer : 1);
    const float sy = float(vid.height) / float(vid_conheight.integer > 0 ? vid_conheight.integer : 1);
    const int left = int(x * sx + 0.5f);
    const int top = int(y * sy + 0.5f);
    const int pixelwidth = int(width * sx + 0.5f);
    const int pixelheight = int(height * sy + 0.5f);
    // GL counts scissor rows from the bottom. With a window 1080 high and a virtual height of 540,
    // y 10 and height 100 become top 20 and 200 pixels, so the box starts at 1080 - 20 - 200 =
    // 860.
    GL_Scissor(left, vid.height - top - pixelheight, pixelwidth, pixelheight);
    GL_ScissorTest(1);
}

void DrawQ_ResetClipArea()
{
    if (!gl_state.active)
        return;
    DrawQ_SetupStage();
    GL_ScissorTest(0);
}

void DrawQ_Finish()
{
    r_refdef.stage2d = 0;
}

void DrawQ_RecalcView()
{
    // A stage of 0 is left alone, as it already makes the next call set the view up.
    if (r_refdef.stage2d)
        r_refdef.stage2d = DRAW_STAGE_STALE;
}
