// model_shared.h - the model cache and its loaders, and the frame-blend types
// the renderer and the script VMs share.
#pragma once
#include <cstdint>

constexpr int MAX_FRAMEGROUPBLENDS = 4;    // frame groups of an entity's animation
constexpr int MAX_FRAMEBLENDS = 8;         // weighted frames of a blend

// One animation scene: a run of frames played as one frame group.
struct animscene_t {
    char name[32] = {};
    std::int32_t firstframe = 0;
    std::int32_t framecount = 0;
    float framerate = 0;                   // frames per second
    std::int32_t loop = 0;
};

// One frame-group input of an entity's animation.
struct framegroupblend_t {
    std::int32_t frame = 0;                // frame group (scene) number
    float lerp = 0;                        // weight
    double start = 0;                      // time the scene started
};

// One weighted frame of a blend; lerp <= 0 marks an unused entry.
struct frameblend_t {
    std::int32_t subframe = 0;
    float lerp = 0;
};

// The material of a surface; traces report the one they hit.
struct texture_t {
    char name[64] = {};
};

enum modtype_t : int {
    MOD_INVALID,                           // not loaded
    MOD_SPRITE,
};

struct model_t {
    modtype_t type = MOD_INVALID;
    char name[128] = {};
    std::int32_t numframes = 0;            // frame groups
    animscene_t *animscenes = nullptr;     // numframes scenes, or null: each group is one frame
    std::int32_t num_bones = 0;
};

// Creates the model registry; today no model format can be loaded.
void Mod_Init();
