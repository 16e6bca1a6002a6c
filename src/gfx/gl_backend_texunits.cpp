// gl_backend_texunits.cpp - texture units over gl_state.units.
#include "gfx/gl_backend_texunits.h"

#include <cstring>
#include <initializer_list>

#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "render/gl_rmain.h"
#include "softrast/vxsoftrast.h"

// Keeps the texture units of the device in step with gl_state.units, sending a change only when
// the cached value differs. R_Mesh_TexBind turns a handle into a device name, refreshing a dirty
// texture on the way, and hands it to the binder of the current render path. Matrix and combiner
// setters do the same for fixed-function state. Device calls act on the active unit, so the code
// selects the unit just before it sends something and not when the cache already matches.
void GL_SelectTextureUnit(int unit)
{
    if (gl_state.unit == unit)
        return;
    gl_state.unit = unit;
    if (GL_PathIsGL(vid.renderpath) && gl_entry.glActiveTexture) {
        gl_entry.glActiveTexture(GLenum(GL_TEXTURE0 + unit));
        CHECKGLERROR;
    }
}

// Kept apart from the active unit because OpenGL selects the unit for texture coordinate arrays
// separately. The device is told only on the fixed-function paths.
void GL_SelectClientTextureUnit(int unit)
{
    if (gl_state.clientunit == unit)
        return;
    gl_state.clientunit = unit;
    if (GL_PathGroup(vid.renderpath) == GL_PATH_FIXED && gl_entry.glClientActiveTexture) {
        gl_entry.glClientActiveTexture(GLenum(GL_TEXTURE0 + unit));
        CHECKGLERROR;
    }
}

// The device name to bind for the texture: a dirty one is refreshed first.
static int R_Mesh_TextureDeviceName(rtexture_t *texture)
{
    return int(texture->dirty ? R_UpdateDirtyTexture(texture) : texture->texnum);
}

// The cached name slot of a target on a unit, or null for another target.
static int *R_Mesh_UnitTargetName(gl_textureunit_t &unit, int target)
{
    switch (target) {
    case GL_TEXTURE_2D: return &unit.name2d;
    case GL_TEXTURE_3D: return &unit.name3d;
    case GL_TEXTURE_CUBE_MAP: return &unit.namecubemap;
    default: return nullptr;
    }
}

// Fixed function: each target is enabled exactly while it holds a name.
static void R_Mesh_TexBindFixed(int unitnum, rtexture_t *texture)
{
    gl_textureunit_t &unit = gl_state.units[unitnum];
    unit.texture = texture;
    static constexpr int targets[3] = {GL_TEXTURE_2D, GL_TEXTURE_3D, GL_TEXTURE_CUBE_MAP};
    const int name = texture ? R_Mesh_TextureDeviceName(texture) : 0;
    for (int target : targets) {
        // At most one target can want the name; the others want 0. Moving a unit from 2D name 5 to
        // cube map name 9 disables 2D and binds 0 there, then enables the cube map and binds 9.
        const int wanted = texture && int(texture->target) == target ? name : 0;
        int *cached = R_Mesh_UnitTargetName(unit, target);
        if (wanted == *cached)
            continue;
        GL_SelectTextureUnit(unitnum);
        // Enabling changes only between zero and nonzero names, so going from name 5 to 7 just
        // binds. A forgotten name (-1) is nonzero and still counts as enabled, which matches the
        // device.
        if (wanted && !*cached)
            gl_entry.glEnable(GLenum(target));
        else if (!wanted && *cached)
            gl_entry.glDisable(GLenum(target));
        *cached = wanted;
        gl_entry.glBindTexture(GLenum(target), GLuint(wanted));
        CHECKGLERROR;
    }
}

static void R_Mesh_TexBindGLSL(int unitnum, rtexture_t *texture)
{
    gl_textureunit_t &unit = gl_state.units[unitnum];
    unit.texture = texture;
    // Only the slot of this texture's own target changes. Names on the unit's other targets stay
    // bound, since a shader's sampler type decides which target it reads.
    int *cached = R_Mesh_UnitTargetName(unit, int(texture->target));
    if (!cached)
        return;
    const int name = R_Mesh_TextureDeviceName(texture);
    if (*cached == name)
        return;
    GL_SelectTextureUnit(unitnum);
    *cached = name;
    gl_entry.glBindTexture(GLenum(texture->target), GLuint(name));
    CHECKGLERROR;
}

static void R_Mesh_TexBindSoftware(int unitnum, rtexture_t *texture)
{
    gl_textureunit_t &unit = gl_state.units[unitnum];
    // Asked for before the handle test, so a dirty texture is refreshed even when nothing needs
    // setting.
    const int name = R_Mesh_TextureDeviceName(texture);
    if (unit.texture == texture)
        return;
    unit.texture = texture;
    VXSOFTRAST_SetTexture(unitnum, name);
}

void R_Mesh_TexBind(int unitnum, rtexture_t *texture)
{
    if (unitnum < 0 || unitnum >= vid.teximageunits)
        return;
    const gl_pathgroup_t group = GL_PathGroup(vid.renderpath);
    if (group == GL_PATH_NONE)
        return;
    // Replaced before the comparison below, so unbinding a unit that already holds the white
    // texture sends nothing. If the white texture is itself null, the unit is later left as it
    // was.
    if (group != GL_PATH_FIXED && !texture)
        texture = r_texture_white;
    // A dirty handle already on the unit is still refreshed, so that a dynamic
    // texture drawn on the same unit every frame shows its new content.
    if (texture == gl_state.units[unitnum].texture) {
        if (texture && texture->dirty)
            R_UpdateDirtyTexture(texture);
        return;
    }
    if (group == GL_PATH_FIXED)
        R_Mesh_TexBindFixed(unitnum, texture);
    else if (!texture)
        return;
    else if (group == GL_PATH_GLSL)
        R_Mesh_TexBindGLSL(unitnum, texture);
    else
        R_Mesh_TexBindSoftware(unitnum, texture);
}

int R_Mesh_GetBoundTexture(int unit, int target)
{
    if (unit < 0 || unit >= vid.teximageunits)
        return 0;
    const int *name = R_Mesh_UnitTargetName(gl_state.units[unit], target);
    return name ? *name : 0;
}

// A driver may hand out a deleted name again, and a cached copy would then make the new texture
// look bound already. The slot is set to -1, not 0, so it equals neither a real name nor the
// unbound state.
void R_Mesh_ForgetTextureName(int name)
{
    for (int unitnum = 0; unitnum < vid.teximageunits && unitnum < GL_MAXUNITS; ++unitnum) {
        gl_textureunit_t &unit = gl_state.units[unitnum];
        for (int *cached : {&unit.name2d, &unit.name3d, &unit.namecubemap})
            if (*cached == name)
                *cached = -1;
    }
}

static void R_Mesh_LoadTextureMatrix(int unitnum, const float *columnmajor)
{
    // OpenGL keeps one texture matrix for each unit and loads into the active one, so the unit
    // comes first. The matrix mode goes back to GL_MODELVIEW afterwards, the mode this code leaves
    // as the resting state.
    GL_SelectTextureUnit(unitnum);
    gl_entry.glMatrixMode(GL_TEXTURE);
    if (columnmajor)
        gl_entry.glLoadMatrixf(columnmajor);
    else
        gl_entry.glLoadIdentity();
    gl_entry.glMatrixMode(GL_MODELVIEW);
    CHECKGLERROR;
}

void R_Mesh_TexMatrix(int unitnum, const mat4_t *matrix)
{
    if (!GL_PathIsGL(vid.renderpath))
        return;
    gl_textureunit_t &unit = gl_state.units[unitnum];
    // A bottom-right element of 0, as in a zero-filled matrix, counts as no matrix and takes the
    // reset below.
    if (matrix && matrix->m[3][3] != 0) {
        if (unit.matrixenabled && std::memcmp(&unit.matrix, matrix, sizeof(mat4_t)) == 0)
            return;
        unit.matrixenabled = 1;
        unit.matrix = *matrix;
        float columnmajor[16];
        Mat4_ToFloatArrayColumnMajor(matrix, columnmajor);
        R_Mesh_LoadTextureMatrix(unitnum, columnmajor);
        return;
    }
    // The identity is loaded only when a matrix was in force, so repeated resets send nothing.
    if (!unit.matrixenabled)
        return;
    unit.matrixenabled = 0;
    Mat4_SetIdentity(&unit.matrix);
    R_Mesh_LoadTextureMatrix(unitnum, nullptr);
}

// Sends one texture-environment value when it differs from its cached one.
static void R_Mesh_TexEnvCached(int unitnum, int *cached, int pname, int value)
{
    if (*cached == value)
        return;
    *cached = value;
    GL_SelectTextureUnit(unitnum);
    gl_entry.glTexEnvi(GL_TEXTURE_ENV, GLenum(pname), value);
    CHECKGLERROR;
}

static void R_Mesh_TexCombineForm(int unitnum, int combinergb, int combinealpha, int rgbscale, int alphascale)
{
    gl_textureunit_t &unit = gl_state.units[unitnum];
    // Done once on entering combine mode. The third RGB source is pointed at the texture for the
    // GL_INTERPOLATE case below. The function and scale caches stay valid while another mode is
    // active, as the device keeps those values too.
    if (unit.envmode != GL_COMBINE) {
        unit.envmode = GL_COMBINE;
        GL_SelectTextureUnit(unitnum);
        gl_entry.glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
        gl_entry.glTexEnvi(GL_TEXTURE_ENV, GL_SOURCE2_RGB, GL_TEXTURE);
        CHECKGLERROR;
    }
    // GL_DECAL is not a combine function. With OpenGL's default sources and operands,
    // GL_INTERPOLATE blends by texture alpha in the same way: an alpha of 0.25 gives a quarter
    // texture and three quarters incoming colour.
    R_Mesh_TexEnvCached(unitnum, &unit.combinergb, GL_COMBINE_RGB,
                        combinergb == GL_DECAL ? GL_INTERPOLATE : combinergb);
    R_Mesh_TexEnvCached(unitnum, &unit.combinealpha, GL_COMBINE_ALPHA, combinealpha);
    R_Mesh_TexEnvCached(unitnum, &unit.rgbscale, GL_RGB_SCALE, rgbscale);
    R_Mesh_TexEnvCached(unitnum, &unit.alphascale, GL_ALPHA_SCALE, alphascale);
}

void R_Mesh_TexCombine(int unitnum, int combinergb, int combinealpha, int rgbscale, int alphascale)
{
    gl_textureunit_t &unit = gl_state.units[unitnum];
    if (!combinergb)
        combinergb = GL_MODULATE;
    // This path uses only the plain environment mode, so the alpha function and both scales are
    // dropped.
    if (vid.renderpath == RP_GL11) {
        R_Mesh_TexEnvCached(unitnum, &unit.envmode, GL_TEXTURE_ENV_MODE, combinergb);
        return;
    }
    if (vid.renderpath != RP_GL13 && vid.renderpath != RP_GLES1)
        return;
    if (!combinealpha)
        combinealpha = GL_MODULATE;
    // Equal functions with no scaling need only the plain mode. GL_MODULATE for both with scales
    // of 1 takes this route; an RGB scale of 2 needs the combine form. A scale of 0 means unset
    // and is sent as 1.
    const bool simple = combinergb == combinealpha && (rgbscale == 0 || rgbscale == 1) &&
                        (alphascale == 0 || alphascale == 1);
    if (simple) {
        R_Mesh_TexEnvCached(unitnum, &unit.envmode, GL_TEXTURE_ENV_MODE, combinergb);
        return;
    }
    R_Mesh_TexCombineForm(unitnum, combinergb, combinealpha, rgbscale ? rgbscale : 1, alphascale ? alphascale : 1);
}

void R_Mesh_ResetTextureState()
{
    GL_Backend_CheckActive();
    for (int unit = 0; unit < vid.teximageunits; ++unit)
        R_Mesh_TexBind(unit, nullptr);
    // Two floats to a coordinate make the stride of 8 bytes. Arrays, images and combiners have
    // separate unit counts, hence the three loops.
    for (int unit = 0; unit < vid.texarrayunits; ++unit)
        R_Mesh_TexCoordPointer(unit, 2, GL_FLOAT, 8, nullptr, nullptr, 0);
    // Combiners and texture matrices are reset only for fixed function.
    if (GL_PathGroup(vid.renderpath) != GL_PATH_FIXED)
        return;
    for (int unit = 0; unit < vid.texunits; ++unit) {
        R_Mesh_TexCombine(unit, GL_MODULATE, GL_MODULATE, 1, 1);
        R_Mesh_TexMatrix(unit, nullptr);
    }
}
