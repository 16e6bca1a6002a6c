// r_screentargets.h - the screen's render targets and the water planes' part
// of them. None is made yet.
#pragma once

// Clears the record whole; its textures lived in the main pool, freed with it.
void R_ScreenTargets_Clear();
