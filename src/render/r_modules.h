// r_modules.h - the registry of renderer modules: everything that owns
// graphics resources is started with the renderer, shut down before it stops,
// and told of every new map.
#pragma once

constexpr int R_MAXMODULES = 20;

struct render_module_t {
    int active = 0;                        // started and not shut down since
    const char *name = nullptr;            // kept, not copied; none marks a free slot
    void (*start)() = nullptr;
    void (*shutdown)() = nullptr;
    void (*newmap)() = nullptr;
    void (*devicelost)() = nullptr;        // may be null
    void (*devicerestored)() = nullptr;    // may be null
};

// Slots fill in order and are never emptied; the first free one ends the list.
extern render_module_t r_modules[R_MAXMODULES];

// Registers r_restart.
void R_Modules_RegisterCommands();
// Adds a module to the first free slot, inactive. A name already present is
// refused with a message; a 21st module is fatal.
void R_RegisterModule(const char *name, void (*start)(), void (*shutdown)(), void (*newmap)(),
                      void (*devicelost)(), void (*devicerestored)());
// Starts every inactive module, in slot order.
void R_StartModules();
// Shuts every active module down, last slot first.
void R_Modules_Shutdown();
// The skin-frame load sequence advanced, every active module told, the
// untouched skin frames purged.
void R_Modules_NewMap();
void R_Modules_DeviceLost();
void R_Modules_DeviceRestored();
