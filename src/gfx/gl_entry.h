// gl_entry.h - the one table of GL entry points, resolved by name at run time.
// Every GL call of the engine goes through gl_entry, so that a test can put
// recording thunks in its slots. This is the only header that includes
// SDL_opengl.h; the prototypes it declares give the slot types only (the
// engine does not link the GL library, so a direct call fails to link).
#pragma once
#include <cstddef>

#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <SDL_opengl.h>

// Every slot, by the name of the function it holds. Extension forms with
// another name (glActiveTextureARB, glBindBufferARB, ...) fill the slot of
// the core name; glDrawRangeElementsEXT has a slot of its own.
#define GL_ENTRY_POINTS(X) \
    X(glClearColor) X(glClear) X(glAlphaFunc) X(glBlendFunc) X(glCullFace) X(glDrawBuffer) X(glReadBuffer) \
    X(glEnable) X(glDisable) X(glIsEnabled) X(glEnableClientState) X(glDisableClientState) X(glGetBooleanv) \
    X(glGetDoublev) X(glGetFloatv) X(glGetIntegerv) X(glGetError) X(glGetString) X(glFinish) X(glFlush) \
    X(glClearDepth) X(glDepthFunc) X(glDepthMask) X(glDepthRange) X(glDrawElements) X(glDrawArrays) \
    X(glColorMask) X(glVertexPointer) X(glNormalPointer) X(glColorPointer) X(glTexCoordPointer) \
    X(glArrayElement) X(glColor4ub) X(glColor4f) X(glTexCoord1f) X(glTexCoord2f) X(glTexCoord3f) \
    X(glTexCoord4f) X(glVertex2f) X(glVertex3f) X(glVertex4f) X(glBegin) X(glEnd) X(glLineWidth) \
    X(glPointSize) X(glMatrixMode) X(glViewport) X(glLoadIdentity) X(glLoadMatrixf) X(glReadPixels) \
    X(glStencilFunc) X(glStencilMask) X(glStencilOp) X(glClearStencil) X(glTexEnvf) X(glTexEnvfv) X(glTexEnvi) \
    X(glTexParameterf) X(glTexParameterfv) X(glTexParameteri) X(glGetTexImage) X(glGetTexParameterfv) \
    X(glGetTexParameteriv) X(glGetTexLevelParameterfv) X(glGetTexLevelParameteriv) X(glHint) X(glPixelStorei) \
    X(glGenTextures) X(glDeleteTextures) X(glBindTexture) X(glTexImage2D) X(glTexSubImage2D) \
    X(glCopyTexImage2D) X(glCopyTexSubImage2D) X(glScissor) X(glPolygonOffset) X(glPolygonMode) \
    X(glPolygonStipple) \
    X(glDeleteShader) X(glDeleteProgram) X(glDetachShader) X(glCreateShader) X(glShaderSource) \
    X(glCompileShader) X(glCreateProgram) X(glAttachShader) X(glLinkProgram) X(glUseProgram) \
    X(glValidateProgram) X(glUniform1f) X(glUniform2f) X(glUniform3f) X(glUniform4f) X(glUniform1i) \
    X(glUniform2i) X(glUniform3i) X(glUniform4i) X(glUniform1fv) X(glUniform2fv) X(glUniform3fv) \
    X(glUniform4fv) X(glUniform1iv) X(glUniform2iv) X(glUniform3iv) X(glUniform4iv) X(glUniformMatrix2fv) \
    X(glUniformMatrix3fv) X(glUniformMatrix4fv) X(glGetShaderiv) X(glGetProgramiv) X(glGetShaderInfoLog) \
    X(glGetProgramInfoLog) X(glGetAttachedShaders) X(glGetUniformLocation) X(glGetActiveUniform) \
    X(glGetUniformfv) X(glGetUniformiv) X(glGetShaderSource) X(glVertexAttrib1f) X(glVertexAttrib1s) \
    X(glVertexAttrib1d) X(glVertexAttrib2f) X(glVertexAttrib2s) X(glVertexAttrib2d) X(glVertexAttrib3f) \
    X(glVertexAttrib3s) X(glVertexAttrib3d) X(glVertexAttrib4f) X(glVertexAttrib4s) X(glVertexAttrib4d) \
    X(glVertexAttrib4Nub) X(glVertexAttrib1fv) X(glVertexAttrib1sv) X(glVertexAttrib1dv) X(glVertexAttrib2fv) \
    X(glVertexAttrib2sv) X(glVertexAttrib2dv) X(glVertexAttrib3fv) X(glVertexAttrib3sv) X(glVertexAttrib3dv) \
    X(glVertexAttrib4fv) X(glVertexAttrib4sv) X(glVertexAttrib4dv) X(glVertexAttribPointer) \
    X(glEnableVertexAttribArray) X(glDisableVertexAttribArray) X(glBindAttribLocation) X(glGetActiveAttrib) \
    X(glGetAttribLocation) X(glGetVertexAttribdv) X(glGetVertexAttribfv) X(glGetVertexAttribiv) \
    X(glGetVertexAttribPointerv) \
    X(glBindFragDataLocation) X(glDrawBuffers) \
    X(glMultiTexCoord1f) X(glMultiTexCoord2f) X(glMultiTexCoord3f) X(glMultiTexCoord4f) X(glActiveTexture) \
    X(glClientActiveTexture) \
    X(glGenQueries) X(glDeleteQueries) X(glIsQuery) X(glBeginQuery) X(glEndQuery) X(glGetQueryiv) \
    X(glGetQueryObjectiv) X(glGetQueryObjectuiv) \
    X(glCompressedTexImage3D) X(glCompressedTexImage2D) X(glCompressedTexSubImage3D) \
    X(glCompressedTexSubImage2D) X(glGetCompressedTexImage) \
    X(glBindBuffer) X(glDeleteBuffers) X(glGenBuffers) X(glIsBuffer) X(glMapBuffer) X(glUnmapBuffer) \
    X(glBufferData) X(glBufferSubData) \
    X(glGetUniformIndices) X(glGetActiveUniformsiv) X(glGetActiveUniformName) X(glGetUniformBlockIndex) \
    X(glGetActiveUniformBlockiv) X(glGetActiveUniformBlockName) X(glBindBufferRange) X(glBindBufferBase) \
    X(glGetIntegeri_v) X(glUniformBlockBinding) \
    X(glStencilOpSeparate) X(glStencilFuncSeparate) X(glBlendEquation) X(glBlendFuncSeparate) \
    X(glDrawRangeElements) X(glDrawRangeElementsEXT) \
    X(glIsRenderbuffer) X(glBindRenderbuffer) X(glDeleteRenderbuffers) X(glGenRenderbuffers) \
    X(glRenderbufferStorage) X(glRenderbufferStorageMultisample) X(glGetRenderbufferParameteriv) \
    X(glIsFramebuffer) X(glBindFramebuffer) X(glDeleteFramebuffers) X(glGenFramebuffers) \
    X(glCheckFramebufferStatus) X(glFramebufferTexture1D) X(glFramebufferTexture2D) X(glFramebufferTexture3D) \
    X(glFramebufferTextureLayer) X(glFramebufferRenderbuffer) X(glGetFramebufferAttachmentParameteriv) \
    X(glBlitFramebuffer) X(glGenerateMipmap) \
    X(glActiveStencilFaceEXT) X(glTexImage3D) X(glTexSubImage3D) X(glCopyTexSubImage3D) X(glSampleCoverage)

#define GL_ENTRY_SLOT(name) decltype(&::name) name = nullptr;
struct gl_entry_t {
    GL_ENTRY_POINTS(GL_ENTRY_SLOT)
};
#undef GL_ENTRY_SLOT

// One function of a function set: the name it is resolved by and the byte
// offset of its slot in gl_entry_t. A set ends with a null name.
struct gl_function_t {
    const char *name;
    std::size_t slot;
};

extern gl_entry_t gl_entry;

// The function sets, each named after the version, extension or named set
// that gates it.
extern const gl_function_t gl_funcs_glbase[];
extern const gl_function_t gl_funcs_gl20[];                     // "2.0"
extern const gl_function_t gl_funcs_glshaders130[];
extern const gl_function_t gl_funcs_arb_draw_buffers[];
extern const gl_function_t gl_funcs_arb_multitexture[];
extern const gl_function_t gl_funcs_arb_occlusion_query[];
extern const gl_function_t gl_funcs_arb_texture_compression[];
extern const gl_function_t gl_funcs_arb_vertex_buffer_object[];
extern const gl_function_t gl_funcs_arb_uniform_buffer_object[];
extern const gl_function_t gl_funcs_separatestencil[];
extern const gl_function_t gl_funcs_ati_separate_stencil[];
extern const gl_function_t gl_funcs_ext_blend_equation[];       // GL_EXT_blend_minmax and GL_EXT_blend_subtract
extern const gl_function_t gl_funcs_ext_blend_func_separate[];
extern const gl_function_t gl_funcs_drawrangeelements[];
extern const gl_function_t gl_funcs_ext_draw_range_elements[];
extern const gl_function_t gl_funcs_arb_framebuffer_object[];
extern const gl_function_t gl_funcs_ext_framebuffer_object[];
extern const gl_function_t gl_funcs_ext_stencil_two_side[];
extern const gl_function_t gl_funcs_ext_texture3d[];
extern const gl_function_t gl_funcs_arb_multisample[];

// Every function set above, null-ended, in the order the capability checks run.
extern const gl_function_t *const gl_funcsets[];

// Empties every slot of the set.
void GL_Entry_ClearSet(const gl_function_t *set);
// Stores proc (may be null) in the function's slot.
void GL_Entry_Store(const gl_function_t &function, void *proc);
// Resolves one function through SDL_GL_GetProcAddress into its slot; false
// when the driver lacks it (the slot is then empty).
bool GL_Entry_Resolve(const gl_function_t &function);
// Resolves every function of the set; returns how many are missing.
int GL_Entry_ResolveSet(const gl_function_t *set);
// Empties the whole table.
void GL_Entry_ClearAll();
