// prvm_skel.cpp - skeleton objects, frame groups, tags and attachments for
// every VM that poses models: the server's and the client's builtins call
// these with their own host record.
#include "vm/prvm_skel.h"

#include <algorithm>
#include <cstddef>
#include <strings.h>

#include "core/console.h"
#include "core/host.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "models/model_shared.h"
#include "models/model_skeletal.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

void Skel_SetGlobalVector(prvm_prog_t *prog, prvm_knownglobal_t global, const float v[3])
{
    // The global's three cells are consecutive, so a vector is written through a pointer to its
    // first cell.
    prvm_cell_t *cells = PRVM_GlobalField(prog, global);
    for (int k = 0; k < 3; k++)
        cells[k].f = v[k];
}

// Scripts see a matrix as v_forward, v_right (the negated left axis), v_up and
// an origin: these two convert in both directions.
void Skel_SplitMatrix(const mat4_t &m, float forward[3], float right[3], float up[3], float origin[3])
{
    float left[3];
    Mat4_ToVectors(&m, forward, left, up, origin);
    for (int k = 0; k < 3; k++)
        right[k] = -left[k];
}

// Builds a matrix from the three direction globals and the origin in parameter originparm, so a
// script sets the globals before it calls the builtin. The right axis is negated back into a left
// one: v_right (0, -1, 0) gives left (0, 1, 0). This undoes Skel_SplitMatrix, so a matrix read by
// one builtin can be handed unchanged to another.
void Skel_MatrixFromGlobals(prvm_prog_t *prog, int originparm, mat4_t *out)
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
void Skel_ReturnMatrix(prvm_prog_t *prog, const mat4_t &m)
{
    float forward[3], right[3], up[3], origin[3];
    Skel_SplitMatrix(m, forward, right, up, origin);
    Skel_SetGlobalVector(prog, PRVM_GLOBAL_v_forward, forward);
    Skel_SetGlobalVector(prog, PRVM_GLOBAL_v_right, right);
    Skel_SetGlobalVector(prog, PRVM_GLOBAL_v_up, up);
    VM_ReturnVector(prog, origin);
}

int Skel_Int(prvm_prog_t *prog, int parm)
{
    return VM_TruncateToInt(VM_Parm(prog, parm)->f);
}

// The skeleton that parameter parm names, or none. One whose model was
// reloaded in place with another bone count is none: its bones no longer
// match the model's bone records.
skeleton_t *Skel_Skeleton(prvm_prog_t *prog, int parm)
{
    const int number = Skel_Int(prog, parm);
    // The number comes straight from the script, so its range is tested before it indexes the
    // store. Number 1 is slot 0, and number 0 finds no skeleton.
    skeleton_t *skeleton = number >= 1 && number <= PRVM_MAX_SKELETONS ? prog->skeletons[number - 1] : nullptr;
    return skeleton && skeleton->num_bones == skeleton->model->num_bones ? skeleton : nullptr;
}

// The bone array index that parameter parm names in the skeleton, or -1.
int Skel_Bone(prvm_prog_t *prog, const skeleton_t *skeleton, int parm)
{
    const int number = Skel_Int(prog, parm);
    return number >= 1 && number <= skeleton->num_bones ? number - 1 : -1;
}

// The skeleton of parameter 0 and the bone index of parameter 1, -1 when either is invalid.
int Skel_SkeletonBone(prvm_prog_t *prog, skeleton_t **skeleton)
{
    *skeleton = Skel_Skeleton(prog, 0);
    return *skeleton ? Skel_Bone(prog, *skeleton, 1) : -1;
}

// The first bone array index of a range parameter: the number less one, not below 0.
int Skel_RangeFirst(prvm_prog_t *prog, int parm)
{
    // Numbers 0 and 1 both start at index 0: 0 - 1 is -1, which is raised to 0.
    return std::max(0, VM_TruncateToInt(VM_Parm(prog, parm)->f - 1));
}

// The last bone array index of a range parameter, within every bone count given.
int Skel_RangeLast(prvm_prog_t *prog, int parm, int bones1, int bones2)
{
    // With parameter 10 and bone counts 8 and 6 this is min(9, 7, 5) = 5. Unlike the first index
    // it isn't raised to 0: parameter 0 gives -1, which leaves the callers' loops with nothing to
    // do.
    return std::min({VM_TruncateToInt(VM_Parm(prog, parm)->f - 1), bones1 - 1, bones2 - 1});
}

// A bone's model-space transform: its relative one under each ancestor's.
// The walk ends because the loaders refuse a parent at or after its bone.
mat4_t Skel_AbsoluteBone(const skeleton_t *skeleton, int bone)
{
    mat4_t m = skeleton->relativetransforms[bone];
    // A root bone's parent is negative, which stops the walk. Each ancestor goes on the left of
    // what has been gathered so far: bone 5 under bone 2 under bone 0 becomes T0 * T2 * T5. The
    // product has a matrix of its own because m is still an input while it is computed.
    for (int a = skeleton->model->data_bones[bone].parent; a >= 0; a = skeleton->model->data_bones[a].parent) {
        mat4_t product;
        Mat4_Concat(&product, &skeleton->relativetransforms[a], &m);
        m = product;
    }
    return m;
}

// Puts m where Skel_AbsoluteBone puts a parent, on the left, so it acts in the space of the bone's
// parent and not along the bone's own axes. Descendants follow along, since their model-space
// transforms are computed through this one. The old matrix is copied first because its storage
// receives the result.
void Skel_PremultiplyBone(skeleton_t *skeleton, int bone, const mat4_t &m)
{
    const mat4_t old = skeleton->relativetransforms[bone];
    Mat4_Concat(&skeleton->relativetransforms[bone], &m, &old);
}

// The model of a frame-group builtin's index parameter, when it has frame groups.
const model_t *Skel_SceneModel(prvm_prog_t *prog, const vm_skelhost_t &host)
{
    const model_t *model = host.model_by_index(Skel_Int(prog, 0));
    return model && model->animscenes ? model : nullptr;
}

// The result and the direction globals zeroed, then filled from the bone's
// relative or model-space transform when skeleton and bone are valid.
void Skel_ReturnBone(prvm_prog_t *prog, bool absolute)
{
    const float zero[3] = {};
    Skel_SetGlobalVector(prog, PRVM_GLOBAL_v_forward, zero);
    Skel_SetGlobalVector(prog, PRVM_GLOBAL_v_right, zero);
    Skel_SetGlobalVector(prog, PRVM_GLOBAL_v_up, zero);
    VM_ReturnVector(prog, zero);
    // Skel_SkeletonBone sets this pointer even when it fails, possibly to null, so it is used only
    // after the bone index has proved valid.
    skeleton_t *skeleton;
    const int bone = Skel_SkeletonBone(prog, &skeleton);
    if (bone >= 0)
        Skel_ReturnMatrix(prog, absolute ? Skel_AbsoluteBone(skeleton, bone) : skeleton->relativetransforms[bone]);
}

// Why a builtin may not change or query the entity: "world", "free", or none.
const char *Skel_Refusal(prvm_prog_t *prog, prvm_edict_t *ent)
{
    if (ent == prog->edicts)
        return "world";
    return ent->priv->free ? "free" : nullptr;
}

// Turns a code from the host's tag_matrix into a message. Acting on the world or a free entity is
// a VM warning, the other failures are developer prints, and code 0 prints nothing.
void Skel_ReportTagMatrix(prvm_prog_t *prog, const vm_skelhost_t &host, int code, int number, int tagindex)
{
    switch (code) {
    case 1:
    case 2:
        VM_Warning(prog, "gettagindex: can't affect %s entity\n", code == 1 ? "world" : "free");
        break;
    case 3:
        Con_DevPrintf("%s_GetTagMatrix(entity #%i): null or non-precached model\n", host.prefix, number);
        break;
    case 4:
        Con_DevPrintf("%s_GetTagMatrix(entity #%i): model has no tag with requested index %i\n", host.prefix, number,
                      tagindex);
        break;
    case 5:
        Con_DevPrintf("%s_GetTagMatrix(entity #%i): runaway loop at attachment chain\n", host.prefix, number);
        break;
    default:
        break;
    }
}

} // namespace

// --- skeleton objects ----------------------------------------------------------

void VM_Skel_Create(prvm_prog_t *prog, const vm_skelhost_t &host)
{
    // The failure result is stored first, so each early return below gives the script 0, the
    // number of no skeleton.
    VM_ReturnFloat(prog, 0);
    const model_t *model = host.model_by_index(Skel_Int(prog, 0));
    if (!model || model->num_bones <= 0)
        return;
    // The first empty slot is taken, so numbers are reused: after skeleton 2 of 3 is deleted, the
    // next one created is number 2 again, and a script still holding the old 2 now reaches the new
    // skeleton.
    skeleton_t **slot = std::find(prog->skeletons, prog->skeletons + PRVM_MAX_SKELETONS, nullptr);
    if (slot == prog->skeletons + PRVM_MAX_SKELETONS)
        return;
    // One block, so that the bones go with the header when the pool is emptied.
    const std::size_t bones = std::size_t(model->num_bones);
    void *block = Mem_Alloc(host.skeleton_pool(prog), nullptr, sizeof(skeleton_t) + bones * sizeof(mat4_t));
    auto *skeleton = static_cast<skeleton_t *>(block);
    skeleton->model = model;
    // The count is kept apart from the model's own so that Skel_Skeleton can compare the two later
    // and notice a model reloaded with other bones.
    skeleton->num_bones = model->num_bones;
    // The matrices start right behind the header in the same block. They must not be freed by
    // themselves; the one Mem_Free in VM_Skel_Delete releases both.
    skeleton->relativetransforms =
        reinterpret_cast<mat4_t *>(static_cast<unsigned char *>(block) + sizeof(skeleton_t));
    for (std::size_t b = 0; b < bones; b++)
        Mat4_SetIdentity(&skeleton->relativetransforms[b]);
    *slot = skeleton;
    VM_ReturnFloat(prog, float(slot - prog->skeletons + 1));
}

// Poses a range of bones from the entity's current animation. The entity's frame groups become
// weighted subframes at the host's time, each bone's poses are summed by weight, and the result is
// mixed with the matrix the skeleton already had.
void VM_Skel_Build(prvm_prog_t *prog, const vm_skelhost_t &host)
{
    VM_ReturnFloat(prog, 0);
    // A bad model index is refused before its bone count bounds the range.
    const model_t *model = host.model_by_index(Skel_Int(prog, 2));
    skeleton_t *skeleton = Skel_Skeleton(prog, 0);
    if (!model || !skeleton)
        return;
    prvm_edict_t *ent = VM_ParmEdict(prog, 1);
    const float retain = VM_Parm(prog, 3)->f;
    const int first = Skel_RangeFirst(prog, 4);
    // The model named here need not be the skeleton's own, so the range is held within both: poses
    // are read by the first count, and transforms are written by the second.
    const int last = Skel_RangeLast(prog, 5, model->num_bones, skeleton->num_bones);
    framegroupblend_t framegroupblend[MAX_FRAMEGROUPBLENDS];
    frameblend_t frameblend[MAX_FRAMEBLENDS];
    VM_GenerateFrameGroupBlend(prog, framegroupblend, ent);
    VM_FrameBlendFromFrameGroupBlend(frameblend, framegroupblend, model, host.time());
    int blends = 0;
    // The blend list ends at its first zero weight; entries after that are not looked at.
    while (blends < MAX_FRAMEBLENDS && frameblend[blends].lerp != 0)
        blends++;
    for (int b = first; b <= last; b++) {
        mat4_t blended;
        Mat4_Clear(&blended);
        for (int i = 0; i < blends; i++) {
            mat4_t pose;
            // Poses are stored subframe by subframe, with one entry for each of the model's bones.
            // In a model of 20 bones, bone index 5 of subframe 3 is entry 3 * 20 + 5 = 65. The
            // stride has to be the model's bone count, not the skeleton's, and the product is
            // formed in size_t so that large animations don't overflow an int.
            const std::size_t at = std::size_t(frameblend[i].subframe) * std::size_t(model->num_bones) + std::size_t(b);
            Mat4_FromShortPose(&pose, model->data_poses7s + MAT4_SHORTPOSE * at, model->num_posescale);
            Mat4_Accumulate(&blended, &pose, frameblend[i].lerp);
        }
        mat4_t animated;
        // A weighted sum of rotations has shortened axes: two poses a quarter turn apart at half
        // weight each leave axes about 0.71 long. Without this step the bone would shrink in the
        // middle of a blend.
        Mat4_NormalizeAxes(&animated, &blended);
        const mat4_t old = skeleton->relativetransforms[b];
        // The retain parameter is the fraction of the way from the animated pose back to the old
        // one: 0 takes the animation, 1 keeps what the bone had.
        Mat4_Interpolate(&skeleton->relativetransforms[b], &animated, &old, retain);
    }
    VM_ReturnFloat(prog, float(Skel_Int(prog, 0)));
}

void VM_Skel_GetNumBones(prvm_prog_t *prog)
{
    const skeleton_t *skeleton = Skel_Skeleton(prog, 0);
    VM_ReturnFloat(prog, skeleton ? float(skeleton->num_bones) : 0);
}

void VM_Skel_GetBoneName(prvm_prog_t *prog)
{
    // The result is a string, so the cell is cleared as an integer; string 0 remains when the
    // skeleton or bone is invalid.
    VM_Return(prog)->i = 0;
    skeleton_t *skeleton;
    const int bone = Skel_SkeletonBone(prog, &skeleton);
    if (bone >= 0)
        VM_ReturnString(prog, skeleton->model->data_bones[bone].name);
}

void VM_Skel_GetBoneParent(prvm_prog_t *prog)
{
    VM_ReturnFloat(prog, 0);
    skeleton_t *skeleton;
    const int bone = Skel_SkeletonBone(prog, &skeleton);
    // Adding one turns an array index into a bone number: parent index 4 is reported as bone 5,
    // and a root's -1 as 0. An invalid bone also gives 0, so the result alone doesn't tell the two
    // apart.
    if (bone >= 0)
        VM_ReturnFloat(prog, float(skeleton->model->data_bones[bone].parent + 1));
}

void VM_Skel_FindBone(prvm_prog_t *prog)
{
    const skeleton_t *skeleton = Skel_Skeleton(prog, 0);
    // A skeleton has no entity to supply a skin, so the lookup uses skin 0. The value found
    // already counts from 1, with 0 for no match, and needs no adjustment to serve as a bone
    // number.
    VM_ReturnFloat(prog, skeleton ? float(Mod_Alias_GetTagIndexForName(skeleton->model, 0, VM_ParmString(prog, 1)))
                                  : 0);
}

void VM_Skel_GetBoneRel(prvm_prog_t *prog)
{
    Skel_ReturnBone(prog, false);
}

void VM_Skel_GetBoneAbs(prvm_prog_t *prog)
{
    Skel_ReturnBone(prog, true);
}

// Replaces the transform relative to the parent. A matrix obtained from VM_Skel_GetBoneAbs
// therefore fits here only for a bone without a parent.
void VM_Skel_SetBone(prvm_prog_t *prog)
{
    skeleton_t *skeleton;
    const int bone = Skel_SkeletonBone(prog, &skeleton);
    if (bone >= 0)
        Skel_MatrixFromGlobals(prog, 2, &skeleton->relativetransforms[bone]);
}

void VM_Skel_MulBone(prvm_prog_t *prog)
{
    skeleton_t *skeleton;
    const int bone = Skel_SkeletonBone(prog, &skeleton);
    if (bone < 0)
        return;
    mat4_t m;
    Skel_MatrixFromGlobals(prog, 2, &m);
    Skel_PremultiplyBone(skeleton, bone, m);
}

// Each bone in the range is multiplied in its own parent's space, so the effect compounds down a
// chain. With bone 2 a child of bone 1 and both in the range, bone 2 ends up at m * T1 * m * T2 in
// model space.
void VM_Skel_MulBones(prvm_prog_t *prog)
{
    skeleton_t *skeleton = Skel_Skeleton(prog, 0);
    if (!skeleton)
        return;
    mat4_t m;
    Skel_MatrixFromGlobals(prog, 3, &m);
    const int bones = skeleton->num_bones;
    const int last = Skel_RangeLast(prog, 2, bones, bones);
    for (int b = Skel_RangeFirst(prog, 1); b <= last; b++)
        Skel_PremultiplyBone(skeleton, b, m);
}

void VM_Skel_CopyBones(prvm_prog_t *prog)
{
    skeleton_t *destination = Skel_Skeleton(prog, 0);
    const skeleton_t *source = Skel_Skeleton(prog, 1);
    if (!destination || !source)
        return;
    const int first = Skel_RangeFirst(prog, 2);
    // Bones are paired by index alone, without comparing names or parents, and the range stops at
    // the smaller skeleton's last bone.
    const int last = Skel_RangeLast(prog, 3, destination->num_bones, source->num_bones);
    for (int b = first; b <= last; b++)
        destination->relativetransforms[b] = source->relativetransforms[b];
}

void VM_Skel_Delete(prvm_prog_t *prog)
{
    // The slot is checked directly and not through Skel_Skeleton, which hides a skeleton whose
    // model changed its bone count. Such a skeleton can still be deleted this way and its slot
    // regained.
    const int number = Skel_Int(prog, 0);
    if (number < 1 || number > PRVM_MAX_SKELETONS || !prog->skeletons[number - 1])
        return;
    Mem_Free(prog->skeletons[number - 1]);
    // An empty slot is what VM_Skel_Create searches for, and it makes the old number resolve to no
    // skeleton instead of freed memory.
    prog->skeletons[number - 1] = nullptr;
}

// --- frame groups ----------------------------------------------------------------

void VM_Skel_FrameForName(prvm_prog_t *prog, const vm_skelhost_t &host)
{
    // Frame groups count from 0, so "not found" has to be -1.
    VM_ReturnFloat(prog, -1);
    const model_t *model = Skel_SceneModel(prog, host);
    if (!model)
        return;
    const char *name = VM_ParmString(prog, 1);
    for (int i = 0; i < model->numframes; i++) {
        // Case is ignored, and the first of several groups with the same name wins.
        if (!strcasecmp(model->animscenes[i].name, name)) {
            VM_ReturnFloat(prog, float(i));
            return;
        }
    }
}

void VM_Skel_FrameDuration(prvm_prog_t *prog, const vm_skelhost_t &host)
{
    VM_ReturnFloat(prog, 0);
    const model_t *model = Skel_SceneModel(prog, host);
    const int group = Skel_Int(prog, 1);
    if (!model || group < 0 || group >= model->numframes)
        return;
    const animscene_t &scene = model->animscenes[group];
    // The duration is in seconds: 30 frames at 10 per second last 3. A group with no frame rate
    // keeps the 0 stored above, which also avoids the division by zero.
    if (scene.framerate != 0)
        VM_ReturnFloat(prog, float(scene.framecount) / scene.framerate);
}

// --- attachments and tags --------------------------------------------------------

void VM_Skel_SetAttachment(prvm_prog_t *prog, const vm_skelhost_t &host, const char *builtin)
{
    VM_CheckArgc(prog, builtin, 3, 3);
    prvm_edict_t *ent = VM_ParmEdict(prog, 0);
    prvm_edict_t *tagent = VM_ParmEdict(prog, 1);
    const char *name = VM_ParmString(prog, 2);
    if (const char *refusal = Skel_Refusal(prog, ent)) {
        VM_Warning(prog, "setattachment: can not modify %s entity\n", refusal);
        return;
    }
    const int number = PRVM_NUM_FOR_EDICT(prog, ent), tagnumber = PRVM_NUM_FOR_EDICT(prog, tagent);
    // The index stays 0 when the target is the world, the name is empty, the target has no model,
    // or the tag isn't found.
    int tagindex = 0;
    if (tagent != prog->edicts && name[0]) {
        const model_t *model = host.model_of(tagent);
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
    // Both fields are written even after a failed tag lookup, so the entity is then attached to
    // the target with tag index 0. The entity number is stored as an integer, the tag index as a
    // float.
    PRVM_EdictField(prog, ent, PRVM_FIELD_tag_entity)->i = tagnumber;
    PRVM_EdictField(prog, ent, PRVM_FIELD_tag_index)->f = float(tagindex);
}

void VM_Skel_GetTagIndex(prvm_prog_t *prog, const vm_skelhost_t &host, const char *builtin)
{
    VM_CheckArgc(prog, builtin, 2, 2);
    prvm_edict_t *ent = VM_ParmEdict(prog, 0);
    const char *name = VM_ParmString(prog, 1);
    const int number = PRVM_NUM_FOR_EDICT(prog, ent);
    if (const char *refusal = Skel_Refusal(prog, ent)) {
        VM_Warning(prog, "%s(entity #%i): can't affect %s entity\n", builtin, number, refusal);
        return;
    }
    const model_t *model = host.model_of(ent);
    if (!model) {
        Con_DevPrintf("%s(entity #%i): null or non-precached model\n", builtin, number);
        VM_ReturnFloat(prog, 0);
        return;
    }
    const int skin = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_skin)->f);
    const int tagindex = Mod_Alias_GetTagIndexForName(model, skin, name);
    // A missing tag is reported only with developer_extra set; the script gets 0 either way.
    if (!tagindex && developer_extra.integer)
        Con_DevPrintf("%s(entity #%i): tag \"%s\" not found\n", builtin, number, name);
    VM_ReturnFloat(prog, float(tagindex));
}

void VM_Skel_GetTagInfo(prvm_prog_t *prog, const vm_skelhost_t &host, const char *builtin)
{
    VM_CheckArgc(prog, builtin, 2, 2);
    prvm_edict_t *ent = VM_ParmEdict(prog, 0);
    const int tagindex = Skel_Int(prog, 1);
    mat4_t world;
    // The matrix has no initial value and is returned whatever the code says, so a host's
    // tag_matrix has to fill it on its failure paths too. The code is kept for the report at the
    // end.
    const int code = host.tag_matrix(prog, &world, ent, tagindex);
    Skel_ReturnMatrix(prog, world);

    const model_t *model = host.model_of(ent);
    // This has to precede the host.frameblend call below, which hands out the blend that this one
    // fills.
    const skeleton_t *skeleton = host.update_animation(prog, ent, model);
    int parent = 0;
    const char *name = nullptr;
    mat4_t local;
    // Without tag details the identity is what scripts see: forward (1, 0, 0), right (0, -1, 0),
    // up (0, 0, 1) and a zero offset.
    Mat4_SetIdentity(&local);
    const bool details = model && (host.taginfo_needs_bones ? model->num_bones > 0 : model->animscenes != nullptr);
    if (tagindex >= 0 && details) {
        const int skin = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_skin)->f);
        // The lookup takes an array index, hence the tag number less one, and returns 0 on
        // success. The parent it yields is an index too, so it is raised to a number: 4 becomes 5,
        // and -1 for no parent becomes 0.
        if (!Mod_Alias_GetTagInfo(model, skin, host.frameblend(ent), skeleton, tagindex - 1, &parent, &name, &local))
            parent++;
    }
    float forward[3], right[3], up[3], origin[3];
    Skel_SplitMatrix(local, forward, right, up, origin);
    PRVM_GlobalField(prog, PRVM_GLOBAL_gettaginfo_parent)->f = float(parent);
    // The name belongs to the model, so scripts are given it as a temporary string of the VM; 0
    // stands for no name.
    PRVM_GlobalField(prog, PRVM_GLOBAL_gettaginfo_name)->i = name ? PRVM_SetTempString(prog, name) : 0;
    Skel_SetGlobalVector(prog, PRVM_GLOBAL_gettaginfo_forward, forward);
    Skel_SetGlobalVector(prog, PRVM_GLOBAL_gettaginfo_right, right);
    Skel_SetGlobalVector(prog, PRVM_GLOBAL_gettaginfo_up, up);
    Skel_SetGlobalVector(prog, PRVM_GLOBAL_gettaginfo_offset, origin);
    Skel_ReportTagMatrix(prog, host, code, PRVM_NUM_FOR_EDICT(prog, ent), tagindex);
}
