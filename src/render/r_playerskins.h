// r_playerskins.h - the colour skins that players of the internet-play
// protocol name in their player info, one cache entry per player slot.
#pragma once

struct render_entity_t;
struct skin_frame_t;

constexpr int PLAYERSKIN_WIDTH = 296;      // the skin files' size
constexpr int PLAYERSKIN_HEIGHT = 194;

// The cache forgotten (the renderer's start and shutdown, its pool gone or
// new) or freed (a new map).
void R_PlayerSkins_Forget();
void R_PlayerSkins_Free();
// The player slot whose skin the entity wears, or -1: entities 1..players
// of "progs/player.mdl" on an internet-play connection with a skin named.
int R_PlayerSkins_IndexForEntity(const render_entity_t *ent);
// The slot's skin frame, loaded from "skins/NAME.pcx" when the slot's skin
// name differs from the one last loaded for it; none when it cannot be read.
skin_frame_t *R_PlayerSkins_Get(int slot);
