// wad.cpp - texture WADs. No WAD is loaded by this build yet, so there is
// nothing to release.
#include "models/wad.h"

void W_UnloadAll()
{
}
