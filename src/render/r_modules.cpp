// r_modules.cpp - the renderer-module registry.
#include "render/r_modules.h"

#include <cassert>

#include "client/cl_serverinfo.h"
#include "client/client.h"
#include "core/cmd.h"

static constinit rendermodule_t rendermodules[R_MAXMODULES] = {};
static constinit int rendermodules_count = 0;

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
    assert(rendermodules_count < R_MAXMODULES && start && shutdown && newmap);
    rendermodules[rendermodules_count++] = {.name = name, .start = start, .shutdown = shutdown, .newmap = newmap,
                                            .devicelost = devicelost, .devicerestored = devicerestored};
}

void R_Modules_Start()
{
    for (int i = 0; i < rendermodules_count; ++i)
        if (!rendermodules[i].active) {
            rendermodules[i].active = 1;
            rendermodules[i].start();
        }
}

void R_Modules_Shutdown()
{
    for (int i = rendermodules_count - 1; i >= 0; --i)
        if (rendermodules[i].active) {
            rendermodules[i].active = 0;
            rendermodules[i].shutdown();
        }
}

void R_Modules_Restart()
{
    R_Modules_Shutdown();
    R_Modules_Start();
}

void R_Modules_NewMap()
{
    for (int i = 0; i < rendermodules_count; ++i)
        if (rendermodules[i].active)
            rendermodules[i].newmap();
}

void R_NewMap()
{
    CL_ParseWorldspawnKeys(cl.worldmodel ? cl.worldmodel->brush.entities : nullptr);
    R_Modules_NewMap();
}
