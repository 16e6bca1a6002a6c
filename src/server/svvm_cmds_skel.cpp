// svvm_cmds_skel.cpp - entity and tag transforms of the server, and its
// skeleton, frame-group, tag and attachment builtins.
#include "server/svvm_cmds_skel.h"


#include "core/cvar.h"
#include "core/matrixlib.h"
#include "models/model_shared.h"
#include "models/model_skeletal.h"
#include "screen/view.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_touch.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_skel.h"

namespace {

// Computes where a server entity or one of its tags lies in the world, and binds the skeleton,
// frame-group, tag and attachment builtins to the server. SV_GetTagMatrix walks from an entity up
// its tag_entity links, bringing animation up to date where a tag is looked up and multiplying in
// each link's SV_GetEntityMatrix transform. The builtins forward to VM_Skel_ functions, and those
// needing server data are handed sv_skelhost, a table of callbacks defined here. The animation
// state they share sits in each entity's private data, so it is refreshed to sv.time before tags
// are read from it.
server_edict_private_t *SVSkel_Private(prvm_edict_t *ent)
{
    return reinterpret_cast<server_edict_private_t *>(ent->priv);
}

const float *SVSkel_Vector(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfield_t field)
{
    // The address of the field's first float, with the other two components after it; it points
    // into the entity's own fields, not at a copy.
    return &PRVM_EdictField(prog, ent, field)->f;
}

// The entity's frame blend and bone cache brought to the server time for the
// model; the skeleton the model's operations take (its bone cache), or none.
const skeleton_t *SVSkel_UpdateAnimation(prvm_prog_t *prog, prvm_edict_t *ent, const model_t *model)
{
    server_edict_private_t *priv = SVSkel_Private(ent);
    // The order matters: the group blend written here is the input of the frame blend on the next
    // line.
    VM_GenerateFrameGroupBlend(prog, priv->framegroupblend, ent);
    VM_FrameBlendFromFrameGroupBlend(priv->frameblend, priv->framegroupblend, model, sv.time);
    VM_UpdateEdictSkeleton(prog, ent, model);
    if (!priv->anim.skeleton_bones)
        return nullptr;
    // The returned pointer refers to storage in the entity's private data, so the next update of
    // the same entity overwrites it.
    priv->skeleton = {priv->anim.skeleton_model, priv->anim.skeleton_bones, priv->anim.skeleton_numbones};
    return &priv->skeleton;
}

// These one-line functions give the server's lookups the plain function-pointer form that the
// slots of sv_skelhost take.
const model_t *SVSkel_ModelByIndex(int index) { return SV_GetModelByIndex(index); }
const model_t *SVSkel_ModelOf(prvm_edict_t *ent) { return SV_GetModelFromEdict(ent); }
double SVSkel_Time() { return sv.time; }
mempool_t *SVSkel_Pool(prvm_prog_t *prog) { return prog->progs_mempool; }
frameblend_t *SVSkel_FrameBlend(prvm_edict_t *ent) { return SVSkel_Private(ent)->frameblend; }

// The server's skeletons live in its VM's pool; tags report details only for
// models with bones.
constinit const vm_skelhost_t sv_skelhost = {
    .prefix = "SV",
    .model_by_index = SVSkel_ModelByIndex,
    .model_of = SVSkel_ModelOf,
    .time = SVSkel_Time,
    .skeleton_pool = SVSkel_Pool,
    .update_animation = SVSkel_UpdateAnimation,
    .frameblend = SVSkel_FrameBlend,
    .tag_matrix = SV_GetTagMatrix,
    .taginfo_needs_bones = true,
};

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
        // Only the height is raised to the eye; x and y stay those of the origin.
        const float eye = origin[2] + SVSkel_Vector(prog, ent, PRVM_FIELD_view_ofs)[2];
        Mat4_CreateFromOriginAnglesScale(out, origin[0], origin[1], eye, angles[0], angles[1], angles[2],
                                         scale * cl_viewmodel_scale.value);
    } else {
        const float *angles = SVSkel_Vector(prog, ent, PRVM_FIELD_angles);
        // Pitch alone takes the sign from SV_GetPitchSign; the view branch above uses v_angle's
        // pitch as it is.
        const float pitch = float(SV_GetPitchSign(prog, ent)) * angles[0];
        Mat4_CreateFromOriginAnglesScale(out, origin[0], origin[1], origin[2], pitch, angles[1], angles[2], scale);
    }
}

int SV_GetTagMatrix(prvm_prog_t *prog, mat4_t *out, prvm_edict_t *ent, int tagindex)
{
    // Set before the checks, so that a refusal leaves the identity in out.
    Mat4_SetIdentity(out);
    if (ent == prog->edicts)
        return SV_TAG_WORLD;
    if (ent->priv->free)
        return SV_TAG_FREE;
    // The index is checked before SV_GetModelByIndex is called with it below.
    const int modelindex = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_modelindex)->f);
    if (modelindex <= 0 || modelindex >= MAX_MODELS)
        return SV_TAG_NOMODEL;
    // Runs even for tagindex 0, where the loop skips its own update, so the starting entity is
    // animated in either case.
    SVSkel_UpdateAnimation(prog, ent, SV_GetModelByIndex(modelindex));
    for (int link = 0; link < SV_MAX_ATTACHMENT_LINKS; link++) {
        mat4_t attach;
        Mat4_SetIdentity(&attach);
        const model_t *model = SV_GetModelFromEdict(ent);
        // With tagindex 0 or a model without animation scenes, attach stays the identity and the
        // link contributes only the entity's own transform.
        if (tagindex > 0 && model && model->animscenes) {
            const skeleton_t *skeleton = SVSkel_UpdateAnimation(prog, ent, model);
            const int code =
                Mod_Alias_GetTagMatrix(model, SVSkel_Private(ent)->frameblend, skeleton, tagindex - 1, &attach);
            // A missing tag is an error only on the entity asked about, where out is still the
            // identity. Further up the chain the code is ignored and the walk goes on.
            if (code && link == 0)
                return code;
        }
        mat4_t entity, tag;
        SV_GetEntityMatrix(prog, ent, &entity, false);
        // out becomes entity * attach * old out, by way of tag because out is also an input. For a
        // child on a parent's tag, the second pass puts the parent's entity and tag transforms in
        // front of the child's result.
        Mat4_Concat(&tag, &attach, out);
        Mat4_Concat(out, &entity, &tag);
        // An entity number; 0, the world, ends the chain.
        const int next = PRVM_EdictField(prog, ent, PRVM_FIELD_tag_entity)->i;
        if (!next) {
            // Consulted only at the top of the chain: the finished result is then placed in the
            // viewer's eye space, carrying everything attached below along.
            const int viewer = PRVM_EdictField(prog, ent, PRVM_FIELD_viewmodelforclient)->i;
            if (viewer) {
                tag = *out;
                SV_GetEntityMatrix(prog, PRVM_EDICT_NUM(prog, viewer), &entity, true);
                Mat4_Concat(out, &entity, &tag);
            }
            return SV_TAG_OK;
        }
        // tag_index belongs to the child and names a tag of its parent, so it must be read before
        // ent moves on.
        tagindex = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_tag_index)->f);
        ent = PRVM_EDICT_NUM(prog, next);
    }
    // Reached when 256 links did not end the chain, as when two entities are attached to each
    // other; out then holds the product so far.
    return SV_TAG_RUNAWAY;
}

// --- the shared skeleton, frame-group and tag builtins ------------------------------

void VM_SV_skel_create(prvm_prog_t *prog) { VM_Skel_Create(prog, sv_skelhost); }
void VM_SV_skel_build(prvm_prog_t *prog) { VM_Skel_Build(prog, sv_skelhost); }
// The bone queries and edits from here to skel_delete take only the program; no host table is
// passed to them.
void VM_SV_skel_get_numbones(prvm_prog_t *prog) { VM_Skel_GetNumBones(prog); }
void VM_SV_skel_get_bonename(prvm_prog_t *prog) { VM_Skel_GetBoneName(prog); }
void VM_SV_skel_get_boneparent(prvm_prog_t *prog) { VM_Skel_GetBoneParent(prog); }
void VM_SV_skel_find_bone(prvm_prog_t *prog) { VM_Skel_FindBone(prog); }
void VM_SV_skel_get_bonerel(prvm_prog_t *prog) { VM_Skel_GetBoneRel(prog); }
void VM_SV_skel_get_boneabs(prvm_prog_t *prog) { VM_Skel_GetBoneAbs(prog); }
void VM_SV_skel_set_bone(prvm_prog_t *prog) { VM_Skel_SetBone(prog); }
void VM_SV_skel_mul_bone(prvm_prog_t *prog) { VM_Skel_MulBone(prog); }
void VM_SV_skel_mul_bones(prvm_prog_t *prog) { VM_Skel_MulBones(prog); }
void VM_SV_skel_copybones(prvm_prog_t *prog) { VM_Skel_CopyBones(prog); }
void VM_SV_skel_delete(prvm_prog_t *prog) { VM_Skel_Delete(prog); }
void VM_SV_frameforname(prvm_prog_t *prog) { VM_Skel_FrameForName(prog, sv_skelhost); }
void VM_SV_frameduration(prvm_prog_t *prog) { VM_Skel_FrameDuration(prog, sv_skelhost); }
void VM_SV_setattachment(prvm_prog_t *prog) { VM_Skel_SetAttachment(prog, sv_skelhost, "VM_SV_setattachment"); }
void VM_SV_gettagindex(prvm_prog_t *prog) { VM_Skel_GetTagIndex(prog, sv_skelhost, "VM_SV_gettagindex"); }
void VM_SV_gettaginfo(prvm_prog_t *prog) { VM_Skel_GetTagInfo(prog, sv_skelhost, "VM_SV_gettaginfo"); }
