// r_modules.cpp - the renderer-module registry.
#include "render/r_modules.h"

#include <cassert>

#include "client/cl_serverinfo.h"
#include "client/client.h"
#include "core/cmd.h"

constinit rendermodules_t rendermodules = {};

static void R_Modules_Restart_f()
{
    R_Modules_Restart();
}

void R_Modules_RegisterCommands()
{
    Cmd_AddConsoleCommand("r_restart", R_Modules_Restart_f, "restarts renderer");
}

void R_RegisterModule(const char *name, void (*start)(), void (*shutdown)(), void (*newmap)(),
                      void (*devicelost)(), void (*devicerestored)())
{
    assert(rendermodules.count < R_MAXMODULES && start && shutdown && newmap);
    rendermodules.modules[rendermodules.count++] = {.name = name, .start = start, .shutdown = shutdown, .newmap = newmap,
                                            .devicelost = devicelost, .devicerestored = devicerestored};
}

void R_Modules_Start()
{
    for (int i = 0; i < rendermodules.count; ++i)
        if (!rendermodules.modules[i].active) {
            rendermodules.modules[i].active = 1;
            rendermodules.modules[i].start();
        }
}

void R_Modules_Shutdown()
{
    for (int i = rendermodules.count - 1; i >= 0; --i)
        if (rendermodules.modules[i].active) {
            rendermodules.modules[i].active = 0;
            rendermodules.modules[i].shutdown();
        }
}

void R_Modules_Restart()
{
    R_Modules_Shutdown();
    R_Modules_Start();
}

void R_Modules_NewMap()
{
    for (int i = 0; i < rendermodules.count; ++i)
        if (rendermodules.modules[i].active)
            rendermodules.modules[i].newmap();
}

void R_NewMap()
{
    CL_ParseWorldspawnKeys(cl.worldmodel ? cl.worldmodel->brush.entities : nullptr);
    R_Modules_NewMap();
}
