// r_hdr.h - the eye's adaptation to the light around the view.
#pragma once

// Once per screen update before any view: moves r_hdr_irisadaptation_value
// towards the exposure the light around point calls for, or back to 1 when
// adaptation is off.
void R_HDR_AdaptExposure(const float point[3]);
