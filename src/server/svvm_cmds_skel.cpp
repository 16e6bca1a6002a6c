// svvm_cmds_skel.cpp - entity and tag transforms of the server, and its
// skeleton, frame-group, tag and attachment builtins.
#include "server/svvm_cmds_skel.h"

#include <algorithm>
#include <cstddef>
#include <strings.h>

#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "models/model_shared.h"
#include "models/model_skeletal.h"
#include "screen/view.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_touch.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

server_edict_private_t *SVSkel_Private(prvm_edict_t *ent)
{
    return reinterpret_cast<server_edict_private_t *>(ent->priv);
}

const float *SVSkel_Vector(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfield_t field)
{
    return &PRVM_EdictField(prog, ent, field)->f;
}

void SVSkel_SetGlobalVector(prvm_prog_t *prog, prvm_knownglobal_t global, const float v[3])
{
    prvm_cell_t *cells = PRVM_GlobalField(prog, global);
    for (int k = 0; k < 3; k++)
        cells[k].f = v[k];
}

// The entity's frame blend and bone cache brought to the server time for the
// model; the skeleton the model's operations take (its bone cache), or none.
const skeleton_t *SVSkel_UpdateAnimation(prvm_prog_t *prog, prvm_edict_t *ent, const model_t *model)
{
    server_edict_private_t *priv = SVSkel_Private(ent);
    VM_GenerateFrameGroupBlend(prog, priv->framegroupblend, ent);
    VM_FrameBlendFromFrameGroupBlend(priv->frameblend, priv->framegroupblend, model, sv.time);
    VM_UpdateEdictSkeleton(prog, ent, model);
    if (!priv->anim.skeleton_bones)
        return nullptr;
    priv->skeleton = {priv->anim.skeleton_model, priv->anim.skeleton_bones, priv->anim.skeleton_numbones};
    return &priv->skeleton;
}

// Scripts see a matrix as v_forward, v_right (the negated left axis), v_up and
// an origin: these two convert in both directions.
void SVSkel_SplitMatrix(const mat4_t &m, float forward[3], float right[3], float up[3], float origin[3])
{
    float left[3];
    Mat4_ToVectors(&m, forward, left, up, origin);
    for (int k = 0; k < 3; k++)
        right[k] = -left[k];
}

void SVSkel_MatrixFromGlobals(prvm_prog_t *prog, int originparm, mat4_t *out)
{
    float forward[3], left[3], up[3], origin[3];
    const prvm_cell_t *f = PRVM_GlobalField(prog, PRVM_GLOBAL_v_forward);
    const prvm_cell_t *r = PRVM_GlobalField(prog, PRVM_GLOBAL_v_right);
    const prvm_cell_t *u = PRVM_GlobalField(prog, PRVM_GLOBAL_v_up);
    for (int k = 0; k < 3; k++) {
        forward[k] = f[k].f;
        left[k] = -r[k].f;
        up[k] = u[k].f;
    }
    VM_ParmVector(prog, originparm, origin);
    Mat4_FromVectors(out, forward, left, up, origin);
}

// The matrix into v_forward, v_right and v_up, its origin into the result.
void SVSkel_ReturnMatrix(prvm_prog_t *prog, const mat4_t &m)
{
    float forward[3], right[3], up[3], origin[3];
    SVSkel_SplitMatrix(m, forward, right, up, origin);
    SVSkel_SetGlobalVector(prog, PRVM_GLOBAL_v_forward, forward);
    SVSkel_SetGlobalVector(prog, PRVM_GLOBAL_v_right, right);
    SVSkel_SetGlobalVector(prog, PRVM_GLOBAL_v_up, up);
    VM_ReturnVector(prog, origin);
}

int SVSkel_Int(prvm_prog_t *prog, int parm)
{
    return VM_TruncateToInt(VM_Parm(prog, parm)->f);
}

// The skeleton that parameter parm names, or none. One whose model was
// reloaded in place with another bone count is none: its bones no longer
// match the model's bone records.
skeleton_t *SVSkel_Skeleton(prvm_prog_t *prog, int parm)
{
    const int number = SVSkel_Int(prog, parm);
    skeleton_t *skeleton = number >= 1 && number <= PRVM_MAX_SKELETONS ? prog->skeletons[number - 1] : nullptr;
    return skeleton && skeleton->num_bones == skeleton->model->num_bones ? skeleton : nullptr;
}

// The bone array index that parameter parm names in the skeleton, or -1.
int SVSkel_Bone(prvm_prog_t *prog, const skeleton_t *skeleton, int parm)
{
    const int number = SVSkel_Int(prog, parm);
    return number >= 1 && number <= skeleton->num_bones ? number - 1 : -1;
}

// The first bone array index of a range parameter: the number less one, not below 0.
int SVSkel_RangeFirst(prvm_prog_t *prog, int parm)
{
    return std::max(0, VM_TruncateToInt(VM_Parm(prog, parm)->f - 1));
}

// The last bone array index of a range parameter, within every bone count given.
int SVSkel_RangeLast(prvm_prog_t *prog, int parm, int bones1, int bones2)
{
    return std::min({VM_TruncateToInt(VM_Parm(prog, parm)->f - 1), bones1 - 1, bones2 - 1});
}

// A bone's model-space transform: its relative one under each ancestor's.
mat4_t SVSkel_AbsoluteBone(const skeleton_t *skeleton, int bone)
{
    mat4_t m = skeleton->relativetransforms[bone];
    for (int a = skeleton->model->data_bones[bone].parent; a >= 0; a = skeleton->model->data_bones[a].parent) {
        mat4_t product;
        Mat4_Concat(&product, &skeleton->relativetransforms[a], &m);
        m = product;
    }
    return m;
}

void SVSkel_PremultiplyBone(skeleton_t *skeleton, int bone, const mat4_t &m)
{
    const mat4_t old = skeleton->relativetransforms[bone];
    Mat4_Concat(&skeleton->relativetransforms[bone], &m, &old);
}

// The model of a frame-group builtin's index parameter, when it has frame groups.
const model_t *SVSkel_SceneModel(prvm_prog_t *prog)
{
    const model_t *model = SV_GetModelByIndex(SVSkel_Int(prog, 0));
    return model && model->animscenes ? model : nullptr;
}

void SVSkel_ReportTagMatrix(prvm_prog_t *prog, int code, int number, int tagindex)
{
    switch (code) {
    case SV_TAG_WORLD:
        VM_Warning(prog, "gettagindex: can't affect world entity\n");
        break;
    case SV_TAG_FREE:
        VM_Warning(prog, "gettagindex: can't affect free entity\n");
        break;
    case SV_TAG_NOMODEL:
        Con_DevPrintf("SV_GetTagMatrix(entity #%i): null or non-precached model\n", number);
        break;
    case SV_TAG_NOTAG:
        Con_DevPrintf("SV_GetTagMatrix(entity #%i): model has no tag with requested index %i\n", number, tagindex);
        break;
    case SV_TAG_RUNAWAY:
        Con_DevPrintf("SV_GetTagMatrix(entity #%i): runaway loop at attachment chain\n", number);
        break;
    default:
        break;
    }
}

} // namespace

// --- entity and tag transforms ---------------------------------------------------

void SV_GetEntityMatrix(prvm_prog_t *prog, prvm_edict_t *ent, mat4_t *out, bool viewmatrix)
{
    float scale = PRVM_EdictField(prog, ent, PRVM_FIELD_scale)->f;
    if (scale == 0)
        scale = 1;
    const float *origin = SVSkel_Vector(prog, ent, PRVM_FIELD_origin);
    if (viewmatrix) {
        const float *angles = SVSkel_Vector(prog, ent, PRVM_FIELD_v_angle);
        const float eye = origin[2] + SVSkel_Vector(prog, ent, PRVM_FIELD_view_ofs)[2];
        Mat4_CreateFromOriginAnglesScale(out, origin[0], origin[1], eye, angles[0], angles[1], angles[2],
                                         scale * cl_viewmodel_scale.value);
    } else {
        const float *angles = SVSkel_Vector(prog, ent, PRVM_FIELD_angles);
        const float pitch = float(SV_GetPitchSign(prog, ent)) * angles[0];
        Mat4_CreateFromOriginAnglesScale(out, origin[0], origin[1], origin[2], pitch, angles[1], angles[2], scale);
    }
}

int SV_GetTagMatrix(prvm_prog_t *prog, mat4_t *out, prvm_edict_t *ent, int tagindex)
{
    Mat4_SetIdentity(out);
    if (ent == prog->edicts)
        return SV_TAG_WORLD;
    if (ent->priv->free)
        return SV_TAG_FREE;
    const int modelindex = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_modelindex)->f);
    if (modelindex <= 0 || modelindex >= MAX_MODELS)
        return SV_TAG_NOMODEL;
    SVSkel_UpdateAnimation(prog, ent, SV_GetModelByIndex(modelindex));
    for (int link = 0; link < SV_MAX_ATTACHMENT_LINKS; link++) {
        mat4_t attach;
        Mat4_SetIdentity(&attach);
        const model_t *model = SV_GetModelFromEdict(ent);
        if (tagindex > 0 && model && model->animscenes) {
            const skeleton_t *skeleton = SVSkel_UpdateAnimation(prog, ent, model);
            const int code =
                Mod_Alias_GetTagMatrix(model, SVSkel_Private(ent)->frameblend, skeleton, tagindex - 1, &attach);
            if (code && link == 0)
                return code;
        }
        mat4_t entity, tag;
        SV_GetEntityMatrix(prog, ent, &entity, false);
        Mat4_Concat(&tag, &attach, out);
        Mat4_Concat(out, &entity, &tag);
        const int next = PRVM_EdictField(prog, ent, PRVM_FIELD_tag_entity)->i;
        if (!next) {
            const int viewer = PRVM_EdictField(prog, ent, PRVM_FIELD_viewmodelforclient)->i;
            if (viewer) {
                tag = *out;
                SV_GetEntityMatrix(prog, PRVM_EDICT_NUM(prog, viewer), &entity, true);
                Mat4_Concat(out, &entity, &tag);
            }
            return SV_TAG_OK;
        }
        tagindex = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_tag_index)->f);
        ent = PRVM_EDICT_NUM(prog, next);
    }
    return SV_TAG_RUNAWAY;
}

// --- skeleton objects ----------------------------------------------------------

void VM_SV_skel_create(prvm_prog_t *prog)
{
    VM_ReturnFloat(prog, 0);
    const model_t *model = SV_GetModelByIndex(SVSkel_Int(prog, 0));
    if (!model || model->num_bones <= 0)
        return;
    skeleton_t **slot = std::find(prog->skeletons, prog->skeletons + PRVM_MAX_SKELETONS, nullptr);
    if (slot == prog->skeletons + PRVM_MAX_SKELETONS)
        return;
    // One block, so that the bones go with the header and the VM's pool takes both at a reset.
    const std::size_t bones = std::size_t(model->num_bones);
    void *block = Mem_Alloc(prog->progs_mempool, nullptr, sizeof(skeleton_t) + bones * sizeof(mat4_t));
    auto *skeleton = static_cast<skeleton_t *>(block);
    skeleton->model = model;
    skeleton->num_bones = model->num_bones;
    skeleton->relativetransforms =
        reinterpret_cast<mat4_t *>(static_cast<unsigned char *>(block) + sizeof(skeleton_t));
    for (std::size_t b = 0; b < bones; b++)
        Mat4_SetIdentity(&skeleton->relativetransforms[b]);
    *slot = skeleton;
    VM_ReturnFloat(prog, float(slot - prog->skeletons + 1));
}

void VM_SV_skel_build(prvm_prog_t *prog)
{
    VM_ReturnFloat(prog, 0);
    // A bad model index is refused before its bone count bounds the range.
    const model_t *model = SV_GetModelByIndex(SVSkel_Int(prog, 2));
    skeleton_t *skeleton = SVSkel_Skeleton(prog, 0);
    if (!model || !skeleton)
        return;
    prvm_edict_t *ent = VM_ParmEdict(prog, 1);
    const float retain = VM_Parm(prog, 3)->f;
    const int first = SVSkel_RangeFirst(prog, 4);
    const int last = SVSkel_RangeLast(prog, 5, model->num_bones, skeleton->num_bones);
    framegroupblend_t framegroupblend[MAX_FRAMEGROUPBLENDS];
    frameblend_t frameblend[MAX_FRAMEBLENDS];
    VM_GenerateFrameGroupBlend(prog, framegroupblend, ent);
    VM_FrameBlendFromFrameGroupBlend(frameblend, framegroupblend, model, sv.time);
    int blends = 0;
    while (blends < MAX_FRAMEBLENDS && frameblend[blends].lerp != 0)
        blends++;
    for (int b = first; b <= last; b++) {
        mat4_t blended;
        Mat4_Clear(&blended);
        for (int i = 0; i < blends; i++) {
            mat4_t pose;
            const std::size_t at = std::size_t(frameblend[i].subframe) * std::size_t(model->num_bones) + std::size_t(b);
            Mat4_FromShortPose(&pose, model->data_poses7s + MAT4_SHORTPOSE * at, model->num_posescale);
            Mat4_Accumulate(&blended, &pose, frameblend[i].lerp);
        }
        mat4_t animated;
        Mat4_NormalizeAxes(&animated, &blended);
        const mat4_t old = skeleton->relativetransforms[b];
        Mat4_Interpolate(&skeleton->relativetransforms[b], &animated, &old, retain);
    }
    VM_ReturnFloat(prog, float(SVSkel_Int(prog, 0)));
}

void VM_SV_skel_get_numbones(prvm_prog_t *prog)
{
    const skeleton_t *skeleton = SVSkel_Skeleton(prog, 0);
    VM_ReturnFloat(prog, skeleton ? float(skeleton->num_bones) : 0);
}

void VM_SV_skel_get_bonename(prvm_prog_t *prog)
{
    VM_Return(prog)->i = 0;
    const skeleton_t *skeleton = SVSkel_Skeleton(prog, 0);
    const int bone = skeleton ? SVSkel_Bone(prog, skeleton, 1) : -1;
    if (bone >= 0)
        VM_ReturnString(prog, skeleton->model->data_bones[bone].name);
}

void VM_SV_skel_get_boneparent(prvm_prog_t *prog)
{
    VM_ReturnFloat(prog, 0);
    const skeleton_t *skeleton = SVSkel_Skeleton(prog, 0);
    const int bone = skeleton ? SVSkel_Bone(prog, skeleton, 1) : -1;
    if (bone >= 0)
        VM_ReturnFloat(prog, float(skeleton->model->data_bones[bone].parent + 1));
}

void VM_SV_skel_find_bone(prvm_prog_t *prog)
{
    const skeleton_t *skeleton = SVSkel_Skeleton(prog, 0);
    VM_ReturnFloat(prog, skeleton ? float(Mod_Alias_GetTagIndexForName(skeleton->model, 0, VM_ParmString(prog, 1)))
                                  : 0);
}

namespace {

// The result and the direction globals zeroed, then filled from the bone's
// relative or model-space transform when skeleton and bone are valid.
void SVSkel_ReturnBone(prvm_prog_t *prog, bool absolute)
{
    const float zero[3] = {};
    SVSkel_SetGlobalVector(prog, PRVM_GLOBAL_v_forward, zero);
    SVSkel_SetGlobalVector(prog, PRVM_GLOBAL_v_right, zero);
    SVSkel_SetGlobalVector(prog, PRVM_GLOBAL_v_up, zero);
    VM_ReturnVector(prog, zero);
    const skeleton_t *skeleton = SVSkel_Skeleton(prog, 0);
    const int bone = skeleton ? SVSkel_Bone(prog, skeleton, 1) : -1;
    if (bone >= 0)
        SVSkel_ReturnMatrix(prog, absolute ? SVSkel_AbsoluteBone(skeleton, bone) : skeleton->relativetransforms[bone]);
}

} // namespace

void VM_SV_skel_get_bonerel(prvm_prog_t *prog)
{
    SVSkel_ReturnBone(prog, false);
}

void VM_SV_skel_get_boneabs(prvm_prog_t *prog)
{
    SVSkel_ReturnBone(prog, true);
}

void VM_SV_skel_set_bone(prvm_prog_t *prog)
{
    skeleton_t *skeleton = SVSkel_Skeleton(prog, 0);
    const int bone = skeleton ? SVSkel_Bone(prog, skeleton, 1) : -1;
    if (bone >= 0)
        SVSkel_MatrixFromGlobals(prog, 2, &skeleton->relativetransforms[bone]);
}

void VM_SV_skel_mul_bone(prvm_prog_t *prog)
{
    skeleton_t *skeleton = SVSkel_Skeleton(prog, 0);
    const int bone = skeleton ? SVSkel_Bone(prog, skeleton, 1) : -1;
    if (bone < 0)
        return;
    mat4_t m;
    SVSkel_MatrixFromGlobals(prog, 2, &m);
    SVSkel_PremultiplyBone(skeleton, bone, m);
}

void VM_SV_skel_mul_bones(prvm_prog_t *prog)
{
    skeleton_t *skeleton = SVSkel_Skeleton(prog, 0);
    if (!skeleton)
        return;
    mat4_t m;
    SVSkel_MatrixFromGlobals(prog, 3, &m);
    const int bones = skeleton->num_bones;
    const int last = SVSkel_RangeLast(prog, 2, bones, bones);
    for (int b = SVSkel_RangeFirst(prog, 1); b <= last; b++)
        SVSkel_PremultiplyBone(skeleton, b, m);
}

void VM_SV_skel_copybones(prvm_prog_t *prog)
{
    skeleton_t *destination = SVSkel_Skeleton(prog, 0);
    const skeleton_t *source = SVSkel_Skeleton(prog, 1);
    if (!destination || !source)
        return;
    const int first = SVSkel_RangeFirst(prog, 2);
    const int last = SVSkel_RangeLast(prog, 3, destination->num_bones, source->num_bones);
    for (int b = first; b <= last; b++)
        destination->relativetransforms[b] = source->relativetransforms[b];
}

void VM_SV_skel_delete(prvm_prog_t *prog)
{
    const int number = SVSkel_Int(prog, 0);
    if (number < 1 || number > PRVM_MAX_SKELETONS || !prog->skeletons[number - 1])
        return;
    Mem_Free(prog->skeletons[number - 1]);
    prog->skeletons[number - 1] = nullptr;
}

// --- frame groups ----------------------------------------------------------------

void VM_SV_frameforname(prvm_prog_t *prog)
{
    VM_ReturnFloat(prog, -1);
    const model_t *model = SVSkel_SceneModel(prog);
    if (!model)
        return;
    const char *name = VM_ParmString(prog, 1);
    for (int i = 0; i < model->numframes; i++) {
        if (!strcasecmp(model->animscenes[i].name, name)) {
            VM_ReturnFloat(prog, float(i));
            return;
        }
    }
}

void VM_SV_frameduration(prvm_prog_t *prog)
{
    VM_ReturnFloat(prog, 0);
    const model_t *model = SVSkel_SceneModel(prog);
    const int group = SVSkel_Int(prog, 1);
    if (!model || group < 0 || group >= model->numframes)
        return;
    const animscene_t &scene = model->animscenes[group];
    if (scene.framerate != 0)
        VM_ReturnFloat(prog, float(scene.framecount) / scene.framerate);
}

// --- attachments and tags --------------------------------------------------------

void VM_SV_setattachment(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_setattachment", 3, 3);
    prvm_edict_t *ent = VM_ParmEdict(prog, 0);
    prvm_edict_t *tagent = VM_ParmEdict(prog, 1);
    const char *name = VM_ParmString(prog, 2);
    if (ent == prog->edicts) {
        VM_Warning(prog, "setattachment: can not modify world entity\n");
        return;
    }
    if (ent->priv->free) {
        VM_Warning(prog, "setattachment: can not modify free entity\n");
        return;
    }
    const int number = PRVM_NUM_FOR_EDICT(prog, ent), tagnumber = PRVM_NUM_FOR_EDICT(prog, tagent);
    int tagindex = 0;
    if (tagent != prog->edicts && name[0]) {
        const model_t *model = SV_GetModelFromEdict(tagent);
        if (!model) {
            Con_DevPrintf("setattachment(edict %i, edict %i, string \"%s\"): tried to find tag named \"%s\" on entity "
                          "%i but it has no model\n",
                          number, tagnumber, name, name, tagnumber);
        } else {
            const int skin = VM_TruncateToInt(PRVM_EdictField(prog, tagent, PRVM_FIELD_skin)->f);
            tagindex = Mod_Alias_GetTagIndexForName(model, skin, name);
            if (!tagindex)
                Con_DevPrintf("setattachment(edict %i, edict %i, string \"%s\"): tried to find tag named \"%s\" on "
                              "entity %i (model \"%s\") but could not find it\n",
                              number, tagnumber, name, name, tagnumber, model->name);
        }
    }
    PRVM_EdictField(prog, ent, PRVM_FIELD_tag_entity)->i = tagnumber;
    PRVM_EdictField(prog, ent, PRVM_FIELD_tag_index)->f = float(tagindex);
}

void VM_SV_gettagindex(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_gettagindex", 2, 2);
    prvm_edict_t *ent = VM_ParmEdict(prog, 0);
    const char *name = VM_ParmString(prog, 1);
    const int number = PRVM_NUM_FOR_EDICT(prog, ent);
    if (ent == prog->edicts) {
        VM_Warning(prog, "VM_SV_gettagindex(entity #%i): can't affect world entity\n", number);
        return;
    }
    if (ent->priv->free) {
        VM_Warning(prog, "VM_SV_gettagindex(entity #%i): can't affect free entity\n", number);
        return;
    }
    const model_t *model = SV_GetModelFromEdict(ent);
    if (!model) {
        Con_DevPrintf("VM_SV_gettagindex(entity #%i): null or non-precached model\n", number);
        VM_ReturnFloat(prog, 0);
        return;
    }
    const int skin = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_skin)->f);
    const int tagindex = Mod_Alias_GetTagIndexForName(model, skin, name);
    if (!tagindex && developer_extra.integer)
        Con_DevPrintf("VM_SV_gettagindex(entity #%i): tag \"%s\" not found\n", number, name);
    VM_ReturnFloat(prog, float(tagindex));
}

void VM_SV_gettaginfo(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_gettaginfo", 2, 2);
    prvm_edict_t *ent = VM_ParmEdict(prog, 0);
    const int tagindex = SVSkel_Int(prog, 1);
    mat4_t world;
    const int code = SV_GetTagMatrix(prog, &world, ent, tagindex);
    SVSkel_ReturnMatrix(prog, world);

    const model_t *model = SV_GetModelFromEdict(ent);
    const skeleton_t *skeleton = SVSkel_UpdateAnimation(prog, ent, model);
    int parent = 0;
    const char *name = nullptr;
    mat4_t local;
    Mat4_SetIdentity(&local);
    if (tagindex >= 0 && model && model->num_bones) {
        const int skin = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_skin)->f);
        if (!Mod_Alias_GetTagInfo(model, skin, SVSkel_Private(ent)->frameblend, skeleton, tagindex - 1, &parent,
                                  &name, &local))
            parent++;
    }
    float forward[3], right[3], up[3], origin[3];
    SVSkel_SplitMatrix(local, forward, right, up, origin);
    PRVM_GlobalField(prog, PRVM_GLOBAL_gettaginfo_parent)->f = float(parent);
    PRVM_GlobalField(prog, PRVM_GLOBAL_gettaginfo_name)->i = name ? PRVM_SetTempString(prog, name) : 0;
    SVSkel_SetGlobalVector(prog, PRVM_GLOBAL_gettaginfo_forward, forward);
    SVSkel_SetGlobalVector(prog, PRVM_GLOBAL_gettaginfo_right, right);
    SVSkel_SetGlobalVector(prog, PRVM_GLOBAL_gettaginfo_up, up);
    SVSkel_SetGlobalVector(prog, PRVM_GLOBAL_gettaginfo_offset, origin);
    SVSkel_ReportTagMatrix(prog, code, PRVM_NUM_FOR_EDICT(prog, ent), tagindex);
}
