// sbar.h - the status bar. None is drawn yet.
#pragma once

// Registers the renderer module "sbar"; part of the renderer's start-up chain.
void Sbar_Init();
