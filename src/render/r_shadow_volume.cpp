// r_shadow_volume.cpp - stencil shadow volumes.
#include "render/r_shadow_volume.h"

constinit r_shadow_volume_state_t r_shadow_volume = {};

void R_Shadow_ClearVolumeState()
{
    r_shadow_volume = r_shadow_volume_state_t{};
}

void R_Shadow_ResetTriangleMarks(int)
{
}

void R_Shadow_ResetSideMarks(int)
{
}

void R_Shadow_MarkVolumeTriangles(int, int, const float *, const int *, const float[3], const float *,
                                  const float[3], const float[3], const float[3], const float[3])
{
}

void R_Shadow_Volume(int, int, const float *, const int *, const int *, const float[3], float, const float *, int,
                     const int *)
{
}

void R_Shadow_ResizeShadowArrays(int, int, int, int)
{
}

int R_Shadow_BuildCappedVolume(const int *, const int *, const float *, int *, int *, float *, float,
                               const float[3], const float *, int, const int *)
{
    return 0;
}

void R_Shadow_BeginStencilVolumes()
{
}
