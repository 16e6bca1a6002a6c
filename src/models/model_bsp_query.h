// model_bsp_query.h - the render-tree queries every map format shares: the leaf
// of a point, visibility rows and box tests against them, the baked light under
// a point and pushing a point out of solid surfaces. They only read the model,
// so the server thread and the client may query one map at once.
#pragma once
#include <cstdint>

struct bsp_leaf_t;
struct bsp_nodehead_t;
struct model_t;

constexpr int MOD_BSP_BOXSTACK = 1024;     // pending nodes of a box walk; deeper front sides are skipped

// Puts the queries below into the model's slots (the light point too, which a
// format with a light grid replaces) and empties the Z1-only sound and hull slots.
void Mod_BSP_InstallQueries(model_t *model);

// The render node a model's walks start at: the world's node 0 or a
// sub-model's own head node. Null for a model without nodes or leafs.
const bsp_nodehead_t *Mod_BSP_HeadNode(const model_t *model);

// The leaf of a point, or null for a null model.
bsp_leaf_t *Mod_BSP_PointInLeaf(model_t *model, const float *p);
// The PVS row of the point's cluster, or null outside every cluster.
unsigned char *Mod_BSP_GetPVS(model_t *model, const float *p);
// The union of the rows of every cluster within radius of org; everything is
// visible when visibility is off, absent or org lies outside every cluster.
// Returns the bytes written.
int Mod_BSP_FatPVS(model_t *model, const float *org, float radius, unsigned char *pvsbuffer, int pvsbufferlength,
                   bool merge);
// 1 when the box touches a leaf whose cluster (leaf number, leaf byte) is set,
// 0 when not, -1 when a plane test fails (a not-a-number box).
int Mod_BSP_BoxTouchingPVS(model_t *model, const unsigned char *pvs, const float *mins, const float *maxs);
int Mod_BSP_BoxTouchingLeafPVS(model_t *model, const unsigned char *pvs, const float *mins, const float *maxs);
int Mod_BSP_BoxTouchingVisibleLeafs(model_t *model, const unsigned char *visibleleafs, const float *mins,
                                    const float *maxs);
// Writes up to maxclusters cluster indices of the leafs the box touches and
// returns how many leafs it touched, or -1.
int Mod_BSP_FindBoxClusters(model_t *model, const float *mins, const float *maxs, int maxclusters, int *clusterlist);
// Adds the baked light of the first lightmapped surface below p to
// ambientcolor; the caller zeroes ambientcolor and diffusecolor.
void Mod_BSP_LightPoint(model_t *model, const float *p, float *ambientcolor, float *diffusecolor,
                        float *diffusenormal);
// Moves in until it lies radius away from every solid triangle near it.
void Mod_BSP_FindNonSolidLocation(model_t *model, const float *in, float *out, float radius);
