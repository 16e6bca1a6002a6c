// r_shadow_volume.h - stencil shadow volumes: the triangle and side marks,
// capped volumes built from marked triangles, drawn or compiled.
#pragma once
#include <cstdint>

// The scratch state, in the "Renderer" pool; arrays only grow.
struct r_shadow_volume_state_t {
    // Triangle marks: the number a triangle was last marked at, and the
    // marked triangles in order.
    std::uint32_t marknumber = 0;
    std::uint32_t *trianglemarks = nullptr;
    int *marklist = nullptr;
    int nummarks = 0;
    int maxmarktriangles = 0;              // capacity of the marks, in triangles
    int maxmarklist = 0;                   // of the list; grows past a mesh when a triangle is listed twice
    // Side marks of shadow-map compilation: a byte per list entry, written by
    // the callers, and the triangles listed.
    unsigned char *sidearray = nullptr;
    int *sidelist = nullptr;
    int numsides = 0;
    int maxsidetriangles = 0;              // capacity of both, in entries
    // Vertex remap: the update a vertex was last emitted at, its near copy.
    std::uint32_t vertexupdatenumber = 0;
    std::uint32_t *vertexupdate = nullptr;
    int *vertexremap = nullptr;
    int maxvertices = 0;
    // Output buffers.
    int *shadowelements = nullptr;         // three per output triangle
    int maxshadowtriangles = 0;
    float *shadowvertices = nullptr;       // three per output vertex
    int maxshadowvertices = 0;
};
extern r_shadow_volume_state_t r_shadow_volume;

// Forgets every scratch array, once the pool holding them has gone.
void R_Shadow_ClearVolumeState();
// Frees every scratch array and forgets it.
void R_Shadow_FreeVolumeState();
void R_Shadow_ResetTriangleMarks(int numtriangles);
void R_Shadow_ResetSideMarks(int numtriangles);
// Appends to the mark list, growing it when full: a triangle may be listed
// more than once.
void R_Shadow_AppendMark(int triangle);
// Appends a triangle and its side mask to the side marks, growing them when full.
void R_Shadow_AppendSide(int triangle, int sides);
// Appends the range's triangles that face the light and touch its box.
void R_Shadow_MarkVolumeTriangles(int firsttriangle, int numtriangles, const float *positions, const int *elements,
                                  const float projectorigin[3], const float *projectdirection,
                                  const float lightmins[3], const float lightmaxs[3], const float surfacemins[3],
                                  const float surfacemaxs[3]);
// Builds the volume of the marked triangles and draws it into the stencil,
// or appends it to the compiling light's mesh.
void R_Shadow_Volume(int numvertices, int numtriangles, const float *positions, const int *elements,
                     const int *neighbours, const float projectorigin[3], float projectdistance,
                     const float *projectdirection, int nummarked, const int *markedlist);
// What a volume needs before it is built: output room for the listed
// triangles, a fresh vertex update number, and the listed triangles marked so
// that their shared edges get no side.
void R_Shadow_PrepareVolume(int numvertices, int nummarked, const int *markedlist);
void R_Shadow_ResizeShadowArrays(int numvertices, int numtriangles, int vertexfactor, int trianglefactor);
// The capped volume's triangles into the output arrays (room for 8 triangles
// per listed one, 2 vertices per source vertex); gives their count. Needs
// R_Shadow_PrepareVolume for the same list first.
int R_Shadow_BuildCappedVolume(const int *elements, const int *neighbours, const float *positions,
                               int *outnumvertices, int *outelements, float *outpositions, float projectdistance,
                               const float projectorigin[3], const float *projectdirection, int nummarked,
                               const int *markedlist);
// Enters the depth-fail stencil mode chosen at the light pass's start.
void R_Shadow_BeginStencilVolumes();
