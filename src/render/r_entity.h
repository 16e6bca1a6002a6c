// r_entity.h - the renderer's record of one entity to draw, which the client
// fills for its network entities and the client traces read.
#pragma once
#include "core/matrixlib.h"
#include "models/model_shared.h"

struct render_entity_t {
    mat4_t matrix;                         // model space to world space
    mat4_t inversematrix;
    float alpha = 1;
    model_t *model = nullptr;
    int flags = 0;                         // RENDER_ bits
    int effects = 0;                       // effect bits of the network state
    float mins[3] = {};                    // world-space box
    float maxs[3] = {};
    framegroupblend_t framegroupblend[MAX_FRAMEGROUPBLENDS] = {};  // the frame-group inputs of the frame blend
    frameblend_t frameblend[MAX_FRAMEBLENDS] = {};
    int skinnum = 0;
    int allowdecals = 0;
    const skeleton_t *skeleton = nullptr;  // none: posed from the frame blend
};
