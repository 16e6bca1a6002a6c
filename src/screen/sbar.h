// sbar.h - the status bar. None is drawn yet; the scoreboard commands keep
// the scores-shown flag and tell the client game program.
#pragma once

// Whether the scoreboard is asked for; it stays across levels until -showscores.
extern int sb_showscores;

// Registers +showscores, -showscores and the renderer module "sbar"; part of
// the renderer's start-up chain.
void Sbar_Init();
