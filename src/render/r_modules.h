// r_modules.h - the registry of renderer modules, started and stopped with the
// video. Today no module is registered.
#pragma once

// Registers r_restart.
void R_Modules_RegisterCommands();
// Shuts every active module down; today none is active.
void R_Modules_Shutdown();
