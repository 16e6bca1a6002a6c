// model_collision.h - collision services of the map formats: the contents
// conversions between a map's native bits and supercontents.
#pragma once

// Z2 contents bits to supercontents bits; other bits are dropped.
int Mod_Z2BSP_SuperContentsFromNativeContents(int nativecontents);
// Supercontents bits to Z2 contents bits; other bits are dropped.
int Mod_Z2BSP_NativeContentsFromSuperContents(int supercontents);
