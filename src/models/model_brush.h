// model_brush.h - the map formats' shared set-up.
#pragma once

struct cvar_t;

extern cvar_t mod_bsp_portalize;
extern cvar_t r_novis;
extern cvar_t r_nosurftextures;
extern cvar_t r_subdivisions_tolerance;
extern cvar_t r_subdivisions_mintess;
extern cvar_t r_subdivisions_maxtess;
extern cvar_t r_subdivisions_maxvertices;
extern cvar_t r_subdivisions_collision_tolerance;
extern cvar_t r_subdivisions_collision_mintess;
extern cvar_t r_subdivisions_collision_maxtess;
extern cvar_t r_subdivisions_collision_maxvertices;
extern cvar_t r_trippy;
extern cvar_t r_fxaa;
extern cvar_t mod_noshader_default_offsetmapping;
extern cvar_t mod_obj_orientation;
extern cvar_t mod_z2bsp_littransparentsurfaces;
extern cvar_t mod_z3bsp_curves_collisions;
extern cvar_t mod_z3bsp_curves_collisions_stride;
extern cvar_t mod_z3bsp_curves_stride;
extern cvar_t mod_z3bsp_optimizedtraceline;
extern cvar_t mod_z3bsp_debugtracebrush;
extern cvar_t mod_z3bsp_lightmapmergepower;
extern cvar_t mod_z3bsp_nolightmaps;
extern cvar_t mod_z3bsp_sRGBlightmaps;
extern cvar_t mod_z3bsp_tracelineofsight_brushes;
extern cvar_t mod_z3shader_default_offsetmapping;
extern cvar_t mod_z3shader_default_offsetmapping_scale;
extern cvar_t mod_z3shader_default_offsetmapping_bias;
extern cvar_t mod_z3shader_default_polygonfactor;
extern cvar_t mod_z3shader_default_polygonoffset;
extern cvar_t mod_z3shader_force_addalpha;
extern cvar_t mod_z3shader_force_terrain_alphaflag;
extern cvar_t mod_z1bsp_polygoncollisions;
extern cvar_t mod_collision_bih;
extern cvar_t mod_recalculatenodeboxes;

// Registers the variables of every map format; the predecessor edition
// treats additive blends of material scripts as alpha-weighted.
void Mod_BrushInit();
