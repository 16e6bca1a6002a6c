// A map's light and shadow operations on generated maps: the compiled
// volume and side-grouped shadow-map meshes of a static light, and on Mesa
// the stencil volume's marks (from the shadow mesh or the current vertices,
// a door's with its polygon offset), the shadow-map batches per texture
// with side masks, the water planes the model hands over, the light pass's
// opaque and queued runs, and the depth pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "fixtures/console_capture.h"
#include "fixtures/level_view.h"
#include "fixtures/mesh_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "gfx/palette.h"
#include "light_world_fixture.h"
#include "models/model_mesh.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_framedata.h"
#include "render/r_lightinfo.h"
#include "render/r_main_cvars.h"
#include "render/r_material.h"
#include "render/r_meshqueue.h"
#include "render/r_screentargets.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightdraw.h"
#include "render/r_shadow_lightmode.h"
#include "render/r_shadow_lightpass.h"
#include "render/r_shadow_sidemask.h"
#include "render/r_shadow_volume.h"
#include "render/r_surfstate.h"
#include "render/r_vec3.h"
#include "screen/cl_screen.h"

namespace {

// What a light reaches in a model, found as the frame and compilation ask.
struct lightsearch_t {
    float mins[3] = {}, maxs[3] = {};
    std::vector<int> surfaces;
};

lightsearch_t SearchLight(render_entity_t *ent, const float origin[3], float radius)
{
    const model_t *m = ent->model;
    const std::size_t leafs = std::size_t(m->brush.num_leafs), surfaces = std::size_t(m->num_surfaces);
    const std::size_t tris = std::size_t(m->surfmesh.num_triangles);
    const std::size_t shadowtris = m->brush.shadowmesh ? std::size_t(m->brush.shadowmesh->numtriangles) : tris;
    std::vector<int> leaflist(leafs);
    std::vector<unsigned char> leafbits((leafs + 7) / 8), visited((leafs + 7) / 8), surfacebits((surfaces + 7) / 8),
        shadowbits((shadowtris + 7) / 8), litbits((tris + 7) / 8);
    lightsearch_t r;
    r.surfaces.resize(surfaces);
    int numleafs = 0, numsurfaces = 0;
    m->GetLightInfo(ent, origin, radius, r.mins, r.maxs, leaflist.data(), leafbits.data(), &numleafs,
                    r.surfaces.data(), surfacebits.data(), &numsurfaces, shadowbits.data(), litbits.data(),
                    visited.data(), 0, nullptr, false);
    r.surfaces.resize(std::size_t(numsurfaces));
    return r;
}

// The triangles of the listed casting surfaces that face a point light and
// reach its box, in list order: what the volume is made of. From the shadow
// mesh, or from the render mesh at the given positions.
std::vector<int> FacingCasters(const model_t *m, const std::vector<int> &surfaces, const float origin[3],
                               const float lightmins[3], const float lightmaxs[3],
                               const float *renderpositions = nullptr)
{
    const shadowmesh_t *shadow = m->brush.shadowmesh;
    const float *vertex3f = renderpositions ? renderpositions : shadow->vertex3f;
    const int *element3i = renderpositions ? m->surfmesh.data_element3i : shadow->element3i;
    std::vector<int> marks;
    for (int number : surfaces) {
        const model_surface_t &surf = m->data_surfaces[number];
        if (surf.texture->basematerialflags & MATERIALFLAG_NOSHADOW)
            continue;
        const bool inside = std::equal(surf.mins, surf.mins + 3, lightmins, std::greater_equal<float>()) &&
                            std::equal(surf.maxs, surf.maxs + 3, lightmaxs, std::less_equal<float>());
        const int first = renderpositions ? surf.num_firsttriangle : surf.num_firstshadowmeshtriangle;
        for (int t = first; t < first + surf.num_triangles; ++t) {
            const float *p[3];
            for (int k = 0; k < 3; ++k)
                p[k] = vertex3f + 3 * element3i[3 * t + k];
            bool reaches = true;
            for (int k = 0; k < 3; ++k)
                reaches &= std::min({p[0][k], p[1][k], p[2][k]}) < lightmaxs[k] &&
                           std::max({p[0][k], p[1][k], p[2][k]}) > lightmins[k];
            const float u[3] = {p[0][0] - p[1][0], p[0][1] - p[1][1], p[0][2] - p[1][2]};
            const float w[3] = {p[2][0] - p[1][0], p[2][1] - p[1][1], p[2][2] - p[1][2]};
            const float tolight[3] = {origin[0] - p[0][0], origin[1] - p[0][1], origin[2] - p[0][2]};
            float n[3];
            R_Cross(u, w, n);
            if ((inside || reaches) && R_Dot(n, tolight) > 0)
                marks.push_back(t);
        }
    }
    return marks;
}

// The capped volume's triangle count for those marks, from the volume builder.
int CappedTriangles(const model_t *m, const std::vector<int> &marks, const float origin[3], float distance)
{
    const shadowmesh_t *shadow = m->brush.shadowmesh;
    R_Shadow_ResetTriangleMarks(shadow->numtriangles);
    R_Shadow_PrepareVolume(shadow->numverts, int(marks.size()), marks.data());
    return R_Shadow_BuildCappedVolume(shadow->element3i, shadow->neighbor3i, shadow->vertex3f, nullptr,
                                      r_shadow_volume.shadowelements, r_shadow_volume.shadowvertices, distance,
                                      origin, nullptr, int(marks.size()), marks.data());
}

int ChainTriangles(const shadowmesh_t *mesh)
{
    int n = 0;
    for (; mesh; mesh = mesh->next)
        n += mesh->numtriangles;
    return n;
}

// The light-space side mask of a triangle of a mesh, without bias.
int TriangleSides(const mat4_t &worldtolight, const float *vertex3f, const int *element3i, int t)
{
    float p[3][3];
    for (int k = 0; k < 3; ++k)
        Mat4_TransformPoint(&worldtolight, vertex3f + 3 * element3i[3 * t + k], p[k]);
    return R_Shadow_TriangleSideMask(p[0], p[1], p[2], 0);
}

// Only the surfaces whose box lies in the plane x = planex cast: they take
// the texture "wall", every other texture casts nothing (and the floors
// that had "wall" take one of those). A plane no surface lies in leaves no
// caster.
void OnlyAWallCasts(model_t *m, float planex)
{
    texture_t *wall = nullptr, *other = nullptr;
    for (int i = 0; i < m->num_textures; ++i) {
        texture_t &t = m->data_textures[i];
        if (!std::strcmp(t.name, "wall")) {
            wall = &t;
        } else {
            t.basematerialflags |= MATERIALFLAG_NOSHADOW;
            other = &t;
        }
    }
    ASSERT_NE(wall, nullptr);
    ASSERT_NE(other, nullptr);
    for (int i = 0; i < m->num_surfaces; ++i) {
        model_surface_t &surf = m->data_surfaces[i];
        if (surf.mins[0] == planex && surf.maxs[0] == planex)
            surf.texture = wall;
        else if (surf.texture == wall)
            surf.texture = other;
    }
}

// The triangles the recorded element draws hand to the device.
int DrawnTriangles()
{
    int elements = 0;
    for (const std::string &call : GLRecord_Calls()) {
        int mode = 0, start = 0, end = 0, count = 0;
        if (std::sscanf(call.c_str(), "glDrawRangeElements(%d, %d, %d, %d,", &mode, &start, &end, &count) == 4 ||
            std::sscanf(call.c_str(), "glDrawElements(%d, %d,", &mode, &count) == 2)
            elements += count;
    }
    return elements / 3;
}

// Static lights compiled on the two-room map through the map's own compile
// operations.
class ModelCompile : public LightWorldFixture {
protected:
    void SetUp() override
    {
        LightWorldFixture::SetUp();
        world = UseWorld(Z1Map_TwoRooms(), "maps/tworooms.bsp", &entity);
        ASSERT_NE(world, nullptr);
        ASSERT_NE(world->brush.shadowmesh, nullptr);
        ASSERT_NE(world->brush.shadowmesh->neighbor3i, nullptr);
    }
    void TearDown() override
    {
        R_RTLight_FreeCompiled(&light);
        r_shadow = r_shadow_state_t{};     // its scratch goes with the renderer's pool
        R_Shadow_ClearVolumeState();
        LightWorldFixture::TearDown();
    }
    void Compile(float x, float y, float z, float radius, int shadowmode)
    {
        r_shadow.shadowmode = shadowmode;
        r_shadow.border = 0;
        r_shadow.maxsidesize = 512;
        mat4_t m;
        Mat4_CreateFromOriginAnglesScale(&m, x, y, z, 0, 0, 0, radius);
        const float color[3] = {1, 1, 1};
        R_RTLight_InitFromParams(&light, 1, &m, color, 0, nullptr, 1, 0, 0.25f, 0, 1, 1, LIGHTFLAG_REALTIMEMODE);
        R_RTLight_Compile(&light);
    }
    std::vector<int> CompiledSurfaces() const
    {
        return {light.static_surfacelist, light.static_surfacelist + light.static_numsurfaces};
    }
    model_t *world = nullptr;
    render_entity_t entity;
    rt_light_t light;
};

TEST_F(ModelCompile, TheVolumeCapsTheFacingCastersAndSkipsNoShadowSurfaces)
{
    const float distance = 2 * world->radius + 200;
    Compile(128, 128, 64, 200, 0);
    const std::vector<int> all = FacingCasters(world, CompiledSurfaces(), light.shadoworigin, light.cullmins,
                                               light.cullmaxs);
    ASSERT_GT(all.size(), 0u);
    const int alltriangles = CappedTriangles(world, all, light.shadoworigin, distance);
    EXPECT_EQ(ChainTriangles(light.static_meshchain_shadow_zfail), alltriangles);
    EXPECT_EQ(light.static_meshchain_shadow_shadowmap, nullptr);

    // The east wall alone casts: a smaller volume, of its triangles only.
    R_RTLight_FreeCompiled(&light);
    OnlyAWallCasts(world, 256);
    Compile(128, 128, 64, 200, 0);
    const std::vector<int> floor = FacingCasters(world, CompiledSurfaces(), light.shadoworigin, light.cullmins,
                                                 light.cullmaxs);
    ASSERT_GT(floor.size(), 0u);
    ASSERT_LT(floor.size(), all.size());
    EXPECT_EQ(ChainTriangles(light.static_meshchain_shadow_zfail),
              CappedTriangles(world, floor, light.shadoworigin, distance));

    // Nothing casts: no volume at all.
    R_RTLight_FreeCompiled(&light);
    OnlyAWallCasts(world, -1);
    Compile(128, 128, 64, 200, 0);
    EXPECT_GT(light.static_numsurfaces, 0);
    EXPECT_EQ(light.static_meshchain_shadow_zfail, nullptr);
}

TEST_F(ModelCompile, TheShadowMapMeshGroupsCastersBySideAndNarrowsTheSideMasks)
{
    // Only the east wall casts, far along +X from the light: on +X alone. The
    // room's other faces, lit but casting nothing, make every side a receiver.
    OnlyAWallCasts(world, 256);
    Compile(16, 128, 64, 250, 1);
    const shadowmesh_t *shadow = world->brush.shadowmesh;
    int casters = 0, receivers = 0, copies = 0;
    for (int t : FacingCasters(world, CompiledSurfaces(), light.shadoworigin, light.cullmins, light.cullmaxs)) {
        const int sides = TriangleSides(light.matrix_worldtolight, shadow->vertex3f, shadow->element3i, t);
        casters |= sides;
        copies += __builtin_popcount(unsigned(sides));
    }
    for (int number : CompiledSurfaces()) {
        world->data_surfaces[number].texture->basematerialflags &= ~MATERIALFLAG_NOSHADOW;
    }
    for (int t : FacingCasters(world, CompiledSurfaces(), light.shadoworigin, light.cullmins, light.cullmaxs))
        receivers |= TriangleSides(light.matrix_worldtolight, shadow->vertex3f, shadow->element3i, t);
    EXPECT_EQ(casters, 1);
    EXPECT_EQ(receivers, 63);
    EXPECT_EQ(light.static_shadowmap_casters, casters);
    EXPECT_EQ(light.static_shadowmap_receivers, receivers);
    EXPECT_EQ(light.static_meshchain_shadow_zfail, nullptr);

    const shadowmesh_t *mesh = light.static_meshchain_shadow_shadowmap;
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->next, nullptr);
    EXPECT_EQ(mesh->numtriangles, copies);
    int offset = 0;
    for (int side = 0; side < 6; ++side) {
        SCOPED_TRACE("side " + std::to_string(side));
        EXPECT_EQ(mesh->sideoffsets[side], offset);
        EXPECT_EQ(mesh->sidetotals[side] > 0, (casters >> side & 1) != 0);
        for (int t = offset; t < offset + mesh->sidetotals[side]; ++t)
            ASSERT_TRUE(TriangleSides(light.matrix_worldtolight, mesh->vertex3f, mesh->element3i, t) & 1 << side);
        offset += mesh->sidetotals[side];
    }
}

// The map's draw operations on Mesa, for the stencil volumes, the shadow
// maps and the water planes, with the scene's world entity current.
class ModelLightGL : public LevelViewTest {
protected:
    void SetUp() override
    {
        LevelViewTest::SetUp();
        if (HasFatalFailure())
            return;
        // The east walls take a texture of their own, one that is not animated.
        z1map_t map = Z1Map_TwoRooms();
        map.textures.push_back({"mirror"});
        for (z1map_room_t &room : map.rooms)
            room.walls[Z1MAP_WALL_EAST].texture = int(map.textures.size()) - 1;
        const z1map_file_t file = Z1Map_Make(map, Z1MAP_V29);
        dir.Write("maps/tworooms.bsp", std::string(file.bsp.begin(), file.bsp.end()));
        ASSERT_NE(LoadLevel("maps/tworooms.bsp"), nullptr);
        ASSERT_NE(world->brush.shadowmesh, nullptr);
        savedwater = r_fb.water;
        R_FrameData_BeginFrame();
        r_shadow.zfail_rendermode = LIGHTRENDERMODE_ZFAIL_SEPARATESTENCIL;
        r_refdef.view.cull_normal = GL_BACK;
        R_SurfState_ActivateModelEntity(&worldentity, false, false, false);
    }
    void TearDown() override
    {
        GLRecord_Stop();
        r_fb.water = savedwater;
        r_shadow = r_shadow_state_t{};
        R_Shadow_ClearVolumeState();       // its arrays go with the renderer's pool
        R_FrameData_FreeAll();
        LevelViewTest::TearDown();
    }
    // A point light's box and what it reaches.
    void Light(float x, float y, float z, float radius)
    {
        origin[0] = x;
        origin[1] = y;
        origin[2] = z;
        this->radius = radius;
        for (int k = 0; k < 3; ++k) {
            lightmins[k] = origin[k] - radius;
            lightmaxs[k] = origin[k] + radius;
        }
        surfaces = SearchLight(&worldentity, origin, radius).surfaces;
        ASSERT_FALSE(surfaces.empty());
        // The search leaves no surface entity current; the light passes make the world's current.
        R_SurfState_ActivateModelEntity(&worldentity, false, false, false);
    }
    // Materials resolve again after their flags change.
    void Refresh() const
    {
        for (int i = 0; i < world->num_textures; ++i)
            world->data_textures[i].lastupdate_counter = -1;
    }
    int Counter(r_counter_t c) const { return r_refdef.counters[c]; }
    std::vector<int> Marks() const
    {
        return {r_shadow_volume.marklist, r_shadow_volume.marklist + r_shadow_volume.nummarks};
    }
    // The surface of the model whose box lies in the plane x = planex and
    // whose texture is named texture.
    int SurfaceAt(float planex, const char *texture) const
    {
        for (int i = 0; i < world->num_surfaces; ++i) {
            const model_surface_t &surf = world->data_surfaces[i];
            if (surf.mins[0] <= planex && surf.maxs[0] >= planex && !std::strcmp(surf.texture->name, texture))
                return i;
        }
        ADD_FAILURE() << texture << " at x " << planex;
        return 0;
    }
    float origin[3] = {}, radius = 0, lightmins[3] = {}, lightmaxs[3] = {};
    std::vector<int> surfaces;
    water_state_t savedwater;
};

TEST_F(ModelLightGL, TheStencilVolumeMarksTheFacingCastersOfTheListedSurfaces)
{
    Light(128, 128, 64, 200);
    const float distance = 2 * world->radius + radius;
    const struct {
        const char *name;
        float onlyplane;                   // only surfaces in x = onlyplane cast; 0: every surface
    } rows[] = {{"every surface", 0}, {"no-shadow surfaces skipped", 256}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.onlyplane)
            OnlyAWallCasts(world, row.onlyplane);
        Refresh();
        const std::vector<int> want = FacingCasters(world, surfaces, origin, lightmins, lightmaxs);
        ASSERT_FALSE(want.empty());
        const int before = Counter(R_COUNTER_LIGHTS_SHADOWTRIANGLES);
        GLRecord_Clear();
        GLRecord_Start();
        world->DrawShadowVolume(&worldentity, origin, nullptr, radius, int(surfaces.size()), surfaces.data(),
                                lightmins, lightmaxs);
        GLRecord_Stop();
        EXPECT_EQ(Marks(), want);
        EXPECT_GE(GLRecord_Count("glDrawElements") + GLRecord_Count("glDrawRangeElements"), 1);
        EXPECT_EQ(Counter(R_COUNTER_LIGHTS_SHADOWTRIANGLES) - before, CappedTriangles(world, want, origin, distance));
    }
}

// A model without a shadow mesh casts from its render mesh at the entity's
// current vertices; the OBJ box's shadow mesh is set aside for that.
TEST_F(ModelLightGL, WithoutAShadowMeshTheVolumeComesFromTheCurrentVertices)
{
    dir.Write("models/box.obj", MeshFixture_OBJ(meshbox_t{}));
    model_t *box = nullptr;
    Capture_Printed([&] {
        box = Mod_ForName("models/box.obj", nullptr);
        Mod_LoadModel(box, true, true);
    });
    ASSERT_NE(box, nullptr);
    ASSERT_NE(box->brush.shadowmesh, nullptr);
    ASSERT_NE(box->surfmesh.data_neighbor3i, nullptr);
    render_entity_t ent = worldentity;
    ent.model = box;
    const float lightorigin[3] = {0, 0, box->normalmaxs[2] + 64}, lightradius = 300;
    float mins[3], maxs[3];
    for (int k = 0; k < 3; ++k) {
        mins[k] = lightorigin[k] - lightradius;
        maxs[k] = lightorigin[k] + lightradius;
    }
    std::vector<int> all(std::size_t(box->nummodelsurfaces));
    for (int i = 0; i < box->nummodelsurfaces; ++i)
        all[std::size_t(i)] = box->firstmodelsurface + i;
    // Mirrored about the box's middle height: the box in place, each triangle turned over.
    const model_mesh_t &mesh = box->surfmesh;
    std::vector<float> mirrored(mesh.data_vertex3f, mesh.data_vertex3f + 3 * mesh.num_vertices);
    for (std::size_t i = 2; i < mirrored.size(); i += 3)
        mirrored[i] = box->normalmins[2] + box->normalmaxs[2] - mirrored[i];
    const struct {
        const char *name;
        bool shadowmesh;
        float *positions;                  // the entity's current vertices
    } rows[] = {
        {"the shadow mesh", true, mesh.data_vertex3f},
        {"the render mesh", false, mesh.data_vertex3f},
        {"the render mesh as the entity's vertices stand", false, mirrored.data()},
    };
    shadowmesh_t *shadow = box->brush.shadowmesh;
    std::vector<int> seen[3];
    for (std::size_t r = 0; r < std::size(rows); ++r) {
        SCOPED_TRACE(rows[r].name);
        R_SurfState_ActivateModelEntity(&ent, false, false, false);
        r_surface.positions.data = rows[r].positions;
        r_surface.positions.buffer = nullptr;
        box->brush.shadowmesh = rows[r].shadowmesh ? shadow : nullptr;
        const std::vector<int> want =
            FacingCasters(box, all, lightorigin, mins, maxs, rows[r].shadowmesh ? nullptr : rows[r].positions);
        ASSERT_FALSE(want.empty());
        GLRecord_Clear();
        GLRecord_Start();
        box->DrawShadowVolume(&ent, lightorigin, nullptr, lightradius, int(all.size()), all.data(), mins, maxs);
        GLRecord_Stop();
        box->brush.shadowmesh = shadow;
        seen[r] = Marks();
        EXPECT_EQ(seen[r], want);
        EXPECT_GT(DrawnTriangles(), 0);
    }
    EXPECT_NE(seen[1], seen[2]);
    r_surface.entity = nullptr;
}

TEST_F(ModelLightGL, AVolumeOutsideTheModelOrWithoutNeighboursChangesNothing)
{
    Light(128, 128, 64, 200);
    R_Shadow_ResetTriangleMarks(4);
    R_Shadow_AppendMark(3);
    const float farmins[3] = {5000, 5000, 5000}, farmaxs[3] = {5100, 5100, 5100};
    GLRecord_Clear();
    GLRecord_Start();
    world->DrawShadowVolume(&worldentity, origin, nullptr, radius, int(surfaces.size()), surfaces.data(), farmins,
                            farmaxs);
    shadowmesh_t *shadow = world->brush.shadowmesh;
    int *neighbours = shadow->neighbor3i;
    shadow->neighbor3i = nullptr;
    world->DrawShadowVolume(&worldentity, origin, nullptr, radius, int(surfaces.size()), surfaces.data(), lightmins,
                            lightmaxs);
    shadow->neighbor3i = neighbours;
    // The render mesh of a map has no neighbours either.
    ASSERT_EQ(world->surfmesh.data_neighbor3i, nullptr);
    world->brush.shadowmesh = nullptr;
    world->DrawShadowVolume(&worldentity, origin, nullptr, radius, int(surfaces.size()), surfaces.data(), lightmins,
                            lightmaxs);
    world->brush.shadowmesh = shadow;
    GLRecord_Stop();
    EXPECT_TRUE(GLRecord_Calls().empty()) << GLRecord_Calls().front();
    EXPECT_EQ(Marks(), std::vector<int>{3});
}

// A door's volume is pushed back as its faces are, by the shadow offset
// plus the submodel offset, also when it is the first volume of the stencil
// pass; the shadow offset is put back after. The world's volume takes the
// shadow offset alone.
TEST_F(ModelLightGL, ASubmodelsVolumeTakesTheSubmodelPolygonOffset)
{
    const z1map_file_t file = Z1Map_Make(Z1Map_DoorRoom(), Z1MAP_V29);
    dir.Write("maps/doorroom.bsp", std::string(file.bsp.begin(), file.bsp.end()));
    ASSERT_NE(LoadLevel("maps/doorroom.bsp"), nullptr);
    ASSERT_GE(world->brush.numsubmodels, 2);
    model_t *door = world->brush.submodels[1];
    ASSERT_NE(door->brush.shadowmesh, nullptr);
    render_entity_t doorentity = worldentity;
    doorentity.model = door;
    r_refdef.shadow_offset_factor = 0.5f;
    r_refdef.shadow_offset_units = 3;
    Cvar_SetValueQuick(&r_polygonoffset_submodel_factor, 0.25f);
    const float lightorigin[3] = {32, 128, 48}, lightradius = 200;
    float mins[3], maxs[3];
    for (int k = 0; k < 3; ++k) {
        mins[k] = lightorigin[k] - lightradius;
        maxs[k] = lightorigin[k] + lightradius;
    }
    const struct {
        const char *name;
        render_entity_t *ent;
        bool begun;                        // the stencil pass entered before
        const char *atdraw;                // the offset the volume is drawn with
    } rows[] = {
        {"the door, the pass begun", &doorentity, true, "glPolygonOffset(0.75, 17)"},
        {"the door, the first volume of the pass", &doorentity, false, "glPolygonOffset(0.75, 17)"},
        {"the world", &worldentity, false, "glPolygonOffset(0.5, 3)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const model_t *m = row.ent->model;
        std::vector<int> list;
        for (int i = 0; i < m->nummodelsurfaces; ++i)
            list.push_back(m->firstmodelsurface + i);
        R_SurfState_ActivateModelEntity(row.ent, false, false, false);
        r_shadow.rendermode = LIGHTRENDERMODE_NONE;
        if (row.begun)
            R_Shadow_BeginStencilVolumes();
        GLRecord_Clear();
        GLRecord_Start();
        row.ent->model->DrawShadowVolume(row.ent, lightorigin, nullptr, lightradius, int(list.size()), list.data(),
                                         mins, maxs);
        GLRecord_Stop();
        std::string offset = "glPolygonOffset(0.5, 3)";
        int draws = 0;
        for (const std::string &call : GLRecord_Calls()) {
            if (call.rfind("glPolygonOffset(", 0) == 0)
                offset = call;
            if (call.rfind("glDrawRangeElements(", 0) == 0 || call.rfind("glDrawElements(", 0) == 0) {
                ++draws;
                EXPECT_EQ(offset, row.atdraw);
            }
        }
        EXPECT_GT(draws, 0);
        float factor = 0, units = 0;
        gl_entry.glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &factor);
        gl_entry.glGetFloatv(GL_POLYGON_OFFSET_UNITS, &units);
        EXPECT_EQ(factor, 0.5f);
        EXPECT_EQ(units, 3.0f);
    }
    Cvar_SetQuick(&r_polygonoffset_submodel_factor, r_polygonoffset_submodel_factor.defstring);
    r_surface.entity = nullptr;
}

TEST_F(ModelLightGL, ShadowMapCastersDrawInBatchesOfOneTextureForTheSide)
{
    // Both rooms' floors ("wall") and east walls ("mirror"), alternating.
    Light(272, 128, 64, 400);
    const int list[4] = {SurfaceAt(128, "wall"), SurfaceAt(256, "mirror"), SurfaceAt(416, "wall"),
                         SurfaceAt(544, "mirror")};
    const int side = 3;
    const unsigned char notsecond[4] = {1 << side, 0, 1 << side, 1 << side};
    const unsigned char none[4] = {};
    const struct {
        const char *name;
        const unsigned char *sides;
        bool mirrorcasts;
        int batches, triangles;
    } rows[] = {
        {"a batch per texture run", nullptr, true, 4, 8},
        {"a surface left out by its side does not end the batch", notsecond, true, 2, 6},
        {"no surface on the side", none, true, 0, 0},
        {"no-shadow surfaces skipped", nullptr, false, 2, 4},
    };
    texture_t *mirror = world->data_surfaces[list[1]].texture;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        mirror->basematerialflags = row.mirrorcasts ? mirror->basematerialflags & ~MATERIALFLAG_NOSHADOW
                                                    : mirror->basematerialflags | MATERIALFLAG_NOSHADOW;
        Refresh();
        const int batches = Counter(R_COUNTER_BATCH_BATCHES), triangles = Counter(R_COUNTER_LIGHTS_SHADOWTRIANGLES);
        const int dynamic = Counter(R_COUNTER_LIGHTS_DYNAMICSHADOWTRIANGLES);
        GLRecord_Clear();
        GLRecord_Start();
        world->DrawShadowMap(side, &worldentity, origin, nullptr, radius, 4, list, row.sides, lightmins, lightmaxs);
        GLRecord_Stop();
        EXPECT_EQ(Counter(R_COUNTER_BATCH_BATCHES) - batches, row.batches);
        EXPECT_EQ(Counter(R_COUNTER_LIGHTS_SHADOWTRIANGLES) - triangles, row.triangles);
        EXPECT_EQ(Counter(R_COUNTER_LIGHTS_DYNAMICSHADOWTRIANGLES) - dynamic, row.triangles);
        EXPECT_EQ(DrawnTriangles(), row.triangles);
    }
    // Two-sided casters draw without face culling, the others with the view's back faces culled.
    const std::uint32_t base = mirror->basematerialflags & ~MATERIALFLAG_NOSHADOW;
    for (const bool twosided : {true, false}) {
        SCOPED_TRACE(twosided ? "two-sided" : "one-sided");
        mirror->basematerialflags = twosided ? base | MATERIALFLAG_TWOSIDED : base;
        Refresh();
        GLRecord_Clear();
        GLRecord_Start();
        world->DrawShadowMap(side, &worldentity, origin, nullptr, radius, 1, &list[1], nullptr, lightmins, lightmaxs);
        GLRecord_Stop();
        EXPECT_EQ(DrawnTriangles(), 2);
        EXPECT_EQ(gl_entry.glIsEnabled(GL_CULL_FACE), twosided ? GL_FALSE : GL_TRUE);
        GLint mode = 0;
        gl_entry.glGetIntegerv(GL_CULL_FACE_MODE, &mode);
        if (!twosided) {
            EXPECT_EQ(mode, GL_BACK);
        }
    }
    // A light whose box misses the model draws nothing.
    const float farmins[3] = {5000, 5000, 5000}, farmaxs[3] = {5100, 5100, 5100};
    GLRecord_Clear();
    GLRecord_Start();
    world->DrawShadowMap(side, &worldentity, origin, nullptr, radius, 4, list, nullptr, farmins, farmaxs);
    GLRecord_Stop();
    EXPECT_TRUE(GLRecord_Calls().empty());
}

TEST_F(ModelLightGL, WaterPlanesComeFromVisibleWorldSurfacesAndTheEntitysOwn)
{
    // The east walls (x 256 and 544) reflect; only the first room's is in view.
    texture_t *mirror = world->data_surfaces[SurfaceAt(256, "mirror")].texture;
    mirror->basematerialflags |= MATERIALFLAG_REFLECT;
    std::vector<unsigned char> visible(std::size_t(world->num_surfaces), 1);
    visible[std::size_t(SurfaceAt(544, "mirror"))] = 0;
    r_refdef.world_surface_visible = visible.data();
    r_refdef.vis_surfaces = world->num_surfaces;
    render_entity_t other = worldentity;
    const struct {
        const char *name;
        render_entity_t *ent;
        int number;
        std::vector<float> planes;         // plane distances, in order
        int camera;
    } rows[] = {
        {"the world: visible surfaces, entity 0", &worldentity, 0, {256}, 0},
        {"a client-game entity: every surface, its number", &other, 40000, {256, 544}, 40000},
        {"a network entity: every surface, 0", &other, 5, {256, 544}, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        row.ent->entity_number = row.number;
        Refresh();
        r_fb.water.enabled = 1;
        r_fb.water.max_planes = WATER_MAX_PLANES;
        r_fb.water.plane_count = 0;
        R_Model_AddWaterPlanes(row.ent);
        EXPECT_EQ(r_surface.entity, nullptr);
        ASSERT_EQ(r_fb.water.plane_count, int(row.planes.size()));
        for (std::size_t i = 0; i < row.planes.size(); ++i) {
            const water_plane_t &p = r_fb.water.planes[i];
            EXPECT_EQ(p.camera_entity, row.camera);
            EXPECT_EQ(p.box_min[0], row.planes[i]);
            EXPECT_EQ(p.box_max[0], row.planes[i]);
            EXPECT_NE(p.material_flags & int(MATERIALFLAG_REFLECT), 0);
        }
    }
}


// The light pass over the map, seen from low in the first room's south-east
// corner: opaque runs are lit at once, blended ones queued and handed back
// by the queue in the order their categories and sort points give.
class ModelLightPass : public ModelLightGL {
protected:
    void SetUp() override
    {
        ModelLightGL::SetUp();
        if (HasFatalFailure())
            return;
        Palette_Init();
        std::fill(std::begin(r_refdef.scene.style_scale256), std::end(r_refdef.scene.style_scale256), 256);
        Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, 230, 20, 20, 0, 90, 0, 1);
        cl.cszh_draw_world = 1;
        SCR_UpdateScreen();                // the view's matrices and state
        mat4_t m;
        Mat4_CreateFromOriginAnglesScale(&m, 128, 128, 64, 0, 0, 0, 300);
        const float colour[3] = {1, 1, 1};
        R_RTLight_InitFromParams(&light, 0, &m, colour, 0, nullptr, 1, 0, 0.25f, 0, 1, 1, LIGHTFLAG_REALTIMEMODE);
        std::copy(colour, colour + 3, light.currentcolor);
        visible.assign(std::size_t(world->num_surfaces), 1);
        r_refdef.world_surface_visible = visible.data();
        r_refdef.vis_surfaces = world->num_surfaces;
    }
    void TearDown() override
    {
        cl.cszh_draw_world = 0;
        Cvar_SetQuick(&r_transparent_sortsurfacesbynearest, r_transparent_sortsurfacesbynearest.defstring);
        ModelLightGL::TearDown();
    }
    // The world surfaces the recorded draws came from, in order.
    std::vector<int> DrawnSurfaces() const
    {
        std::vector<int> drawn;
        for (const std::string &call : GLRecord_Calls()) {
            int mode = 0, start = 0;
            if (std::sscanf(call.c_str(), "glDrawRangeElements(%d, %d,", &mode, &start) != 2)
                continue;
            int found = -1;
            for (int i = 0; i < world->num_surfaces; ++i)
                if (world->data_surfaces[i].num_firstvertex == start)
                    found = i;
            drawn.push_back(found);
        }
        return drawn;
    }
    // Lights the list: the surfaces drawn at once, then those the queue hands back.
    std::pair<std::vector<int>, std::vector<int>> DrawLight(const std::vector<int> &list)
    {
        Refresh();
        MeshQueue_Reset();
        R_Shadow_BeginLightPass();
        R_Shadow_SetCurrentLight(&light);
        R_Shadow_SetupLightingMode(0, 0, 0, 0);
        R_Shadow_EntityToLightSpace(&worldentity);
        GLRecord_Clear();
        GLRecord_Start();
        world->DrawLight(&worldentity, int(list.size()), list.data(), nullptr);
        GLRecord_Stop();
        const std::vector<int> now = DrawnSurfaces();
        r_surface.entity = nullptr;
        R_Shadow_EndLightPass();
        GLRecord_Clear();
        GLRecord_Start();
        MeshQueue_DrawAll();
        GLRecord_Stop();
        return {now, DrawnSurfaces()};
    }
    rt_light_t light;
    std::vector<unsigned char> visible;
};

TEST_F(ModelLightPass, OpaqueRunsLightAtOnceAndBlendedOnesQueueByCategoryAndSortPoint)
{
    // Floor and east wall of each room. Seen from the corner, the first
    // room's floor has the nearer point, its east wall the nearer centre.
    const int fa = SurfaceAt(128, "wall"), ea = SurfaceAt(256, "mirror"), fb = SurfaceAt(416, "wall"),
              eb = SurfaceAt(544, "mirror");
    texture_t *wall = world->data_surfaces[fa].texture, *mirror = world->data_surfaces[ea].texture;
    const std::uint32_t wallbase = wall->basematerialflags, mirrorbase = mirror->basematerialflags;
    constexpr std::uint32_t blended = MATERIALFLAG_BLENDED | MATERIALFLAG_ALPHA;
    const struct {
        const char *name;
        std::uint32_t wallflags, mirrorflags;  // added to the base flags
        int nearest;                           // r_transparent_sortsurfacesbynearest
        int entityflags;
        int waterviews;
        std::vector<int> hidden;               // not visible in the view
        std::vector<int> list, now, queued;
    } rows[] = {
        {"opaque now, blended by distance", 0, blended, 1, 0, 0, {}, {fa, ea, fb, eb}, {fa, fb}, {eb, ea}},
        {"only the world's visible surfaces", 0, blended, 1, 0, 0, {fb, eb}, {fa, ea, fb, eb}, {fa}, {ea}},
        {"by the nearest points", blended, blended, 1, 0, 0, {}, {fa, ea}, {}, {ea, fa}},
        {"by the box centres", blended, blended, 0, 0, 0, {}, {fa, ea}, {}, {fa, ea}},
        {"a no-cull entity's in queue order", blended, blended, 1, ENTFLAG_NOCULL, 0, {}, {fa, ea}, {}, {fa, ea}},
        {"no depth test after the others", blended, MATERIALFLAG_NODEPTHTEST, 1, 0, 0, {}, {ea, fa}, {}, {fa, ea}},
        {"no real-time light: not lit", MATERIALFLAG_NOREALTIMELIGHT, blended, 1, 0, 0, {}, {fa, ea}, {}, {ea}},
        {"a water view hides the reflecting wall", 0, MATERIALFLAG_REFLECT, 1, 0, 1, {}, {fa, ea}, {fa}, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        wall->basematerialflags = wallbase | row.wallflags;
        mirror->basematerialflags = mirrorbase | row.mirrorflags;
        wall->transparentsort = mirror->transparentsort = 1;    // sorted by distance
        Cvar_SetValueQuick(&r_transparent_sortsurfacesbynearest, float(row.nearest));
        worldentity.render_flags = ENTFLAG_SHADOW | ENTFLAG_LIGHT | row.entityflags;
        r_fb.water.enabled = 1;
        r_fb.water.rendering_views = row.waterviews;
        std::fill(visible.begin(), visible.end(), 1);
        for (int s : row.hidden)
            visible[std::size_t(s)] = 0;
        const auto [now, queued] = DrawLight(row.list);
        EXPECT_EQ(now, row.now);
        EXPECT_EQ(queued, row.queued);
    }
    worldentity.render_flags = ENTFLAG_SHADOW | ENTFLAG_LIGHT;
}


// The depth pass draws with colour writes off and depth writes on, then
// gives back the view's colour channels with alpha; an animated model is
// left to the normal pass.
TEST_F(ModelLightPass, TheDepthPassWritesDepthOnlyAndSkipsAnimatedModels)
{
    const int savedmask[3] = {r_refdef.view.channel_mask[0], r_refdef.view.channel_mask[1],
                              r_refdef.view.channel_mask[2]};
    const int mask[3] = {1, 0, 1};
    std::copy(mask, mask + 3, r_refdef.view.channel_mask);
    for (const int animated : {0, 1}) {
        SCOPED_TRACE(animated ? "animated" : "still");
        world->surfmesh.isanimated = animated;
        GL_ColorMask(1, 1, 1, 1);
        GL_DepthMask(0);
        Refresh();
        GLRecord_Clear();
        GLRecord_Start();
        world->DrawDepth(&worldentity);
        GLRecord_Stop();
        if (animated) {
            EXPECT_TRUE(GLRecord_Calls().empty()) << GLRecord_Calls().front();
            continue;
        }
        std::string colourmask;
        int draws = 0;
        for (const std::string &call : GLRecord_Calls()) {
            if (call.rfind("glColorMask(", 0) == 0)
                colourmask = call;
            if (call.rfind("glDrawRangeElements(", 0) == 0 || call.rfind("glDrawElements(", 0) == 0) {
                ++draws;
                EXPECT_EQ(colourmask, "glColorMask(0, 0, 0, 0)");
            }
        }
        EXPECT_GT(draws, 0);
        GLboolean colour[4] = {}, depth = 0;
        gl_entry.glGetBooleanv(GL_COLOR_WRITEMASK, colour);
        gl_entry.glGetBooleanv(GL_DEPTH_WRITEMASK, &depth);
        EXPECT_EQ(std::vector<int>(colour, colour + 4), (std::vector<int>{1, 0, 1, 1}));
        EXPECT_TRUE(depth);
    }
    world->surfmesh.isanimated = 0;
    std::copy(savedmask, savedmask + 3, r_refdef.view.channel_mask);
}

}  // namespace
