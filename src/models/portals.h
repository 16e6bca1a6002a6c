// portals.h - what a point reaches through a map's leaf portals: a flow from
// the eye's leaf narrows a pyramid of planes at every portal it passes and
// gathers the leafs, the surfaces with triangles facing the eye and those
// triangles. The plane stack and clip buffers are the module's own, so only
// one flow runs at a time.
#pragma once

struct model_t;
struct plane_t;

constexpr int PORTAL_MAXPLANES = 1024;     // the shared plane stack
constexpr int PORTAL_MAXPOINTS = 256;      // points of a clipped winding

// Every output may be null but visitingleafpvs; leafs are listed when leafpvs
// is given, surfaces when surfacepvs is. The caller clears the bit arrays and
// presets outmins and outmaxs; the lists need room for all that can be reached.
void Portal_Visibility(model_t *model, const float *eye, int *leaflist, unsigned char *leafpvs, int *numleafspointer,
                       int *surfacelist, unsigned char *surfacepvs, int *numsurfacespointer,
                       const plane_t *frustumplanes, int numfrustumplanes, bool exact, const float *boxmins,
                       const float *boxmaxs, float *outmins, float *outmaxs, unsigned char *shadowtrispvs,
                       unsigned char *lighttrispvs, unsigned char *visitingleafpvs);
