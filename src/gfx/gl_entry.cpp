// gl_entry.cpp - the GL entry-point table and its function sets.
#include "gfx/gl_entry.h"

#include <SDL.h>

#include <cstring>

// Fills the one table of GL function pointers from names known at compile time. Each function set
// is a constant array of names and byte offsets, ended by a null name; the functions after the
// sets walk such an array, ask SDL for the address of each name and copy it into the slot at that
// offset. Some slots appear in two sets, once under the core name and once under an extension
// name, so the set stored or cleared last decides what such a slot holds. SDL must have loaded a
// GL library before a set is resolved.
constinit gl_entry_t gl_entry = {};

// A function resolved by its own name, and one resolved by another name into
// the slot of its core name.
#define GL_FN(name) {#name, offsetof(gl_entry_t, name)}
#define GL_FN_AS(name, slot) {#name, offsetof(gl_entry_t, slot)}
// The slot of this row is 0, which is also the offset of glClearColor, so a loop must test the
// name before it uses a row.
#define GL_FN_END {nullptr, 0}

// Holds fixed-function calls such as glBegin and glMatrixMode beside calls that every path needs,
// such as glBindTexture, so the missing count of this set does not tell the two kinds apart.
constinit const gl_function_t gl_funcs_glbase[] = {
    GL_FN(glClearColor), GL_FN(glClear), GL_FN(glAlphaFunc), GL_FN(glBlendFunc), GL_FN(glCullFace),
    GL_FN(glDrawBuffer), GL_FN(glReadBuffer), GL_FN(glEnable), GL_FN(glDisable), GL_FN(glIsEnabled),
    GL_FN(glEnableClientState), GL_FN(glDisableClientState), GL_FN(glGetBooleanv), GL_FN(glGetDoublev),
    GL_FN(glGetFloatv), GL_FN(glGetIntegerv), GL_FN(glGetError), GL_FN(glGetString), GL_FN(glFinish),
    GL_FN(glFlush), GL_FN(glClearDepth), GL_FN(glDepthFunc), GL_FN(glDepthMask), GL_FN(glDepthRange),
    GL_FN(glDrawElements), GL_FN(glDrawArrays), GL_FN(glColorMask), GL_FN(glVertexPointer),
    GL_FN(glNormalPointer), GL_FN(glColorPointer), GL_FN(glTexCoordPointer), GL_FN(glArrayElement),
    GL_FN(glColor4ub), GL_FN(glColor4f), GL_FN(glTexCoord1f), GL_FN(glTexCoord2f), GL_FN(glTexCoord3f),
    GL_FN(glTexCoord4f), GL_FN(glVertex2f), GL_FN(glVertex3f), GL_FN(glVertex4f), GL_FN(glBegin), GL_FN(glEnd),
    GL_FN(glLineWidth), GL_FN(glPointSize), GL_FN(glMatrixMode), GL_FN(glViewport), GL_FN(glLoadIdentity),
    GL_FN(glLoadMatrixf), GL_FN(glReadPixels), GL_FN(glStencilFunc), GL_FN(glStencilMask), GL_FN(glStencilOp),
    GL_FN(glClearStencil), GL_FN(glTexEnvf), GL_FN(glTexEnvfv), GL_FN(glTexEnvi), GL_FN(glTexParameterf),
    GL_FN(glTexParameterfv), GL_FN(glTexParameteri), GL_FN(glGetTexImage), GL_FN(glGetTexParameterfv),
    GL_FN(glGetTexParameteriv), GL_FN(glGetTexLevelParameterfv), GL_FN(glGetTexLevelParameteriv), GL_FN(glHint),
    GL_FN(glPixelStorei), GL_FN(glGenTextures), GL_FN(glDeleteTextures), GL_FN(glBindTexture),
    GL_FN(glTexImage2D), GL_FN(glTexSubImage2D), GL_FN(glCopyTexImage2D), GL_FN(glCopyTexSubImage2D),
    GL_FN(glScissor), GL_FN(glPolygonOffset), GL_FN(glPolygonMode), GL_FN(glPolygonStipple), GL_FN_END};

// Shader objects, uniforms and vertex attributes under their unsuffixed names. glDrawBuffers and
// the separate stencil calls are not here: they have sets of their own, and resolving this one
// leaves their slots as they were.
constinit const gl_function_t gl_funcs_gl20[] = {
    GL_FN(glDeleteShader), GL_FN(glDeleteProgram), GL_FN(glDetachShader), GL_FN(glCreateShader),
    GL_FN(glShaderSource), GL_FN(glCompileShader), GL_FN(glCreateProgram), GL_FN(glAttachShader),
    GL_FN(glLinkProgram), GL_FN(glUseProgram), GL_FN(glValidateProgram), GL_FN(glUniform1f), GL_FN(glUniform2f),
    GL_FN(glUniform3f), GL_FN(glUniform4f), GL_FN(glUniform1i), GL_FN(glUniform2i), GL_FN(glUniform3i),
    GL_FN(glUniform4i), GL_FN(glUniform1fv), GL_FN(glUniform2fv), GL_FN(glUniform3fv), GL_FN(glUniform4fv),
    GL_FN(glUniform1iv), GL_FN(glUniform2iv), GL_FN(glUniform3iv), GL_FN(glUniform4iv),
    GL_FN(glUniformMatrix2fv), GL_FN(glUniformMatrix3fv), GL_FN(glUniformMatrix4fv), GL_FN(glGetShaderiv),
    GL_FN(glGetProgramiv), GL_FN(glGetShaderInfoLog), GL_FN(glGetProgramInfoLog), GL_FN(glGetAttachedShaders),
    GL_FN(glGetUniformLocation), GL_FN(glGetActiveUniform), GL_FN(glGetUniformfv), GL_FN(glGetUniformiv),
    GL_FN(glGetShaderSource), GL_FN(glVertexAttrib1f), GL_FN(glVertexAttrib1s), GL_FN(glVertexAttrib1d),
    GL_FN(glVertexAttrib2f), GL_FN(glVertexAttrib2s), GL_FN(glVertexAttrib2d), GL_FN(glVertexAttrib3f),
    GL_FN(glVertexAttrib3s), GL_FN(glVertexAttrib3d), GL_FN(glVertexAttrib4f), GL_FN(glVertexAttrib4s),
    GL_FN(glVertexAttrib4d), GL_FN(glVertexAttrib4Nub), GL_FN(glVertexAttrib1fv), GL_FN(glVertexAttrib1sv),
    GL_FN(glVertexAttrib1dv), GL_FN(glVertexAttrib2fv), GL_FN(glVertexAttrib2sv), GL_FN(glVertexAttrib2dv),
    GL_FN(glVertexAttrib3fv), GL_FN(glVertexAttrib3sv), GL_FN(glVertexAttrib3dv), GL_FN(glVertexAttrib4fv),
    GL_FN(glVertexAttrib4sv), GL_FN(glVertexAttrib4dv), GL_FN(glVertexAttribPointer),
    GL_FN(glEnableVertexAttribArray), GL_FN(glDisableVertexAttribArray), GL_FN(glBindAttribLocation),
    GL_FN(glGetActiveAttrib), GL_FN(glGetAttribLocation), GL_FN(glGetVertexAttribdv), GL_FN(glGetVertexAttribfv),
    GL_FN(glGetVertexAttribiv), GL_FN(glGetVertexAttribPointerv), GL_FN_END};

// Gives a fragment shader output its colour number; GL applies the binding at the next link of the
// program.
constinit const gl_function_t gl_funcs_glshaders130[] = {GL_FN(glBindFragDataLocation), GL_FN_END};

constinit const gl_function_t gl_funcs_arb_draw_buffers[] = {GL_FN_AS(glDrawBuffersARB, glDrawBuffers), GL_FN_END};

// The ARB forms take the same parameters as the core functions, so a call through the core slot
// type passes the right arguments.
constinit const gl_function_t gl_funcs_arb_multitexture[] = {
    GL_FN_AS(glMultiTexCoord1fARB, glMultiTexCoord1f), GL_FN_AS(glMultiTexCoord2fARB, glMultiTexCoord2f),
    GL_FN_AS(glMultiTexCoord3fARB, glMultiTexCoord3f), GL_FN_AS(glMultiTexCoord4fARB, glMultiTexCoord4f),
    GL_FN_AS(glActiveTextureARB, glActiveTexture), GL_FN_AS(glClientActiveTextureARB, glClientActiveTexture),
    GL_FN_END};

constinit const gl_function_t gl_funcs_arb_occlusion_query[] = {
    GL_FN_AS(glGenQueriesARB, glGenQueries), GL_FN_AS(glDeleteQueriesARB, glDeleteQueries),
    GL_FN_AS(glIsQueryARB, glIsQuery), GL_FN_AS(glBeginQueryARB, glBeginQuery),
    GL_FN_AS(glEndQueryARB, glEndQuery), GL_FN_AS(glGetQueryivARB, glGetQueryiv),
    GL_FN_AS(glGetQueryObjectivARB, glGetQueryObjectiv), GL_FN_AS(glGetQueryObjectuivARB, glGetQueryObjectuiv),
    GL_FN_END};

// R_UploadFullTextureGL tests the glGetCompressedTexImage slot before it sets the compression
// hint, so clearing this set also turns that hint off.
constinit const gl_function_t gl_funcs_arb_texture_compression[] = {
    GL_FN_AS(glCompressedTexImage3DARB, glCompressedTexImage3D),
    GL_FN_AS(glCompressedTexImage2DARB, glCompressedTexImage2D),
    GL_FN_AS(glCompressedTexSubImage3DARB, glCompressedTexSubImage3D),
    GL_FN_AS(glCompressedTexSubImage2DARB, glCompressedTexSubImage2D),
    GL_FN_AS(glGetCompressedTexImageARB, glGetCompressedTexImage), GL_FN_END};

// The ARB size and offset types are pointer-sized like the core ones, so the slots serve both
// forms of the call.
constinit const gl_function_t gl_funcs_arb_vertex_buffer_object[] = {
    GL_FN_AS(glBindBufferARB, glBindBuffer), GL_FN_AS(glDeleteBuffersARB, glDeleteBuffers),
    GL_FN_AS(glGenBuffersARB, glGenBuffers), GL_FN_AS(glIsBufferARB, glIsBuffer),
    GL_FN_AS(glMapBufferARB, glMapBuffer), GL_FN_AS(glUnmapBufferARB, glUnmapBuffer),
    GL_FN_AS(glBufferDataARB, glBufferData), GL_FN_AS(glBufferSubDataARB, glBufferSubData), GL_FN_END};

// This extension defined its functions without a suffix, so the names asked for and the slots
// agree.
constinit const gl_function_t gl_funcs_arb_uniform_buffer_object[] = {
    GL_FN(glGetUniformIndices), GL_FN(glGetActiveUniformsiv), GL_FN(glGetActiveUniformName),
    GL_FN(glGetUniformBlockIndex), GL_FN(glGetActiveUniformBlockiv), GL_FN(glGetActiveUniformBlockName),
    GL_FN(glBindBufferRange), GL_FN(glBindBufferBase), GL_FN(glGetIntegeri_v), GL_FN(glUniformBlockBinding),
    GL_FN_END};

constinit const gl_function_t gl_funcs_separatestencil[] = {GL_FN(glStencilOpSeparate),
                                                            GL_FN(glStencilFuncSeparate), GL_FN_END};

constinit const gl_function_t gl_funcs_ati_separate_stencil[] = {
    GL_FN_AS(glStencilOpSeparateATI, glStencilOpSeparate), GL_FN_AS(glStencilFuncSeparateATI, glStencilFuncSeparate),
    GL_FN_END};

constinit const gl_function_t gl_funcs_ext_blend_equation[] = {GL_FN_AS(glBlendEquationEXT, glBlendEquation),
                                                               GL_FN_END};

constinit const gl_function_t gl_funcs_ext_blend_func_separate[] = {
    GL_FN_AS(glBlendFuncSeparateEXT, glBlendFuncSeparate), GL_FN_END};

// The core function and its EXT form have separate slots, so resolving or clearing one of these
// two sets leaves the other as it was.
constinit const gl_function_t gl_funcs_drawrangeelements[] = {GL_FN(glDrawRangeElements), GL_FN_END};

constinit const gl_function_t gl_funcs_ext_draw_range_elements[] = {GL_FN(glDrawRangeElementsEXT), GL_FN_END};

// Fills 20 slots, 17 of which gl_funcs_ext_framebuffer_object fills too. Clearing either set
// therefore also empties slots that the other may have filled.
constinit const gl_function_t gl_funcs_arb_framebuffer_object[] = {
    GL_FN(glIsRenderbuffer), GL_FN(glBindRenderbuffer), GL_FN(glDeleteRenderbuffers), GL_FN(glGenRenderbuffers),
    GL_FN(glRenderbufferStorage), GL_FN(glRenderbufferStorageMultisample), GL_FN(glGetRenderbufferParameteriv),
    GL_FN(glIsFramebuffer), GL_FN(glBindFramebuffer), GL_FN(glDeleteFramebuffers), GL_FN(glGenFramebuffers),
    GL_FN(glCheckFramebufferStatus), GL_FN(glFramebufferTexture1D), GL_FN(glFramebufferTexture2D),
    GL_FN(glFramebufferTexture3D), GL_FN(glFramebufferTextureLayer), GL_FN(glFramebufferRenderbuffer),
    GL_FN(glGetFramebufferAttachmentParameteriv), GL_FN(glBlitFramebuffer), GL_FN(glGenerateMipmap), GL_FN_END};

// Has no row for glRenderbufferStorageMultisample, glFramebufferTextureLayer or glBlitFramebuffer,
// so those three slots keep what they held; a caller that runs on this set must test them before
// use.
constinit const gl_function_t gl_funcs_ext_framebuffer_object[] = {
    GL_FN_AS(glIsRenderbufferEXT, glIsRenderbuffer), GL_FN_AS(glBindRenderbufferEXT, glBindRenderbuffer),
    GL_FN_AS(glDeleteRenderbuffersEXT, glDeleteRenderbuffers), GL_FN_AS(glGenRenderbuffersEXT, glGenRenderbuffers),
    GL_FN_AS(glRenderbufferStorageEXT, glRenderbufferStorage),
    GL_FN_AS(glGetRenderbufferParameterivEXT, glGetRenderbufferParameteriv),
    GL_FN_AS(glIsFramebufferEXT, glIsFramebuffer), GL_FN_AS(glBindFramebufferEXT, glBindFramebuffer),
    GL_FN_AS(glDeleteFramebuffersEXT, glDeleteFramebuffers), GL_FN_AS(glGenFramebuffersEXT, glGenFramebuffers),
    GL_FN_AS(glCheckFramebufferStatusEXT, glCheckFramebufferStatus),
    GL_FN_AS(glFramebufferTexture1DEXT, glFramebufferTexture1D),
    GL_FN_AS(glFramebufferTexture2DEXT, glFramebufferTexture2D),
    GL_FN_AS(glFramebufferTexture3DEXT, glFramebufferTexture3D),
    GL_FN_AS(glFramebufferRenderbufferEXT, glFramebufferRenderbuffer),
    GL_FN_AS(glGetFramebufferAttachmentParameterivEXT, glGetFramebufferAttachmentParameteriv),
    GL_FN_AS(glGenerateMipmapEXT, glGenerateMipmap), GL_FN_END};

// Two-sided stencil by a current face: the later stencil calls apply to the face chosen here, so
// it needs a slot of its own and cannot stand in for the separate calls.
constinit const gl_function_t gl_funcs_ext_stencil_two_side[] = {GL_FN(glActiveStencilFaceEXT), GL_FN_END};

// R_TexImage calls glTexImage3D for 3D textures alone, so a driver without this set still uploads
// the 2D and cube map kinds.
constinit const gl_function_t gl_funcs_ext_texture3d[] = {
    GL_FN_AS(glTexImage3DEXT, glTexImage3D), GL_FN_AS(glTexSubImage3DEXT, glTexSubImage3D),
    GL_FN_AS(glCopyTexSubImage3DEXT, glCopyTexSubImage3D), GL_FN_END};

constinit const gl_function_t gl_funcs_arb_multisample[] = {GL_FN_AS(glSampleCoverageARB, glSampleCoverage),
                                                            GL_FN_END};

// A new set must be added here as well, or code that walks this list will pass it over. Order
// matters where two sets share slots: clearing a later set after an earlier one was resolved would
// empty the shared slots again.
constinit const gl_function_t *const gl_funcsets[] = {
    gl_funcs_glbase, gl_funcs_gl20, gl_funcs_glshaders130, gl_funcs_arb_draw_buffers, gl_funcs_arb_multitexture,
    gl_funcs_arb_occlusion_query, gl_funcs_arb_texture_compression, gl_funcs_arb_vertex_buffer_object,
    gl_funcs_arb_uniform_buffer_object, gl_funcs_separatestencil, gl_funcs_ati_separate_stencil,
    gl_funcs_ext_blend_equation, gl_funcs_ext_blend_func_separate, gl_funcs_drawrangeelements,
    gl_funcs_ext_draw_range_elements, gl_funcs_arb_framebuffer_object, gl_funcs_ext_framebuffer_object,
    gl_funcs_ext_stencil_two_side, gl_funcs_ext_texture3d, gl_funcs_arb_multisample, nullptr};

#undef GL_FN
#undef GL_FN_AS
#undef GL_FN_END

// Every slot holds a function pointer of the same size as a data pointer
// (POSIX), so a slot is written by copying the bytes of proc into it.
static_assert(sizeof(void *) == sizeof(void (*)()));

// Writes one pointer at a byte offset, so one routine serves slots of many function types. The row
// must be a real one: the end row has offset 0 and would overwrite the first slot.
void GL_Entry_Store(const gl_function_t &function, void *proc)
{
    // The cast to unsigned char makes the offset count bytes. Copying the bytes avoids a cast from
    // a data pointer to a different function type for every slot.
    std::memcpy(reinterpret_cast<unsigned char *>(&gl_entry) + function.slot, &proc, sizeof(proc));
}

void GL_Entry_ClearSet(const gl_function_t *set)
{
    // Stops at the null name without storing anything for it. Afterwards a test such as if
    // (gl_entry.glBindBuffer) is false for the slots of the set.
    for (; set->name; ++set)
        GL_Entry_Store(*set, nullptr);
}

bool GL_Entry_Resolve(const gl_function_t &function)
{
    // Some drivers return an address even for a function they do not support, so a found name is
    // no proof of support; the version or extension has to be checked as well.
    void *proc = SDL_GL_GetProcAddress(function.name);
    // Stored even when null, so that a pointer from an earlier context cannot stay in the slot.
    GL_Entry_Store(function, proc);
    return proc != nullptr;
}

int GL_Entry_ResolveSet(const gl_function_t *set)
{
    // The loop does not stop at the first missing function: the remaining slots are still
    // rewritten, and the result counts all failures. A set with 8 names of which 2 are absent
    // returns 2 and has 6 usable slots.
    int missing = 0;
    for (; set->name; ++set)
        missing += !GL_Entry_Resolve(*set);
    return missing;
}

void GL_Entry_ClearAll()
{
    // A fresh gl_entry_t has nullptr in every slot by its member initialisers, so this also
    // reaches slots that no set names.
    gl_entry = {};
}
