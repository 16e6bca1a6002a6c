// r_modules.cpp - the renderer-module registry. No module exists yet, so a
// restart has nothing to restart.
#include "render/r_modules.h"

#include "core/cmd.h"
#include "core/console.h"

static void R_Modules_Restart_f()
{
    Con_Printf("r_restart: no renderer is built, nothing to restart\n");
}

void R_Modules_RegisterCommands()
{
    Cmd_AddConsoleCommand("r_restart", R_Modules_Restart_f, "restarts renderer");
}

void R_Modules_Shutdown()
{
}
