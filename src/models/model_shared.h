// model_shared.h - the model cache and its loaders.
#pragma once

// Creates the model registry; today no model format can be loaded.
void Mod_Init();
