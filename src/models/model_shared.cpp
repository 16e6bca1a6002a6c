// model_shared.cpp - the model cache. No loader is built yet, so there is no
// registry to create.
#include "models/model_shared.h"

void Mod_Init()
{
}
