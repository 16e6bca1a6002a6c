// r_vec3.h - the few three-float vector operations the view code uses.
#pragma once

inline float R_Dot(const float a[3], const float b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline void R_Cross(const float a[3], const float b[3], float out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// out = a + scale x b; out may be a.
inline void R_MulAdd(const float a[3], float scale, const float b[3], float out[3])
{
    for (int i = 0; i < 3; ++i)
        out[i] = a[i] + scale * b[i];
}

// The boxes share a point; touching faces count.
inline bool R_BoxesTouch(const float amins[3], const float amaxs[3], const float bmins[3], const float bmaxs[3])
{
    return amins[0] <= bmaxs[0] && amaxs[0] >= bmins[0] && amins[1] <= bmaxs[1] && amaxs[1] >= bmins[1] &&
           amins[2] <= bmaxs[2] && amaxs[2] >= bmins[2];
}
