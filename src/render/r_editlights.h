// r_editlights.h - the light editor: its cursor in the world.
#pragma once

void R_EditLights_UpdateCursor();
