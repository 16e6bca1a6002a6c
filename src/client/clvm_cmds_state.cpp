// clvm_cmds_state.cpp - client program builtins over the client's own state:
// sent pictures, network entities as drawn, pause, stored moves and the
// engine's first-person view.
#include "client/clvm_cmds_state.h"

#include <algorithm>

#include "client/cl_moves.h"
#include "client/cl_parse.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "core/cvar.h"
#include "core/mathlib.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "gfx/draw_pic.h"
#include "gfx/image.h"
#include "gfx/jpeg.h"
#include "render/gl_rmain.h"
#include "render/r_entity.h"
#include "screen/view.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

// Gives the client program access to state the engine keeps. It takes pictures out of the network
// message, answers numbered queries about network entities, sets the pause flag, rotates stored
// moves and has the engine compute a first-person view. The builtins read their arguments from the
// VM and answer through its return value, its axis globals or shared client state. The
// first-person view follows the longest path: the engine computes it, and the result is copied to
// the program's view before the matrices are rebuilt.
constexpr int CLVM_ENTITYVEC_QUERIES = 17;
// The bits combine: 5 means teleported and dead.
constexpr int CLVM_CALCREFDEF_TELEPORTED = 1;  // VM_CL_V_CalcRefdef flag bits
constexpr int CLVM_CALCREFDEF_JUMPING = 2;
constexpr int CLVM_CALCREFDEF_DEAD = 4;
constexpr int CLVM_CALCREFDEF_INTERMISSION = 8;
constexpr int CLVM_PMOVE_ONGROUND = 8;

// Registers the sent picture from its JPEG bytes when they decode within
// the size limit. The size is checked on the frame header first, so that a
// claim of a huge picture makes no pixel buffer.
void CLVM_RegisterSentPicture(const char *name, const unsigned char *bytes, int size)
{
    int width, height;
    if (!Image_HeaderSize(bytes, std::size_t(size), &width, &height) || width > CLVM_READPICTURE_MAXSIDE ||
        height > CLVM_READPICTURE_MAXSIDE)
        return;
    unsigned char *pixels = JPEG_LoadImage(bytes, std::size_t(size), nullptr);
    if (!pixels)
        return;
    // Checks the size the decoder actually produced, since the header test above covers only what
    // the file claimed.
    if (image_width <= CLVM_READPICTURE_MAXSIDE && image_height <= CLVM_READPICTURE_MAXSIDE)
        Draw_NewPic(name, image_width, image_height, 0, pixels);
    // The pixel buffer belongs to this function and is released whether or not the picture was
    // registered.
    Mem_Free(pixels);
}

// Leaves the axes in the program's globals and returns the origin. The matrix holds a left axis
// while the program expects right, hence the sign change.
void CLVM_ReturnAxes(prvm_prog_t *prog, const mat4_t &m)
{
    float forward[3], left[3], up[3], origin[3];
    Mat4_ToVectors(&m, forward, left, up, origin);
    float *f = &PRVM_GlobalField(prog, PRVM_GLOBAL_v_forward)->f, *r = &PRVM_GlobalField(prog, PRVM_GLOBAL_v_right)->f,
          *u = &PRVM_GlobalField(prog, PRVM_GLOBAL_v_up)->f;
    for (int k = 0; k < 3; k++) {
        f[k] = forward[k];
        r[k] = -left[k];
        u[k] = up[k];
    }
    VM_ReturnVector(prog, origin);
}

// The answer of query for the render entity.
void CLVM_EntityVec(prvm_prog_t *prog, const render_entity_t &r, bool active, int query)
{
    float forward[3], left[3], up[3], origin[3], v[3] = {};
    Mat4_ToVectors(&r.model_to_world, forward, left, up, origin);
    switch (query) {
    case 0: VM_ReturnFloat(prog, active ? 1 : 0); return;
    case 1: VM_ReturnVector(prog, origin); return;
    case 2: VM_ReturnVector(prog, forward); return;
    case 3:
        for (int k = 0; k < 3; k++)
            v[k] = -left[k];
        VM_ReturnVector(prog, v);
        return;
    case 4: VM_ReturnVector(prog, up); return;
    case 5: VM_ReturnFloat(prog, Mat4_GetScale(&r.model_to_world)); return;
    case 6: CLVM_ReturnAxes(prog, r.model_to_world); return;
    case 7: VM_ReturnFloat(prog, r.opacity); return;
    case 8: VM_ReturnVector(prog, r.tint); return;
    case 9: VM_ReturnVector(prog, r.pants_colour); return;
    case 10: VM_ReturnVector(prog, r.shirt_colour); return;
    case 11: VM_ReturnFloat(prog, float(r.skin)); return;
    case 12: VM_ReturnVector(prog, r.bounds_min); return;
    case 13: VM_ReturnVector(prog, r.bounds_max); return;
    case 14:
    case 15: {
        // The bounds are shifted by the origin alone, without rotation or scale: an origin x of
        // 100 and a minimum of -16 give 84.
        const float *bound = query == 14 ? r.bounds_min : r.bounds_max;
        for (int k = 0; k < 3; k++)
            v[k] = origin[k] + bound[k];
        VM_ReturnVector(prog, v);
        return;
    }
    // Reached by query 16, since the caller admits 0 to 16: the ambient light plus half of the
    // diffuse light.
    default:
        for (int k = 0; k < 3; k++)
            v[k] = r.modellight_ambient[k] + 0.5f * r.modellight_diffuse[k];
        VM_ReturnVector(prog, v);
        return;
    }
}

} // namespace

const char *CL_ReadSentPicture(msgbuffer_t *msg)
{
    // The returned name lives in this static buffer, so the next call overwrites it.
    static char name[16384];
    SZ_ReadString(msg, name, sizeof(name));
    // The mask turns a signed short into 0 to 65535, so a size read as -1 means 65535 bytes.
    const int size = SZ_ReadShort(msg) & 0xffff;
    cachepic_t *pic = Draw_CachePic(name, PICFLAG_LOADONUSE);
    if (size) {
        // The sent bytes replace a picture nothing else could give.
        if (pic->texture == r_texture_notexture)
            pic->texture = nullptr;
        // The bytes are consumed even when the picture turns out not to be needed, or the rest of
        // the message would be read from the wrong place.
        const unsigned char *bytes = SZ_ReadSpace(msg, size);
        // Sent bytes are used if the picture has no texture yet, or regardless of that if
        // cl_readpicture_force is set.
        if (bytes && !(pic->texture && !cl_readpicture_force.integer))
            CLVM_RegisterSentPicture(name, bytes, size);
    }
    return name;
}

void VM_CL_ReadPicture(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_ReadPicture", 0, 0);
    VM_ReturnString(prog, CL_ReadSentPicture(&cl_netmessage));
}

void VM_CL_GetEntityVec(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_GetEntityVec", 2, 2);
    const int n = VM_TruncateToInt(VM_Parm(prog, 0)->f), query = VM_TruncateToInt(VM_Parm(prog, 1)->f);
    // Sets the answer for an entity or query out of range; a valid query overwrites it below.
    VM_ReturnFloat(prog, 0);
    if (n < 0 || n >= cl.num_entities || query < 0 || query >= CLVM_ENTITYVEC_QUERIES)
        return;
    CLVM_EntityVec(prog, cl.entities[n].render, cl.entities_active[n] != 0, query);
}

void VM_CL_setpause(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_setpause", 1, 1);
    cl.cszh_paused = VM_Parm(prog, 0)->f != 0;
}

void VM_CL_RotateMoves(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_RotateMoves", 1, 1);
    float angles[3], forward[3], left[3], up[3];
    VM_ParmVector(prog, 0, angles);
    Angles_ToVectorsFLU(angles, forward, left, up);
    // A zero origin makes the matrix a pure rotation, so the moves are turned but not shifted.
    const float origin[3] = {};
    mat4_t m;
    Mat4_FromVectors(&m, forward, left, up, origin);
    CL_RotateMoves(&m);
}

void VM_CL_V_CalcRefdef(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_V_CalcRefdef", 2, 2);
    prvm_edict_t *ent = VM_ParmEdict(prog, 0);
    const int flags = VM_TruncateToInt(VM_Parm(prog, 1)->f);
    mat4_t entity;
    CL_GetTagMatrix(prog, &entity, ent, 0, nullptr);
    const int pmove = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_pmove_flags)->f);
    // The third element of view_ofs is the eye height.
    const float viewheight = (&PRVM_EdictField(prog, ent, PRVM_FIELD_view_ofs)->f)[2];
    V_CalcRefdefFromEntity(&entity, cl_cszh_viewangles, (flags & CLVM_CALCREFDEF_TELEPORTED) != 0,
                           (pmove & CLVM_PMOVE_ONGROUND) != 0, (flags & CLVM_CALCREFDEF_JUMPING) != 0, viewheight,
                           (flags & CLVM_CALCREFDEF_DEAD) != 0, (flags & CLVM_CALCREFDEF_INTERMISSION) != 0,
                           &PRVM_EdictField(prog, ent, PRVM_FIELD_velocity)->f);
    // The engine's computed view becomes the program's own, and the matrices are rebuilt
    // afterwards so that they match the new origin and angles.
    std::copy_n(cl_cszh_engine_vieworigin, 3, cl_cszh_vieworigin);
    std::copy_n(cl_cszh_engine_viewangles, 3, cl_cszh_viewangles);
    CL_VM_SetupViewMatrices();
}
