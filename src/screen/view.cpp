// view.cpp - the view: the view matrix from the view entity; the chase camera
// switch is read by the cursor selection, the strafe roll by the entity
// readers and pitch recentering by the input.
#include "screen/view.h"

#include <algorithm>
#include <cmath>

#include "client/client.h"
#include "client/csprogs.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/mathlib.h"
#include "net/netconn.h"
#include "render/gl_rmain.h"

// Computes where the player looks from and keeps the state of pitch recentering. V_CalcRefdef
// writes the camera matrix into r_refdef for the renderer, while V_CalcRefdefFromEntity writes an
// origin and angles for the client game program instead. The recentering calls only change fields
// of cl.
constinit cvar_t chase_active = {0, "chase_active", "0", "enables chase cam"};
constinit cvar_t cl_rollspeed = {0, "cl_rollspeed", "200", "how much strafing is necessary to tilt the view"};
constinit cvar_t cl_rollangle = {0, "cl_rollangle", "2.0", "how much to tilt the view when strafing"};
// Read today by the server's view-model matrices (tags of weapons held by a
// client); the client draws no view model yet.
constinit cvar_t cl_viewmodel_scale = {0, "cl_viewmodel_scale", "1", "size of view models"};
constinit cvar_t v_centerspeed = {0, "v_centerspeed", "500", "how fast the view turns back to level, in degrees per "
                                                             "second per second"};
constinit mat4_t viewmodelmatrix_withbob = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
constinit mat4_t viewmodelmatrix_nobob = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

void V_Init()
{
    Cvar_RegisterVariable(&chase_active);
    Cvar_RegisterVariable(&cl_rollspeed);
    Cvar_RegisterVariable(&cl_rollangle);
    Cvar_RegisterVariable(&cl_viewmodel_scale);
    Cvar_RegisterVariable(&v_centerspeed);
}

float V_CalcRoll(const float angles[3], const float velocity[3])
{
    vec3_t right;
    Angles_ToVectors(angles, nullptr, right, nullptr);
    const float side = velocity[0] * right[0] + velocity[1] * right[1] + velocity[2] * right[2];
    const float v = std::fabs(side);
    // Grows linearly, then stays flat: at the defaults a sideways speed of 100 gives 2.0 * 100 /
    // 200 = 1 degree, and 300 gives 2. A cl_rollspeed of 0 takes the second branch, so it is not
    // divided by.
    const float roll = v < cl_rollspeed.value ? cl_rollangle.value * v / cl_rollspeed.value : cl_rollangle.value;
    return side < 0 ? -roll : roll;
}

void V_RecenterPitch()
{
}

void V_DecayColorShifts()
{
}

void V_CalcRefdef()
{
    float origin[3] = {};
    // Without a valid view entity the origin stays at the world's zero point, and only the view
    // height is added.
    if (cl.entities && cl.viewentity >= 0 && cl.viewentity < cl.entity_capacity)
        Mat4_GetOrigin(&cl.entities[cl.viewentity].render.model_to_world, origin);
    origin[2] += float(cl.stats[STAT_VIEWHEIGHT]);
    Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, origin[0], origin[1], origin[2], cl.viewangles[0],
                                     cl.viewangles[1], cl.viewangles[2], 1);
    viewmodelmatrix_withbob = viewmodelmatrix_nobob = r_refdef.view.camera_matrix;
}

void V_CalcViewBlend()
{
}

void V_CalcRefdefFromEntity(const mat4_t *entrendermatrix, const float clviewangles[3], bool, bool, bool,
                            float clstatsviewheight, bool, bool, const float *)
{
    Mat4_GetOrigin(entrendermatrix, cl_cszh_engine_vieworigin);
    // The height is added along the world's z axis, whatever way the entity is tilted.
    cl_cszh_engine_vieworigin[2] += clstatsviewheight;
    std::copy_n(clviewangles, 3, cl_cszh_engine_viewangles);
}

void V_ParseDamage()
{
    msgbuffer_t *m = &cl_netmessage;
    // The message carries armour before blood, while the call below takes blood first.
    const int armour = SZ_ReadByte(m);
    const int blood = SZ_ReadByte(m);
    float origin[3];
    // The size of a coordinate depends on the protocol, so it has to be that of the connection.
    SZ_ReadVector(m, origin, cls.protocol);
    CL_VM_UpdateDmgGlobals(blood, armour, origin);
}

void V_StartPitchRecenter()
{
    // An equal time means it was stopped in this frame, so a stop wins over a later start. The
    // second test leaves a running drift undisturbed instead of resetting its speed.
    if (cl.pitchdrift_laststop == cl.time || (!cl.pitchdrift_nodrift && cl.pitchdrift_velocity != 0))
        return;
    cl.pitchdrift_velocity = v_centerspeed.value;
    cl.pitchdrift_nodrift = 0;
    cl.pitchdrift_driftmove = 0;
}

void V_StopPitchRecenter()
{
    // This time stamp is what V_StartPitchRecenter compares with.
    cl.pitchdrift_laststop = cl.time;
    cl.pitchdrift_velocity = 0;
    cl.pitchdrift_nodrift = 1;
}
