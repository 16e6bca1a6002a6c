// r_explosion.h - explosion shells. None is drawn yet.
#pragma once

// Registers the module "R_Explosions".
void R_Explosion_Init();
// Ages the shells and queues them for drawing; there are none yet.
void R_Explosion_MoveAndQueue();
