// r_modules.h - the registry of renderer modules: each is started with the
// renderer, shut down before it stops, and told of every new map.
#pragma once

constexpr int R_MAXMODULES = 64;

struct rendermodule_t {
    int active = 0;                        // started and not shut down since
    const char *name = nullptr;
    void (*start)() = nullptr;
    void (*shutdown)() = nullptr;
    void (*newmap)() = nullptr;
    void (*devicelost)() = nullptr;        // may be null
    void (*devicerestored)() = nullptr;    // may be null
};

// The registered modules in registration order.
struct rendermodules_t {
    rendermodule_t modules[R_MAXMODULES];
    int count = 0;
};
extern rendermodules_t rendermodules;

// Registers r_restart.
void R_Modules_RegisterCommands();
// Adds a module, stopped until the next start.
void R_RegisterModule(const char *name, void (*start)(), void (*shutdown)(), void (*newmap)(),
                      void (*devicelost)(), void (*devicerestored)());
// Starts every inactive module, in registration order.
void R_Modules_Start();
// Shuts every active module down, in reverse order.
void R_Modules_Shutdown();
// Shuts down, then starts again.
void R_Modules_Restart();
// Tells every active module of a new map.
void R_Modules_NewMap();
// The renderer's new level: the map's sky and fog keys, then every module.
void R_NewMap();
