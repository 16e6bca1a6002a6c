// model_shared.h - the model record and the model cache: the registry of models
// by name, the choice of a format loader, the steps after every load, and the
// frame-blend types the renderer and the script VMs share.
#pragma once
#include <cstdint>

#include "models/model_brush.h"
#include "world/bih.h"

struct cvar_t;
struct mempool_t;
struct rtexture_t;
struct rtexturepool_t;
struct r_meshbuffer_t;
struct skin_frame_t;
struct render_entity_t;
struct skeleton_t;
struct trace_t;
struct collision_brush_t;
struct model_bone_t;
struct model_tag_t;
struct skeletal_blend_t;
struct sprite_frame_t;
struct morph_vertex4_t;
struct morph_vertex8_t;
struct morph_texvec_t;
struct morph_framescale_t;
struct bsp_brush_t;
struct bsp_brushside_t;
struct shadowmesh_t;

constexpr int MAX_FRAMEGROUPBLENDS = 4;    // frame groups of an entity's animation
constexpr int MAX_FRAMEBLENDS = 8;         // weighted frames of a blend
constexpr int MAX_MODEL_NAME = 128;
constexpr int MATERIAL_MAXPASSES = 8;
constexpr int MATERIAL_MAXFRAMES = 64;     // skin frames of one pass
constexpr int Z3MAXDEFORMS = 4;
constexpr int Z3MAXTCMODS = 8;
// Vertex deformation kinds ("deformvertexes"); 1 and 4..11 move nothing.
constexpr int Z3DEFORM_AUTOSPRITE = 2;
constexpr int Z3DEFORM_AUTOSPRITE2 = 3;
constexpr int Z3DEFORM_BULGE = 12;
constexpr int Z3DEFORM_WAVE = 13;
constexpr int Z3DEFORM_NORMAL = 14;
constexpr int Z3DEFORM_MOVE = 15;
// Texture-coordinate generators ("tcgen"; 1 is the texture's own).
constexpr int Z3TCGEN_ENVIRONMENT = 2;
constexpr int Z3TCGEN_LIGHTMAP = 3;
constexpr int Z3TCGEN_VECTOR = 4;
// The one texture-coordinate modifier applied per vertex rather than as a matrix.
constexpr int Z3TCMOD_TURBULENT = 7;

// One animation scene: a run of frames played as one frame group.
struct animscene_t {
    char name[32] = {};
    std::int32_t firstframe = 0;
    std::int32_t framecount = 0;
    std::int32_t loop = 0;                 // 0 or 1
    float framerate = 0;                   // frames per second
};

// One frame-group input of an entity's animation.
struct framegroupblend_t {
    std::int32_t frame = 0;                // frame group (scene) number
    float lerp = 0;                        // weight
    double start = 0;                      // time the scene started
};

// One weighted frame of a blend; lerp <= 0 marks an unused entry.
struct frameblend_t {
    std::int32_t subframe = 0;
    float lerp = 0;
};

// The generator and modifier blocks of a material layer.
struct z3shaderrgbgen_t {
    std::int32_t rgbgen = 0;
    float parms[3] = {};
    std::int32_t wavefunc = 0;
    float waveparms[4] = {};
};

struct z3shaderalphagen_t {
    std::int32_t alphagen = 0;
    float parms[1] = {};
    std::int32_t wavefunc = 0;
    float waveparms[4] = {};
};

struct z3shadertcgen_t {
    std::int32_t tcgen = 0;
    float parms[6] = {};
};

struct z3shadertcmodinfo_t {
    std::int32_t tcmod = 0;                // 0: slot free
    float parms[6] = {};
    std::int32_t wavefunc = 0;
    float waveparms[4] = {};
};

struct z3shaderdeforminfo_t {
    std::int32_t deform = 0;               // 0: none
    float parms[3] = {};
    std::int32_t wavefunc = 0;
    float waveparms[4] = {};
};

// Material flags (texture_t::basematerialflags).
constexpr std::uint32_t MATERIALFLAG_MESHCOLLISIONS = 0x1;
constexpr std::uint32_t MATERIALFLAG_ALPHA = 0x2;
constexpr std::uint32_t MATERIALFLAG_ADD = 0x4;
constexpr std::uint32_t MATERIALFLAG_WATERALPHA = 0x10;
constexpr std::uint32_t MATERIALFLAG_FULLBRIGHT = 0x20;
constexpr std::uint32_t MATERIALFLAG_WALL = 0x40;
constexpr std::uint32_t MATERIALFLAG_SKY = 0x80;
constexpr std::uint32_t MATERIALFLAG_WATERSCROLL = 0x100;
constexpr std::uint32_t MATERIALFLAG_NODRAW = 0x200;
constexpr std::uint32_t MATERIALFLAG_ALPHATEST = 0x800;
constexpr std::uint32_t MATERIALFLAG_BLENDED = 0x1000;
constexpr std::uint32_t MATERIALFLAG_CUSTOMBLEND = 0x2000;
constexpr std::uint32_t MATERIALFLAG_NOSHADOW = 0x4000;
constexpr std::uint32_t MATERIALFLAG_NOCULLFACE = 0x10000;
constexpr std::uint32_t MATERIALFLAG_WATERSHADER = 0x40000;
constexpr std::uint32_t MATERIALFLAG_REFRACTION = 0x80000;
constexpr std::uint32_t MATERIALFLAG_REFLECTION = 0x100000;
constexpr std::uint32_t MATERIALFLAG_CAMERA = 0x2000000;
constexpr std::uint32_t MATERIALFLAG_NORTLIGHT = 0x4000000;
constexpr std::uint32_t MATERIALFLAG_ALPHAGEN_VERTEX = 0x8000000;
// The bits the renderer derives per entity and view, and the other names
// it gives some of the loaders' bits.
constexpr std::uint32_t MATERIALFLAG_NODEPTHTEST = 0x8;
constexpr std::uint32_t MATERIALFLAG_BACKGROUNDLAYER = 0x8000;
constexpr std::uint32_t MATERIALFLAG_NEARDEPTHRANGE = 0x20000;
constexpr std::uint32_t MATERIALFLAG_ENTITYLIGHT = 0x200000;
constexpr std::uint32_t MATERIALFLAG_KEEPTEXMATRIX = 0x800000;
constexpr std::uint32_t MATERIALFLAG_BLENDDEPTHWRITE = 0x1000000;
constexpr std::uint32_t MATERIALFLAG_OCCLUDER = 0x10000000;
constexpr std::uint32_t MATERIALFLAG_TWOSIDED = MATERIALFLAG_NOCULLFACE;
constexpr std::uint32_t MATERIALFLAG_WATERSURFACE = MATERIALFLAG_WATERSHADER;
constexpr std::uint32_t MATERIALFLAG_REFRACT = MATERIALFLAG_REFRACTION;
constexpr std::uint32_t MATERIALFLAG_REFLECT = MATERIALFLAG_REFLECTION;
constexpr std::uint32_t MATERIALFLAG_NOREALTIMELIGHT = MATERIALFLAG_NORTLIGHT;
constexpr std::uint32_t MATERIALFLAG_VERTEXALPHA = MATERIALFLAG_ALPHAGEN_VERTEX;

// One fixed-function drawing layer of a resolved material.
constexpr int LAYERTYPE_LITTEXTURE = 1;    // texture x lighting x colour
constexpr int LAYERTYPE_TEXTURE = 2;       // texture x colour
constexpr int LAYERTYPE_FOG = 3;           // fog colour through the fog mask
constexpr int TEXTURE_MAXLAYERS = 8;
struct texture_layer_t {
    int type = 0;
    int depthmask = 0;
    int blendfunc[2] = {};                 // source, destination GL factors
    rtexture_t *texture = nullptr;
    mat4_t texmatrix;
    float color[4] = {};
};

// The third game's surface flags (texture_t::z3surfaceflags).
constexpr std::uint32_t Z3SURFACEFLAG_NODAMAGE = 0x1;
constexpr std::uint32_t Z3SURFACEFLAG_SLICK = 0x2;
constexpr std::uint32_t Z3SURFACEFLAG_SKY = 0x4;
constexpr std::uint32_t Z3SURFACEFLAG_NOIMPACT = 0x10;
constexpr std::uint32_t Z3SURFACEFLAG_NOMARKS = 0x20;
constexpr std::uint32_t Z3SURFACEFLAG_NODRAW = 0x80;
constexpr std::uint32_t Z3SURFACEFLAG_HINT = 0x100;
constexpr std::uint32_t Z3SURFACEFLAG_NOLIGHTMAP = 0x400;
constexpr std::uint32_t Z3SURFACEFLAG_POINTLIGHT = 0x800;
constexpr std::uint32_t Z3SURFACEFLAG_METALSTEPS = 0x1000;
constexpr std::uint32_t Z3SURFACEFLAG_NONSOLID = 0x4000;
constexpr std::uint32_t Z3SURFACEFLAG_LIGHTFILTER = 0x8000;
constexpr std::uint32_t Z3SURFACEFLAG_ALPHASHADOW = 0x10000;
constexpr std::uint32_t Z3SURFACEFLAG_NODLIGHT = 0x20000;
constexpr std::uint32_t Z3SURFACEFLAG_DUST = 0x40000;

// One drawing pass of a material.
struct material_pass_t {
    std::int32_t alphatest = 0;
    float framerate = 0;                   // animation frames per second
    std::int32_t numframes = 0;            // 0..MATERIAL_MAXFRAMES
    skin_frame_t *skinframes[MATERIAL_MAXFRAMES] = {};
    std::int32_t blendfunc[2] = {};        // OpenGL blend factors
    z3shaderrgbgen_t rgbgen = {};
    z3shaderalphagen_t alphagen = {};
    z3shadertcgen_t tcgen = {};
    z3shadertcmodinfo_t tcmods[Z3MAXTCMODS] = {};
};

// A material: the surfaces of a model that share it draw and collide by it.
struct texture_t {
    std::uint32_t basematerialflags = 0;
    std::uint32_t currentmaterialflags = 0;    // derived per frame by the renderer
    float basealpha = 0;
    float biaspolygonfactor = 0;
    float biaspolygonoffset = 0;
    skin_frame_t *currentskinframe = nullptr;
    skin_frame_t *backgroundcurrentskinframe = nullptr;
    texture_t *currentframe = nullptr;
    z3shaderdeforminfo_t deforms[Z3MAXDEFORMS] = {};
    material_pass_t *passes[MATERIAL_MAXPASSES] = {};
    material_pass_t *materialpass = nullptr;       // passes[0]
    material_pass_t *backgroundpass = nullptr;     // passes[1] of a terrain material, or none
    std::uint8_t firstprepass = 0;         // pre-passes [firstprepass, endprepass)
    std::uint8_t endprepass = 0;           // post-passes [endprepass, endpostpass)
    std::uint8_t endpostpass = 0;
    rtexture_t *reflectcubemap = nullptr;
    std::int32_t customblendfunc[2] = {};
    char name[64] = {};
    // The map loaders' part: size, animation chains, the no-shadow twin.
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t animated = 0;
    std::int32_t anim_total[2] = {};
    texture_t *anim_frames[2][10] = {};
    texture_t *shadowtexture = nullptr;    // the no-shadow twin of a sky texture
    std::int32_t externalimage = 0;        // the image came from a file of its own
    std::uint32_t z3surfaceflags = 0;
    std::uint32_t supercontents = 0;
    std::uint32_t z2contents = 0;
    float reflectmin = 0;
    float reflectmax = 0;
    float refractfactor = 0;
    float refractcolor[4] = {};
    float reflectfactor = 0;
    float reflectcolor[4] = {};
    float wavefrequency = 0;
    float waterscroll[2] = {};
    std::int32_t offsetmapping = 0;
    float offsetscale = 0;
    float offsetbias = 0;
    std::int32_t transparentsort = 0;
    float glossintensitymod = 0;
    float glossexponentmod = 0;
    float rtlightambient = 0;
    // The current state, rewritten by each resolution for one entity and view.
    int lastupdate_counter = 0;            // the renderer's frame the state was resolved in
    const render_entity_t *lastupdate_entity = nullptr;
    skin_frame_t *ownskinframe = nullptr;  // the loader's skin frame while a player's skin stands in
    int ownskinframe_displaced = 0;
    int camera_entity = 0;                 // a client-game entity number, else 0
    float currentalpha = 0;
    mat4_t currenttexmatrix;
    mat4_t currentbackgroundtexmatrix;
    int colormapping = 0;                  // pants or shirt colour is not black
    rtexture_t *basetexture = nullptr;
    rtexture_t *pantstexture = nullptr;
    rtexture_t *shirttexture = nullptr;
    rtexture_t *nmaptexture = nullptr;
    rtexture_t *glosstexture = nullptr;
    rtexture_t *glowtexture = nullptr;
    rtexture_t *fogtexture = nullptr;
    rtexture_t *reflectmasktexture = nullptr;
    rtexture_t *backgroundbasetexture = nullptr;
    rtexture_t *backgroundnmaptexture = nullptr;
    rtexture_t *backgroundglosstexture = nullptr;
    rtexture_t *backgroundglowtexture = nullptr;
    float specularpower = 0;
    float specularscale = 0;
    float glow_colour[3] = {};
    float modellight_ambient[3] = {};
    float modellight_diffuse[3] = {};
    float light_direction[3] = {};
    float modellight_specular[3] = {};
    float lightmap_ambient[3] = {};
    float lightmap_diffuse[3] = {};
    float lightmap_specular[3] = {};
    float rtlight_diffuse[3] = {};
    float rtlight_specular[3] = {};
    float pants_colour[3] = {};
    float shirt_colour[3] = {};
    int currentnumlayers = 0;
    texture_layer_t currentlayers[TEXTURE_MAXLAYERS];
};

// The lightmap of one face of a Z1-family map.
struct mod_lightmapinfo_t {
    mtexinfo_t *texinfo = nullptr;
    std::uint8_t styles[4] = {};           // 255: no style
    std::uint8_t *samples = nullptr;       // 3 bytes a sample, or none
    std::uint8_t *nmapsamples = nullptr;   // deluxe directions, or none
    std::uint8_t *stainsamples = nullptr;  // 3 bytes a sample, or none
    int texturemins[2] = {};
    int extents[2] = {};
    int lightmaporigin[2] = {};            // its corner in the atlas texture
};

// The mesh of a model: triangles, per-vertex arrays and their buffers.
struct model_mesh_t {
    int num_triangles = 0;
    int *data_element3i = nullptr;
    r_meshbuffer_t *data_element3i_indexbuffer = nullptr;
    int data_element3i_bufferoffset = 0;
    std::uint16_t *data_element3s = nullptr;   // only when every index fits
    r_meshbuffer_t *data_element3s_indexbuffer = nullptr;
    int data_element3s_bufferoffset = 0;
    int *data_neighbor3i = nullptr;        // -1: no neighbour across the edge
    int num_vertices = 0;
    float *data_vertex3f = nullptr;
    float *data_svector3f = nullptr;
    float *data_tvector3f = nullptr;
    float *data_normal3f = nullptr;
    float *data_texcoordtexture2f = nullptr;
    float *data_texcoordlightmap2f = nullptr;
    float *data_lightmapcolor4f = nullptr;
    std::uint8_t *data_skeletalindex4ub = nullptr;
    std::uint8_t *data_skeletalweight4ub = nullptr;
    int *data_lightmapoffsets = nullptr;   // Z1 maps
    r_meshbuffer_t *vbo_vertexbuffer = nullptr;
    int vbooffset_vertex3f = 0;            // byte offsets in vbo_vertexbuffer
    int vbooffset_svector3f = 0;
    int vbooffset_tvector3f = 0;
    int vbooffset_normal3f = 0;
    int vbooffset_texcoordtexture2f = 0;
    int vbooffset_texcoordlightmap2f = 0;
    int vbooffset_lightmapcolor4f = 0;
    int vbooffset_skeletalindex4ub = 0;
    int vbooffset_skeletalweight4ub = 0;
    // Morph frames and skeletal blends of mesh models.
    int num_morphframes = 0;
    float *data_morphvertex3f = nullptr;
    morph_vertex4_t *data_morphvertex4 = nullptr;      // num_vertices per frame, frame-major
    morph_vertex8_t *data_morphvertex8 = nullptr;      // likewise
    morph_texvec_t *data_morphtexvec = nullptr;        // likewise
    morph_framescale_t *data_morphframescale = nullptr;    // one per frame, or none
    int num_blends = 0;
    // Room and vertex hash of a procedural mesh.
    int max_vertices = 0;
    int max_triangles = 0;
    int num_vertexhashsize = 0;            // a power of two
    int *data_vertexhash = nullptr;        // vertex indices, -1 empty
    skeletal_blend_t *data_blends = nullptr;
    std::uint16_t *data_vertexblend = nullptr;   // per vertex: a bone, or num_bones + blend
    int isanimated = 0;
};

// A drawn surface: a range of the model's mesh with one material.
struct model_surface_t {
    float mins[3] = {};
    float maxs[3] = {};
    texture_t *texture = nullptr;
    rtexture_t *lightmaptexture = nullptr;
    rtexture_t *deluxemaptexture = nullptr;
    mod_lightmapinfo_t *lightmapinfo = nullptr;
    int num_firstcollisiontriangle = 0;
    int num_triangles = 0;
    int num_firsttriangle = 0;
    int num_vertices = 0;
    int num_firstvertex = 0;
    int num_firstshadowmeshtriangle = 0;
    int num_collisiontriangles = 0;
    int included = 0;                      // marker while ordering
    // A curved patch's own collision triangles and the group boxes traces skip by.
    int num_collisionvertices = 0;
    float *data_collisionvertex3f = nullptr;
    int *data_collisionelement3i = nullptr;
    int num_collisionbboxstride = 0;       // collision triangles per box; 0: no boxes
    float *data_collisionbbox6f = nullptr; // mins, maxs per box
    int num_bboxstride = 0;                // the same for the drawn triangles
    float *data_bbox6f = nullptr;
    int collisionmarkframe = 0;            // the map trace that last tested the surface
    const z3bsp_effect_t *effect = nullptr;
};

struct model_t;

// The operation slots; an empty slot means the format does not support it.
using mod_animatevertices_t = void (*)(const model_t *model, const frameblend_t *frameblend,
                                       const skeleton_t *skeleton, float *vertex3f, float *normal3f,
                                       float *svector3f, float *tvector3f);
using mod_drawentity_t = void (*)(render_entity_t *ent);
using mod_getlightinfo_t = void (*)(render_entity_t *ent, const float *relativelightorigin, float lightradius,
                                    float *outmins, float *outmaxs, int *outleaflist, unsigned char *outleafpvs,
                                    int *outnumleafspointer, int *outsurfacelist, unsigned char *outsurfacepvs,
                                    int *outnumsurfacespointer, unsigned char *outshadowtrispvs,
                                    unsigned char *outlighttrispvs, unsigned char *visitingleafpvs,
                                    int numfrustumplanes, const void *frustumplanes, bool noocclusion);
using mod_compileshadow_t = void (*)(render_entity_t *ent, const float *relativelightorigin,
                                     const float *relativelightdirection, float lightradius, int numsurfaces,
                                     const int *surfacelist);
using mod_drawshadowvolume_t = void (*)(render_entity_t *ent, const float *relativelightorigin,
                                        const float *relativelightdirection, float lightradius, int numsurfaces,
                                        const int *surfacelist, const float *lightmins, const float *lightmaxs);
using mod_drawshadowmap_t = void (*)(int side, render_entity_t *ent, const float *relativelightorigin,
                                     const float *relativelightdirection, float lightradius, int numsurfaces,
                                     const int *surfacelist, const unsigned char *surfacesides,
                                     const float *lightmins, const float *lightmaxs);
using mod_drawlight_t = void (*)(render_entity_t *ent, int numsurfaces, const int *surfacelist,
                                 const unsigned char *trispvs);
using mod_tracebox_t = void (*)(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                                trace_t *trace, const float *start, const float *mins, const float *maxs,
                                const float *end, int hitsupercontentsmask, int skipsupercontentsmask,
                                int skipmaterialflagsmask);
using mod_tracebrush_t = void (*)(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                                  trace_t *trace, collision_brush_t *start, collision_brush_t *end, int hitsupercontentsmask,
                                  int skipsupercontentsmask, int skipmaterialflagsmask);
using mod_traceline_t = void (*)(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                                 trace_t *trace, const float *start, const float *end, int hitsupercontentsmask,
                                 int skipsupercontentsmask, int skipmaterialflagsmask);
using mod_tracepoint_t = void (*)(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                                  trace_t *trace, const float *start, int hitsupercontentsmask,
                                  int skipsupercontentsmask, int skipmaterialflagsmask);
using mod_pointsupercontents_t = int (*)(model_t *model, int frame, const float *point);

// A solid of a Z2 or Z3 map with the collision brush made of its sides.
struct bsp_brush_t {
    collision_brush_t *colbrush = nullptr; // none when the sides make no brush
    int numsides = 0;
    bsp_brushside_t *firstbrushside = nullptr;
    texture_t *texture = nullptr;
};

// The map part of a model (Z1, Z2 and Z3 maps).
struct model_brush_t {
    int ishlbsp = 0;                       // version 30
    int isbsp2rmze = 0;                    // "2PSB"
    int isbsp2 = 0;                        // "BSP2" and "2PSB"
    int isz2bsp = 0;
    int isz3bsp = 0;
    int skymasking = 0;
    char *entities = nullptr;              // the map's entity text
    model_t *parentmodel = nullptr;        // the map a "*N" record belongs to; survives unloading
    int submodel = 0;                      // 0 for the map itself
    int numsubmodels = 0;
    model_t **submodels = nullptr;         // entry 0 is the map itself
    int num_planes = 0;
    bsp_plane_t *data_planes = nullptr;
    int num_nodes = 0;
    bsp_node_t *data_nodes = nullptr;
    int num_leafs = 0;
    bsp_leaf_t *data_leafs = nullptr;
    int num_leafbrushes = 0;
    int *data_leafbrushes = nullptr;
    int num_leafsurfaces = 0;
    int *data_leafsurfaces = nullptr;
    int num_portals = 0;
    mportal_t *data_portals = nullptr;
    int num_portalpoints = 0;
    float *data_portalpoints = nullptr;
    int num_brushes = 0;
    bsp_brush_t *data_brushes = nullptr;
    int num_brushsides = 0;
    bsp_brushside_t *data_brushsides = nullptr;
    int num_pvsclusters = 0;
    int num_pvsclusterbytes = 0;
    unsigned char *data_pvsclusters = nullptr;  // one row of num_pvsclusterbytes per cluster
    int (*SuperContentsFromNativeContents)(int nativecontents) = nullptr;
    int (*NativeContentsFromSuperContents)(int supercontents) = nullptr;
    unsigned char *(*GetPVS)(model_t *model, const float *p) = nullptr;
    int (*FatPVS)(model_t *model, const float *org, float radius, unsigned char *pvsbuffer, int pvsbufferlength,
                  bool merge) = nullptr;
    int (*BoxTouchingPVS)(model_t *model, const unsigned char *pvs, const float *mins, const float *maxs) = nullptr;
    int (*BoxTouchingLeafPVS)(model_t *model, const unsigned char *pvs, const float *mins,
                              const float *maxs) = nullptr;
    int (*BoxTouchingVisibleLeafs)(model_t *model, const unsigned char *visibleleafs, const float *mins,
                                   const float *maxs) = nullptr;
    int (*FindBoxClusters)(model_t *model, const float *mins, const float *maxs, int maxclusters,
                           int *clusterlist) = nullptr;
    void (*LightPoint)(model_t *model, const float *p, float *ambientcolor, float *diffusecolor,
                       float *diffusenormal) = nullptr;
    void (*FindNonSolidLocation)(model_t *model, const float *in, float *out, float radius) = nullptr;
    bsp_leaf_t *(*PointInLeaf)(model_t *model, const float *p) = nullptr;
    void (*AmbientSoundLevelsForPoint)(model_t *model, const float *p, std::uint8_t *out, int outsize) = nullptr;
    void (*RoundUpToHullSize)(model_t *cmodel, const float *inmins, const float *inmaxs, float *outmins,
                              float *outmaxs) = nullptr;
    bool (*TraceLineOfSight)(model_t *model, const float *start, const float *end, const float *acceptmins,
                             const float *acceptmaxs) = nullptr;
    skin_frame_t *solidskyskinframe = nullptr;
    skin_frame_t *alphaskyskinframe = nullptr;
    int supportwateralpha = 0;
    std::uint32_t checksum = 0;
    std::uint32_t checksum2 = 0;
    // The format tables of the map loaders follow here as they land.
    model_brushz1_t z1 = {};
    model_brushz3_t z3 = {};
    shadowmesh_t *shadowmesh = nullptr;
    shadowmesh_t *collisionmesh = nullptr;     // the triangles physics bodies are made of
    // The collision triangles of curved patches, which surfaces index.
    int num_collisionvertices = 0;
    float *data_collisionvertex3f = nullptr;
    int num_collisiontriangles = 0;
    int *data_collisionelement3i = nullptr;    // three vertex indices per triangle
    std::uint8_t *lightmapupdateflags = nullptr;   // one per surface
};

// modtype_t
enum modtype_t : int {
    mod_invalid = 0,                       // nothing loaded
    mod_brushz1 = 1,
    mod_sprite = 2,
    mod_alias = 3,                         // every mesh model
    mod_brushz2 = 4,
    mod_brushz3 = 5,
    mod_obj = 6,
    mod_null = 7,
};

// One map, mesh model or sprite, found by its file name. A record never moves.
struct model_t {
    char name[MAX_MODEL_NAME] = {};        // as requested, or "*N" for sub-model N of a map
    int loaded = 0;                        // a load attempt finished (also "not found")
    int used = 0;                          // in use by the current level
    std::uint32_t crc = 0;                 // CRC-16 of the file; 0 not found, 0xFFFFFFFF "null"
    modtype_t type = mod_invalid;
    mempool_t *mempool = nullptr;          // everything of the model, named after it
    rtexturepool_t *texturepool = nullptr;
    int effects = 0;
    int numframes = 0;                     // animation scenes offered to entities
    int numskins = 0;
    int synctype = 0;
    float morphscale[3] = {};              // byte positions of a morph model without per-frame scales
    float morphtranslate[3] = {};
    float normalmins[3] = {};
    float normalmaxs[3] = {};
    float yawmins[3] = {};
    float yawmaxs[3] = {};
    float rotatedmins[3] = {};
    float rotatedmaxs[3] = {};
    float radius = 0;
    float radius2 = 0;
    animscene_t *skinscenes = nullptr;     // one per skin
    animscene_t *animscenes = nullptr;     // numframes scenes
    int firstmodelsurface = 0;
    int nummodelsurfaces = 0;
    int *sortedmodelsurfaces = nullptr;    // the surface indices in draw order
    int firstmodelbrush = 0;
    int nummodelbrushes = 0;
    bih_t collision_bih = {};
    bih_t render_bih = {};
    int num_tags = 0;
    int num_tagframes = 0;
    model_tag_t *data_tags = nullptr;
    int num_bones = 0;
    model_bone_t *data_bones = nullptr;
    float num_posescale = 0;               // pose data
    float num_poseinvscale = 0;
    short *data_poses7s = nullptr;
    float *data_baseposeinverse = nullptr; // per bone: row-major 3x4 inverse of the bind pose
    int num_poses = 0;                     // raw animation frames; frame groups are clamped to them
    int num_textures = 0;
    int num_texturesperskin = 0;
    texture_t *data_textures = nullptr;
    int wantnormals = 0;
    int wanttangents = 0;
    int num_surfaces = 0;
    int max_surfaces = 0;                  // room of a procedural mesh
    model_surface_t *data_surfaces = nullptr;
    mod_lightmapinfo_t *data_surfaces_lightmapinfo = nullptr;
    model_mesh_t surfmesh = {};
    const char *modeldatatypestring = nullptr;
    mod_animatevertices_t AnimateVertices = nullptr;
    mod_drawentity_t DrawSky = nullptr;
    mod_drawentity_t DrawAddWaterPlanes = nullptr;
    mod_drawentity_t Draw = nullptr;
    mod_drawentity_t DrawDepth = nullptr;
    mod_drawentity_t DrawDebug = nullptr;
    mod_drawentity_t DrawPrepass = nullptr;
    mod_compileshadow_t CompileShadowMap = nullptr;
    mod_drawshadowmap_t DrawShadowMap = nullptr;
    mod_getlightinfo_t GetLightInfo = nullptr;
    mod_compileshadow_t CompileShadowVolume = nullptr;
    mod_drawshadowvolume_t DrawShadowVolume = nullptr;
    mod_drawlight_t DrawLight = nullptr;
    mod_tracebox_t TraceBox = nullptr;
    mod_tracebrush_t TraceBrush = nullptr;
    mod_traceline_t TraceLine = nullptr;
    mod_tracepoint_t TracePoint = nullptr;
    mod_pointsupercontents_t PointSuperContents = nullptr;
    mod_traceline_t TraceLineAgainstSurfaces = nullptr;
    int sprnum_type = 0;
    sprite_frame_t *sprite_frames = nullptr;
    model_brush_t brush = {};
    int soundfromcenter = 0;               // sounds and effects at the centre of the box
    float lightmapscale = 0;
    char skybox[128] = {};                 // sky box base name with its "_", from a sky material
};

// A format loader: fills the record from the file bytes [buffer, bufferend).
using mod_loader_t = void (*)(model_t *mod, void *buffer, void *bufferend);

// How a row of the loader choice recognises its files.
enum mod_loadermatch_t : int {
    MOD_MATCH_EXTENSION,                   // the text after the last '.', any letter case
    MOD_MATCH_MAGIC,                       // the file's first bytes
    MOD_MATCH_NAMESUFFIX,                  // the end of the name, exact case
    MOD_MATCH_LEVERSION,                   // the first four bytes as a little-endian int
};

struct mod_loaderrow_t {
    const char *format;                    // the format the row stands for
    mod_loadermatch_t match;
    const char *text;                      // extension, magic or suffix
    int length;                            // bytes of a magic (its zero byte included)
    int version;                           // MOD_MATCH_LEVERSION
    mod_loader_t load;                     // null until the format's loader exists
};

constexpr int MOD_LOADERROWS = 16;
// The loader choice, first match wins. Rows whose loader does not exist yet
// take the unknown-type path.
extern mod_loaderrow_t mod_loaders[MOD_LOADERROWS];

extern model_t *loadmodel;                 // the record being loaded

extern cvar_t r_enableshadowvolumes;
extern cvar_t r_mipskins;
extern cvar_t r_mipnormalmaps;

// Creates the registry, registers the model variables and commands.
void Mod_Init();
// Registers the renderer module "Models".
void Mod_RenderInit();

// Finds or creates the record (never loads); an empty name is a host error.
model_t *Mod_ForName(const char *name, const char *parentname);
// Mod_ForName, then Mod_LoadModel when checkdisk is set or it is not loaded.
model_t *Mod_LoadByName(const char *name, bool crash, bool checkdisk, const char *parentname);
model_t *Mod_LoadModel(model_t *mod, bool crash, bool checkdisk);
void Mod_UnloadModel(model_t *mod);
void Mod_ClearUsed();
void Mod_PurgeUnused();
// The loader row that takes the file, or null: the name and the file's bytes.
const mod_loaderrow_t *Mod_ChooseLoader(const char *name, const unsigned char *data, std::int64_t length);
// The vertex and index buffers of loadmodel's mesh.
void Mod_BuildVBOs();
// The yaw and rotation boxes and radii of a model whose normal box is set: it
// turns about z within yawradius and in any way within radius of its origin.
void Mod_SetRotatedBounds(model_t *mod, float yawradius, float radius);
// Reads a framegroups text: the number of scenes, stored into scenes (clamped
// to the model's poses) when scenes is given.
int Mod_FrameGroups_Parse(const model_t *mod, const char *text, animscene_t *scenes);
// The scene's first frame and count from a file, kept inside the model's
// poses; a model without poses (a sprite, a map) keeps its scenes at frame 0.
void Mod_Scene_ClampToPoses(const model_t *mod, animscene_t *scene, int first, int count);

// The renderer module's three callbacks.
void Mod_Start();
void Mod_Shutdown();
void Mod_NewMap();
