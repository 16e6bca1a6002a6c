// modeldecompile: OBJ and MTL golden texts in both orientations, a map
// sub-model, the round trip through the OBJ loader, SMD files with one to
// four weights, the scene merge into scripts and framegroups, and names from
// a crafted model that must not leave the game directory or add lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "models/meshmodel_fixture.h"
#include "models/model_export.h"

namespace {

class ModelExport : public MeshModelFixture {
protected:
    // Runs the command as if typed at the console and returns what it printed. The quotes keep the
    // name a single argument.
    static std::string Decompile(const std::string &name)
    {
        return Capture_Printed([&] { Cmd_ExecuteString(("modeldecompile \"" + name + "\"").c_str(), CMD_SRC_CONSOLE, true); });
    }

    // Every file under the game directory, as names relative to it.
    std::vector<std::string> Files() const
    {
        // Directories are passed over, so an empty one left behind does not count as output.
        std::vector<std::string> out;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path()))
            if (entry.is_regular_file())
                out.push_back(std::filesystem::relative(entry.path(), dir.path()).string());
        // Directory iteration has no fixed order; sorting makes the result repeatable.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Splits at newlines and drops them. A newline at the very end adds no empty last element, so
    // "a\nb\n" gives two lines; the checks on line counts depend on this.
    static std::vector<std::string> Lines(const std::string &text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
};

// A skeletal model built in its record: two bones, poses whose root origin
// is (pose, 0, 0), one surface of one triangle per vertex group.
struct handskeleton_t {
    // One animation scene: count poses starting at pose first, played at fps, with loop as 1 or 0.
    struct scene_t {
        const char *name;
        int first, count;
        float fps;
        int loop;
    };
    std::vector<scene_t> scenes;
    // Scenes refer to poses by number, so this must be greater than the last pose any of them
    // uses.
    int poses = 21;
    std::vector<skeletal_blend_t> blends;  // vertex v > 0 uses blend v - 1; vertex 0 bone 1
    const char *material = "skin";
    const char *bone = "arm";              // the second bone's name
};

// Fills in the cache entry that Mod_ForName returns, so the command later finds the model by name
// with no file on disk. The arrays come from the model's own pool. Only non-zero values are
// written, which relies on Mem_Alloc handing out zeroed memory: the y and z of the vertices, for
// example, are never set.
model_t *ModelExport_HandSkeletal(const char *name, const handskeleton_t &h)
{
    model_t *mod = Mod_ForName(name, nullptr);
    // There is no file to read behind this name, so the entry is marked as loaded by hand.
    mod->loaded = 1;
    mod->type = mod_alias;
    mod->mempool = Mem_AllocPool(name, 0, nullptr);
    auto alloc = [&](std::size_t bytes) { return Mem_Alloc(mod->mempool, nullptr, bytes); };
    mod->num_bones = 2;
    mod->data_bones = static_cast<model_bone_t *>(alloc(2 * sizeof(model_bone_t)));
    std::snprintf(mod->data_bones[0].name, sizeof(mod->data_bones[0].name), "root");
    std::snprintf(mod->data_bones[1].name, sizeof(mod->data_bones[1].name), "%s", h.bone);
    mod->data_bones[0].parent = -1;
    mod->data_bones[1].parent = 0;
    mod->num_poses = h.poses;
    mod->num_posescale = 0.5f;
    mod->data_poses7s = static_cast<short *>(alloc(sizeof(short) * 7 * 2 * std::size_t(h.poses)));
    for (int p = 0; p < h.poses; p++)
        for (int b = 0; b < 2; b++) {
            // Seven shorts make one bone's pose, with bones stored together per pose: bone 1 of
            // pose 3 starts at 7 * (2 * 3 + 1) = 49.
            short *pose = mod->data_poses7s + 7 * (2 * p + b);
            // Pose 10 stores 20, which scales to the x=10 that the scene merge test looks for.
            // Both bones get the same values.
            pose[0] = short(2 * p);            // origin x = p with the scale 0.5
            // A quaternion and its negative are the same rotation, so a w of -1 turns nothing.
            pose[6] = -32767;                  // identity rotation
        }
    model_mesh_t &mesh = mod->surfmesh;
    const int vertices = 1 + int(h.blends.size());
    // Rounds up to whole triangles: no blends give one vertex and one triangle, five blends give
    // six vertices and two triangles.
    const int triangles = (vertices + 2) / 3;
    mesh.num_vertices = 3 * triangles;
    mesh.num_triangles = triangles;
    mesh.data_vertex3f = static_cast<float *>(alloc(sizeof(float) * 3 * mesh.num_vertices));
    mesh.data_normal3f = static_cast<float *>(alloc(sizeof(float) * 3 * mesh.num_vertices));
    mesh.data_texcoordtexture2f = static_cast<float *>(alloc(sizeof(float) * 2 * mesh.num_vertices));
    mesh.data_element3i = static_cast<int *>(alloc(sizeof(int) * 3 * triangles));
    mesh.data_vertexblend = static_cast<std::uint16_t *>(alloc(sizeof(std::uint16_t) * mesh.num_vertices));
    for (int v = 0; v < mesh.num_vertices; v++) {
        mesh.data_vertex3f[3 * v] = float(v);
        mesh.data_normal3f[3 * v + 2] = 1;
        mesh.data_texcoordtexture2f[2 * v + 1] = 0.25f;
        // Numbers below num_bones name a bone directly and higher ones a blend, counted from
        // num_bones. With two bones, vertex 1 gets 2 for blend 0 and vertex 5 gets 6 for blend 4.
        // Vertices that only pad the last triangle use bone 1, like vertex 0.
        mesh.data_vertexblend[v] = std::uint16_t(v == 0 || v > int(h.blends.size()) ? 1 : 2 + (v - 1));
        mesh.data_element3i[v] = v;
    }
    mesh.num_blends = int(h.blends.size());
    // The extra element keeps the request above zero bytes when there are no blends.
    mesh.data_blends = static_cast<skeletal_blend_t *>(alloc(sizeof(skeletal_blend_t) * (h.blends.size() + 1)));
    std::copy(h.blends.begin(), h.blends.end(), mesh.data_blends);
    mod->num_textures = 1;
    mod->data_textures = static_cast<texture_t *>(alloc(sizeof(texture_t)));
    std::snprintf(mod->data_textures[0].name, sizeof(mod->data_textures[0].name), "%s", h.material);
    mod->num_surfaces = mod->nummodelsurfaces = 1;
    mod->data_surfaces = static_cast<model_surface_t *>(alloc(sizeof(model_surface_t)));
    mod->data_surfaces[0].texture = mod->data_textures;
    mod->data_surfaces[0].num_triangles = triangles;
    mod->data_surfaces[0].num_vertices = mesh.num_vertices;
    // Without scenes this is 0, the case in which no framegroups file may appear.
    mod->numframes = int(h.scenes.size());
    mod->animscenes = static_cast<animscene_t *>(alloc(sizeof(animscene_t) * (h.scenes.size() + 1)));
    for (std::size_t i = 0; i < h.scenes.size(); i++) {
        animscene_t &s = mod->animscenes[i];
        std::snprintf(s.name, sizeof(s.name), "%s", h.scenes[i].name);
        s.firstframe = h.scenes[i].first;
        s.framecount = h.scenes[i].count;
        s.framerate = h.scenes[i].fps;
        s.loop = h.scenes[i].loop;
    }
    return mod;
}

// The whole MTL entry expected for the material "skin", including its closing blank line. The
// image name is the material name with .tga added.
constexpr const char *MTL_SKIN = "newmtl skin\nNs 96.078431\nKa 0 0 0\nKd 0.64 0.64 0.64\nKs 0.5 0.5 0.5\nNi 1\n"
                                 "d 1\nillum 2\nmap_Kd skin.tga\n\n";

// With orientation 1 the second and third coordinates trade places on loading and again on export:
// "v 1 3 2" is (1, 2, 3) in the mesh and is written as 1 3 2. With 0 the coordinates pass
// unchanged and the winding is turned instead: face 1 3 2 loads as triangle (0, 1, 2) and is
// written as 1 3 2 again.
TEST_F(ModelExport, ObjAndMtlGoldenInBothOrientations)
{
    // The mesh holds vertex (1, 2, 3) first and triangle (0, 1, 2) in both cases.
    const struct {
        const char *orientation;
        const char *source;
        // The sources share one vt and one vn among all corners, but the export writes a pair for
        // every vertex, so its faces read 1/1/1 2/2/2 3/3/3.
        const char *obj;
    } cases[] = {
        {"1", "mtllib tri.mtl\nv 1 3 2\nv 4 6 5\nv 7 9 8\nvt 0.25 0.75\nvn 0 1 0\nusemtl skin\nf 1/1/1 2/1/1 3/1/1\n",
         "# model exported from models/tri.obj by glimmerfen engine\n# 3 vertices, 1 faces, 1 surfaces\n"
         "mtllib models/tri_decompiled.mtl\n"
         "v 1.000000 3.000000 2.000000\nvn 0.000000 1.000000 0.000000\nvt 0.250000 0.750000\n"
         "v 4.000000 6.000000 5.000000\nvn 0.000000 1.000000 0.000000\nvt 0.250000 0.750000\n"
         "v 7.000000 9.000000 8.000000\nvn 0.000000 1.000000 0.000000\nvt 0.250000 0.750000\n"
         "o 0\nusemtl skin\nf 1/1/1 2/2/2 3/3/3\n"},
        {"0", "mtllib tri.mtl\nv 1 2 3\nv 4 5 6\nv 7 8 9\nvt 0.25 0.75\nvn 0 1 0\nusemtl skin\nf 1/1/1 3/1/1 2/1/1\n",
         "# model exported from models/tri.obj by glimmerfen engine\n# 3 vertices, 1 faces, 1 surfaces\n"
         "mtllib models/tri_decompiled.mtl\n"
         "v 1.000000 2.000000 3.000000\nvn 0.000000 1.000000 0.000000\nvt 0.250000 0.750000\n"
         "v 4.000000 5.000000 6.000000\nvn 0.000000 1.000000 0.000000\nvt 0.250000 0.750000\n"
         "v 7.000000 8.000000 9.000000\nvn 0.000000 1.000000 0.000000\nvt 0.250000 0.750000\n"
         "o 0\nusemtl skin\nf 1/1/1 3/3/3 2/2/2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.orientation);
        Cvar_SetQuick(&mod_obj_orientation, c.orientation);
        const z1bsp_load_t load = LoadText("models/tri.obj", c.source);
        ASSERT_EQ(load.mod->surfmesh.num_triangles, 1);
        const float *v = load.mod->surfmesh.data_vertex3f;
        const int *e = load.mod->surfmesh.data_element3i;
        // The mesh is checked before the export; otherwise an error in the loader could cancel out
        // the same error in the exporter.
        EXPECT_EQ((std::vector<float>{v[0], v[1], v[2]}), (std::vector<float>{1, 2, 3}));
        EXPECT_EQ((std::vector<int>{e[0], e[1], e[2]}), (std::vector<int>{0, 1, 2}));
        const std::string printed = Decompile("models/tri.obj");
        EXPECT_EQ(dir.Read("models/tri_decompiled.obj"), c.obj);
        EXPECT_EQ(dir.Read("models/tri_decompiled.mtl"),
                  std::string("# mtllib for models/tri.obj exported by glimmerfen engine\n") + MTL_SKIN);
        // The byte count in the message must equal the length of the expected OBJ text.
        EXPECT_NE(printed.find("Wrote models/tri_decompiled.obj (" + std::to_string(std::strlen(c.obj)) +
                               " bytes, 3 vertices, 1 faces, 1 surfaces with 1 distinct textures)\n"),
                  std::string::npos)
            << printed;
        // The next round loads a different source under the same name, so the old model has to go
        // first.
        Mod_UnloadModel(load.mod);
    }
}

TEST_F(ModelExport, ExportedMeshLoadsBackWithTheSameTriangles)
{
    for (const char *orientation : {"1", "0"}) {
        SCOPED_TRACE(orientation);
        Cvar_SetQuick(&mod_obj_orientation, orientation);
        const z1bsp_load_t box = LoadFile("models/box.mdl", MeshFixture_MDL());
        ASSERT_GT(box.mod->surfmesh.num_triangles, 0);
        Decompile("models/box.mdl");
        const z1bsp_load_t back = LoadName("models/box_decompiled.obj");
        ASSERT_EQ(back.mod->surfmesh.num_triangles, box.mod->surfmesh.num_triangles);
        // Positions are compared corner by corner through the element arrays. The two meshes may
        // number their vertices differently, but a changed triangle order or winding would fail.
        for (int i = 0; i < 3 * box.mod->surfmesh.num_triangles; i++)
            for (int k = 0; k < 3; k++)
                ASSERT_FLOAT_EQ(back.mod->surfmesh.data_vertex3f[3 * back.mod->surfmesh.data_element3i[i] + k],
                                box.mod->surfmesh.data_vertex3f[3 * box.mod->surfmesh.data_element3i[i] + k])
                    << "corner " << i;
        Mod_UnloadModel(back.mod);
        Mod_UnloadModel(box.mod);
    }
}

TEST_F(ModelExport, MapSubmodelGoesBesideTheMapName)
{
    const z1bsp_load_t map = Load(Z1Map_Make(Z1Map_DoorRoom(), Z1MAP_V29));
    ASSERT_EQ(map.error, "");
    cl.worldmodel = map.mod;
    // A sub-model's name means nothing by itself, so the lookup also names the map it belongs to.
    const model_t *sub = Mod_ForName("*1", "maps/room.bsp");
    const std::string printed = Decompile("*1");
    // The name "*1" has no directory, so the output goes into one named after the map without its
    // extension: maps/room.bsp gives maps/room/.
    const std::string obj = dir.Read("maps/room/*1_decompiled.obj");
    ASSERT_FALSE(obj.empty()) << printed;
    EXPECT_TRUE(dir.Exists("maps/room/*1_decompiled.mtl"));
    EXPECT_EQ(obj.rfind("# model exported from *1 by glimmerfen engine\n", 0), 0u);
    // Faces of the block's own surfaces only, under object 0 onwards.
    int faces = 0;
    // Finding the text at position 0 tests for a line that starts with "f ", and the result adds 0
    // or 1.
    for (const std::string &line : Lines(obj))
        faces += line.rfind("f ", 0) == 0;
    int expected = 0;
    // A model that lists no submodels counts as its own single object, so the loop runs at least
    // once.
    for (int i = 0; i < std::max(sub->brush.numsubmodels, 1); i++) {
        const model_t *object = sub->brush.numsubmodels ? sub->brush.submodels[i] : sub;
        // The sorted list holds indices into the surface array shared by the objects, so the
        // object's own list selects which of those surfaces count.
        for (int s = 0; s < object->nummodelsurfaces; s++)
            expected += sub->data_surfaces[object->sortedmodelsurfaces[s]].num_triangles;
    }
    EXPECT_EQ(faces, expected);
    // Two counts of zero would also be equal; this makes sure something was exported.
    EXPECT_GT(faces, 0);
}

TEST_F(ModelExport, UsageAndEmptyModels)
{
    // No name, two names and an empty name must each print the usage line and nothing else.
    for (const char *line : {"modeldecompile", "modeldecompile a b", "modeldecompile \"\""})
        EXPECT_EQ(Capture_Printed([&] { Cmd_ExecuteString(line, CMD_SRC_CONSOLE, true); }),
                  "usage: modeldecompile <filename>\n");
    // A name without a file still reaches the export and is reported there as an empty model; no
    // file may be written for it.
    EXPECT_NE(Decompile("models/none.obj").find("Empty model (or sprite)\n"), std::string::npos);
    EXPECT_TRUE(Files().empty());
}

TEST_F(ModelExport, SmdWeightLinesForOneToFourWeights)
{
    handskeleton_t h;
    h.poses = 1;
    // An entry is four bone indices, then four weights that add up to 255. The file shows weight /
    // 255, so 128 becomes 0.501961 and 63 becomes 0.247059.
    h.blends = {
        {{0, 1, 0, 0}, {255, 0, 0, 0}},        // one weight: the plain line, first bone
        {{1, 0, 0, 0}, {128, 127, 0, 0}},
        {{0, 1, 0, 0}, {85, 85, 85, 0}},       // third bone index 0 but weighted
        {{1, 0, 1, 0}, {64, 64, 64, 63}},
        {{1, 0, 0, 0}, {0, 255, 0, 0}},        // last non-zero weight counts
    };
    ModelExport_HandSkeletal("models/hand.iqm", h);
    Decompile("models/hand.iqm");
    const std::vector<std::string> lines = Lines(dir.Read("models/hand_decompiled/ref1.smd"));
    // Each triangle lists its vertices backwards, so x runs 2, 1, 0 and then 5, 4, 3. The texture
    // coordinate 0.25 comes out as 1 - 0.25 = 0.75. The number after it counts weights up to the
    // last non-zero one, and a vertex with one bone has no such list. The leading number is the
    // first bone index even when its weight is 0, as for the vertex at x 5.
    const std::vector<std::string> expected = {
        "version 1", "nodes", "  0 \"root\"  -1", "  1 \"arm\"   0", "end", "skeleton", "time 0",
        "  0 0.000000 0.000000 0.000000 -0.000000 -0.000000 0.000000",
        "  1 0.000000 0.000000 0.000000 -0.000000 -0.000000 0.000000", "end", "triangles",
        "skin",
        "  1 2.000000 0.000000 0.000000 0.000000 0.000000 1.000000 0.000000 0.750000 2 1 0.501961 0 0.498039",
        "  0 1.000000 0.000000 0.000000 0.000000 0.000000 1.000000 0.000000 0.750000",
        "  1 0.000000 0.000000 0.000000 0.000000 0.000000 1.000000 0.000000 0.750000",
        "skin",
        "  1 5.000000 0.000000 0.000000 0.000000 0.000000 1.000000 0.000000 0.750000 2 1 0.000000 0 1.000000",
        "  1 4.000000 0.000000 0.000000 0.000000 0.000000 1.000000 0.000000 0.750000 4 1 0.250980 0 0.250980 1 "
        "0.250980 0 0.247059",
        "  0 3.000000 0.000000 0.000000 0.000000 0.000000 1.000000 0.000000 0.750000 3 0 0.333333 1 0.333333 0 "
        "0.333333",
        "end",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(ModelExport, SingleFrameScenesMergeIntoOneFile)
{
    handskeleton_t h;
    // Successive single-frame scenes whose names differ only in the final number become one,
    // without the number and its underscore: idle_1 to idle_3 give idle. A lone pose7 keeps its
    // full name. The last scene, turn, comes out with poses 22 and 23, the end of the 24 poses,
    // although its own count is 1.
    h.scenes = {{"idle_1", 10, 1, 10, 1}, {"idle_2", 11, 1, 10, 1}, {"idle_3", 12, 1, 10, 1},
                {"walk", 13, 8, 15, 0}, {"pose7", 21, 1, 20, 1}, {"turn", 22, 1, 20, 1}};
    h.poses = 24;
    ModelExport_HandSkeletal("models/hand.iqm", h);
    const std::string printed = Decompile("models/hand.iqm");
    // Joins each time line with the root's x from the line below it. In "  0 10.000000" the two
    // characters at position 4 are "10", so the poses used must have two digits.
    auto times = [&](const std::string &file) {
        std::vector<std::string> out;
        const std::vector<std::string> lines = Lines(dir.Read("models/hand_decompiled/" + file));
        // Adding 1 to i, not taking 1 from the size, keeps the bound right for an empty list,
        // where an unsigned 0 - 1 would wrap around.
        for (std::size_t i = 0; i + 1 < lines.size(); i++)
            if (lines[i].rfind("time ", 0) == 0)
                out.push_back(lines[i] + " x=" + lines[i + 1].substr(4, 2));
        return out;
    };
    EXPECT_EQ(times("idle.smd"), (std::vector<std::string>{"time 0 x=10", "time 1 x=11", "time 2 x=12"}));
    EXPECT_EQ(times("walk.smd").size(), 8u);
    EXPECT_EQ(times("walk.smd").front(), "time 0 x=13");
    EXPECT_EQ(times("walk.smd").back(), "time 7 x=20");
    EXPECT_EQ(times("pose7.smd"), (std::vector<std::string>{"time 0 x=21"}));
    EXPECT_EQ(times("turn.smd"), (std::vector<std::string>{"time 0 x=22", "time 1 x=23"}));
    // A line holds first pose, pose count, rate and loop flag, so the three idle scenes become "10
    // 3".
    EXPECT_EQ(dir.Read("models/hand_decompiled.framegroups"),
              "10 3 10.000000 1 // idle\n13 8 15.000000 0 // walk\n21 1 20.000000 1 // pose7\n"
              "22 2 20.000000 1 // turn\n");
    // Both scripts end in the same scene lines. Looping goes unmentioned and only walk, with loop
    // 0, is marked noloop.
    const std::string scenes = "scene idle.smd fps 10\nscene walk.smd fps 15 noloop\nscene pose7.smd fps 20\n"
                               "scene turn.smd fps 20\n";
    EXPECT_EQ(dir.Read("models/hand_decompiled/out_hrn.txt"),
              "output out.hrn\nscale 1\norigin 0 0 0\nmesh ref1.smd\n" + scenes);
    EXPECT_EQ(dir.Read("models/hand_decompiled/out_vxm.txt"),
              "outputdir .\nmodel out\nscale 1\norigin 0 0 0\nscene ref1.smd\n" + scenes);
    EXPECT_NE(printed.find("Wrote models/hand_decompiled/idle.smd ("), std::string::npos) << printed;
    EXPECT_NE(printed.find(" bytes, 2 nodes, 3 frames, 0 triangles)\n"), std::string::npos) << printed;
}

TEST_F(ModelExport, SkeletalModelWithoutScenesWritesNoFramegroups)
{
    // The default record has 21 poses but no scenes, so the scripts stop at the reference mesh.
    ModelExport_HandSkeletal("models/hand.iqm", {});
    Decompile("models/hand.iqm");
    EXPECT_TRUE(dir.Exists("models/hand_decompiled/ref1.smd"));
    EXPECT_EQ(dir.Read("models/hand_decompiled/out_hrn.txt"), "output out.hrn\nscale 1\norigin 0 0 0\nmesh ref1.smd\n");
    EXPECT_EQ(dir.Read("models/hand_decompiled/out_vxm.txt"),
              "outputdir .\nmodel out\nscale 1\norigin 0 0 0\nscene ref1.smd\n");
    EXPECT_FALSE(dir.Exists("models/hand_decompiled.framegroups"));
}

TEST_F(ModelExport, CraftedNamesStayInsideTheGameDirectory)
{
    handskeleton_t h;
    // These names try a path upwards, a subdirectory, a newline that would begin a script line of
    // its own, and a quote.
    h.scenes = {{"../../evil", 0, 2, 10, 1}, {"a/b", 2, 2, 10, 1}, {"x\nmesh pwn.smd", 4, 2, 10, 1},
                {"q\"z", 6, 2, 10, 1}};
    h.poses = 8;
    h.material = "sk\nin\x01";
    h.bone = "ar\nend\x7f";
    ModelExport_HandSkeletal("models/hand.iqm", h);
    const std::string printed = Decompile("models/hand.iqm");
    // Files returns relative names, so anything written elsewhere in the game directory fails this
    // prefix test.
    for (const std::string &file : Files())
        EXPECT_EQ(file.rfind("models/hand_decompiled", 0), 0u) << file;
    // The dots survive the cleaning; the file system refuses the "..".
    EXPECT_NE(printed.find("FS_WriteFile: failed on models/hand_decompiled/.._.._evil.smd\n"), std::string::npos)
        << printed;
    // Slash, newline, space and quote each become an underscore, while dots stay. The extension is
    // then added as usual, hence the doubled .smd.smd.
    EXPECT_TRUE(dir.Exists("models/hand_decompiled/a_b.smd"));
    EXPECT_TRUE(dir.Exists("models/hand_decompiled/x_mesh_pwn.smd.smd"));
    EXPECT_TRUE(dir.Exists("models/hand_decompiled/q_z.smd"));
    const std::vector<std::string> script = Lines(dir.Read("models/hand_decompiled/out_hrn.txt"));
    // Four header lines and four scenes make 8, so the newline in a name added none. The scene
    // whose file was refused still has its line.
    ASSERT_EQ(script.size(), 8u);
    for (std::size_t i = 4; i < script.size(); i++)
        EXPECT_EQ(script[i].rfind("scene ", 0), 0u) << script[i];
    EXPECT_EQ(Lines(dir.Read("models/hand_decompiled.framegroups")).size(), 4u);
    // The newline and the control character in the material name each turn into one underscore,
    // and the MTL, OBJ and SMD files must agree on the result.
    EXPECT_NE(dir.Read("models/hand_decompiled.mtl").find("newmtl sk_in_\n"), std::string::npos);
    EXPECT_NE(dir.Read("models/hand_decompiled.obj").find("usemtl sk_in_\n"), std::string::npos);
    const std::string reference = dir.Read("models/hand_decompiled/ref1.smd");
    EXPECT_NE(reference.find("triangles\nsk_in_\n"), std::string::npos);
    EXPECT_NE(reference.find("nodes\n  0 \"root\"  -1\n  1 \"ar_end_\"   0\nend\n"), std::string::npos) << reference;
}

TEST_F(ModelExport, WritesRefuseNamesLeavingTheGameDirectory)
{
    // One name climbs out with "..", the other is an absolute path; both must be turned down
    // before anything is written.
    for (const char *name : {"../outside/m.iqm", "/tmp/m.iqm"}) {
        SCOPED_TRACE(name);
        ModelExport_HandSkeletal(name, {});
        const std::string printed = Decompile(name);
        EXPECT_NE(printed.find("nasty filename rejected"), std::string::npos) << printed;
        EXPECT_TRUE(Files().empty());
    }
    // Files sees only the game directory, so the places outside it that the names point to are
    // checked on disk directly.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()) / ".." / "outside"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/m_decompiled.mtl"));
}

}  // namespace
