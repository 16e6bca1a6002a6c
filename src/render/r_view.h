// r_view.h - placing the view being rendered, for code that does not see
// the renderer's records.
#pragma once

// The view's origin, and the view put at an origin facing the angles,
// unscaled and at full quality.
void R_View_GetOrigin(float origin[3]);
void R_View_Place(const float origin[3], float pitch, float yaw, float roll);
