// cl_screen.cpp - the screen update. No video mode can be set yet, so nothing
// is drawn; a loading screen still starts the video and the log, and keeps
// the depth of its progress items.
#include "screen/cl_screen.h"

#include <algorithm>
#include <iterator>

#include "client/cl_shading.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "client/keys_event.h"
#include "core/com_game.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "gfx/draw_pic.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "gfx/vid_sdl.h"
#include "net/netconn.h"
#include "render/gl_rmain.h"
#include "render/r_bufferdata.h"
#include "render/r_editlights.h"
#include "render/r_fog.h"
#include "render/r_framedata.h"
#include "render/r_hdr.h"
#include "render/r_view.h"
#include "render/r_viewframe.h"
#include "screen/r_stereo.h"

// Runs the per-frame screen update and keeps the small state around it: loading-screen depth,
// centre print, time-report labels and console variables. SCR_UpdateScreen is the path of a frame:
// it resets the frame's counters, prepares exposure and shading, lets either the client game
// program or SCR_DrawView handle the view, and then draws the 2D layer and presents. The view
// itself is passed through the shared r_refdef, whose camera matrix must be set before the update
// runs. The message parsers only move the read position of cl_netmessage forward.
char scr_centerstring[SCR_CENTERPRINT_LENGTH];
constinit cvar_t vid_conwidth = {.flags = CVAR_SAVE, .name = "vid_conwidth", .string = "640",
                                 .description = "width of the virtual 2D screen"};
constinit cvar_t vid_conheight = {.flags = CVAR_SAVE, .name = "vid_conheight", .string = "480",
                                  .description = "height of the virtual 2D screen"};
constinit cvar_t scr_screenshot_jpeg_quality = {.flags = CVAR_SAVE, .name = "scr_screenshot_jpeg_quality",
                                                .string = "0.9",
                                                .description = "image quality of saved jpeg reduction (0 to 1)"};
constinit cvar_t scr_screenshot_png = {.flags = CVAR_SAVE, .name = "scr_screenshot_png", .string = "0",
                                       .description = "save png instead of targa"};
constinit int scr_loadingscreen_depth = 0;
constinit int scr_loadingscreen_redraws = 0;
constinit cvar_t cl_capturevideo = {.flags = 0, .name = "cl_capturevideo", .string = "0",
                                    .description = "records the game to a video file while set"};
constinit cvar_t cl_capturevideo_demo_stop = {.flags = CVAR_SAVE, .name = "cl_capturevideo_demo_stop",
                                              .string = "1",
                                              .description = "ends the video capture when a played demo ends"};
constinit touch_area_t scr_touchareas[SCR_MAXTOUCHAREAS] = {};
constinit int scr_numtouchareas = 0;

void SCR_Init()
{
    Cvar_RegisterVariable(&vid_conwidth);
    Cvar_RegisterVariable(&vid_conheight);
    Cvar_RegisterVariable(&scr_screenshot_jpeg_quality);
    Cvar_RegisterVariable(&scr_screenshot_png);
    Cvar_RegisterVariable(&cl_capturevideo);
    Cvar_RegisterVariable(&cl_capturevideo_demo_stop);
    // Registers the stereo variables too, so a caller needs no separate call for them.
    R_Stereo_Init();
}

void SCR_UpdateLoadingScreenIfShown()
{
    ++scr_loadingscreen_redraws;
}

void SCR_UpdateLoadingScreen(bool, bool)
{
}

// Blocks the key queue before the video and the log start. The progress depth is left alone; only
// push, pop and clear change it.
void SCR_BeginLoadingScreen(bool)
{
    // Keys pressed while loading wait for the next host frame.
    Key_EventQueue_Block();
    Host_StartVideo();
    Log_Start();
}

void SCR_ClearLoadingScreen(bool)
{
    scr_loadingscreen_depth = 0;
}

void SCR_PushLoadingScreen(bool, const char *, float)
{
    ++scr_loadingscreen_depth;
}

void SCR_PopLoadingScreen(bool)
{
    // A pop without a matching push is ignored: push, clear, pop leaves 0, not -1.
    if (scr_loadingscreen_depth > 0)
        --scr_loadingscreen_depth;
}

// Nothing is drawn yet; the window still presents each frame.
// The one view of a level until the screen's own order lands: the whole
// window at 90 degrees from the view matrix the client's view calculation set.
static void SCR_DrawView()
{
    // A reference into the shared r_refdef, so the camera matrix already stored there stays as it
    // is while the other fields are filled in.
    render_view_t &view = r_refdef.view;
    view.rect_x = view.rect_y = 0;
    view.rect_width = vid.width;
    view.rect_height = vid.height;
    view.perspective = 1;
    // The tangent of half the angle: 1 is 45 degrees to each side, 90 across.
    view.tan_half_fov_x = 1;
    // Keeps pixels square: a 640 by 480 window gives 0.75, about 74 degrees from top to bottom.
    // The casts prevent an integer division, which would give 0; the caller has checked that the
    // width is not 0.
    view.tan_half_fov_y = float(vid.height) / float(vid.width);
    view.needs_clear = 1;                  // nothing else clears the window yet
    // Mirroring reverses the winding of triangles, so a mirrored view has to cull the opposite
    // face.
    view.cull_normal = GL_FRONT;
    view.cull_mirrored = GL_BACK;
    view.quality = 1;
    R_Mesh_Start();
    R_View_RenderFrame();
}

void SCR_UpdateScreen()
{
    std::fill(std::begin(r_refdef.counters), std::end(r_refdef.counters), 0);
    // Only the count is reset; labels of the previous frame stay in the array past it until they
    // are overwritten.
    r_timereport_count = 0;
    R_FrameData_BeginFrame();
    R_BufferData_BeginFrame();
    float origin[3];
    // The exposure adapts to the light at the eye, so it needs the camera's position before the
    // view variables are updated.
    Mat4_GetOrigin(&r_refdef.view.camera_matrix, origin);
    R_HDR_AdaptExposure(origin);
    R_View_UpdateVariables();
    if (cl.cszh_loaded)
        CL_VM_UpdateView(cl.realframetime);
    // The scene's entities are shaded just before a view renders.
    CL_UpdateEntityShading();
    // A loaded client game program takes the place of this built-in view. The size test also
    // protects the division by the width in SCR_DrawView.
    if (cl.worldmodel && gl_state.active && vid.width > 0 && vid.height > 0 && !cl.cszh_loaded)
        SCR_DrawView();
    R_EditLights_DrawHUD();
    Draw_Frame();
    // Presents last, after the view and the 2D layer, and also when no view was drawn.
    VID_Finish();
}

constinit const char *r_timereport_labels[SCR_TIMEREPORT_MAXLABELS] = {};
constinit int r_timereport_count = 0;

void R_TimeReport(const char *label)
{
    // Stores the pointer, not a copy, so the text must outlive the frame. The last index used is
    // 255.
    if (r_timereport_count < SCR_TIMEREPORT_MAXLABELS)
        r_timereport_labels[r_timereport_count++] = label;
}

void R_ClearScreen(bool usefog)
{
    const bool fogcolour = usefog && r_fog_clear.integer;
    // The fog colour is brought up to date before it is read below; without fog this work is
    // skipped.
    if (fogcolour)
        R_Fog_UpdateFrame();
    const float colour[4] = {fogcolour ? r_fogstate.color[0] : 0, fogcolour ? r_fogstate.color[1] : 0,
                             fogcolour ? r_fogstate.color[2] : 0, 1};
    const bool stencil = R_View_HasStencil();
    GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | (stencil ? GL_STENCIL_BUFFER_BIT : 0), colour, 1.0f, 128);
}

void SCR_CenterPrint(const char *text)
{
    // Passing the text through "%s" keeps percent signs in it from being taken as formats.
    Str_SNPrintf(scr_centerstring, sizeof(scr_centerstring), "%s", text);
}

void SCR_NewMap()
{
}

void SCR_ParseShowLMP()
{
    msgbuffer_t *m = &cl_netmessage;
    char text[128];                        // longer names are cut, and read whole
    SZ_ReadString(m, text, sizeof(text));  // label
    SZ_ReadString(m, text, sizeof(text));  // picture
    // The coordinates take one byte each in that edition and two otherwise. The wrong reader would
    // leave the rest of the message out of step.
    int (*const read)(msgbuffer_t *) = game_edition == GAME_MOVIEMOD ? SZ_ReadByte : SZ_ReadShort;
    read(m);
    read(m);
}

void SCR_ParseHideLMP()
{
    char label[128];
    // Read although unused, so that the next command starts at the right byte.
    SZ_ReadString(&cl_netmessage, label, sizeof(label));
}

void SCR_CaptureVideo_EndVideo()
{
}
