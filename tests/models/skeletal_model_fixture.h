// skeletal_model_fixture.h - loading the skeletal fixtures through the model
// cache, checking their posed vertices on both skinning paths, dropping a
// box on them, and the robustness loops every skeletal format runs.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixtures/skeletal_fixture.h"
#include "models/meshmodel_fixture.h"
#include "world/collision.h"

class SkeletalModelFixture : public MeshModelFixture {
protected:
    void TearDown() override
    {
        Cvar_SetQuick(&r_skeletal_use_sse, "1");
        MeshModelFixture::TearDown();
    }

    z1bsp_load_t LoadSkel(const std::string &name, const skelfixture_file_t &file) const
    {
        return LoadBytes(name, file.bytes);
    }

    // Every vertex of every frame where the fixture puts it, through the
    // generic and (where the machine has it) the SSE path, within tolerance.
    static void ExpectPosed(const model_t *mod, int numframes, const std::function<int(int)> &poseofframe,
                            bool weighted, float tolerance)
    {
        const int numvertices = mod->surfmesh.num_vertices;
        std::vector<float> generic(3 * std::size_t(numvertices)), sse(generic.size());
        for (int f = 0; f < numframes; f++) {
            SCOPED_TRACE(testing::Message() << "frame " << f);
            Cvar_SetQuick(&r_skeletal_use_sse, "0");
            Mod_Skeletal_AnimateVertices(mod, poseblend_t(f).blend, nullptr, generic.data(), nullptr, nullptr, nullptr);
            Cvar_SetQuick(&r_skeletal_use_sse, "1");
            Mod_Skeletal_AnimateVertices(mod, poseblend_t(f).blend, nullptr, sse.data(), nullptr, nullptr, nullptr);
            EXPECT_EQ(std::memcmp(generic.data(), sse.data(), sizeof(float) * generic.size()), 0);
            for (int v = 0; v < numvertices; v++) {
                float want[3];
                SkelFixture_Posed(poseofframe(f), v, weighted, want);
                for (int k = 0; k < 3; k++)
                    EXPECT_NEAR(generic[std::size_t(3 * v + k)], want[k], tolerance) << "vertex " << v << " axis " << k;
            }
        }
    }

    // Where a box of half-size 2 dropped at (x, y) from z 200 to -200 comes to rest.
    static double DropHeight(model_t *mod, int frame, float x, float y)
    {
        trace_t trace;
        trace.fraction = 1;
        const float start[3] = {x, y, 200}, end[3] = {x, y, -200};
        const float mins[3] = {-2, -2, -2}, maxs[3] = {2, 2, 2};
        mod->TraceBox(mod, poseblend_t(frame).blend, nullptr, &trace, start, mins, maxs, end, SUPERCONTENTS_SOLID,
                      0, 0);
        EXPECT_LT(trace.fraction, 1);
        return 200 - 400 * trace.fraction;
    }

    // The loader of the name's row on exactly the bytes (a NUL after them),
    // quiet; the host error's message or "", and what is wrong with the
    // loaded model ("" when nothing).
    static std::string LoadMemory(const char *name, const std::uint8_t *data, std::size_t size, int *triangles,
                                  std::string *unsound)
    {
        model_t *mod = Mod_ForName(name, nullptr);
        if (mod->mempool)
            Mod_UnloadModel(mod);
        const auto bytes = std::make_unique<unsigned char[]>(size + 1);
        std::memcpy(bytes.get(), data, size);
        bytes[size] = 0;
        const mod_loaderrow_t *row = Mod_ChooseLoader(name, bytes.get(), std::int64_t(size));
        if (!row || !row->load)
            return "no loader";
        mod->mempool = Mem_AllocPool(name, 0, nullptr);
        loadmodel = mod;
        std::string error;
        Capture_Printed([&] {
            error = Capture_HostError([&] { row->load(mod, bytes.get(), bytes.get() + size); });
            if (error.empty())
                *unsound = Unsound(mod);
        });
        *triangles = error.empty() ? mod->surfmesh.num_triangles : -1;
        Mod_UnloadModel(mod);
        loadmodel = nullptr;
        return error;
    }

    // Indices inside the mesh, surfaces inside it, blends naming bones or
    // entries, parents before children; and every pose animates.
    static std::string Unsound(const model_t *mod)
    {
        const model_mesh_t &mesh = mod->surfmesh;
        for (int i = 0; i < 3 * mesh.num_triangles; i++)
            if (mesh.data_element3i[i] < 0 || mesh.data_element3i[i] >= mesh.num_vertices)
                return "element " + std::to_string(i);
        for (int s = 0; s < mod->num_surfaces; s++) {
            const model_surface_t &surface = mod->data_surfaces[s];
            if (surface.num_firsttriangle + surface.num_triangles > mesh.num_triangles ||
                surface.num_firstvertex + surface.num_vertices > mesh.num_vertices)
                return "surface " + std::to_string(s);
        }
        for (int v = 0; mesh.data_vertexblend && v < mesh.num_vertices; v++)
            if (mesh.data_vertexblend[v] >= mod->num_bones + std::max(mesh.num_blends, 1))
                return "blend of vertex " + std::to_string(v);
        for (int b = 0; b < mod->num_bones; b++)
            if (mod->data_bones[b].parent >= b)
                return "parent of bone " + std::to_string(b);
        if (mesh.num_vertices && mod->AnimateVertices) {
            std::vector<float> out(3 * std::size_t(mesh.num_vertices));
            for (int p = 0; p < mod->num_poses; p++)
                mod->AnimateVertices(mod, poseblend_t(p).blend, nullptr, out.data(), nullptr, nullptr, nullptr);
        }
        return "";
    }

    // Every prefix (refused, or for formats that say so, an empty model; the
    // whole model once only unread bytes are cut) and a seeded, bounded
    // mutation loop; nothing leaks from the scratch pool.
    static void ExpectRobust(const char *name, const std::vector<std::uint8_t> &bytes, bool prefixesmayloadempty,
                             std::size_t unreadtail = 0)
    {
        const std::size_t tempsize = temp_pool->totalsize;
        int full = 0;
        std::string unsound;
        EXPECT_EQ(LoadMemory(name, bytes.data(), bytes.size(), &full, &unsound), "");
        EXPECT_EQ(unsound, "");
        EXPECT_GT(full, 0);
        for (std::size_t length = 0; length < bytes.size(); length++) {
            SCOPED_TRACE(length);
            int triangles = 0;
            const std::string error = LoadMemory(name, bytes.data(), length, &triangles, &unsound);
            if (length >= bytes.size() - unreadtail) {
                EXPECT_EQ(error, "");
                EXPECT_EQ(triangles, full);
            } else if (!prefixesmayloadempty) {
                EXPECT_NE(error, "");
            } else if (error.empty()) {
                EXPECT_EQ(triangles, 0);
            }
            ASSERT_EQ(temp_pool->totalsize, tempsize);
        }
        std::mt19937 random(0x5eed);
        const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (int round = 0; round < 3000 && std::chrono::steady_clock::now() < stop; round++) {
            std::vector<std::uint8_t> mutated = bytes;
            const int edits = 1 + int(random() % 4);
            for (int e = 0; e < edits; e++)
                mutated[random() % mutated.size()] = std::uint8_t(random());
            int triangles = 0;
            unsound.clear();
            LoadMemory(name, mutated.data(), mutated.size(), &triangles, &unsound);
            ASSERT_EQ(unsound, "") << "round " << round;
            ASSERT_EQ(temp_pool->totalsize, tempsize) << "round " << round;
        }
    }
};
