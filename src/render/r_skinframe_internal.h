// r_skinframe_internal.h - what the skin-frame loaders share between the
// store and the image-file loader.
#pragma once
#include <cstddef>

struct rtexture_t;
struct skin_frame_t;

// The store exists (the renderer started) and this is no dedicated server.
bool R_SkinFrame_StoreReady();
// Every texture slot none and has_alpha 0; nothing is freed.
void R_SkinFrame_ClearSlots(skin_frame_t *frame);
void R_SkinFrame_AverageBGRA(skin_frame_t *frame, const unsigned char *pixels, std::size_t count);
bool R_SkinFrame_AnyTransparent(const unsigned char *pixels, std::size_t count);
// White pixels carrying the image's alpha, as the texture NAME+suffix.
rtexture_t *R_SkinFrame_FogMask(const skin_frame_t *frame, const char *suffix, const unsigned char *pixels,
                                int width, int height, int flags, int miplevel);
// A normal map's flags: alpha, and no mipmaps unless r_mipnormalmaps.
int R_SkinFrame_NormalMapFlags(int flags);
// The normal map "NAME_nmap" of a height image.
rtexture_t *R_SkinFrame_NormalMapFromHeight(const skin_frame_t *frame, const unsigned char *pixels, int width,
                                            int height, float scale, int flags, int miplevel);
// The cube-map cache dropped without freeing its entries.
void R_CubeMaps_Forget();
