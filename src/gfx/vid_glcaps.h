// vid_glcaps.h - what the GL device offers: its function sets and
// extensions, switched off one by one from the command line, its limits, and
// the render path chosen from them; the software path's fixed set.
#pragma once

struct gl_function_t;

// Beside the video record: the renderer's strings and where they come from.
extern const char *gl_vendor;
extern const char *gl_renderer;
extern const char *gl_platform;            // "SDL" on GL paths
extern const char *gl_driver;              // stays empty

// A version ("2.0"), an extension (a capital first letter: "GL_ARB_shadow")
// or a named set of functions ("glbase"). Resolves the set's functions when
// the feature is present, not switched off, and the driver has all of them;
// each success is added to gl_info_extensions.
bool GL_CheckFeature(const char *name, const gl_function_t *funcs, const char *disableswitch, bool silent);
// Whether the word appears whole in a space-separated list.
bool GL_ExtensionListed(const char *list, const char *name);
// Every check, the limits and the render path; on each GL mode set.
void VID_CheckExtensions();
// The software rasteriser's capabilities and render path 6.
void VID_SoftwareSetup();
// Back to no capability before a mode set; the optional entry points go too.
void VID_ResetCapabilities();
// Binds glGetString, the first function a new context needs; false without it.
bool GL_BindGetString();
// 1 when the context has a stereo buffer.
int GL_StereoObtained();
