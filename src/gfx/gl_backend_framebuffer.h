// gl_backend_framebuffer.h - framebuffer objects over textures and render
// buffers, and copying or reading the pixels of the current target.
#pragma once

struct rtexture_t;

// A framebuffer with the depth texture or render buffer and up to four colour
// ones attached; it is left the current target. 0 when the device has no
// framebuffer objects, or when the set is incomplete (printed and deleted).
int R_Mesh_CreateFramebufferObject(rtexture_t *depthtexture, rtexture_t *colortexture, rtexture_t *colortexture2,
                                   rtexture_t *colortexture3, rtexture_t *colortexture4);
void R_Mesh_DestroyFramebufferObject(int fbo);
// Copies width x height pixels at (sx, sy) of the current target into level 0
// of the texture at (tx, ty).
void R_Mesh_CopyToTexture(rtexture_t *tex, int tx, int ty, int sx, int sy, int sw, int sh);
// Blue, green, red, alpha bytes of the current target, rows bottom-up.
void GL_ReadPixelsBGRA(int x, int y, int width, int height, unsigned char *outpixels);
