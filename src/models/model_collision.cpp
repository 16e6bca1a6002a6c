// model_collision.cpp - collision services of the map formats.
#include "models/model_collision.h"

#include "world/collision.h"

namespace {

constexpr int Z2CONTENTS_TRANSLUCENT = 0x10000000;

// Z2 contents bit and supercontents bit that stand for the same thing.
struct mod_contentspair_t {
    int native;
    int super;
};

constexpr mod_contentspair_t mod_z2contents[] = {
    {0x1, SUPERCONTENTS_SOLID},
    {0x8, SUPERCONTENTS_LAVA},
    {0x10, SUPERCONTENTS_SLIME},
    {0x20, SUPERCONTENTS_WATER},
    {0x10000, SUPERCONTENTS_PLAYERCLIP},
    {0x20000, SUPERCONTENTS_MONSTERCLIP},
    {0x2000000, SUPERCONTENTS_BODY},
    {0x4000000, SUPERCONTENTS_CORPSE},
};

} // namespace

// Translucency is the inverse of opaque: a value without it blocks sight.
int Mod_Z2BSP_SuperContentsFromNativeContents(int nativecontents)
{
    int supercontents = 0;
    for (const mod_contentspair_t &pair : mod_z2contents)
        if (nativecontents & pair.native)
            supercontents |= pair.super;
    if (!(nativecontents & Z2CONTENTS_TRANSLUCENT))
        supercontents |= SUPERCONTENTS_OPAQUE;
    return supercontents;
}

int Mod_Z2BSP_NativeContentsFromSuperContents(int supercontents)
{
    int nativecontents = 0;
    for (const mod_contentspair_t &pair : mod_z2contents)
        if (supercontents & pair.super)
            nativecontents |= pair.native;
    if (!(supercontents & SUPERCONTENTS_OPAQUE))
        nativecontents |= Z2CONTENTS_TRANSLUCENT;
    return nativecontents;
}
