// csprogs_entities.cpp - the client program's entities in the engine: the
// svc_cszhentities message that spawns, updates and removes them, their
// render entities, their matrices and attachments, their predraw and think
// functions, the camera hook and the view matrices from the program's view.
#include "client/csprogs.h"

#include <algorithm>
#include <cmath>

#include "client/cl_collision.h"
#include "client/cl_effects.h"
#include "client/cl_entities.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/common.h"
#include "core/host.h"
#include "core/mathlib.h"
#include "models/model_skeletal.h"
#include "net/netconn.h"
#include "render/gl_rmain.h"
#include "render/r_scene.h"
#include "screen/view.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

// The top bit of each 16-bit word in the entity message; the low 15 bits are the server entity
// number. 0x0005 updates entity 5 and 0x8005 removes it.
constexpr int CSZH_ENTITY_REMOVE = 0x8000;

// The program's renderflags field.
constexpr int RF_VIEWMODEL = 0x1;
constexpr int RF_EXTERNALMODEL = 0x2;
constexpr int RF_DEPTHHACK = 0x4;
constexpr int RF_ADDITIVE = 0x8;
// Not in the table of CSZH_RenderFlags: CL_GetEntityMatrix reads it, to build the entity's matrix
// from the v_forward, v_right and v_up globals instead of its angles.
constexpr int RF_USEAXIS = 0x10;
constexpr int RF_NOCULL = 0x80;
constexpr int RF_FULLBRIGHT = 0x100;
constexpr int RF_NOSHADOW = 0x200;
// Copies the entity's three modellight vectors into the render entity; without this bit those
// fields are not read.
constexpr int RF_MODELLIGHT = 0x1000;
constexpr int RF_DYNAMICMODELLIGHT = 0x2000;

// Render flags of render_entity_t that the renderflags bits set.
constexpr int CSZH_RENDER_VIEWMODEL = 0x4;
constexpr int CSZH_RENDER_EXTERIORMODEL = 0x8;
constexpr int CSZH_RENDER_NOCULL = 0x40;

// Points at the first of three consecutive cells in the entity's own storage. It is no copy, so a
// program function that runs later can change what the pointer shows.
const float *CSZH_Vector(prvm_prog_t *prog, prvm_edict_t *ed, prvm_knownfield_t field)
{
    return &PRVM_EdictField(prog, ed, field)->f;
}

float CSZH_Float(prvm_prog_t *prog, prvm_edict_t *ed, prvm_knownfield_t field)
{
    return PRVM_EdictField(prog, ed, field)->f;
}

const float *CSZH_GlobalVector(prvm_prog_t *prog, prvm_knownglobal_t global)
{
    return &PRVM_GlobalField(prog, global)->f;
}

// A modulation vector of the entity, the zero vector meaning none.
void CSZH_Modulation(const float *field, float out[3])
{
    // Only a vector that is zero in all three parts counts as unset: {0, 0, 0} becomes {1, 1, 1},
    // while {0.5, 0, 0} is kept and removes green and blue.
    const bool zero = field[0] == 0 && field[1] == 0 && field[2] == 0;
    for (int k = 0; k < 3; k++)
        out[k] = zero ? 1 : field[k];
}

// An update of server entity number: a new one is spawned (by the program
// when it can) and told so by parameter 0.
void CSZH_ReadUpdate(prvm_prog_t *prog, int number)
{
    // A reference into the map, so that storing the new entity below is what makes the next update
    // of this number count as a known one. 0 means that no program entity stands for it.
    std::uint16_t &slot = cl_cszh_entitymap[number];
    if (!slot) {
        // The spawn function is optional. It gets the server number in parameter 0, runs with self
        // 0 and returns the entity it made. Without it the engine allocates the entity and writes
        // entnum itself.
        if (const int spawn = prog->funcoffsets[PRVM_FUNCTION_CSZH_Ent_Spawn]) {
            VM_Parm(prog, 0)->f = float(number);
            PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = 0;
            prog->execute_program(prog, spawn, "ZH function CSZH_Ent_Spawn is missing");
            slot = std::uint16_t(PRVM_NUM_FOR_EDICT(prog, PRVM_EDICT_NUM(prog, VM_Return(prog)->i)));
        } else {
            prvm_edict_t *ent = PRVM_ED_Alloc(prog);
            PRVM_EdictField(prog, ent, PRVM_FIELD_entnum)->f = float(number);
            slot = std::uint16_t(PRVM_NUM_FOR_EDICT(prog, ent));
        }
        // Set only after the spawn call, which used the same parameter for the entity number.
        VM_Parm(prog, 0)->f = 1;
    } else {
        VM_Parm(prog, 0)->f = 0;
    }
    // Also has to follow the spawn, which ran with self 0; the update function must see the entity
    // now in the slot.
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = slot;
    prog->execute_program(prog, prog->funcoffsets[PRVM_FUNCTION_CSZH_Ent_Update],
                          "ZH function CSZH_Ent_Update is missing");
}

// The shading and shadow flags, as for network entities, then those of the effects.
void CSZH_LightingFlags(render_entity_t &r, int renderflags)
{
    // Cleared first, so that the result depends on this call's effects, opacity and renderflags
    // alone. The opacity, the effect bits and the view model and exterior model bits must be final
    // by now, since the tests below read them.
    r.render_flags &= ~(ENTFLAG_SHADOW | ENTFLAG_LIGHT | ENTFLAG_NOSELFSHADOW);
    const bool fullbright = (renderflags & RF_FULLBRIGHT) || (std::uint32_t(r.effect_bits) & EF_FULLBRIGHT);
    // With r_fullbright set nothing gets the light flag. Otherwise ordinary entities do, and
    // fullbright ones only when r_equalize_entities_fullbright asks for it, then together with the
    // dynamic light flag.
    if (!r_fullbright.integer) {
        if (!fullbright)
            r.render_flags |= ENTFLAG_LIGHT;
        else if (r_equalize_entities_fullbright.integer)
            r.render_flags |= ENTFLAG_LIGHT | ENTFLAG_DYNAMICLIGHT;
    }
    constexpr std::uint32_t noshadow = EF_NOSHADOW | EF_ADDITIVE | EF_NODEPTHTEST;
    // A single objection drops the shadow: one of the three effects, any translucency (opacity
    // 0.99 is enough), RF_NOSHADOW or being a view model. An exterior model casts one only outside
    // intermission, with another protocol than PROTOCOL_VANDRELMOVIE and with cl_noplayershadow
    // off.
    if (!(std::uint32_t(r.effect_bits) & noshadow) && r.opacity >= 1 && !(renderflags & RF_NOSHADOW) &&
        !(r.render_flags & CSZH_RENDER_VIEWMODEL) &&
        (!(r.render_flags & CSZH_RENDER_EXTERIORMODEL) ||
         (!cl.intermission && cls.protocol != PROTOCOL_VANDRELMOVIE && !cl_noplayershadow.integer)))
        r.render_flags |= ENTFLAG_SHADOW;
    constexpr struct {
        std::uint32_t effect;
        int flag;
    } effectflags[] = {
        {EF_ADDITIVE, ENTFLAG_ADDITIVE}, {EF_NODEPTHTEST, ENTFLAG_NODEPTHTEST},
        {EF_DOUBLESIDED, ENTFLAG_DOUBLESIDED}, {EF_DYNAMICMODELLIGHT, ENTFLAG_FORCEENTITYLIGHT},
    };
    for (const auto &m : effectflags)
        if (std::uint32_t(r.effect_bits) & m.effect)
            r.render_flags |= m.flag;
    // A view model gets this flag whatever its effects say.
    if ((std::uint32_t(r.effect_bits) & EF_NOSELFSHADOW) || (r.render_flags & CSZH_RENDER_VIEWMODEL))
        r.render_flags |= ENTFLAG_NOSELFSHADOW;
}

// Render flags from the program's renderflags.
void CSZH_RenderFlags(prvm_prog_t *prog, prvm_edict_t *ed, render_entity_t &r, int renderflags)
{
    if (renderflags & RF_MODELLIGHT) {
        r.render_flags |= ENTFLAG_CUSTOMLIGHT;
        const float *ambient = CSZH_Vector(prog, ed, PRVM_FIELD_modellight_ambient);
        const float *diffuse = CSZH_Vector(prog, ed, PRVM_FIELD_modellight_diffuse);
        const float *dir = CSZH_Vector(prog, ed, PRVM_FIELD_modellight_dir);
        std::copy_n(ambient, 3, r.given_light_ambient);
        std::copy_n(diffuse, 3, r.given_light_diffuse);
        std::copy_n(dir, 3, r.given_light_direction);
    }
    constexpr struct {
        int renderflag;
        int flags;
    } table[] = {
        {RF_VIEWMODEL, CSZH_RENDER_VIEWMODEL | ENTFLAG_NODEPTHTEST},
        {RF_EXTERNALMODEL, CSZH_RENDER_EXTERIORMODEL},
        {RF_DEPTHHACK, ENTFLAG_NODEPTHTEST},
        {RF_ADDITIVE, ENTFLAG_ADDITIVE},
        {RF_NOCULL, CSZH_RENDER_NOCULL},
        {RF_DYNAMICMODELLIGHT, ENTFLAG_FORCEENTITYLIGHT},
    };
    // One program bit may set several render flags, and two may set the same one: renderflags 0x5
    // gives the view model flag and ENTFLAG_NODEPTHTEST, the latter from both rows. Flags are only
    // added here, so the caller must start from cleared ones.
    for (const auto &t : table)
        if (renderflags & t.renderflag)
            r.render_flags |= t.flags;
}

// The render entity the scene takes for the program entity, reset; none
// when the scene or the temporary pool is full.
render_entity_t *CSZH_SceneEntity(int number)
{
    // Number 0 means an entity without a lasting render entity of its own: it comes from the
    // temporary pool.
    if (!number)
        return CL_NewTempEntity(0);
    // Tested before the list is written, as the append below has no check of its own.
    if (r_refdef.scene.entity_count >= r_refdef.scene.entity_capacity)
        return nullptr;
    // The array must cover this number before its element is addressed.
    CL_ExpandCSZHRenderEntities(number);
    render_entity_t *r = &cl.cszh_render_entities[number];
    r_refdef.scene.entity_list[r_refdef.scene.entity_count++] = r;
    // The offset puts the program's entities above CL_CSZH_SOUNDENTITY_BASE, so that program
    // entity 5 is not taken for server entity 5.
    r->entity_number = number + CL_CSZH_SOUNDENTITY_BASE;
    // The element is reused whenever the same entity is added again. The later steps only OR bits
    // into these two fields, so old bits would stay set without this reset.
    r->render_flags = 0;
    r->effect_bits = 0;
    r->opacity = r->scale = 1;
    for (int k = 0; k < 3; k++)
        r->tint[k] = r->glow_tint[k] = 1;
    r->keeps_decals = 1;
    return r;
}

// Whether the renderer can place an entity with this matrix: finite, with
// axes that have a length (the program sets scale and axes as it likes).
bool CSZH_PlaceableMatrix(const mat4_t &m)
{
    // Three rows of four: the rotation and scale part and, in the last column, the origin.
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++)
            if (!std::isfinite(m.m[r][c]))
                return false;
    // The squared length of the first row stands for the scale. Zero is refused, and so is a value
    // that is finite itself but whose square is not: 1e20 squared exceeds the float range and
    // becomes infinite.
    const float squaredscale = m.m[0][0] * m.m[0][0] + m.m[0][1] * m.m[0][1] + m.m[0][2] * m.m[0][2];
    return squaredscale > 0 && std::isfinite(squaredscale);
}

// The program's view as a matrix.
void CSZH_ProgramViewMatrix(mat4_t *out)
{
    Mat4_CreateFromOriginAnglesScale(out, cl_cszh_vieworigin[0], cl_cszh_vieworigin[1], cl_cszh_vieworigin[2],
                                     cl_cszh_viewangles[0], cl_cszh_viewangles[1], cl_cszh_viewangles[2], 1);
}

} // namespace

// Refreshes the entity's animation state in a fixed order: group blends from its fields, frame
// blends from those at cl.time, then the skeleton. Returns null when the entity has no bones, and
// the frame blends alone then describe the pose. The result points into the entity's private data
// and is rewritten by the next call for the same entity, so it must not be kept beyond that.
const skeleton_t *CL_VM_UpdateAnimation(prvm_prog_t *prog, prvm_edict_t *ent, const model_t *model)
{
    cl_cszh_edict_private_t *priv = CL_VM_EdictPrivate(ent);
    VM_GenerateFrameGroupBlend(prog, priv->framegroupblend, ent);
    VM_FrameBlendFromFrameGroupBlend(priv->frameblend, priv->framegroupblend, model, cl.time);
    VM_UpdateEdictSkeleton(prog, ent, model);
    if (!priv->anim.skeleton_bones)
        return nullptr;
    priv->skeleton = {priv->anim.skeleton_model, priv->anim.skeleton_bones, priv->anim.skeleton_numbones};
    return &priv->skeleton;
}

// Reads words until a zero word or the end of the message. Each names a server entity, and
// cl_cszh_entitymap turns it into the program's entity, which becomes self for the remove or
// update function. The loop itself reads nothing but these words; what belongs to an update is
// left to the program's function.
void CSZH_ReadEntities()
{
    prvm_prog_t *prog = CL_VM_Prog();
    if (!cl.cszh_loaded || !prog->loaded)
        Host_Error("CSZH_ReadEntities: CSZH is not loaded");
    msgbuffer_t *msg = &cl_netmessage;
    // The program's functions see the client's current time, so it is set before the first of them
    // runs.
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(cl.time);
    // Saved once for the whole message, since every word overwrites self, and put back after the
    // loop.
    const int oldself = PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i;
    for (;;) {
        // The mask undoes a sign extension: 0x8005 read as a signed short is -32763, and the mask
        // makes it 0x8005 again.
        const int word = SZ_ReadShort(msg) & 0xFFFF;
        // badread is tested after the read, because it is the read past the end that sets it; the
        // word is then worthless.
        if (!word || msg->badread)
            break;
        const int number = word & 0x7FFF;
        std::uint16_t &slot = cl_cszh_entitymap[number];
        PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = slot;
        if (word & CSZH_ENTITY_REMOVE) {
            // Removing an entity that the program never got is ignored. Clearing the slot makes a
            // later update with the same number spawn a fresh entity.
            if (slot) {
                prog->execute_program(prog, prog->funcoffsets[PRVM_FUNCTION_CSZH_Ent_Remove],
                                      "ZH function CSZH_Ent_Remove is missing");
                slot = 0;
            }
            continue;
        }
        CSZH_ReadUpdate(prog, number);
    }
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = oldself;
}

// Turns a program entity into a render entity of the current scene. It returns false, adding
// nothing, when the entity has no model, its matrix cannot be placed or there is no room. The
// order matters: matrix, reset render entity, plain fields, animation, render flags, and then the
// lighting flags that depend on the rest.
bool CSZH_AddEntityToScene(prvm_edict_t *ed, int number)
{
    prvm_prog_t *prog = CL_VM_Prog();
    model_t *model = CL_GetModelFromEdict(ed);
    if (!model)
        return false;
    mat4_t matrix;
    float shadingorigin[3];
    CL_GetTagMatrix(prog, &matrix, ed, 0, shadingorigin);
    // Checked before CSZH_SceneEntity, which already appends to the scene list; a later refusal
    // would leave a half-filled entity there.
    if (!CSZH_PlaceableMatrix(matrix))
        return false;
    render_entity_t *r = CSZH_SceneEntity(number);
    if (!r)
        return false;
    r->model_to_world = matrix;
    std::copy_n(shadingorigin, 3, r->light_sample_point);
    cl_cszh_edict_private_t *priv = CL_VM_EdictPrivate(ed);
    r->model = model;
    r->skin = VM_TruncateToInt(CSZH_Float(prog, ed, PRVM_FIELD_skin));
    r->effect_bits |= model->effects;
    const float alpha = CSZH_Float(prog, ed, PRVM_FIELD_alpha);
    const float scale = CSZH_Float(prog, ed, PRVM_FIELD_scale);
    // A field that the program never set is 0, so 0 is read as the default 1 for both alpha and
    // scale; 0.5 stays 0.5.
    r->opacity = alpha == 0 ? 1 : alpha;
    r->scale = scale == 0 ? 1 : scale;
    CSZH_Modulation(CSZH_Vector(prog, ed, PRVM_FIELD_colormod), r->tint);
    CSZH_Modulation(CSZH_Vector(prog, ed, PRVM_FIELD_glowmod), r->glow_tint);
    // Added to the model's own effects, not put in their place.
    if (const float effects = CSZH_Float(prog, ed, PRVM_FIELD_effects))
        r->effect_bits |= VM_TruncateToInt(effects);

    // Needed although CL_GetTagMatrix ran above: with tag index 0 it does not animate the entity
    // itself, only the ones it is attached to. The blends copied further down come from this call.
    const skeleton_t *skeleton = CL_VM_UpdateAnimation(prog, ed, model);
    if (const float shadertime = CSZH_Float(prog, ed, PRVM_FIELD_shadertime))
        r->shader_time_base = shadertime;

    const int renderflags = VM_TruncateToInt(CSZH_Float(prog, ed, PRVM_FIELD_renderflags));
    // Must precede CSZH_LightingFlags, which tests the view model and exterior model bits set
    // here.
    CSZH_RenderFlags(prog, ed, *r, renderflags);
    const int colormap = VM_TruncateToInt(CSZH_Float(prog, ed, PRVM_FIELD_colormap));
    // Below 1 means no colormap, 1 to maxclients takes a player's colours from the scores, and
    // anything else is itself the colour value. With 8 clients, 3 uses scores[2] and 20 is passed
    // on as 20.
    if (colormap < 1)
        CL_SetEntityColormapColors(r, -1);
    else if (colormap <= cl.maxclients && cl.scores)
        CL_SetEntityColormapColors(r, cl.scores[colormap - 1].colors);
    else
        CL_SetEntityColormapColors(r, colormap);
    CSZH_LightingFlags(*r, renderflags);

    // The group blends go in before CL_UpdateRenderEntity; the frame blends and the skeleton
    // follow it, so that the values computed for the program's entity are the ones that remain.
    std::copy_n(priv->framegroupblend, MAX_FRAMEGROUPBLENDS, r->animation_inputs);
    CL_UpdateRenderEntity(r);
    std::copy_n(priv->frameblend, MAX_FRAMEBLENDS, r->blended_frames);
    r->skeleton = skeleton;
    return true;
}

// Runs the entity's predraw function, if it has one, with self set to the entity. The previous
// self is restored, so the call can be made while other program code depends on it.
void CSZH_Predraw(prvm_edict_t *ed)
{
    prvm_prog_t *prog = CL_VM_Prog();
    const int predraw = PRVM_EdictField(prog, ed, PRVM_FIELD_predraw)->i;
    if (!predraw)
        return;
    prvm_cell_t *self = PRVM_GlobalField(prog, PRVM_GLOBAL_self);
    const int old = self->i;
    self->i = PRVM_NUM_FOR_EDICT(prog, ed);
    prog->execute_program(prog, predraw, "CSZH_Predraw: NULL function\n");
    self->i = old;
}

// Runs the think function once its time has come. A nextthink of 0 means none is scheduled: with
// nextthink 10.1 nothing happens at time 10.0, and the first call at 10.1 or later runs it.
void CSZH_Think(prvm_edict_t *ed)
{
    prvm_prog_t *prog = CL_VM_Prog();
    const int think = PRVM_EdictField(prog, ed, PRVM_FIELD_think)->i;
    prvm_cell_t *nextthink = PRVM_EdictField(prog, ed, PRVM_FIELD_nextthink);
    if (!think || !nextthink->f || nextthink->f > PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f)
        return;
    // Cleared before the call, so that the function can set its next time; clearing afterwards
    // would erase it.
    nextthink->f = 0;
    prvm_cell_t *self = PRVM_GlobalField(prog, PRVM_GLOBAL_self);
    const int old = self->i;
    self->i = PRVM_NUM_FOR_EDICT(prog, ed);
    prog->execute_program(prog, think, "CSZH_Think: NULL function\n");
    self->i = old;
}

// Builds the entity's own placement, without its attachments; CL_GetTagMatrix combines these along
// the chain. With viewmatrix set the entity is ignored and the camera matrix is returned.
void CL_GetEntityMatrix(prvm_prog_t *prog, prvm_edict_t *ent, mat4_t *out, bool viewmatrix)
{
    if (viewmatrix) {
        *out = r_refdef.view.camera_matrix;
        return;
    }
    float scale = CSZH_Float(prog, ent, PRVM_FIELD_scale);
    if (scale == 0)
        scale = 1;
    const float *origin = CSZH_Vector(prog, ent, PRVM_FIELD_origin);
    // The axes come from globals, not from the entity, so the program must have set them for this
    // entity just before. The origin is still the entity's own. The matrix wants a left axis while
    // the program keeps a right one, hence the sign change.
    if (VM_TruncateToInt(CSZH_Float(prog, ent, PRVM_FIELD_renderflags)) & RF_USEAXIS) {
        float forward[3], left[3], up[3];
        const float *f = CSZH_GlobalVector(prog, PRVM_GLOBAL_v_forward);
        const float *r = CSZH_GlobalVector(prog, PRVM_GLOBAL_v_right);
        const float *u = CSZH_GlobalVector(prog, PRVM_GLOBAL_v_up);
        for (int k = 0; k < 3; k++) {
            forward[k] = f[k] * scale;
            left[k] = -r[k] * scale;
            up[k] = u[k] * scale;
        }
        Mat4_FromVectors(out, forward, left, up, origin);
        return;
    }
    const float *angles = CSZH_Vector(prog, ent, PRVM_FIELD_angles);
    // Only pitch depends on the sign that CL_GetPitchSign gives for this entity; yaw and roll are
    // used as they are.
    const float pitch = float(CL_GetPitchSign(prog, ent)) * angles[0];
    Mat4_CreateFromOriginAnglesScale(out, origin[0], origin[1], origin[2], pitch, angles[1], angles[2], scale);
}

// Follows tag_entity from the entity up to the one attached to nothing, multiplying each placement
// in from the left. For a weapon W on tag A of a player P, the first pass gives W and the second P
// * A * W. The return value tells why there is no result.
int CL_GetTagMatrix(prvm_prog_t *prog, mat4_t *out, prvm_edict_t *ent, int tagindex, float shadingorigin[3])
{
    // Done before the checks, so that each early return leaves an identity matrix in out.
    Mat4_SetIdentity(out);
    if (ent == prog->edicts)
        return CL_TAG_WORLD;
    if (ent->priv->free)
        return CL_TAG_FREE;
    if (!CL_GetModelFromEdict(ent))
        return CL_TAG_NOMODEL;
    // The limit ends the walk when entities are attached in a circle, which then gives
    // CL_TAG_RUNAWAY.
    for (int link = 0; link < CL_MAX_ATTACHMENT_LINKS; link++) {
        mat4_t attach;
        Mat4_SetIdentity(&attach);
        const model_t *model = CL_GetModelFromEdict(ent);
        // Tag indices count from 1, and 0 means the entity's own origin, for which attach stays
        // the identity.
        if (tagindex > 0 && model && model->animscenes) {
            const skeleton_t *skeleton = CL_VM_UpdateAnimation(prog, ent, model);
            const int code =
                Mod_Alias_GetTagMatrix(model, CL_VM_EdictPrivate(ent)->frameblend, skeleton, tagindex - 1, &attach);
            // Only a failure on the tag the caller asked for is reported. Further up the chain it
            // does not stop the walk.
            if (code && link == 0)
                return code;
        }
        mat4_t entity, tag;
        CL_GetEntityMatrix(prog, ent, &entity, false);
        Mat4_Concat(&tag, &attach, out);
        Mat4_Concat(out, &entity, &tag);
        const int next = PRVM_EdictField(prog, ent, PRVM_FIELD_tag_entity)->i;
        if (!next) {
            // The flag of the last entity in the chain decides for everything attached to it: its
            // matrix is relative to the camera, and the light is then sampled at the camera
            // position.
            const int renderflags = VM_TruncateToInt(CSZH_Float(prog, ent, PRVM_FIELD_renderflags));
            if (renderflags & RF_VIEWMODEL) {
                // The product is written to out, so its right factor is copied first.
                tag = *out;
                Mat4_Concat(out, &r_refdef.view.camera_matrix, &tag);
                if (shadingorigin)
                    Mat4_GetOrigin(&r_refdef.view.camera_matrix, shadingorigin);
            } else if (shadingorigin) {
                Mat4_GetOrigin(out, shadingorigin);
            }
            return CL_TAG_OK;
        }
        // The index belongs to the attached entity but names a tag on its parent, so it must be
        // read before ent moves on.
        tagindex = VM_TruncateToInt(CSZH_Float(prog, ent, PRVM_FIELD_tag_index));
        ent = PRVM_EDICT_NUM(prog, next);
    }
    return CL_TAG_RUNAWAY;
}

// Lets the entity's camera_transform function move a view. Without such a function it returns
// false; with one but with any null pointer it only answers true and runs nothing, so it can serve
// as a query.
bool CL_VM_TransformView(int entnum, mat4_t *viewmatrix, plane_t *clipplane, float visiblefrom[3])
{
    prvm_prog_t *prog = CL_VM_Prog();
    prvm_edict_t *ent = PRVM_EDICT_NUM(prog, entnum);
    const int function = PRVM_EdictField(prog, ent, PRVM_FIELD_camera_transform)->i;
    if (!function)
        return false;
    if (!viewmatrix || !clipplane || !visiblefrom)
        return true;
    float forward[3], left[3], up[3], origin[3], angles[3];
    Mat4_ToVectors(viewmatrix, forward, left, up, origin);
    Angles_FromVectors(angles, forward, up, 0);
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(cl.time);
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = entnum;
    // Every output is filled with the current view before the call. A global that the program
    // leaves alone therefore comes back unchanged, and visiblefrom is then the old origin.
    prvm_cell_t *parm0 = VM_Parm(prog, 0), *parm1 = VM_Parm(prog, 1);
    prvm_cell_t *vf = PRVM_GlobalField(prog, PRVM_GLOBAL_v_forward);
    prvm_cell_t *vr = PRVM_GlobalField(prog, PRVM_GLOBAL_v_right);
    prvm_cell_t *vu = PRVM_GlobalField(prog, PRVM_GLOBAL_v_up);
    prvm_cell_t *te = PRVM_GlobalField(prog, PRVM_GLOBAL_trace_endpos);
    for (int k = 0; k < 3; k++) {
        parm0[k].f = origin[k];
        parm1[k].f = angles[k];
        vf[k].f = forward[k];
        vr[k].f = -left[k];
        vu[k].f = up[k];
        te[k].f = origin[k];
    }
    prog->execute_program(prog, function, "CL_VM_TransformView: NULL function\n");
    const prvm_cell_t *result = VM_Return(prog);
    // The return value is the new origin, the three direction globals are the new axes and
    // trace_endpos is the point to test visibility from.
    for (int k = 0; k < 3; k++) {
        origin[k] = result[k].f;
        forward[k] = vf[k].f;
        left[k] = -vr[k].f;
        up[k] = vu[k].f;
        visiblefrom[k] = te[k].f;
    }
    // change carries the old view to the new one, and the clip plane is moved along with it: a
    // plane 10 units ahead of the old view ends up 10 units ahead of the new one. It needs the old
    // matrix, so *viewmatrix is replaced last.
    mat4_t fresh, inverse, change;
    Mat4_FromVectors(&fresh, forward, left, up, origin);
    Mat4_InvertFull(&inverse, viewmatrix);
    Mat4_Concat(&change, &fresh, &inverse);
    float plane[4];
    Mat4_TransformPlane(&change, plane, clipplane->normal[0], clipplane->normal[1], clipplane->normal[2],
                        clipplane->dist);
    for (int k = 0; k < 3; k++)
        clipplane->normal[k] = plane[k];
    clipplane->dist = plane[3];
    *viewmatrix = fresh;
    return true;
}

// The camera matrix has to come first, as both view model matrices are copies of it. Only the one
// without bob is scaled by cl_viewmodel_scale. CL_GetEntityMatrix and CL_GetTagMatrix read the
// camera matrix too, so view-relative entities need this done before them.
void CL_VM_SetupViewMatrices()
{
    CSZH_ProgramViewMatrix(&r_refdef.view.camera_matrix);
    viewmodelmatrix_nobob = r_refdef.view.camera_matrix;
    Mat4_ConcatScale(&viewmodelmatrix_nobob, cl_viewmodel_scale.value);
    viewmodelmatrix_withbob = r_refdef.view.camera_matrix;
}
