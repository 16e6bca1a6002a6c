// r_modules.cpp - the renderer-module registry.
#include "render/r_modules.h"

#include <cstring>

#include "core/cmd.h"
#include "core/console.h"
#include "core/host.h"
#include "render/r_skinframe.h"

// Keeps a fixed table of callbacks through which renderer modules are brought up, told of events
// and taken down. Registration fills a slot with its flag at 0; starting raises the flag and
// shutdown lowers it, and map and device events pass over slots whose flag is down. A module
// therefore has to be registered before R_StartModules runs, or it hears nothing until the next
// start.
constinit render_module_t r_modules[R_MAXMODULES] = {};

namespace {

// Calls the callback the member names of every named, active module that
// has one, in slot order.
void R_Modules_Notify(void (*render_module_t::*callback)())
{
    for (render_module_t &m : r_modules)
        if (m.name && m.active && m.*callback)
            (m.*callback)();
}

void R_Modules_Restart_f()
{
    Host_StartVideo();
    Con_Print("restarting renderer\n");
    // Shutdown lowers the flags, which lets R_StartModules run the start callbacks again instead
    // of reporting modules as already active.
    R_Modules_Shutdown();
    R_StartModules();
}

}  // namespace

void R_Modules_RegisterCommands()
{
    Cmd_AddConsoleCommand("r_restart", R_Modules_Restart_f, "restarts renderer");
}

void R_RegisterModule(const char *name, void (*start)(), void (*shutdown)(), void (*newmap)(),
                      void (*devicelost)(), void (*devicerestored)())
{
    for (render_module_t &m : r_modules) {
        // Slots fill in order, so reaching a free one proves the name was compared with those
        // registered before it.
        if (!m.name) {
            m = {.active = 0, .name = name, .start = start, .shutdown = shutdown, .newmap = newmap,
                 .devicelost = devicelost, .devicerestored = devicerestored};
            return;
        }
        if (!std::strcmp(m.name, name)) {
            Con_Printf("R_RegisterModule: module \"%s\" registered twice\n", name);
            return;
        }
    }
    System_Error("R_RegisterModule: ran out of renderer module slots (%i)", R_MAXMODULES);
}

void R_StartModules()
{
    for (render_module_t &m : r_modules) {
        if (!m.name)
            continue;
        if (m.active) {
            Con_Printf("R_StartModules: module \"%s\" already active\n", m.name);
            continue;
        }
        // Raised before the callback, so a nested call would not start this module again.
        m.active = 1;
        if (m.start)
            m.start();
    }
}

void R_Modules_Shutdown()
{
    for (int i = R_MAXMODULES - 1; i >= 0; --i) {
        render_module_t &m = r_modules[i];
        if (!m.name || !m.active)
            continue;
        m.active = 0;
        if (m.shutdown)
            m.shutdown();
    }
}

void R_Modules_NewMap()
{
    // Advanced first, so that skin frames the callbacks touch belong to the new sequence when the
    // purge comes.
    R_SkinFrame_NextLoadSequence();
    R_Modules_Notify(&render_module_t::newmap);
    R_SkinFrame_PurgeUnused();
}

void R_Modules_DeviceLost()
{
    R_Modules_Notify(&render_module_t::devicelost);
}

void R_Modules_DeviceRestored()
{
    R_Modules_Notify(&render_module_t::devicerestored);
}
