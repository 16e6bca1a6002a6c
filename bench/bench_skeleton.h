// bench_skeleton.h - the benchmark skeleton: 64 bones in a chain-and-branch
// tree, two poses, and 20,000 vertices each blending four bones.
#pragma once
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "models/model_shared.h"
#include "models/model_skeletal.h"

constexpr int BENCH_VERTICES = 20000;
constexpr int BENCH_BONES = 64;

// The model points into these vectors, so a filled skeleton must not be copied or have its vectors
// resized. Poses and inverses are appended, so Bench_MakeSkeleton wants a fresh one.
struct benchskeleton_t {
    std::vector<model_bone_t> bones = std::vector<model_bone_t>(BENCH_BONES);
    std::vector<short> poses;
    std::vector<float> baseinverse;
    std::vector<skeletal_blend_t> blends = std::vector<skeletal_blend_t>(BENCH_VERTICES);
    std::vector<std::uint16_t> vertexblend = std::vector<std::uint16_t>(BENCH_VERTICES);
    std::vector<float> base[4];
    model_t model = {};
};

// A chain-and-branch skeleton in two poses; every vertex its own blend of four bones.
inline void Bench_MakeSkeleton(benchskeleton_t *b)
{
    std::mt19937 rng(64);
    std::uniform_real_distribution<float> unit(-1, 1);
    // A parent is drawn from the bones before it, so parents precede children and one forward pass
    // can compose the tree. Bone 1 can only hang from bone 0.
    for (int i = 0; i < BENCH_BONES; i++)
        b->bones[i].parent = i == 0 ? -1 : int(rng() % i);
    for (int i = 0; i < 2 * BENCH_BONES; i++) {
        const float q[4] = {unit(rng), unit(rng), unit(rng), unit(rng)};
        // Scales the quaternion to length 32767, so that each part fits a short: four parts of 0.5
        // become 16383 each.
        const float n = 32767 / std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        b->poses.insert(b->poses.end(), {short(rng() % 200), short(rng() % 200), short(rng() % 200), short(q[0] * n),
                                         short(q[1] * n), short(q[2] * n), short(q[3] * n)});
    }
    // Three rows of four floats for each bone: no rotation, and a random offset in the last
    // column.
    for (int i = 0; i < BENCH_BONES; i++)
        b->baseinverse.insert(b->baseinverse.end(), {1, 0, 0, unit(rng), 0, 1, 0, unit(rng), 0, 0, 1, unit(rng)});
    for (int v = 0; v < BENCH_VERTICES; v++) {
        skeletal_blend_t &blend = b->blends[v];
        // The bones are drawn independently, so a vertex may name one twice. The first weighs
        // about double each of the others.
        for (int k = 0; k < 4; k++) {
            blend.index[k] = std::uint8_t(rng() % BENCH_BONES);
            blend.influence[k] = std::uint8_t(k == 0 ? 100 : 51);
        }
        // Blend numbers start after the 64 bones. The last is 64 + 19,999 = 20,063, which fits 16
        // bits.
        b->vertexblend[v] = std::uint16_t(BENCH_BONES + v);
    }
    // Positions, normals and the two tangent streams are filled alike; the normals are not of unit
    // length.
    for (auto &stream : b->base) {
        stream.resize(std::size_t(3) * BENCH_VERTICES);
        for (float &f : stream)
            f = unit(rng) * 32;
    }
    model_t &m = b->model;
    m.num_bones = BENCH_BONES;
    m.data_bones = b->bones.data();
    m.data_poses7s = b->poses.data();
    m.num_poses = 2;
    m.num_posescale = 0.25f;
    m.data_baseposeinverse = b->baseinverse.data();
    m.surfmesh.num_vertices = BENCH_VERTICES;
    m.surfmesh.num_blends = BENCH_VERTICES;
    m.surfmesh.data_blends = b->blends.data();
    m.surfmesh.data_vertexblend = b->vertexblend.data();
    m.surfmesh.data_vertex3f = b->base[0].data();
    m.surfmesh.data_normal3f = b->base[1].data();
    m.surfmesh.data_svector3f = b->base[2].data();
    m.surfmesh.data_tvector3f = b->base[3].data();
}

