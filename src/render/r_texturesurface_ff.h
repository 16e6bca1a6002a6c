// r_texturesurface_ff.h - a texture surface list on the fixed-function
// paths: the material's layers lit by per-vertex colours made here, and
// the colour arrays and fog masks those colours come from.
#pragma once

struct model_surface_t;

// The fog mask of a batch vertex p (entity space): the frame's mask-table
// entry for its fogged distance, 1 unfogged.
float R_Batch_FogMask(const float *p);

// The colour functions replace r_surface.batch_colors with fresh arrays in
// frame data (indexed by vertex number like every batch array), or none.
//
// Entity light: ambient plus diffuse times the normal's facing of the light,
// each times colour and scale / 2. With a diffuse light the colour is folded
// into the array and comes back white with applycolor cleared; without one
// no array is made and colour becomes the ambient colour.
void R_Batch_EntityLightColors(float colour[4], bool &applycolor, float scale);
// (colour, (1 - fog mask) x alpha) per vertex.
void R_Batch_FogLayerColors(const float colour[4]);
// The colours (or white) times the fog mask; alpha kept.
void R_Batch_ApplyFogToColors();

// Each sets the colour array and the constant colour and draws the batch.
void R_DrawBatchFF_EntityLight(bool applycolor, bool applyfog, float colour[4]);
void R_DrawBatchFF_FakeLight(bool applycolor, bool applyfog, float colour[4]);
void R_DrawBatchFF_VertexLightmap(bool applycolor, bool applyfog, float colour[4]);
void R_DrawBatchFF_Unlit(bool applycolor, bool applyfog, float colour[4]);

// The current material's layers over the list; the caller set the depth state.
void R_DrawTextureSurfaceList_FixedFunction(int numsurfaces, const model_surface_t *const *surfacelist,
                                            bool writedepth);
