// gl_backend_targets.h - the render target of drawing: the window or a
// framebuffer object with its textures.
#pragma once

struct rtexture_t;

// Makes framebuffer (0 = the window) the target of drawing; the given textures
// are unbound from every unit first, so that none is sampled while drawn into.
void R_Mesh_SetRenderTargets(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture0,
                             rtexture_t *colortexture1, rtexture_t *colortexture2, rtexture_t *colortexture3);
