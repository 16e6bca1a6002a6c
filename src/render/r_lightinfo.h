// r_lightinfo.h - what a light touches in a model: the leaves, the surfaces
// and their triangles that it lights and that cast its shadows, with the
// bounds of what was found. Occlusion is layered: the PVS, the portals, and
// for compiled lights the shadow-volume BSP of the occluders.
#pragma once

struct model_t;
struct plane_t;
struct render_entity_t;
struct shadow_volume_bsp_t;

constexpr int R_LIGHTINFO_MAXSTACK = 4096;     // nodes waiting in the walk and in the hierarchy pass
constexpr int R_LIGHTINFO_PORTALPOINTS = 128;  // a portal copied for a shadow-volume BSP query
constexpr int R_LIGHTINFO_MINNODES = 4096;     // the shadow-volume BSP's first node capacity
constexpr int R_LIGHTINFO_MAXNODES = 8388608;

// One search, handed down the walk.
struct r_lightinfo_t {
    model_t *model = nullptr;
    float origin[3] = {};                  // in model space
    float radius = 0;
    int *leaflist = nullptr;
    unsigned char *leafbits = nullptr;
    int numleafs = 0;
    unsigned char *visitedleafbits = nullptr;  // the portal flow's scratch
    int *surfacelist = nullptr;
    unsigned char *surfacebits = nullptr;
    int numsurfaces = 0;
    unsigned char *shadowtrisbits = nullptr;   // by shadow-mesh triangle number
    unsigned char *littrisbits = nullptr;
    float litmins[3] = {}, litmaxs[3] = {};
    float lightmins[3] = {}, lightmaxs[3] = {};
    const unsigned char *pvs = nullptr;    // of the light's cluster, or none
    int pvsclusters = 0;                   // clusters the PVS row covers
    shadow_volume_bsp_t *svbsp = nullptr;
    int svbspactive = 0;                   // leaves and triangles are queried against the tree
    int svbspinsertoccluders = 0;          // the walk builds the tree instead of gathering
    int noocclusion = 0;
    int frontsidecasting = 0;
    int numfrustumplanes = 0;
    const plane_t *frustumplanes = nullptr;
};

// The GetLightInfo operation of maps, OBJ models and procedural meshes; the
// arguments are in the entity's model space, frustumplanes a plane_t array.
void R_GetLightInfo(render_entity_t *ent, const float *relativelightorigin, float lightradius, float *outmins,
                    float *outmaxs, int *outleaflist, unsigned char *outleafpvs, int *outnumleafspointer,
                    int *outsurfacelist, unsigned char *outsurfacepvs, int *outnumsurfacespointer,
                    unsigned char *outshadowtrispvs, unsigned char *outlighttrispvs, unsigned char *visitingleafpvs,
                    int numfrustumplanes, const void *frustumplanes, bool noocclusion);
// The walk from the model's root: leaves, and their surfaces unless leafsonly.
void R_GetLightInfo_Walk(r_lightinfo_t *info, bool leafsonly);
// The found surfaces' order: by texture record, then by surface number.
bool R_GetLightInfo_CompareSurfaces(const model_t *model, int a, int b);
// Empties the kept shadow-volume BSP capacity (the renderer's start and shutdown).
void R_LightInfo_Forget();
