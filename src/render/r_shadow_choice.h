// r_shadow_choice.h - the shadow module's shadow-map filtering choices that
// the shader static parameters read. Until shadow maps are made they stay at
// no filtering and no comparison sampler.
#pragma once

extern int r_shadow_shadowmappcf;          // 0 none, 1 or above: the PCF level
extern bool r_shadow_shadowmapsampler;     // hardware comparison samplers in use
