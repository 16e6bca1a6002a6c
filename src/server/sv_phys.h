// sv_phys.h - the server's physics frame.
#pragma once

// One physics frame of sv.frametime.
void SV_PhysicsFrame();
