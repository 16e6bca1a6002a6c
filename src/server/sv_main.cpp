// sv_main.cpp - the server's start-up and level spawning. No map loader or
// server game program exists yet, so no level can start and the server thread
// has nothing to run.
#include "server/sv_main.h"

#include <cstdio>
#include <initializer_list>

#include "core/cmd.h"
#include "core/console.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "server/server.h"
#include "vm/progsvm.h"

// The settings that change how the physics and the game program behave; none
// is read while no level can run, but configuration scripts set them.
static constinit cvar_t sv_gameplayfix[] = {
    {0, "sv_gameplayfix_blowupfallenzombies", "1", "dead bodies can be gibbed even when they lie on the ground"},
    {0, "sv_gameplayfix_consistentplayerprethink", "0", "every player's pre-think runs before any player moves"},
    {0, "sv_gameplayfix_delayprojectiles", "1", "projectiles fired this frame first move in the next frame"},
    {0, "sv_gameplayfix_droptofloorstartsolid", "1", "dropping to the floor works for entities that start inside a solid"},
    {0, "sv_gameplayfix_droptofloorstartsolid_nudgetocorrect", "1",
     "such entities are first nudged out of the solid before they drop"},
    {0, "sv_gameplayfix_easierwaterjump", "1", "jumping out of water is easier"},
    {0, "sv_gameplayfix_findradiusdistancetobox", "1", "radius searches measure to the entity's box, not its origin"},
    {0, "sv_gameplayfix_gravityunaffectedbyticrate", "0", "gravity gives the same fall at every sys_ticrate"},
    {0, "sv_gameplayfix_grenadebouncedownslopes", "1", "bouncing objects slide down slopes instead of sticking"},
    {0, "sv_gameplayfix_multiplethinksperframe", "1", "an entity may think several times in one frame"},
    {0, "sv_gameplayfix_noairborncorpse", "1", "corpses left in the air fall to the ground"},
    {0, "sv_gameplayfix_noairborncorpse_allowsuspendeditems", "1", "items placed in the air stay where they are"},
    {0, "sv_gameplayfix_nudgeoutofsolid", "0", "entities stuck in a solid are pushed out of it"},
    {0, "sv_gameplayfix_nudgeoutofsolid_separation", "0.03125", "distance kept from the surface after such a push"},
    {0, "sv_gameplayfix_z2airaccelerate", "0", "air acceleration in the second map format's game style"},
    {0, "sv_gameplayfix_nogravityonground", "0", "no gravity is applied to entities standing on the ground"},
    {0, "sv_gameplayfix_setmodelrealbox", "1", "setting a model gives the entity the model's real bounds"},
    {0, "sv_gameplayfix_slidemoveprojectiles", "1", "projectiles slide along the surfaces they hit"},
    {0, "sv_gameplayfix_stepdown", "0", "walking players step down stairs instead of falling"},
    {0, "sv_gameplayfix_stepmultipletimes", "0", "a move may climb several steps"},
    {0, "sv_gameplayfix_nostepmoveonsteepslopes", "0", "no stepping up on slopes too steep to stand on"},
    {0, "sv_gameplayfix_swiminbmodels", "1", "water inside moving brush models can be swum in"},
    {0, "sv_gameplayfix_upwardvelocityclearsongroundflag", "1", "moving upwards leaves the ground"},
    {0, "sv_gameplayfix_downtracesupportsongroundflag", "1", "a trace downwards keeps an entity on the ground"},
    {0, "sv_gameplayfix_z1bsptracelinereportstexture", "1", "traces against first-format maps report the texture they hit"},
    {0, "sv_gameplayfix_unstickplayers", "1", "players stuck in a solid are moved out of it"},
    {0, "sv_gameplayfix_unstickentities", "1", "entities stuck in a solid are moved out of it"},
    {0, "sv_gameplayfix_fixedcheckwatertransition", "1", "entering and leaving water is detected on every move"},
};

constinit cvar_t sv_areagrid_mingridsize = {
    0, "sv_areagrid_mingridsize", "128",
    "minimum areagrid cell size, smaller values work better for lots of small objects, higher values for large "
    "objects"};
constinit cvar_t sv_debugmove = {0, "sv_debugmove", "0",
                                 "disables collision detection optimizations for debugging purposes"};

void SV_VM_BeginIncreaseEdicts(prvm_prog_t *)
{
    World_UnlinkAll(&sv.world);
}

// No server link function exists yet, so each entity goes back with the box
// it was linked with.
void SV_VM_EndIncreaseEdicts(prvm_prog_t *prog)
{
    if (!sv.world.prog)
        return;
    for (int n = 1; n < prog->num_edicts; n++) {
        prvm_edict_t *ent = prog->edicts + n;
        const auto *priv = reinterpret_cast<const prvm_edict_animprivate_t *>(ent->priv);
        const float *absmin = priv->absmin, *absmax = priv->absmax;
        if (absmin[0] != absmax[0] || absmin[1] != absmax[1] || absmin[2] != absmax[2])
            World_LinkEdict_AreaGrid(&sv.world, ent, absmin, absmax);
    }
}

static void SV_AreaStats_f()
{
    World_PrintAreaStats(&sv.world, "server");
}

void SV_Init()
{
    Cvar_RegisterVariable(&sv_areagrid_mingridsize);
    Cvar_RegisterVariable(&sv_debugmove);
    Cmd_AddConsoleCommand("sv_areastats", SV_AreaStats_f,
                          "prints statistics on entity culling during collision traces");
    for (cvar_t *var : {&cszh_progcrc, &cszh_progsize, &sv_disablenotify, &coop, &deathmatch, &fraglimit,
                        &gamecfg, &noexit, &nomonsters, &pausable, &samelevel, &skill, &slowmo,
                        &sv_checkforpacketsduringsleep, &sv_echobprint, &sv_fixedframeratesingleplayer})
        Cvar_RegisterVariable(var);
    for (cvar_t &var : sv_gameplayfix)
        Cvar_RegisterVariable(&var);
    for (cvar_t *var : {&sv_random_seed, &sys_ticrate, &teamplay, &timelimit, &sv_threaded})
        Cvar_RegisterVariable(var);
    sv_mempool = Mem_AllocPool("server", 0, nullptr);
}

void SV_StartThread()
{
    if (sv_threaded.integer)
        Con_Printf("sv_threaded is set, but no server can run in this build, so no server thread starts\n");
}

// No thread is ever started, so there is none to stop.
void SV_StopThread()
{
}

void SpawnServer(const char *map)
{
    Con_DevPrintf("SpawnServer: %s\n", map);
    char path[128];
    std::snprintf(path, sizeof(path), "maps/%s.bsp", map);
    if (!FS_FileExists(path)) {
        std::snprintf(path, sizeof(path), "maps/%s", map);
        if (!FS_FileExists(path)) {
            Con_Printf("SpawnServer: no map file named maps/%s.bsp\n", map);
            return;
        }
    }
    Con_Printf("SpawnServer: cannot start a server on %s: this build has no map loader\n", path);
}

// With no level running there is no server program to ask for the parameters.
void SV_SaveSpawnParms()
{
}

// With no level running no client is in a game.
void SV_SendClientMessages()
{
}
