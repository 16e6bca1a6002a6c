// view.h - the view: bob, roll, kick and blends.
#pragma once
#include "core/matrixlib.h"

struct cvar_t;

extern cvar_t chase_active;                // the chase camera: third-person models are shown
extern cvar_t cl_rollspeed;                // sideways speed of the full strafe roll
extern cvar_t cl_rollangle;                // the full strafe roll, degrees
extern cvar_t cl_viewmodel_scale;          // size of view models; read by the server's view-model matrices
extern cvar_t v_centerspeed;               // pitch recentering's acceleration, degrees per second per second
// Where view models are drawn from: with and without the view bob. No bob is
// computed yet, so both equal the view.
extern mat4_t viewmodelmatrix_withbob;
extern mat4_t viewmodelmatrix_nobob;

// Registers the view variables; today the chase camera switch, the strafe
// roll, the view-model scale, pitch recentering's speed and the mirror
// switch, as no view is computed.
void V_Init();
// The strafe roll for a view at angles moving at velocity: it grows with the
// sideways speed up to cl_rollangle, signed as that speed.
float V_CalcRoll(const float angles[3], const float velocity[3]);
// View steps of the world update. Today only V_CalcRefdef acts: the view
// matrix at the view entity raised by the view height, at the view angles,
// and both view-model matrices equal to it. The pitch drift, colour shifts
// and view blend do not exist yet.
void V_RecenterPitch();
void V_DecayColorShifts();
void V_CalcRefdef();
void V_CalcViewBlend();
// The engine's first-person view for a client program's entity at its
// matrix. Today the view lies at the matrix's origin raised by the view
// height, at the given angles; both go to cl_cszh_engine_vieworigin and
// cl_cszh_engine_viewangles. Bob, roll, kick and the other states are not
// applied yet.
void V_CalcRefdefFromEntity(const mat4_t *entrendermatrix, const float clviewangles[3], bool teleported,
                            bool clonground, bool clcmdjump, float clstatsviewheight, bool cldead,
                            bool clintermission, const float clvelocity[3]);
// svc_damage: armour and blood taken and the origin of the damage. No view
// feedback is drawn yet, so it is read and dropped.
void V_ParseDamage();
// Starts turning the pitch back to level, unless it was stopped in this very
// frame or already turns. No view is computed yet, so only the state of cl
// changes; the view's frame will turn the pitch by it.
void V_StartPitchRecenter();
// Stops it, and keeps it from starting by itself until the player runs forward.
void V_StopPitchRecenter();
