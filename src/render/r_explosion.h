// r_explosion.h - explosion shells. None is drawn yet.
#pragma once

// Registers the module "R_Explosions".
void R_Explosion_Init();
