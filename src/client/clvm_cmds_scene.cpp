// clvm_cmds_scene.cpp - the client program's scene, view and polygon
// builtins. The program's view starts each scene as the engine set it up;
// 3D polygons wait in the VM's polygon buffer for the next render, 2D ones
// draw at once.
#include "client/clvm_cmds_scene.h"

#include <cmath>
#include <new>

#include "client/cl_shading.h"
#include "client/cl_world.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "client/csprogs_polygons.h"
#include "core/console.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "gfx/draw.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_textures.h"
#include "render/gl_rmain.h"
#include "render/r_skinframe.h"
#include "render/r_view.h"
#include "screen/cl_screen.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_misc.h"

namespace {

// Lets the client program compose and render a frame. It resets the scene, changes view
// properties, adds entities, lights and polygons, then renders. The builtins share state instead
// of passing it along: r_refdef holds the view, fog and lights, the cl_cszh_ vectors hold the
// view's origin and angles, and prog->polygons holds the polygons. A scene starts with
// VM_CL_R_ClearScene, which zeroes the entity and light counts, and ends with VM_CL_R_RenderScene,
// which empties the queued polygons. A polygon runs from begin through its vertices to end, and
// end chooses between drawing in 2D and queueing for 3D.
constexpr int CLVM_POLYGON_TRIANGLES = 1024;   // the buffer's first size
constexpr int CLVM_LIGHT_FLAGS = 130;          // shadows and a corona
constexpr int CLVM_LIGHT_NOSHADOW = 1;
constexpr int CLVM_LIGHT_CORONA = 2;
// Lies above the low eight bits, so it picks the texture's flags in CLVM_PolygonTexture and is
// masked off before the draw flag is stored.
constexpr int CLVM_DRAWFLAG_MIPMAP = 0x100;

// The view properties.
enum clvm_viewproperty_t : int {
    // The numbers are what the program passes, so existing entries must keep their values. The
    // order matters as well: components are found by subtracting the X code, and CLVM_SetView
    // tests ranges such as VF_MIN (1) to VF_VIEWPORT (7) and VF_ORIGIN (11) to VF_ANGLES_Z (18).
    VF_MIN = 1, VF_MIN_X, VF_MIN_Y, VF_SIZE, VF_SIZE_X, VF_SIZE_Y, VF_VIEWPORT, VF_FOV, VF_FOV_X, VF_FOV_Y,
    VF_ORIGIN, VF_ORIGIN_X, VF_ORIGIN_Y, VF_ORIGIN_Z, VF_ANGLES, VF_ANGLES_X, VF_ANGLES_Y, VF_ANGLES_Z,
    VF_DRAWWORLD, VF_DRAWENGINESTATUSBAR, VF_DRAWCROSSHAIR,
    VF_INPUTANGLES = 33, VF_INPUTANGLES_X, VF_INPUTANGLES_Y, VF_INPUTANGLES_Z,
    VF_PERSPECTIVE = 200, VF_CLEARSCREEN, VF_FOG_DENSITY, VF_FOG_COLOR, VF_FOG_COLOR_R, VF_FOG_COLOR_G,
    VF_FOG_COLOR_B, VF_FOG_ALPHA, VF_FOG_START, VF_FOG_END, VF_FOG_HEIGHT, VF_FOG_FADEDEPTH,
    VF_MAINVIEW = 400, VF_MINFPS_QUALITY,
};

// Takes the builtin's own wall-clock time off the program's view function,
// so that its profile shows only the program's work.
class clvm_enginetime_t {
public:
    explicit clvm_enginetime_t(prvm_prog_t *p) : prog(p), start(System_RawTime()) {}
    // Runs at whichever return the builtin takes, so early exits are accounted for too.
    ~clvm_enginetime_t()
    {
        const double elapsed = System_RawTime() - start;
        const int function = prog->funcoffsets[PRVM_FUNCTION_CSZH_UpdateView];
        // Index 0 or one past the table means there is no view function to credit. A negative or
        // half-hour-long reading is taken as a clock jump and dropped, so it can't spoil the
        // profile.
        if (function > 0 && function < prog->numfunctions && elapsed >= 0 && elapsed < 1800)
            prog->functions[function].total_time -= elapsed;
    }
    // A copy would take the same stretch of time off twice.
    clvm_enginetime_t(const clvm_enginetime_t &) = delete;
    clvm_enginetime_t &operator=(const clvm_enginetime_t &) = delete;

private:
    prvm_prog_t *prog;
    double start;
};

// Doesn't look at argc, so callers test that an optional argument was passed before reading it.
int CLVM_ParmInt(prvm_prog_t *prog, int n)
{
    return VM_TruncateToInt(VM_Parm(prog, n)->f);
}

// The scalar a property names: a component of a vector property, a fog
// value or the quality; null for the others.
float *CLVM_ViewScalar(int property)
{
    // Reading and writing both go through these pointers into the live state, so a code added here
    // becomes readable and writable at once, unless CLVM_SetSpecial or CLVM_GetViewProperty
    // handles it first.
    render_view_t &view = r_refdef.view;
    r_fog_t &fog = r_refdef.fog;
    switch (property) {
    // The codes of X, Y and Z are consecutive, so the difference is the array index: VF_ORIGIN_Z -
    // VF_ORIGIN_X is 14 - 12 = 2.
    case VF_ORIGIN_X: case VF_ORIGIN_Y: case VF_ORIGIN_Z: return &cl_cszh_vieworigin[property - VF_ORIGIN_X];
    case VF_ANGLES_X: case VF_ANGLES_Y: case VF_ANGLES_Z: return &cl_cszh_viewangles[property - VF_ANGLES_X];
    case VF_INPUTANGLES_X: case VF_INPUTANGLES_Y: case VF_INPUTANGLES_Z:
        return &cl.viewangles[property - VF_INPUTANGLES_X];
    case VF_FOG_DENSITY: return &fog.density;
    case VF_FOG_COLOR_R: return &fog.red;
    case VF_FOG_COLOR_G: return &fog.green;
    case VF_FOG_COLOR_B: return &fog.blue;
    case VF_FOG_ALPHA: return &fog.alpha;
    case VF_FOG_START: return &fog.start;
    case VF_FOG_END: return &fog.end;
    case VF_FOG_HEIGHT: return &fog.height;
    case VF_FOG_FADEDEPTH: return &fog.fadedepth;
    case VF_MINFPS_QUALITY: return &view.quality;
    default: return nullptr;
    }
}

// The int a property names, or null.
int *CLVM_ViewInt(int property)
{
    render_view_t &view = r_refdef.view;
    switch (property) {
    case VF_MIN_X: return &view.rect_x;
    case VF_MIN_Y: return &view.rect_y;
    case VF_SIZE_X: return &view.rect_width;
    case VF_SIZE_Y: return &view.rect_height;
    // Used for reading alone, as are VF_CLEARSCREEN and VF_MAINVIEW below, because CLVM_SetSpecial
    // takes writes to these three before this table is asked.
    case VF_DRAWWORLD: return &cl.cszh_draw_world;
    case VF_DRAWENGINESTATUSBAR: return &cl.cszh_draw_engine_status_bar;
    case VF_DRAWCROSSHAIR: return &cl.cszh_draw_crosshair;
    case VF_PERSPECTIVE: return &view.perspective;
    case VF_CLEARSCREEN: return &view.overlay;
    case VF_MAINVIEW: return &view.main_view;
    default: return nullptr;
    }
}

// The vector of three floats a property names, or null.
float *CLVM_ViewVector(int property)
{
    switch (property) {
    case VF_ORIGIN: return cl_cszh_vieworigin;
    case VF_ANGLES: return cl_cszh_viewangles;
    case VF_INPUTANGLES: return cl.viewangles;
    default: return nullptr;
    }
}

// Takes the full angle in degrees, axis 0 for x and 1 for y. Dividing by 360 halves the angle
// while converting it to radians, so 90 gives tan(45 degrees) = 1. The raw number is kept in
// ortho_half, where CLVM_GetViewProperty reads it back.
void CLVM_SetFov(int axis, float fov)
{
    render_view_t &view = r_refdef.view;
    (axis ? view.tan_half_fov_y : view.tan_half_fov_x) = std::tan(fov * float(M_PI) / 360);
    (axis ? view.ortho_half_y : view.ortho_half_x) = fov;
}

// Sets a property that is neither a plain scalar nor a plain vector; false
// for an unknown code.
bool CLVM_SetSpecial(int property, const float *value, const float *value2)
{
    render_view_t &view = r_refdef.view;
    switch (property) {
    case VF_MIN:
        view.rect_x = VM_TruncateToInt(value[0]);
        view.rect_y = VM_TruncateToInt(value[1]);
        return true;
    case VF_SIZE:
        view.rect_width = VM_TruncateToInt(value[0]);
        view.rect_height = VM_TruncateToInt(value[1]);
        return true;
    case VF_VIEWPORT:
        view.rect_x = VM_TruncateToInt(value[0]);
        view.rect_y = VM_TruncateToInt(value[1]);
        view.rect_width = VM_TruncateToInt(value2[0]);
        view.rect_height = VM_TruncateToInt(value2[1]);
        return true;
    case VF_FOV:
        CLVM_SetFov(0, value[0]);
        CLVM_SetFov(1, value[1]);
        return true;
    case VF_FOV_X: case VF_FOV_Y:
        // The difference is the axis: 0 for VF_FOV_X and 1 for VF_FOV_Y.
        CLVM_SetFov(property - VF_FOV_X, value[0]);
        return true;
    case VF_FOG_COLOR:
        r_refdef.fog.red = value[0];
        r_refdef.fog.green = value[1];
        r_refdef.fog.blue = value[2];
        return true;
    case VF_DRAWWORLD:
        // The cvar has the last word: with r_drawworld at 0 the program can't switch the world on.
        cl.cszh_draw_world = value[0] != 0 && r_drawworld.integer != 0;
        return true;
    case VF_CLEARSCREEN:
        view.overlay = value[0] == 0;
        return true;
    case VF_MAINVIEW:
        // Reported as handled, so the program gets 1 and no warning although nothing changes.
        return true;                       // read-only
    default:
        return false;
    }
}

// Expects three readable floats in value; value2 matters for VF_VIEWPORT alone. The special cases
// must come first, since some of their codes also appear in CLVM_ViewInt and would otherwise be
// stored there without their conversion.
bool CLVM_SetViewProperty(int property, const float *value, const float *value2)
{
    if (CLVM_SetSpecial(property, value, value2))
        return true;
    if (float *scalar = CLVM_ViewScalar(property)) {
        *scalar = value[0];
        return true;
    }
    if (float *vector = CLVM_ViewVector(property)) {
        for (int k = 0; k < 3; ++k)
            vector[k] = value[k];
        return true;
    }
    if (int *integer = CLVM_ViewInt(property)) {
        // Switches are stored as 0 or 1, the rest truncated: 0.5 turns the crosshair on, but as
        // VF_MIN_X it becomes 0.
        const bool flag = (property >= VF_DRAWWORLD && property <= VF_DRAWCROSSHAIR) || property == VF_PERSPECTIVE;
        *integer = flag ? value[0] != 0 : VM_TruncateToInt(value[0]);
        return true;
    }
    return false;
}

// Reads a property into out; false for an unknown code.
bool CLVM_GetViewProperty(int property, float out[3], bool *vector)
{
    const render_view_t &view = r_refdef.view;
    *vector = true;
    // Two-part properties such as VF_MIN fill just the first two elements, yet go back to the
    // program as a full vector.
    out[2] = 0;
    switch (property) {
    case VF_MIN: out[0] = float(view.rect_x); out[1] = float(view.rect_y); return true;
    case VF_SIZE: out[0] = float(view.rect_width); out[1] = float(view.rect_height); return true;
    // These are the angles as CLVM_SetFov was given them, not the tangents derived from them.
    case VF_FOV: out[0] = view.ortho_half_x; out[1] = view.ortho_half_y; return true;
    case VF_FOV_X: out[0] = view.ortho_half_x; *vector = false; return true;
    case VF_FOV_Y: out[0] = view.ortho_half_y; *vector = false; return true;
    case VF_FOG_COLOR:
        out[0] = r_refdef.fog.red;
        out[1] = r_refdef.fog.green;
        out[2] = r_refdef.fog.blue;
        return true;
    default:
        break;
    }
    if (const float *v = CLVM_ViewVector(property)) {
        for (int k = 0; k < 3; ++k)
            out[k] = v[k];
        return true;
    }
    *vector = false;
    // For a single number just out[0] is meaningful; out[1] stays unset, and the caller must look
    // at the vector flag before using it.
    if (const float *scalar = CLVM_ViewScalar(property)) {
        out[0] = *scalar;
        return true;
    }
    if (const int *integer = CLVM_ViewInt(property)) {
        out[0] = float(*integer);
        return true;
    }
    return false;
}

// The value is read as a vector whatever the property, and scalars use its first element. With two
// arguments value2 stays zero, so VF_VIEWPORT then gets a width and height of 0.
void CLVM_SetView(prvm_prog_t *prog, int property)
{
    float value[3], value2[3] = {};
    VM_ParmVector(prog, 1, value);
    if (prog->argc >= 3)
        VM_ParmVector(prog, 2, value2);
    if (!CLVM_SetViewProperty(property, value, value2)) {
        VM_ReturnFloat(prog, 0);
        VM_Warning(prog, "VM_CL_R_SetView : unknown parm %i\n", property);
        return;
    }
    // The 2D drawing layout follows the view rectangle, so it is worked out again after a change
    // to codes 1 to 7.
    if (property >= VF_MIN && property <= VF_VIEWPORT)
        DrawQ_RecalcView();
    // The view matrices are built from origin and angles, so even a single changed component needs
    // them rebuilt. The input angles (33 to 36) lie outside this range and don't trigger it.
    if (property >= VF_ORIGIN && property <= VF_ANGLES_Z)
        CL_VM_SetupViewMatrices();
    VM_ReturnFloat(prog, 1);
}

void CLVM_GetView(prvm_prog_t *prog, int property)
{
    // A viewport is four numbers, more than the one vector a builtin can return.
    if (property == VF_VIEWPORT) {
        VM_Warning(prog, "VM_CL_R_GetView : VF_VIEWPORT can't be retrieved, use VF_MIN/VF_SIZE instead\n");
        return;
    }
    float value[3];
    bool vector = false;
    if (!CLVM_GetViewProperty(property, value, &vector)) {
        VM_ReturnFloat(prog, 0);
        VM_Warning(prog, "VM_CL_R_GetView : unknown parm %i\n", property);
        return;
    }
    if (vector)
        VM_ReturnVector(prog, value);
    else
        VM_ReturnFloat(prog, value[0]);
}

// The VM's polygon buffer, made at the first polygon: a record in a pool of
// its own, arrays for the first 1024 triangles.
prvm_polygons_t *CLVM_Polygons(prvm_prog_t *prog)
{
    // Later polygons reuse the same buffer, with whatever capacity it has grown to.
    if (prog->polygons)
        return prog->polygons;
    mempool_t *pool = Mem_AllocPool("VMPOLY", 0, nullptr);
    auto *polys = new (Mem_Alloc(pool, nullptr, sizeof(prvm_polygons_t))) prvm_polygons_t{};
    polys->pool = pool;
    polys->initialized = 1;
    // Set before VM_Polygons_Resize, which is handed nothing but the record and so must find the
    // wanted size in it.
    polys->max_triangles = CLVM_POLYGON_TRIANGLES;
    VM_Polygons_Resize(polys);
    prog->polygons = polys;
    return polys;
}

// The polygon's texture: the skin frame of the name with the flags its draw
// flag asks for, else plain white.
void CLVM_PolygonTexture(prvm_polygons_t *polys, const char *name, int drawflag)
{
    // The fallback goes in first, so each early return below (empty name, no frame, frame without
    // a base texture) leaves a usable opaque texture.
    polys->begin_texture = r_texture_white;
    polys->begin_texture_hasalpha = 0;
    if (!name[0])
        return;
    const int flags = drawflag & CLVM_DRAWFLAG_MIPMAP ? int(TEXF_ALPHA | TEXF_MIPMAP) : int(TEXF_ALPHA);
    skin_frame_t *frame = R_SkinFrame_LoadFromImageFiles(name, flags, true);
    if (!frame)
        return;
    R_SkinFrame_Touch(frame);
    if (!frame->base)
        return;
    polys->begin_texture = frame->base;
    polys->begin_texture_hasalpha = frame->hasalpha;
}

void CLVM_DrawPolygon2D(const prvm_polygons_t *polys, int hasalpha)
{
    // The mesh points straight at the collected vertices without copying them. A fan of n vertices
    // has n - 2 triangles, so 5 vertices make 3; VM_CL_R_PolygonEnd has already turned away fewer
    // than 3.
    drawqueuemesh_t mesh;
    mesh.texture = polys->begin_texture;
    mesh.num_vertices = polys->begin_vertices;
    mesh.num_triangles = polys->begin_vertices - 2;
    mesh.data_element3s = polygon_fan_elements16.data();
    mesh.data_vertex3f = polys->begin_vertex[0];
    mesh.data_texcoord2f = polys->begin_texcoord[0];
    mesh.data_color4f = polys->begin_color[0];
    DrawQ_Mesh(&mesh, polys->begin_drawflag, hasalpha != 0);
}

// Appends the polygon as a fan of triangles for the next render; dropped
// when the vertices no longer fit 16-bit indices.
void CLVM_QueuePolygon3D(prvm_polygons_t *polys, int hasalpha)
{
    const int n = polys->begin_vertices;
    const int triangles = n - 2;
    if (polys->num_triangles + triangles > polys->max_triangles) {
        // Doubles until the whole polygon fits: with 1020 of 1024 triangles taken, adding 6 grows
        // the buffer to 2048.
        while (polys->num_triangles + triangles > polys->max_triangles)
            polys->max_triangles *= 2;
        VM_Polygons_Resize(polys);
    }
    // Tested before anything is written, so a polygon is queued whole or not at all.
    if (polys->num_vertices + n > polys->max_vertices)
        return;
    const int base = polys->num_vertices;
    for (int i = 0; i < n; ++i) {
        const int v = base + i;
        for (int k = 0; k < 3; ++k)
            polys->data_vertex3f[v * 3 + k] = polys->begin_vertex[i][k];
        for (int k = 0; k < 4; ++k)
            polys->data_color4f[v * 4 + k] = polys->begin_color[i][k];
        for (int k = 0; k < 2; ++k)
            polys->data_texcoord2f[v * 2 + k] = polys->begin_texcoord[i][k];
    }
    // Each triangle shares the polygon's first vertex: with base 10 and 5 vertices the indices are
    // 10 11 12, 10 12 13 and 10 13 14. Texture, draw flag and alpha are repeated per triangle, so
    // queued triangles don't depend on the begin state, which the next polygon overwrites.
    for (int i = 0; i < triangles; ++i) {
        prvm_polygon_triangle_t &t = polys->data_triangles[polys->num_triangles++];
        t.texture = polys->begin_texture;
        t.drawflag = polys->begin_drawflag;
        t.hasalpha = hasalpha;
        t.elements[0] = std::uint16_t(base);
        t.elements[1] = std::uint16_t(base + i + 1);
        t.elements[2] = std::uint16_t(base + i + 2);
    }
    polys->num_vertices += n;
}

} // namespace

// Undoes what the program did to the view for an earlier scene by copying the engine's view,
// origin and angles back. The matrices are set up last because they depend on those values. The
// status bar and crosshair stay off until the program asks for them.
void VM_CL_R_ClearScene(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_R_ClearScene", 0, 0);
    r_refdef.scene.entity_count = 0;
    r_refdef.scene.light_count = 0;
    r_refdef.view = CL_VM_EngineView();
    for (int k = 0; k < 3; ++k) {
        cl_cszh_vieworigin[k] = cl_cszh_engine_vieworigin[k];
        cl_cszh_viewangles[k] = cl_cszh_engine_viewangles[k];
    }
    cl.cszh_draw_world = r_drawworld.integer != 0;
    cl.cszh_draw_engine_status_bar = 0;
    cl.cszh_draw_crosshair = 0;
    CL_VM_SetupViewMatrices();
}

void VM_CL_R_AddEntities(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_R_AddEntities", 1, 1);
    const clvm_enginetime_t enginetime(prog);
    const int mask = CLVM_ParmInt(prog, 0);
    CL_AddSceneEntities(mask);
    // Set before the loop, so the think and predraw functions see the client's current time.
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(cl.time);
    // Every call below may run the program, which may spawn and free
    // entities and move the store: entities are found anew by number.
    for (int n = 1; n < prog->num_edicts; ++n) {
        // Done before the free test, so that the render entity of a freed edict loses its old
        // number too. The render array may be shorter than the edict list, hence the bound.
        if (n < cl.cszh_render_entity_capacity)
            cl.cszh_render_entities[n].entity_number = 0;
        if (PRVM_EDICT_NUM(prog, n)->priv->free)
            continue;
        CSZH_Think(PRVM_EDICT_NUM(prog, n));
        // A think function may remove its own entity, so the free flag is tested again here, and
        // once more after predraw.
        if (PRVM_EDICT_NUM(prog, n)->priv->free)
            continue;
        CSZH_Predraw(PRVM_EDICT_NUM(prog, n));
        prvm_edict_t *ent = PRVM_EDICT_NUM(prog, n);
        if (ent->priv->free)
            continue;
        // Read after predraw, which may thus still show or hide the entity by changing its
        // drawmask. An entity is added if it shares a bit with mask: drawmask 6 passes mask 2 but
        // not mask 1.
        if (VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_drawmask)->f) & mask)
            CSZH_AddEntityToScene(ent, n);
    }
}

// Adds the entity whatever its drawmask, with no think or predraw call here, and passes 0 where
// VM_CL_R_AddEntities passes the edict's number.
void VM_CL_R_AddEntity(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_R_AddEntity", 1, 1);
    const clvm_enginetime_t enginetime(prog);
    CSZH_AddEntityToScene(VM_ParmEdict(prog, 0), 0);
}

void VM_CL_R_SetView(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_R_SetView", 1, 3);
    const int property = CLVM_ParmInt(prog, 0);
    if (prog->argc >= 2)
        CLVM_SetView(prog, property);
    else
        CLVM_GetView(prog, property);
}

void VM_CL_R_RenderScene(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_R_RenderScene", 0, 0);
    const clvm_enginetime_t enginetime(prog);
    // The view is saved while its main_view mark is still set. The mark is then cleared in the
    // engine's view as well, because VM_CL_R_ClearScene copies that one back and would otherwise
    // make the next scene the main view again.
    if (r_refdef.view.main_view) {
        // Later scenes of the frame are not the main view.
        CL_VM_MainView() = r_refdef.view;
        r_refdef.view.main_view = 0;
        CL_VM_EngineView().main_view = 0;
    }
    CL_UpdateAttachedEntities();
    CL_UpdateEntityShading();
    R_View_RenderFrame();
    // Emptied after the render has used them; the arrays keep their size for the next scene. The
    // pointer is null as long as the program has begun no polygon.
    if (prvm_polygons_t *polys = prog->polygons)
        polys->num_vertices = polys->num_triangles = 0;
}

void VM_CL_R_AddDynamicLight(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_R_AddDynamicLight", 3, 8);
    const clvm_enginetime_t enginetime(prog);
    render_scene_t &scene = r_refdef.scene;
    // A light beyond the limit is dropped without a warning.
    if (scene.light_count >= MAX_DLIGHTS)
        return;
    int style = prog->argc >= 4 ? CLVM_ParmInt(prog, 3) : -1;
    // Styles index the 256 light styles; -1 is none.
    if (style > 255 || style < -1) {
        Con_DevPrintf("VM_CL_R_AddDynamicLight: out of bounds lightstyle index %i\n", style);
        style = -1;
    }
    const char *cubemap = prog->argc >= 5 ? VM_ParmString(prog, 4) : "";
    // The default 130 has bit 1 clear and bit 2 set, giving shadows and a corona; passing 1 gives
    // neither.
    const int flags = prog->argc >= 6 ? CLVM_ParmInt(prog, 5) : CLVM_LIGHT_FLAGS;
    float origin[3], color[3], forward[3], left[3], up[3];
    VM_ParmVector(prog, 0, origin);
    const float radius = VM_Parm(prog, 1)->f;
    VM_ParmVector(prog, 2, color);
    // The light's orientation comes from the program's v_forward, v_right and v_up, so the program
    // must set these before the call.
    const prvm_cell_t *f = PRVM_GlobalField(prog, PRVM_GLOBAL_v_forward);
    const prvm_cell_t *r = PRVM_GlobalField(prog, PRVM_GLOBAL_v_right);
    const prvm_cell_t *u = PRVM_GlobalField(prog, PRVM_GLOBAL_v_up);
    for (int k = 0; k < 3; ++k) {
        // Scaling the axes by the radius puts the light's reach into its matrix: with radius 200,
        // a forward of (1, 0, 0) becomes (200, 0, 0). The matrix wants a left axis, hence the
        // negated right.
        forward[k] = f[k].f * radius;
        left[k] = -r[k].f * radius;
        up[k] = u[k].f * radius;
    }
    mat4_t matrix;
    Mat4_FromVectors(&matrix, forward, left, up, origin);
    // The list entry points into frame_lights, so the slot must stay untouched until the scene is
    // done. Slots are reused once VM_CL_R_ClearScene resets light_count.
    rt_light_t *light = &scene.frame_lights[scene.light_count];
    R_RTLight_InitFromParams(light, 0, &matrix, color, style, cubemap, (flags & CLVM_LIGHT_NOSHADOW) ? 0 : 1,
                             (flags & CLVM_LIGHT_CORONA) ? 1 : 0, 0.25f, 0, 1, 1, LIGHTFLAG_NORMALMODE | LIGHTFLAG_REALTIMEMODE);
    scene.light_list[scene.light_count++] = light;
}

void VM_CL_R_PolygonBegin(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_R_PolygonBegin", 2, 3);
    prvm_polygons_t *polys = CLVM_Polygons(prog);
    // A second begin is refused and the polygon under way is kept, with its texture and vertices.
    if (polys->begin_active) {
        VM_Warning(prog, "VM_CL_R_PolygonBegin: called twice without VM_CL_R_PolygonBegin after first\n");
        return;
    }
    const int drawflag = CLVM_ParmInt(prog, 1);
    CLVM_PolygonTexture(polys, VM_ParmString(prog, 0), drawflag);
    // A draw flag of 0x101 asks for a mipmapped texture above and is stored here as 1.
    polys->begin_drawflag = drawflag & 0xff;
    polys->begin_vertices = 0;
    polys->begin_active = 1;
    // Without the third argument the polygon follows the current drawing stage: 2D if a 2D stage
    // is active, otherwise 3D.
    polys->begin_draw2d = prog->argc >= 3 ? CLVM_ParmInt(prog, 2) : r_refdef.stage2d != 0;
}

void VM_CL_R_PolygonVertex(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_R_PolygonVertex", 4, 4);
    prvm_polygons_t *polys = prog->polygons;
    if (!polys || !polys->begin_active) {
        VM_Warning(prog, "VM_CL_R_PolygonVertex: VM_CL_R_PolygonBegin wasn't called\n");
        return;
    }
    // The surplus vertex is ignored but the polygon stays open, so its end still draws the
    // vertices collected so far.
    if (polys->begin_vertices >= VM_POLYGON_MAXVERTICES) {
        VM_Warning(prog, "VM_CL_R_PolygonVertex: may have %i vertices max\n", VM_POLYGON_MAXVERTICES);
        return;
    }
    const int n = polys->begin_vertices++;
    float texcoord[3], color[3];
    VM_ParmVector(prog, 0, polys->begin_vertex[n]);
    VM_ParmVector(prog, 1, texcoord);
    VM_ParmVector(prog, 2, color);
    // Texture coordinates arrive as a vector whose third element is ignored.
    polys->begin_texcoord[n][0] = texcoord[0];
    polys->begin_texcoord[n][1] = texcoord[1];
    for (int k = 0; k < 3; ++k)
        polys->begin_color[n][k] = color[k];
    polys->begin_color[n][3] = VM_Parm(prog, 3)->f;
}

void VM_CL_R_PolygonEnd(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_R_PolygonEnd", 0, 0);
    prvm_polygons_t *polys = prog->polygons;
    if (!polys || !polys->begin_active) {
        VM_Warning(prog, "VM_CL_R_PolygonEnd: VM_CL_R_PolygonBegin wasn't called\n");
        return;
    }
    // Cleared before the vertex count is checked, so a polygon with too few vertices doesn't block
    // the next begin.
    polys->begin_active = 0;
    if (polys->begin_vertices < 3) {
        VM_Warning(prog, "VM_CL_R_PolygonEnd: %i vertices isn't a good choice\n", polys->begin_vertices);
        return;
    }
    // The polygon counts as translucent if its texture has alpha or if one vertex has an alpha
    // below 1; the loop stops at the first such vertex.
    int hasalpha = polys->begin_texture_hasalpha;
    for (int i = 0; i < polys->begin_vertices && !hasalpha; ++i)
        hasalpha = polys->begin_color[i][3] < 1;
    if (polys->begin_draw2d)
        CLVM_DrawPolygon2D(polys, hasalpha);
    else
        CLVM_QueuePolygon3D(polys, hasalpha);
}

void VM_CL_unproject(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_unproject", 1, 1);
    float screen[3], out[3];
    VM_ParmVector(prog, 0, screen);
    const render_view_t &view = r_refdef.view;
    // Maps the 2D screen to -1 at the left edge and 1 at the right: on a width of 640, x = 320
    // gives 0.
    const float sx = screen[0] / float(vid_conwidth.integer) * 2 - 1;
    const float sy = screen[1] / float(vid_conheight.integer) * 2 - 1;
    const float depth = screen[2];
    // Camera space has x forward, y left and z up, while screen x grows rightwards and y
    // downwards, hence the minus signs. The depth is measured along the forward axis, not along
    // the ray through the pixel.
    float point[3] = {depth, -view.tan_half_fov_x * depth * sx, -view.tan_half_fov_y * depth * sy};
    if (v_flipped.integer)
        point[1] = -point[1];
    Mat4_TransformPoint(&view.camera_matrix, point, out);
    VM_ReturnVector(prog, out);
}

void VM_CL_project(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_project", 1, 1);
    float world[3], v[3];
    VM_ParmVector(prog, 0, world);
    const render_view_t &view = r_refdef.view;
    // camera_matrix takes camera space to world space, so going from world to screen needs its
    // inverse.
    mat4_t inverse;
    Mat4_InvertFull(&inverse, &view.camera_matrix);
    Mat4_TransformPoint(&inverse, world, v);
    const float f = v[0];
    const float l = v_flipped.integer ? -v[1] : v[1];
    // Reverses the steps of VM_CL_unproject. With a tangent of 1 and a width of 640, a point 100
    // ahead and 50 to the left lands at (1 - 0.5) * 0.5 * 640 = 160. The third element is the
    // forward distance, which VM_CL_unproject accepts as its depth; it is negative for a point
    // behind the camera.
    const float out[3] = {(1 - l / f / view.tan_half_fov_x) * 0.5f * float(vid_conwidth.integer),
                          (1 - v[2] / f / view.tan_half_fov_y) * 0.5f * float(vid_conheight.integer), f};
    VM_ReturnVector(prog, out);
}
