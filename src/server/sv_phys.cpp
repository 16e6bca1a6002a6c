// sv_phys.cpp - the server's physics. No level can run yet, so a physics
// frame has no entities to move.
#include "server/sv_phys.h"

void SV_PhysicsFrame()
{
}
