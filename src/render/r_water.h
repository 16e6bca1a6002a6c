// r_water.h - water, refraction, reflection and camera planes: the surfaces
// that show another view of the scene, merged into at most 16 planes a
// frame, each view rendered into the plane's own textures.
#pragma once

struct model_surface_t;
struct rtexture_t;
struct texture_t;

// Every frame after the screen targets: the water textures sized (freed on a
// change), the planes enabled when they have a size and emptied.
void R_Water_PrepareFrame();
// Adds a surface of the current surface entity to the plane it lies in, or
// to a new one; dropped when all planes are taken.
void R_Water_QueuePlane(const model_surface_t *surface);
// The same from the surface's model-space positions and normals (count of
// each, in the current surface entity's space) and its resolved material.
void R_Water_QueueSurfacePlane(const float *positions, const float *normals, int count, const texture_t *material);
// Collects the planes of the world and the visible models and renders their
// views; the main view is restored and its visibility marked again after.
void R_Water_ProcessPlanes(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture);
