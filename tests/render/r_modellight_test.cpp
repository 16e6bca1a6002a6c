// A map's light and shadow operations on a generated two-room map: the
// compiled volume and side-grouped shadow-map meshes of a static light, and
// on Mesa the stencil volume's marks, the shadow-map batches per texture
// with side masks, and the water planes the model hands over.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/level_view.h"
#include "fixtures/z1map_fixture.h"
#include "light_world_fixture.h"
#include "models/model_mesh.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_framedata.h"
#include "render/r_lightinfo.h"
#include "render/r_material.h"
#include "render/r_screentargets.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_sidemask.h"
#include "render/r_shadow_volume.h"
#include "render/r_surfstate.h"
#include "render/r_vec3.h"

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

// The shadow-mesh triangles of the listed casting surfaces that face a point
// light and reach its box, in list order: what the volume is made of.
std::vector<int> FacingCasters(const model_t *m, const std::vector<int> &surfaces, const float origin[3],
                               const float lightmins[3], const float lightmaxs[3])
{
    const shadowmesh_t *shadow = m->brush.shadowmesh;
    std::vector<int> marks;
    for (int number : surfaces) {
        const model_surface_t &surf = m->data_surfaces[number];
        if (surf.texture->basematerialflags & MATERIALFLAG_NOSHADOW)
            continue;
        const bool inside = std::equal(surf.mins, surf.mins + 3, lightmins, std::greater_equal<float>()) &&
                            std::equal(surf.maxs, surf.maxs + 3, lightmaxs, std::less_equal<float>());
        for (int t = surf.num_firstshadowmeshtriangle; t < surf.num_firstshadowmeshtriangle + surf.num_triangles;
             ++t) {
            const float *p[3];
            for (int k = 0; k < 3; ++k)
                p[k] = shadow->vertex3f + 3 * shadow->element3i[3 * t + k];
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

// Static lights compiled on the two-room map through the map's own compile
// operations.
class ModelCompile : public LightWorldFixture {
protected:
    void SetUp() override
    {
        LightWorldFixture::SetUp();
        const z1bsp_load_t load = Load(Z1Map_Make(Z1Map_TwoRooms(), Z1MAP_V29), "maps/tworooms.bsp");
        ASSERT_EQ(load.error, "");
        world = load.mod;
        entity.model = world;
        r_refdef.scene.world_entity = &entity;
        r_refdef.scene.world_model = world;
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

}  // namespace
