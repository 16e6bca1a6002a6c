// Z1 maps: the input is loaded as a map file as a client would load it
// (textures, lightmaps, portals, shadow mesh, sub-models). A refused file
// raises a host error and leaves no scratch behind; a loaded one has every
// table inside its arrays, lines across its hierarchies answer alike through
// both walks, and one frame of every surface draws on the software path.
#include <string>
#include <vector>

#include "core/cvar.h"
#include "fixtures/gl_context.h"
#include "fixtures/z1map_fixture.h"
#include "fuzz_maps.h"
#include "fuzz_worldsurfaces.h"
#include "fuzz_target.h"
#include "gfx/gl_backend.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "models/model_z1bsp.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_framedata.h"
#include "render/r_meshqueue.h"
#include "render/r_shadow.h"
#include "softrast/vxsoftrast.h"

namespace {

bool Z1BSP_Inside(const void *p, const void *base, std::size_t bytes)
{
    const auto *c = static_cast<const unsigned char *>(p), *b = static_cast<const unsigned char *>(base);
    return c >= b && c <= b + bytes;
}

void Z1BSP_FuzzCheckLoaded(const model_t *mod)
{
    const model_mesh_t &mesh = mod->surfmesh;
    const model_brush_t &brush = mod->brush;
    for (int i = 0; i < mod->num_surfaces; ++i) {
        const model_surface_t &surface = mod->data_surfaces[i];
        FUZZ_CHECK(surface.num_firstvertex >= 0 && surface.num_firstvertex + surface.num_vertices <= mesh.num_vertices);
        FUZZ_CHECK(surface.num_firsttriangle + surface.num_triangles <= mesh.num_triangles);
        for (int e = 3 * surface.num_firsttriangle; e < 3 * (surface.num_firsttriangle + surface.num_triangles); ++e)
            FUZZ_CHECK(mesh.data_element3i[e] >= surface.num_firstvertex &&
                       mesh.data_element3i[e] < surface.num_firstvertex + surface.num_vertices);
        FUZZ_CHECK(surface.texture >= mod->data_textures && surface.texture < mod->data_textures + mod->num_textures);
        const mod_lightmapinfo_t &info = *surface.lightmapinfo;
        if (info.samples && info.samples >= brush.z1.lightdata &&
            info.samples < brush.z1.lightdata + brush.z1.num_lightdata) {
            const std::size_t bytes = 3 * std::size_t((info.extents[0] / 16 + 1) * (info.extents[1] / 16 + 1));
            FUZZ_CHECK(Z1BSP_Inside(info.samples + bytes, brush.z1.lightdata, std::size_t(brush.z1.num_lightdata)));
        }
    }
    for (int i = 0; i < brush.num_leafs; ++i) {
        const bsp_leaf_t &leaf = brush.data_leafs[i];
        FUZZ_CHECK(leaf.clusterindex < brush.num_pvsclusters);
        for (int s = 0; s < leaf.numleafsurfaces; ++s)
            FUZZ_CHECK(leaf.firstleafsurface[s] >= 0 && leaf.firstleafsurface[s] < mod->num_surfaces);
    }
    for (int i = 0; i < brush.num_nodes; ++i) {
        const bsp_node_t &node = brush.data_nodes[i];
        FUZZ_CHECK(node.children[0] && node.children[1]);
        FUZZ_CHECK(node.firstsurface >= 0 && node.firstsurface + node.numsurfaces <= mod->num_surfaces);
    }
    for (int i = 0; i < brush.num_portals; ++i) {
        const mportal_t &portal = brush.data_portals[i];
        FUZZ_CHECK(portal.here != portal.past && portal.numpoints >= 3);
    }
    FUZZ_CHECK(brush.numsubmodels >= 1 && brush.submodels[0] == mod);
}

constexpr int FUZZ_DRAW_WIDTH = 32;
constexpr int FUZZ_DRAW_HEIGHT = 24;

// The renderer on the software path over a small framebuffer, once.
bool Z1BSP_FuzzStartRenderer()
{
    static unsigned int pixels[FUZZ_DRAW_WIDTH * FUZZ_DRAW_HEIGHT], depth[FUZZ_DRAW_WIDTH * FUZZ_DRAW_HEIGHT];
    R_Main_RegisterVariables();
    for (cvar_t *var : gl_backend_variables)   // r_render among them: unregistered, it reads 0 and nothing draws
        Cvar_RegisterVariable(var);
    R_Shadow_InitModule();
    GLContext_SetRenderPath(RP_SOFT);
    vid.softpixels = pixels;
    vid.softdepthpixels = depth;
    FUZZ_CHECK(VXSOFTRAST_Init(FUZZ_DRAW_WIDTH, FUZZ_DRAW_HEIGHT, 1, 0, pixels, depth) >= 0);
    gl_backend_start();
    r_refdef.view.brightness = 1;
    r_refdef.view.cull_normal = 0;
    return true;
}

// Every surface of the map through the model's normal pass, the eye in the
// middle of its box; the transparent ones drawn back from the queue.
void Z1BSP_FuzzDraw(model_t *mod)
{
    static const bool started = Z1BSP_FuzzStartRenderer();
    FUZZ_CHECK(started);
    const int loadpath = vid.renderpath;   // the other loads' records-only textures
    vid.renderpath = RP_SOFT;
    render_entity_t ent;
    ent.model = mod;
    Mat4_SetIdentity(&ent.model_to_world);
    Mat4_SetIdentity(&ent.world_to_model);
    ent.render_flags = ENTFLAG_LIGHT;
    for (int c = 0; c < 3; ++c)
        r_refdef.view.eye[c] = (mod->normalmins[c] + mod->normalmaxs[c]) * 0.5f;
    R_FrameData_BeginFrame();
    MeshQueue_Reset();
    FUZZ_CHECK(mod->Draw);
    mod->Draw(&ent);
    MeshQueue_DrawAll();
    vid.renderpath = loadpath;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    std::vector<std::string> seeds;
    const z1map_format_t formats[] = {Z1MAP_V29, Z1MAP_V30, Z1MAP_BSP2, Z1MAP_2PSB};
    const z1map_t maps[] = {Z1Map_DoorRoom(), Z1Map_CutRoom(), Z1Map_TwoRooms(), Z1Map_Room()};
    for (int i = 0; i < 4; ++i) {
        const z1map_file_t file = Z1Map_Make(maps[i], formats[i]);
        seeds.emplace_back(file.bsp.begin(), file.bsp.end());
    }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (FuzzMaps_Load(Mod_Z1BSP_Load, data, size)) {
        Z1BSP_FuzzCheckLoaded(FuzzMaps_Model());
        FuzzMaps_TraceHierarchies(FuzzMaps_Model());
        FuzzWorldSurfaces_Run(FuzzMaps_Model());
        Z1BSP_FuzzDraw(FuzzMaps_Model());
    }
    FuzzMaps_Unload();
    return 0;
}
