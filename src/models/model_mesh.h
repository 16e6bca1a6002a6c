// model_mesh.h - mesh services the model loaders share: the mesh arrays in one
// block, element checks, triangle neighbours, normals and tangents.
#pragma once

struct mempool_t;
struct model_t;

// Allocates loadmodel's vertex and triangle arrays in one block of pool and
// installs them with the counts; 16-bit elements only for at most 65536 vertices.
void Mod_AllocMeshArrays(mempool_t *pool, int numvertices, int numtriangles, bool lightmapoffsets,
                         bool vertexcolors, bool neighbors);
// Replaces each element outside [firstvertex, firstvertex + numvertices) by
// firstvertex, reporting the first of a call with the caller's place.
void Mod_ValidateElements(int *elements, int numtriangles, int firstvertex, int numvertices, const char *filename,
                          int fileline);
// Three neighbours per triangle, across edges a-b, b-c, c-a: the triangle that
// shares the edge in opposite winding, -1 when there is none or more than two
// triangles meet on it.
void Mod_FindTriangleNeighbors(int *neighbors, const int *elements, int numtriangles);
void Mod_BuildNormals(int firstvertex, int numvertices, int numtriangles, const float *vertex3f,
                      const int *elements, float *normal3f, bool areaweighting);
void Mod_BuildTextureVectors(int firstvertex, int numvertices, int numtriangles, const float *vertex3f,
                             const float *texcoord2f, const float *normal3f, const int *elements, float *svector3f,
                             float *tvector3f, bool areaweighting);

// --- shadow meshes ---------------------------------------------------------------------------

struct r_meshbuffer_t;

struct shadowmeshvertexhash_t {
    shadowmeshvertexhash_t *next;
};

// A vertex handed to the shadow-mesh builder.
struct shadowmeshvertex_t {
    float vertex3f[3] = {};
    float svector3f[3] = {};
    float tvector3f[3] = {};
    float normal3f[3] = {};
    float texcoord2f[2] = {};
};

constexpr int SHADOWMESHVERTEXHASH = 1024;  // buckets of a growable mesh at least

// One link of a chain of growable, vertex-welding triangle lists; the header
// and all its arrays are one block.
struct shadowmesh_t {
    shadowmesh_t *next = nullptr;
    const void *keys[3] = {};              // matched by identity when a triangle picks its mesh
    int numverts = 0, maxverts = 0;
    int numtriangles = 0, maxtriangles = 0;
    float *vertex3f = nullptr;
    float *svector3f = nullptr;            // the four lit arrays, or none
    float *tvector3f = nullptr;
    float *normal3f = nullptr;
    float *texcoord2f = nullptr;
    int *element3i = nullptr;
    r_meshbuffer_t *element3i_indexbuffer = nullptr;
    unsigned short *element3s = nullptr;   // when maxverts <= 65536
    r_meshbuffer_t *element3s_indexbuffer = nullptr;
    int sideoffsets[6] = {};
    int sidetotals[6] = {};
    int *neighbor3i = nullptr;
    shadowmeshvertexhash_t **vertexhashtable = nullptr;   // growable meshes only
    shadowmeshvertexhash_t *vertexhashentries = nullptr;  // entry n belongs to vertex n
    int vertexhashbits = 0;                // the table holds 1 << vertexhashbits buckets
    r_meshbuffer_t *vbo_vertexbuffer = nullptr;
    int vbooffset_vertex3f = 0;            // byte offsets in vbo_vertexbuffer
    int vbooffset_svector3f = 0;
    int vbooffset_tvector3f = 0;
    int vbooffset_normal3f = 0;
    int vbooffset_texcoord2f = 0;
};

shadowmesh_t *Mod_ShadowMesh_Begin(mempool_t *pool, int maxverts, int maxtriangles, const void *key0,
                                   const void *key1, const void *key2, bool lit, bool neighbors, bool expandable);
// The index of the equal vertex already in the mesh, or of the one appended;
// the mesh has room and a hash.
int Mod_ShadowMesh_AddVertex(shadowmesh_t *mesh, const shadowmeshvertex_t *vertex);
void Mod_ShadowMesh_AddTriangle(mempool_t *pool, shadowmesh_t *mesh, const void *key0, const void *key1,
                                const void *key2, const shadowmeshvertex_t *vertices);
// Each array but elements may be null, leaving its attribute zero.
void Mod_ShadowMesh_AddMesh(mempool_t *pool, shadowmesh_t *mesh, const void *key0, const void *key1,
                            const void *key2, const float *vertex3f, const float *svector3f, const float *tvector3f,
                            const float *normal3f, const float *texcoord2f, int numtris, const int *element3i);
shadowmesh_t *Mod_ShadowMesh_CopyCompact(mempool_t *pool, const shadowmesh_t *mesh, bool lit, bool neighbors);
// The compact copies of the chain's meshes of 3 or more vertices and 1 or more
// triangles, in reverse order; frees the input chain.
shadowmesh_t *Mod_ShadowMesh_Finish(mempool_t *pool, shadowmesh_t *firstmesh, bool lit, bool neighbors,
                                    bool createvbo);
void Mod_ShadowMesh_Free(shadowmesh_t *mesh);
// The model's collision mesh: its "collision" or "collisionconvex" surface
// alone when it has one, else every solid surface.
void Mod_CreateCollisionMesh(model_t *mod);
