// r_animcache.cpp - the animation cache: the model's animation operation run
// once per entity and view, later requests adding only what is missing.
#include "render/r_animcache.h"

#include <algorithm>
#include <cstddef>

#include "gfx/vid.h"
#include "models/model_shared.h"
#include "models/model_skeletal.h"
#include "render/gl_rmain.h"
#include "render/r_bufferdata.h"
#include "render/r_entity.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_view.h"
#include "vm/progsvm.h"

namespace {

// Works out an entity's animated geometry on request and leaves pointers to it on the entity
// itself. R_AnimCache_PrepareEntity either stores bone matrices for skinning on the GPU or runs
// the model's AnimateVertices into fresh frame-data arrays. A non-null data pointer is what marks
// an array as cached, so R_AnimCache_ClearAll has to run before a view's first request, or the
// previous view's arrays would pass for current ones. R_AnimCache_PrepareVisibleEntities then
// makes the requests for the entities marked visible.
constexpr std::size_t ANIMCACHE_BONEBYTES = 48;    // a row-major 3x4 float matrix
constexpr std::size_t ANIMCACHE_VECTORBYTES = 12;

// One statistic group: a count, a total and the largest amount.
void AnimCache_Count(r_counter_t count, int amount)
{
    int *c = &r_refdef.counters[count];
    c[0] += 1;
    c[1] += amount;
    if (c[2] < amount)
        c[2] = amount;
}

// Accepts models that can both draw and animate, and whose mesh is either animated itself or
// driven by a skeleton with relative transforms. Bones without such a pose do not qualify by
// themselves.
bool AnimCache_Cacheable(const render_entity_t *ent)
{
    const model_t *model = ent->model;
    if (!model || !model->Draw || !model->AnimateVertices)
        return false;
    return model->surfmesh.isanimated ||
           (model->num_bones && ent->skeleton && ent->skeleton->relativetransforms);
}

float *AnimCache_Vectors(int vertices)
{
    return static_cast<float *>(R_FrameData_Allocate(std::size_t(vertices) * ANIMCACHE_VECTORBYTES));
}

void AnimCache_PrepareBones(render_entity_t *ent)
{
    const model_t *model = ent->model;
    AnimCache_Count(R_COUNTER_ANIMCACHE_SKELETAL_COUNT, model->num_bones);
    // A model of 60 bones takes 60 * 48 = 2880 bytes.
    const std::size_t size = std::size_t(model->num_bones) * ANIMCACHE_BONEBYTES;
    auto *bones = static_cast<float *>(R_FrameData_Allocate(size));
    Mod_Skeletal_BuildTransforms(model, ent->blended_frames, ent->skeleton, nullptr, bones);
    ent->animcache_bone_transforms.data = bones;
    ent->animcache_bone_transforms_size = int(size);
    ent->animcache_bone_transforms.buffer =
        R_BufferData_Store(size, bones, R_BUFFERDATA_UNIFORM, &ent->animcache_bone_transforms.offset);
}

// Runs the animation for the arrays not yet cached; positions only when new.
void AnimCache_Animate(render_entity_t *ent, bool positions, bool normals, bool tangents)
{
    const model_t *model = ent->model;
    const int vertices = model->surfmesh.num_vertices;
    float *p = positions ? AnimCache_Vectors(vertices) : nullptr;
    float *n = normals ? AnimCache_Vectors(vertices) : nullptr;
    float *s = tangents ? AnimCache_Vectors(vertices) : nullptr;
    float *t = tangents ? AnimCache_Vectors(vertices) : nullptr;
    // A null output stands for an array this call does not want.
    model->AnimateVertices(model, ent->blended_frames, ent->skeleton, p, n, s, t);
    if (p)
        ent->animcache_positions.data = p;
    if (n)
        ent->animcache_normals.data = n;
    // S and T vectors are made as a pair, which is why R_AnimCache_PrepareEntity tests svectors
    // alone.
    if (s) {
        ent->animcache_svectors.data = s;
        ent->animcache_tvectors.data = t;
    }
    if (normals || tangents)
        AnimCache_Count(R_COUNTER_ANIMCACHE_SHADE_COUNT, vertices);
    if (positions)
        AnimCache_Count(R_COUNTER_ANIMCACHE_SHAPE_COUNT, vertices);
}

} // namespace

void R_AnimCache_ClearAll()
{
    for (int i = 0; i < r_refdef.scene.entity_count; ++i) {
        render_entity_t *ent = r_refdef.scene.entity_list[i];
        for (render_array_t *array : {&ent->animcache_positions, &ent->animcache_normals, &ent->animcache_svectors,
                                      &ent->animcache_tvectors, &ent->animcache_bone_transforms})
            *array = {};
        ent->animcache_bone_transforms_size = 0;
    }
}

int R_AnimCache_PrepareEntity(render_entity_t *ent, int want_normals, int want_tangents)
{
    // Cached bone matrices serve normals and tangents too, so a later request has nothing to add.
    if (!AnimCache_Cacheable(ent) || ent->animcache_bone_transforms.data)
        return 0;
    bool normals = want_normals, tangents = want_tangents;
    // Keeps what exists and computes the rest. After a call for normals alone, a call for normals
    // and tangents runs the animation for S and T vectors and returns 1; the same call again
    // returns 0.
    if (ent->animcache_positions.data) {
        normals = normals && !ent->animcache_normals.data;
        tangents = tangents && !ent->animcache_svectors.data;
        if (!normals && !tangents)
            return 0;
        AnimCache_Animate(ent, false, normals, tangents);
        return 1;
    }
    const model_t *model = ent->model;
    // On this path the want flags play no part, as no vertex array is filled.
    if (r_gpuskeletal && model->num_bones > 0 && model->surfmesh.data_skeletalindex4ub) {
        AnimCache_PrepareBones(ent);
        return 1;
    }
    AnimCache_Animate(ent, true, normals, tangents);
    return 1;
}

void R_AnimCache_PrepareVisibleEntities()
{
    const bool shaders = vid.renderpath != RP_GL11 && vid.renderpath != RP_GL13;
    const int want_tangents = r_shownormals.integer || (!r_showsurfaces.integer && shaders);
    const unsigned char *visible = r_refdef.entity_visible;
    // A null visibility array gives a count of 0, and the minimum keeps the index inside both the
    // entity list and the visibility array.
    const int count = visible ? std::min(r_refdef.scene.entity_count, r_refdef.vis_entity_capacity) : 0;
    for (int i = 0; i < count; ++i)
        if (visible[i])
            R_AnimCache_PrepareEntity(r_refdef.scene.entity_list[i], 1, want_tangents);
}
