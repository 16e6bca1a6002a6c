// sbar.h - the status bar. None is drawn yet; the scoreboard commands keep
// the scores-shown flag and tell the client game program, and the players
// are ranked by frags (no team ranking yet).
#pragma once

// Whether the scoreboard is asked for; it stays across levels until -showscores.
extern int sb_showscores;

// Registers +showscores, -showscores and the renderer module "sbar"; part of
// the renderer's start-up chain.
void Sbar_Init();
// Ranks the player slots that have a name by frags, most first; equal frags
// keep slot order.
void Sbar_SortFrags();
// The slot at that rank of the last ranking, -1 when out of range.
int Sbar_GetSortedPlayerIndex(int index);
