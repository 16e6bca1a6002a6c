// Mesh models and sprites on broken files: every prefix of each fixture, the
// counts and offsets that point outside the file, a bounded random mutation
// loop (each refused with a host error or loaded, never read past the bytes),
// and a dedicated server that loads the geometry without skins.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>

#include "models/meshmodel_fixture.h"
#include "render/r_skinframe.h"

namespace {

// One intact file and the name it is loaded under. The tests cut or alter copies of the bytes and
// leave these as they are.
struct fixture_case_t {
    const char *name;
    std::vector<std::uint8_t> bytes;
    bool text;                             // OBJ: every prefix is a valid text
};

// The names are more than labels: they are passed to the loader choice, and the prefix test takes
// a first letter of 's' to mean a sprite. A new mesh fixture must not start with that letter.
std::vector<fixture_case_t> AllFixtures()
{
    const std::string obj = MeshFixture_OBJ(meshbox_t{}, 1);
    return {
        {"progs/box.mdl", MeshFixture_MDL().bytes, false},
        {"models/box.md2", MeshFixture_MD2().bytes, false},
        {"models/box.md3", MeshFixture_JDP3().bytes, false},
        {"sprites/v1.spr", MeshFixture_JDSP(1).bytes, false},
        {"sprites/v2.spr", MeshFixture_JDSP(2, 3).bytes, false},
        {"sprites/v32.spr", MeshFixture_JDSP(32).bytes, false},
        {"sprites/s.sp2", MeshFixture_JDS2("sprites/s", 2, 4, 4).bytes, false},
        {"models/box.obj", std::vector<std::uint8_t>(obj.begin(), obj.end()), true},
    };
}

// Adds a direct way into the loaders, past the file system, so that thousands of altered files can
// be tried in a row.
class AliasRobustness : public MeshModelFixture {
protected:
    // The loader of the name's row run on a copy of exactly the bytes (NUL
    // after them, as file loading gives); the host error's message or "".
    static std::string LoadMemory(const char *name, const std::uint8_t *data, std::size_t size, int *triangles)
    {
        // The same name is used again and again, so whatever an earlier load left in the model is
        // unloaded before the next one.
        model_t *mod = Mod_ForName(name, nullptr);
        if (mod->mempool)
            Mod_UnloadModel(mod);
        // A block of its own with just one byte to spare, so that a memory checker can catch a
        // loader that reads further.
        const auto bytes = std::make_unique<unsigned char[]>(size + 1);
        std::memcpy(bytes.get(), data, size);
        bytes[size] = 0;
        const mod_loaderrow_t *row = Mod_ChooseLoader(name, bytes.get(), std::int64_t(size));
        // This counts as a refusal for the callers, since the text is not empty. The triangle
        // count is not written on this path, which is why callers set it beforehand.
        if (!row || !row->load)
            return "no loader";
        // The pool and loadmodel must be in place before the loader runs, as it fills in the model
        // they belong to.
        mod->mempool = Mem_AllocPool(name, 0, nullptr);
        loadmodel = mod;
        // The end pointer excludes the added NUL, so the loader's bounds are those of the file
        // itself. A host error ends the load here and comes back as text.
        const std::string error = Capture_HostError([&] { row->load(mod, bytes.get(), bytes.get() + size); });
        *triangles = error.empty() ? mod->surfmesh.num_triangles : -1;
        // Runs after a failed load as well, so a half-filled model does not stay behind. The
        // triangle count has been read by then.
        Mod_UnloadModel(mod);
        loadmodel = nullptr;
        return error;
    }
};

TEST_F(AliasRobustness, EveryPrefixIsRefusedCleanlyAndTheWholeFileLoads)
{
    // The level to which the temporary pool must return after each load. A loader that stops with
    // an error and keeps a temporary buffer shows up as a difference.
    const std::size_t tempsize = temp_pool->totalsize;
    for (const fixture_case_t &c : AllFixtures()) {
        SCOPED_TRACE(c.name);
        int full = 0;
        Capture_Printed([&] { EXPECT_EQ(LoadMemory(c.name, c.bytes.data(), c.bytes.size(), &full), ""); });
        // A sprite has no triangles, so 0 is enough for it, while a mesh must have at least one. A
        // failed load reports -1 and misses both limits.
        EXPECT_GT(full, c.name[0] == 's' ? -1 : 0);
        Capture_Printed([&] {
            // Lengths run from 4 to one byte short of the whole file, which has already been
            // loaded above.
            for (std::size_t length = 4; length < c.bytes.size(); length++) {
                SCOPED_TRACE(length);
                int triangles = 0;
                const std::string error = LoadMemory(c.name, c.bytes.data(), length, &triangles);
                if (c.text) {
                    EXPECT_EQ(error, "");
                    // Cutting the text can lose faces but must not add any.
                    EXPECT_LE(triangles, full);
                } else {
                    EXPECT_NE(error, "");
                }
                EXPECT_EQ(temp_pool->totalsize, tempsize);
            }
        });
    }
}

TEST_F(AliasRobustness, CountsAndOffsetsOutsideTheFileEndTheLoad)
{
    // Each row overwrites one named field of an intact file and expects the exact message. The
    // upper bounds in the messages are exclusive: 65536 vertices and sync type 2 are both refused
    // although the text names them as the limit.
    const struct {
        const char *why;
        fixture_file_t file;
        const char *field;
        int value;
        const char *error;
    } cases[] = {
        {"MDL vertex count", MeshFixture_MDL(), "numverts", 65536,
         "progs/bad.mdl has invalid number of vertices 65536 (must be 0 to 65536)"},
        {"MDL negative skin count", MeshFixture_MDL(), "numskins", -1,
         "progs/bad.mdl has invalid number of skins -1 (must be 0 to 65536)"},
        {"MDL sync type", MeshFixture_MDL(), "synctype", 2, "progs/bad.mdl has invalid sync type 2 (must be 0 to 2)"},
        {"MDL skins past the end", MeshFixture_MDL(), "skinwidth", 4096, "progs/bad.mdl has a skin outside the file"},
        {"MDL skin group past the end", MeshFixture_MDL(), "skin1.count", 1 << 20,
         "progs/bad.mdl has a skin group outside the file"},
        {"MDL empty skin group", MeshFixture_MDL(), "skin1.count", 0, "progs/bad.mdl has a skin group of 0 members"},
        {"MDL triangles past the end", MeshFixture_MDL(), "numtris", 60000,
         "progs/bad.mdl has triangles outside the file"},
        {"MDL frames past the end", MeshFixture_MDL(), "numframes", 3, "progs/bad.mdl has a frame outside the file"},
        {"MDL frame group past the end", MeshFixture_MDL(), "frame1.count", 9,
         "progs/bad.mdl has a frame group outside the file"},
        {"MDL negative frame group", MeshFixture_MDL(), "frame1.count", -9,
         "progs/bad.mdl has a frame group of -9 members"},
        {"MDL triangles without vertices", MeshFixture_MDL(), "numverts", 0,
         "progs/bad.mdl has 12 triangles but no vertices"},
        {"MD2 frames past the real end", MeshFixture_MD2(), "ofs_end", 1 << 24, "progs/bad.mdl is not a valid model"},
        {"MD2 no texture coordinates", MeshFixture_MD2(), "numst", 0, "progs/bad.mdl is not a valid model"},
        {"MD2 texture coordinates past the end", MeshFixture_MD2(), "numst", 100000,
         "progs/bad.mdl is not a valid model"},
        {"MD2 triangles past the end", MeshFixture_MD2(), "numtris", 65536, "progs/bad.mdl is not a valid model"},
    };
    const std::size_t tempsize = temp_pool->totalsize;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        fixture_file_t file = c.file;
        file.SetI32(c.field, c.value);
        // Raising ofs_end alone would leave the frames in the real file. Moving them to 16777116,
        // 100 bytes before the claimed end, makes the header agree with itself, so only a
        // comparison with the real size can refuse it.
        if (std::strcmp(c.field, "ofs_end") == 0)
            file.SetI32("ofs_frames", (1 << 24) - 100);
        const z1bsp_load_t load = LoadFile("progs/bad.mdl", file);
        EXPECT_EQ(load.error, c.error);
        // An error leaves the loader halfway, so the model must not count as loaded, and the
        // loading screen's depth must be back at 0.
        EXPECT_EQ(load.mod->loaded, 0);
        EXPECT_EQ(scr_loadingscreen_depth, 0);
        EXPECT_EQ(temp_pool->totalsize, tempsize);
    }
    // An out-of-range triangle index is repaired, not refused.
    fixture_file_t file = MeshFixture_MDL();
    file.SetI32("tri3.v1", 99);
    const z1bsp_load_t load = LoadFile("progs/bad.mdl", file);
    EXPECT_EQ(load.error, "");
    EXPECT_EQ(load.mod->loaded, 1);
}

TEST_F(AliasRobustness, RandomMutationsAreRefusedOrLoadedWithinTheBytes)
{
    // The fixed seed repeats the same sequence in every run. One generator serves all fixtures in
    // turn, so if the time limit cuts one short, the following ones get different mutations.
    std::mt19937 random(20261219);
    const std::size_t tempsize = temp_pool->totalsize;
    for (const fixture_case_t &c : AllFixtures()) {
        SCOPED_TRACE(c.name);
        // Each fixture gets 1.5 seconds or 4000 rounds, whichever ends first, so the eight
        // together take about 12 seconds at most.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        int rounds = 0;
        Capture_Printed([&] {
            while (rounds < 4000 && std::chrono::steady_clock::now() < deadline) {
                std::vector<std::uint8_t> bytes = c.bytes;
                const int edits = 1 + int(random() % 4);
                for (int e = 0; e < edits; e++) {
                    const std::size_t at = random() % bytes.size();
                    switch (random() % 3) {
                    case 0: bytes[at] = std::uint8_t(random()); break;
                    case 1: bytes[at] ^= std::uint8_t(1u << (random() % 8)); break;
                    default:
                        // Overwrites up to four bytes, stopping at the end of the file, to turn a
                        // count or offset into an extreme: FF FF FF FF reads as -1, and FF FF FF
                        // 7F as 2147483647 in little-endian order.
                        for (std::size_t k = at; k < std::min(at + 4, bytes.size()); k++)
                            bytes[k] = (random() & 1) ? 0xFF : 0x7F;
                        break;
                    }
                }
                // One round in eight also cuts the file, to a length from 4 to one less than its
                // size. The remainder needs a fixture longer than 4 bytes.
                if (random() % 8 == 0)
                    bytes.resize(4 + random() % (bytes.size() - 4));
                int triangles = 0;
                // The returned text is ignored because refusal and success are both fine. What
                // counts is that the load returns and leaves the temporary pool as it was.
                LoadMemory(c.name, bytes.data(), bytes.size(), &triangles);
                EXPECT_EQ(temp_pool->totalsize, tempsize);
                rounds++;
            }
        });
        // Guards against a machine so slow that the time limit leaves hardly any mutations tried.
        EXPECT_GT(rounds, 20);
    }
}

TEST_F(AliasRobustness, ADedicatedServerLoadsTheGeometryWithoutSkins)
{
    // Set before the loads, since the loaders decide by it whether to make skins.
    cls.state = CA_DEDICATED;
    for (const fixture_case_t &c : AllFixtures()) {
        SCOPED_TRACE(c.name);
        // Unlike LoadMemory this leaves the model loaded, so its fields can be examined below.
        const z1bsp_load_t load = LoadBytes(c.name, c.bytes);
        ASSERT_EQ(load.error, "") << load.printed;
        const model_t *mod = load.mod;
        // No image or pixels became a skin frame.
        for (int t = 0; t < mod->num_textures; t++) {
            // A texture may have no frame at all or the shared placeholder. The comparison is by
            // address, so it relies on R_SkinFrame_CreateMissing giving the same frame each time.
            const skin_frame_t *frame = mod->data_textures[t].currentskinframe;
            EXPECT_TRUE(!frame || frame == R_SkinFrame_CreateMissing()) << t;
        }
        // A sprite has no mesh and no collision tree to look at, so its radius shows that the
        // frames were read.
        if (mod->type == mod_sprite) {
            EXPECT_GT(mod->radius, 0);
            continue;
        }
        EXPECT_GT(mod->surfmesh.num_triangles, 0);
        // The server still traces against the model, so the collision tree has to be built even
        // though nothing is drawn.
        EXPECT_GT(mod->collision_bih.numleafs, 0);
    }
}

} // namespace
