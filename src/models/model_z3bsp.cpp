// model_z3bsp.cpp - the Z3 map loader: header and lumps, checksums, entities,
// textures, planes, brushes, effects, vertices and triangles, the tree,
// visibility, the light grid and the sub-model records. Lightmaps and faces
// are in model_z3bsp_faces.cpp.
#include "models/model_z3bsp.h"
#include "models/model_z3bsp_local.h"
#include "models/model_z3bsp_query.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "client/cl_main.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/md4.h"
#include "models/model_brush.h"
#include "models/model_collision.h"
#include "models/model_material.h"
#include "models/model_procmesh.h"
#include "models/model_shared.h"
#include "models/model_z1bsp.h"
#include "render/gl_rsurf.h"
#include "render/r_lightinfo.h"
#include "world/collision.h"

namespace {

// Lumps left out of checksum2: nodes, leafs and visibility.
constexpr bool Z3BSP_CHECKSUM2SKIPS[Z3BSP_MAXLUMPS] = {false, false, false, true,  true,  false, false, false, false,
                                                       false, false, false, false, false, false, false, true,  false};

// The map record's z3 tables.
model_brushz3_t &Z3()
{
    // Goes through loadmodel on each call, so it stands for the record being loaded at that moment
    // and makes sense only while a load is running.
    return loadmodel->brush.z3;
}

// --- header ---------------------------------------------------------------------

void Mod_Z3BSP_SetFormat()
{
    model_t *mod = loadmodel;
    model_brush_t &brush = mod->brush;
    mod->modeldatatypestring = "Z3BSP";
    mod->type = mod_brushz3;
    // The flags of the other map formats are cleared one by one, so the record ends up marked as
    // Z3 alone, whatever it held before.
    brush.ishlbsp = brush.isbsp2rmze = brush.isbsp2 = brush.isz2bsp = 0;
    brush.isz3bsp = 1;
    brush.skymasking = 1;
    mod->soundfromcenter = 1;
    Mod_Z3BSP_InstallQueries(mod);
    R_Mod_SetSurfaceSlots(mod);
    mod->GetLightInfo = R_GetLightInfo;
}

// The directory: a length below 0 is refused with the bounds, as no step can
// read a lump of negative size.
void Mod_Z3BSP_ReadLumps(const unsigned char *file, std::int64_t filesize, int numlumps, z3bsp_lumpdata_t *lumps)
{
    // Directory entries follow the 8 bytes of magic and version, 8 bytes each: entry 2 has its
    // offset at byte 24 and its length at byte 28. The code after each check uses the values as
    // good, so it depends on Host_Error not returning.
    for (int i = 0; i < numlumps; ++i) {
        const int offset = Bytes_GetLittleLong(file + 8 + 8 * i);
        const int length = Bytes_GetLittleLong(file + 12 + 8 * i);
        if (offset < 0 || offset > filesize)
            Host_Error("Mod_Z3BSP_Load: %s has a lump that starts outside the file!", loadmodel->name);
        if (length < 0)
            Host_Error("Mod_Z3BSP_Load: %s has a lump of negative length!", loadmodel->name);
        // Added in 64 bits because both values may be near the top of an int: offset 2147483000
        // with length 1000 would wrap below zero in 32 bits and pass the test.
        if (std::int64_t(offset) + length > filesize)
            Host_Error("Mod_Z3BSP_Load: %s has a lump that ends outside the file!", loadmodel->name);
        // The entry points into the file buffer and copies nothing, so the buffer has to stay in
        // memory until the last step has read its lump.
        lumps[i] = {file + offset, length};
    }
}

// Folds one MD4 sum per lump into the two map checksums. The sums are joined by XOR, so their
// order does not matter and two lumps with identical bytes cancel out. Lumps numbered below
// Z3LUMP_TEXTURES enter neither value.
void Mod_Z3BSP_Checksums(const z3bsp_lumpdata_t *lumps, int numlumps)
{
    model_brush_t &brush = loadmodel->brush;
    brush.checksum = brush.checksum2 = 0;
    for (int i = Z3LUMP_TEXTURES; i < numlumps; ++i) {
        const std::uint32_t sum = MD4_BlockChecksum(lumps[i].data, lumps[i].length);
        brush.checksum ^= sum;
        // The sum has already gone into checksum at this point. Rebuilding only the tree or the
        // visibility of a map therefore changes checksum and leaves checksum2 as it was.
        if (Z3BSP_CHECKSUM2SKIPS[i])
            continue;
        brush.checksum2 ^= sum;
        CL_KeepaliveMessage(false);
    }
}

// --- entities -----------------------------------------------------------------------

void Mod_Z3BSP_ParseGridSize(const char *value)
{
    // The array starts with the default cell, and sscanf stops at the first part it can't read, so
    // missing parts keep their default: "32 32" gives 32 32 128 and a message.
    float v[3] = {64, 64, 128};
    if (std::sscanf(value, "%f %f %f", &v[0], &v[1], &v[2]) < 3)
        Con_Printf("Mod_Z3BSP_LoadEntities: funny gridsize \"%s\" in %s, interpreting as \"%f %f %f\" to match "
                   "z3map2's parsing\n",
                   value, loadmodel->name, v[0], v[1], v[2]);
    // One zero part rejects the whole value and leaves the cell size set earlier, because the grid
    // box step divides by each part.
    if (v[0] != 0 && v[1] != 0 && v[2] != 0)
        std::copy_n(v, 3, Z3().num_lightgrid_cellsize);
}

// "1" turns deluxe mapping on in model space, "2" turns it on without model space. The text must
// match exactly; with other values both fields stay as they are, which leaves deluxemapping at the
// 0 set by the entity step.
void Mod_Z3BSP_ParseDeluxeMaps(const char *value)
{
    if (!std::strcmp(value, "1")) {
        Z3().deluxemapping = 1;
        Z3().deluxemapping_modelspace = 1;
    } else if (!std::strcmp(value, "2")) {
        Z3().deluxemapping = 1;
        Z3().deluxemapping_modelspace = 0;
    }
}

// The key without one leading '_' and without trailing blanks.
void Mod_Z3BSP_EntityKey(const char *token, char *key, std::size_t size)
{
    Str_SNPrintf(key, size, "%s", token[0] == '_' ? token + 1 : token);
    for (std::size_t n = std::strlen(key); n > 0 && key[n - 1] == ' '; --n)
        key[n - 1] = 0;
}

// Keeps the entity text for the map and reads two settings out of its first entity. The parse
// stops at the first closing brace, so keys of later entities have no effect here. Text that ends
// early simply ends the parse, with the settings found so far kept.
void Mod_Z3BSP_LoadEntities(const z3bsp_lumpdata_t &lump)
{
    model_brushz3_t &z3 = Z3();
    // Set before the test for an empty lump: the light grid step divides by the cell size even in
    // a map without entity text.
    const float defaultcell[3] = {64, 64, 128};
    std::copy_n(defaultcell, 3, z3.num_lightgrid_cellsize);
    if (!lump.length)
        return;
    // The extra byte is for the terminator. It is not written here, so the parser's end of text
    // rests on Mem_Alloc handing out zeroed memory.
    char *text = static_cast<char *>(Mem_Alloc(loadmodel->mempool, nullptr, std::size_t(lump.length) + 1));
    std::memcpy(text, lump.data, std::size_t(lump.length));
    loadmodel->brush.entities = text;
    z3.deluxemapping = 0;
    const char *cursor = text;
    if (!Token_ParseBasic(&cursor, false, false, true) || std::strcmp(token_buffer, "{"))
        return;
    for (;;) {
        if (!Token_ParseBasic(&cursor, false, false, true) || !std::strcmp(token_buffer, "}"))
            return;
        char key[128];
        // Key and value both arrive in token_buffer, so the key is copied out before the next
        // token is parsed. The lookup form drops one underscore and the end blanks, which makes
        // "_gridsize " match as "gridsize".
        Mod_Z3BSP_EntityKey(token_buffer, key, sizeof(key));
        if (!Token_ParseBasic(&cursor, false, false, true))
            return;
        char value[16384];
        Str_SNPrintf(value, sizeof(value), "%s", token_buffer);
        // This key matches in upper or lower case, while deluxeMaps below must be spelled exactly
        // so.
        if (!strcasecmp(key, "gridsize"))
            Mod_Z3BSP_ParseGridSize(value);
        else if (!std::strcmp(key, "deluxeMaps"))
            Mod_Z3BSP_ParseDeluxeMaps(value);
    }
}

// --- textures, planes, brushes, effects -------------------------------------------------

void Mod_Z3BSP_LoadTextures(const z3bsp_lumpdata_t &lump)
{
    model_t *mod = loadmodel;
    const int count = Mod_Z3BSP_CountRecords(lump, 72, "Mod_Z3BSP_LoadTextures");
    // One record at least: a face naming no texture gets texture 0, which
    // the draw-order and draw-slot steps read.
    mod->data_textures = Mod_Z3BSP_Alloc<texture_t>(std::size_t(std::max(count, 1)));
    mod->num_textures = mod->num_texturesperskin = count;
    for (int i = 0; i < count; ++i) {
        // A record is 72 bytes: 64 for the name, then the surface flags at 64 and the native
        // contents at 68, which are translated to the engine's own contents bits before they are
        // stored.
        const unsigned char *record = lump.data + 72 * i;
        texture_t *texture = &mod->data_textures[i];
        char name[64];
        std::memcpy(name, record, sizeof(name));
        // A name may fill all 64 bytes without a terminator, so the last byte is given up for one.
        name[63] = 0;
        const std::uint32_t surfaceflags = std::uint32_t(Bytes_GetLittleLong(record + 64));
        const std::uint32_t supercontents =
            std::uint32_t(Mod_Z3BSP_SuperContentsFromNativeContents(Bytes_GetLittleLong(record + 68)));
        texture->z3surfaceflags = surfaceflags;
        texture->supercontents = supercontents;
        Mod_LoadTextureFromZ3Shader(texture, name, true, true, 0x4302);
        // Written a second time on purpose. The first pair lets the shader step find the map's
        // values in the record, and this pair makes them win over whatever that step stored there.
        texture->z3surfaceflags = surfaceflags;
        texture->supercontents = supercontents;
    }
}

void Mod_Z3BSP_LoadPlanes(const z3bsp_lumpdata_t &lump)
{
    model_brush_t &brush = loadmodel->brush;
    const int count = Mod_Z3BSP_CountRecords(lump, 16, "Mod_Z3BSP_LoadPlanes");
    brush.data_planes = Mod_Z3BSP_Alloc<bsp_plane_t>(std::size_t(count));
    brush.num_planes = count;
    for (int i = 0; i < count; ++i) {
        bsp_plane_t &plane = brush.data_planes[i];
        for (int k = 0; k < 3; ++k)
            plane.normal[k] = Bytes_GetLittleFloat(lump.data + 16 * i + 4 * k);
        plane.dist = Bytes_GetLittleFloat(lump.data + 16 * i + 12);
        // The record holds only the normal and the distance. The type and sign bits are worked out
        // from the loaded plane, so this call has to follow the reads above.
        Plane_SetTypeAndSignbits(&plane);
    }
}

// Turns each side's two indices into pointers, so planes and textures must be loaded first and
// their arrays must not move afterwards. The brush step later points into the array filled here.
void Mod_Z3BSP_LoadBrushSides(const z3bsp_lumpdata_t &lump, int version)
{
    model_t *mod = loadmodel;
    model_brush_t &brush = mod->brush;
    // Version 48 has a longer side record. The plane and texture indices sit at the same offsets
    // in both sizes, so only the stride changes and the last 4 bytes go unread.
    const int size = version == 48 ? 12 : 8;
    const int count = Mod_Z3BSP_CountRecords(lump, size, "Mod_Z3BSP_LoadBrushSides");
    brush.data_brushsides = Mod_Z3BSP_Alloc<bsp_brushside_t>(std::size_t(count));
    brush.num_brushsides = count;
    for (int i = 0; i < count; ++i) {
        const int planeindex = Bytes_GetLittleLong(lump.data + size * i);
        const int textureindex = Bytes_GetLittleLong(lump.data + size * i + 4);
        if (planeindex < 0 || planeindex >= brush.num_planes)
            Host_Error("Mod_Z3BSP_LoadBrushSides: invalid planeindex %i (%i planes)", planeindex, brush.num_planes);
        if (textureindex < 0 || textureindex >= mod->num_textures)
            Host_Error("Mod_Z3BSP_LoadBrushSides: invalid textureindex %i (%i textures)", textureindex,
                       mod->num_textures);
        brush.data_brushsides[i] = {brush.data_planes + planeindex, mod->data_textures + textureindex};
    }
}

void Mod_Z3BSP_LoadBrushes(const z3bsp_lumpdata_t &lump)
{
    model_t *mod = loadmodel;
    model_brush_t &brush = mod->brush;
    const int count = Mod_Z3BSP_CountRecords(lump, 12, "Mod_Z3BSP_LoadBrushes");
    brush.data_brushes = Mod_Z3BSP_Alloc<bsp_brush_t>(std::size_t(count));
    brush.num_brushes = count;
    // One scratch serves all brushes and only grows: brushes with 6, 8 and 6 sides allocate twice,
    // for the 6 and for the 8.
    z3bsp_planescratch_t scratch;
    for (int i = 0; i < count; ++i) {
        const int first = Bytes_GetLittleLong(lump.data + 12 * i);
        const int numsides = Bytes_GetLittleLong(lump.data + 12 * i + 4);
        const int textureindex = Bytes_GetLittleLong(lump.data + 12 * i + 8);
        if (!Mod_Z3BSP_RangeFits(first, numsides, brush.num_brushsides))
            Host_Error("Mod_Z3BSP_LoadBrushes: invalid brushside range %i : %i (%i brushsides)", first,
                       Mod_Z3BSP_RangeEnd(first, numsides), brush.num_brushsides);
        if (textureindex < 0 || textureindex >= mod->num_textures)
            Host_Error("Mod_Z3BSP_LoadBrushes: invalid textureindex %i (%i textures)", textureindex,
                       mod->num_textures);
        bsp_brush_t &out = brush.data_brushes[i];
        out.firstbrushside = brush.data_brushsides + first;
        out.numsides = numsides;
        out.texture = mod->data_textures + textureindex;
        // Reads the side pointer, the side count and the texture from the record, so the three
        // assignments above must come first.
        Mod_Z3BSP_MakeBrushCollision(&out, &scratch);
        CL_KeepaliveMessage(false);
    }
}

// Needs the brushes loaded, as their number bounds the index. An index past the end costs a
// warning and becomes -1 instead of stopping the load: with 10 brushes, 9 is kept and 10 turns
// into -1.
void Mod_Z3BSP_LoadEffects(const z3bsp_lumpdata_t &lump)
{
    model_brushz3_t &z3 = Z3();
    const int count = Mod_Z3BSP_CountRecords(lump, 72, "Mod_Z3BSP_LoadEffects");
    z3.data_effects = Mod_Z3BSP_Alloc<z3bsp_effect_t>(std::size_t(count));
    z3.num_effects = count;
    for (int i = 0; i < count; ++i) {
        const unsigned char *record = lump.data + 72 * i;
        z3bsp_effect_t &effect = z3.data_effects[i];
        std::memcpy(effect.shadername, record, sizeof(effect.shadername));
        effect.shadername[63] = 0;
        effect.brushindex = Bytes_GetLittleLong(record + 64);
        if (effect.brushindex >= loadmodel->brush.num_brushes) {
            Con_Printf("Mod_Z3BSP_LoadEffects: invalid brushindex %i (%i brushes), setting to -1\n",
                       effect.brushindex, loadmodel->brush.num_brushes);
            effect.brushindex = -1;
        }
        effect.unknown = Bytes_GetLittleLong(record + 68);
    }
}

// --- vertices and triangles ---------------------------------------------------------

float Mod_Z3BSP_Linearise(float c)
{
    // The standard sRGB to linear curve, with the divisions by 12.92 and 1.055 written as factors.
    // 0 and 1 map to themselves and 0.5 becomes about 0.214.
    return c <= 0.04045f ? c * 0.07739938f : std::pow((c + 0.055f) * 0.9478673f, 2.4f);
}

// Reads the byte as a linear value on a scale where 255 means 2, encodes it with the sRGB curve
// and halves the result. Byte 128 gives about 0.501 and byte 255 about 0.677, so the result stays
// below 1 for each byte value.
float Mod_Z3BSP_HalfScaleEncode(int b)
{
    const float c = float(b) * 0.007843138f;
    return (c < 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 0.41666666f) - 0.055f) * 0.5f;
}

// Splits the 44-byte vertex records into separate arrays in the load state, which the triangle and
// face steps use later. In a record the position is at 0, the texture coordinates at 12, the
// lightmap coordinates at 20, the normal at 28 and the four colour bytes at 40.
void Mod_Z3BSP_LoadVertices(const z3bsp_lumpdata_t &lump, z3bsp_loadstate_t *state)
{
    const int count = Mod_Z3BSP_CountRecords(lump, 44, "Mod_Z3BSP_LoadVertices");
    state->numvertices = count;
    // One block holds all five arrays, 14 floats a vertex (3 + 3 + 2 + 2 + 4). With 100 vertices
    // they start at 0, 300, 600, 800 and 1000 and end at 1400. state->vertices owns the block, and
    // the other pointers are valid only as long as it is.
    state->vertices = Mod_Z1BSP_TempAlloc<float>(std::size_t(count) * 14);
    float *const base = state->vertices.get();
    state->position = base;
    state->normal = base + 3 * std::size_t(count);
    state->texcoord = base + 6 * std::size_t(count);
    state->lightcoord = base + 8 * std::size_t(count);
    state->color = base + 10 * std::size_t(count);
    const bool srgblightmaps = mod_z3bsp_sRGBlightmaps.integer != 0, fallback = Mod_Z3BSP_SRGBFallback();
    for (int i = 0; i < count; ++i) {
        const unsigned char *record = lump.data + 44 * i;
        for (int k = 0; k < 3; ++k) {
            state->position[3 * i + k] = Bytes_GetLittleFloat(record + 4 * k);
            state->normal[3 * i + k] = Bytes_GetLittleFloat(record + 28 + 4 * k);
        }
        for (int k = 0; k < 2; ++k) {
            state->texcoord[2 * i + k] = Bytes_GetLittleFloat(record + 12 + 4 * k);
            state->lightcoord[2 * i + k] = Bytes_GetLittleFloat(record + 20 + 4 * k);
        }
        for (int k = 0; k < 3; ++k) {
            const int b = record[40 + k];
            float c = float(b) / 255.0f;
            // Colours are converted only when the map's setting and the fallback disagree. Setting
            // on without fallback makes them linear, fallback on without the setting encodes them,
            // and when both are on or both are off the plain byte / 255 is kept.
            if (srgblightmaps && !fallback)
                c = Mod_Z3BSP_Linearise(c);
            else if (!srgblightmaps && fallback)
                c = Mod_Z3BSP_HalfScaleEncode(b);
            state->color[4 * i + k] = c;
            // Tests the raw byte, not the converted value. One red, green or blue byte other than
            // 255 is enough to mark the map as lit, while a map with all-white vertices leaves the
            // flag alone. Alpha does not count.
            if (b != 255)
                Z3().lit = 1;
        }
        state->color[4 * i + 3] = float(record[43]) / 255.0f;
    }
}

// Relies on the vertex step having set numvertices. Without vertices no index can be valid, not
// even the replacement 0, so the triangles are dropped and the triangle count becomes 0.
void Mod_Z3BSP_LoadTriangles(const z3bsp_lumpdata_t &lump, z3bsp_loadstate_t *state)
{
    const int count = Mod_Z3BSP_CountRecords(lump, 12, "Mod_Z3BSP_LoadTriangles");
    if (!state->numvertices) {
        if (lump.length)
            Con_Printf("Mod_Z3BSP_LoadTriangles: %s has triangles but no vertexes, broken compiler, ignoring "
                       "problem\n",
                       loadmodel->name);
        state->numtriangles = 0;
    } else {
        state->numtriangles = count;
        state->elements = Mod_Z1BSP_TempAlloc<int>(std::size_t(count) * 3);
        for (int i = 0; i < count * 3; ++i) {
            int e = Bytes_GetLittleLong(lump.data + 4 * i);
            // At least one vertex exists in this branch, so 0 is a valid replacement. The triangle
            // keeps its place, and triangle ranges that refer to the list by position still line
            // up.
            if (e < 0 || e >= state->numvertices) {
                Con_Printf("Mod_Z3BSP_LoadTriangles: invalid vertexindex %i (%i vertices), setting to 0\n", e,
                           state->numvertices);
                e = 0;
            }
            state->elements[i] = e;
        }
    }
    Z3().lightmapsize = 128;
}

// --- models, leafs and nodes ------------------------------------------------------------

void Mod_Z3BSP_LoadModels(const z3bsp_lumpdata_t &lump, z3bsp_loadstate_t *state)
{
    const model_t *mod = loadmodel;
    const int count = Mod_Z3BSP_CountRecords(lump, 40, "Mod_Z3BSP_LoadModels");
    // The light grid and the sub-model step read model 0.
    if (!count)
        Host_Error("Mod_Z3BSP_LoadModels: %s has no models", mod->name);
    // These records are temporary and live in the load state. The light grid takes the box of
    // model 0 from them, and the sub-model step at the end turns each one into a model.
    state->models = Mod_Z1BSP_TempAlloc<z3bsp_submodelinfo_t>(std::size_t(count));
    state->nummodels = count;
    for (int i = 0; i < count; ++i) {
        const unsigned char *record = lump.data + 40 * i;
        z3bsp_submodelinfo_t &out = state->models[i];
        for (int k = 0; k < 3; ++k) {
            out.mins[k] = Bytes_GetLittleFloat(record + 4 * k);
            out.maxs[k] = Bytes_GetLittleFloat(record + 12 + 4 * k);
        }
        out.firstface = Bytes_GetLittleLong(record + 24);
        out.numfaces = Bytes_GetLittleLong(record + 28);
        out.firstbrush = Bytes_GetLittleLong(record + 32);
        out.numbrushes = Bytes_GetLittleLong(record + 36);
        // The ranges are tested against the loaded faces and brushes, which is why this lump is
        // read after both. Later steps index with the ranges and don't test them again.
        if (!Mod_Z3BSP_RangeFits(out.firstface, out.numfaces, mod->num_surfaces))
            Host_Error("Mod_Z3BSP_LoadModels: invalid face range %i : %i (%i faces)", out.firstface,
                       Mod_Z3BSP_RangeEnd(out.firstface, out.numfaces), mod->num_surfaces);
        if (!Mod_Z3BSP_RangeFits(out.firstbrush, out.numbrushes, mod->brush.num_brushes))
            Host_Error("Mod_Z3BSP_LoadModels: invalid brush range %i : %i (%i brushes)", out.firstbrush,
                       Mod_Z3BSP_RangeEnd(out.firstbrush, out.numbrushes), mod->brush.num_brushes);
    }
}

// An index list lump: each entry in 0 .. limit-1.
int *Mod_Z3BSP_LoadIndexList(const z3bsp_lumpdata_t &lump, const char *step, const char *what, const char *whats,
                             int limit, int *count)
{
    *count = Mod_Z3BSP_CountRecords(lump, 4, step);
    int *list = Mod_Z3BSP_Alloc<int>(std::size_t(*count));
    for (int i = 0; i < *count; ++i) {
        const int index = Bytes_GetLittleLong(lump.data + 4 * i);
        // With a limit of 0 each index is refused, so a list passes only if it is empty or there
        // is something to point at.
        if (index < 0 || index >= limit)
            Host_Error("%s: invalid %s index %i (%i %s)", step, what, index, limit, whats);
        list[i] = index;
    }
    return list;
}

// Reads an integer box and grows it by one unit on each side: 0 .. 64 becomes -1 .. 65. The sum is
// done in 64 bits, because one step beyond the smallest or largest int would overflow.
void Mod_Z3BSP_ReadBox(const unsigned char *record, float *mins, float *maxs)
{
    for (int k = 0; k < 3; ++k) {
        mins[k] = float(Bytes_GetLittleLong(record + 4 * k) - 1LL);
        maxs[k] = float(Bytes_GetLittleLong(record + 12 + 4 * k) + 1LL);
    }
}

// A leaf's ranges refer to the leaf-face and leaf-brush lists, not to faces and brushes directly,
// so both lists must be loaded first. The leaf then keeps pointers into them.
void Mod_Z3BSP_LoadLeafs(const z3bsp_lumpdata_t &lump)
{
    model_brush_t &brush = loadmodel->brush;
    const int count = Mod_Z3BSP_CountRecords(lump, 48, "Mod_Z3BSP_LoadLeafs");
    brush.data_leafs = Mod_Z3BSP_Alloc<bsp_leaf_t>(std::size_t(count));
    brush.num_leafs = count;
    for (int i = 0; i < count; ++i) {
        const unsigned char *record = lump.data + 48 * i;
        bsp_leaf_t &leaf = brush.data_leafs[i];
        // Stored unchecked, as the number of clusters isn't known until the visibility lump is
        // read. Mod_Z3BSP_CheckLeafClusters tests it after that.
        leaf.clusterindex = Bytes_GetLittleLong(record);
        leaf.areaindex = Bytes_GetLittleLong(record + 4);
        Mod_Z3BSP_ReadBox(record + 8, leaf.mins, leaf.maxs);
        const int firstface = Bytes_GetLittleLong(record + 32), numfaces = Bytes_GetLittleLong(record + 36);
        const int firstbrush = Bytes_GetLittleLong(record + 40), numbrushes = Bytes_GetLittleLong(record + 44);
        if (!Mod_Z3BSP_RangeFits(firstface, numfaces, brush.num_leafsurfaces))
            Host_Error("Mod_Z3BSP_LoadLeafs: invalid leafsurface range %i : %i (%i leafsurfaces)", firstface,
                       Mod_Z3BSP_RangeEnd(firstface, numfaces), brush.num_leafsurfaces);
        if (!Mod_Z3BSP_RangeFits(firstbrush, numbrushes, brush.num_leafbrushes))
            Host_Error("Mod_Z3BSP_LoadLeafs: invalid leafbrush range %i : %i (%i leafbrushes)", firstbrush,
                       Mod_Z3BSP_RangeEnd(firstbrush, numbrushes), brush.num_leafbrushes);
        leaf.firstleafsurface = brush.data_leafsurfaces + firstface;
        leaf.numleafsurfaces = numfaces;
        leaf.firstleafbrush = brush.data_leafbrushes + firstbrush;
        leaf.numleafbrushes = numbrushes;
    }
}

// Resolves a child number from a node record. 0 and up is a node; a negative number is a leaf
// counted from -1, so -1 is leaf 0 and -5 is leaf 4. The leafs must be loaded, and num_nodes set,
// before the first call.
bsp_nodehead_t *Mod_Z3BSP_NodeChild(int child)
{
    model_brush_t &brush = loadmodel->brush;
    if (child >= 0) {
        if (child >= brush.num_nodes)
            Host_Error("Mod_Z3BSP_LoadNodes: invalid child node index %i (%i nodes)", child, brush.num_nodes);
        return brush.data_nodes + child;
    }
    const long long leaf = -1LL - child;
    if (leaf >= brush.num_leafs)
        Host_Error("Mod_Z3BSP_LoadNodes: invalid child leaf index %lli (%i leafs)", leaf, brush.num_leafs);
    return brush.data_leafs + leaf;
}

void Mod_Z3BSP_LoadNodes(const z3bsp_lumpdata_t &lump)
{
    model_brush_t &brush = loadmodel->brush;
    const int count = Mod_Z3BSP_CountRecords(lump, 36, "Mod_Z3BSP_LoadNodes");
    // Later steps start from node 0 as the root, so a map without nodes can't go on.
    if (!count)
        Host_Error("Mod_Z3BSP_LoadNodes: missing BSP tree in %s", loadmodel->name);
    brush.data_nodes = Mod_Z3BSP_Alloc<bsp_node_t>(std::size_t(count));
    // Set before the loop because Mod_Z3BSP_NodeChild tests against it. A child may be a node
    // whose record has not been read yet; only its address is taken, which is already fixed.
    brush.num_nodes = count;
    for (int i = 0; i < count; ++i) {
        const unsigned char *record = lump.data + 36 * i;
        bsp_node_t &node = brush.data_nodes[i];
        const int planeindex = Bytes_GetLittleLong(record);
        if (planeindex < 0 || planeindex >= brush.num_planes)
            Host_Error("Mod_Z3BSP_LoadNodes: invalid planeindex %i (%i planes)", planeindex, brush.num_planes);
        node.plane = brush.data_planes + planeindex;
        for (int side = 0; side < 2; ++side)
            node.children[side] = Mod_Z3BSP_NodeChild(Bytes_GetLittleLong(record + 4 + 4 * side));
        Mod_Z3BSP_ReadBox(record + 12, node.mins, node.maxs);
    }
    // Has to wait until all children are linked, as it starts at the root and follows them. The
    // root gets no parent.
    Mod_Z1BSP_LoadNodes_RecursiveSetParent(brush.data_nodes, nullptr);
}

// --- light grid and visibility -------------------------------------------------------------

std::uint8_t Mod_Z3BSP_GridColour(std::uint8_t b, bool srgblightmaps, bool fallback)
{
    // The same choice as for vertex colours, but rounded back to a byte. Made linear, 128 becomes
    // 55; encoded at half scale, 255 becomes 173.
    if (srgblightmaps && !fallback)
        return std::uint8_t(std::floor(Mod_Z3BSP_Linearise(float(b) / 255.0f) * 255.0f + 0.5f));
    if (!srgblightmaps && fallback)
        return std::uint8_t(std::floor(Mod_Z3BSP_HalfScaleEncode(b) * 255.0f + 0.5f));
    return b;
}

// The grid box of model 0 in cells; false when it is not finite or empty.
bool Mod_Z3BSP_GridBox(const z3bsp_submodelinfo_t &world, model_brushz3_t *z3, std::int64_t *cells)
{
    *cells = 1;
    // Counts the grid points that lie inside the world box, per axis. With a cell of 64 and a
    // world from -100 to 200, the limits are ceil(-1.5625) = -1 and floor(3.125) = 3, which makes
    // 5 cells.
    for (int k = 0; k < 3; ++k) {
        z3->num_lightgrid_scale[k] = 1.0f / z3->num_lightgrid_cellsize[k];
        const double lo = std::ceil(double(world.mins[k]) * z3->num_lightgrid_scale[k]);
        const double hi = std::floor(double(world.maxs[k]) * z3->num_lightgrid_scale[k]);
        // The limit of 1e9 keeps both conversions to int in range, and the size too, which can
        // then be 2000000001 at most.
        if (!std::isfinite(lo) || !std::isfinite(hi) || std::fabs(lo) > 1e9 || std::fabs(hi) > 1e9)
            return false;
        z3->num_lightgrid_imins[k] = int(lo);
        z3->num_lightgrid_imaxs[k] = int(hi);
        const std::int64_t size = std::int64_t(hi) - std::int64_t(lo) + 1;
        if (size < 1)
            return false;
        z3->num_lightgrid_isize[k] = int(size);
        // Tested by division before multiplying, so the product never passes 2^40 and the caller's
        // 8 bytes a cell still fit in 64 bits.
        if (*cells > (std::int64_t(1) << 40) / size)
            return false;
        *cells *= size;
    }
    return true;
}

// Sets up the world-to-grid matrix and copies the cells. It needs the cell size from the entity
// step and the box of model 0. A lump that is too short leaves the map without a grid and does not
// stop the load.
void Mod_Z3BSP_LoadLightGrid(const z3bsp_lumpdata_t &lump, const z3bsp_loadstate_t &state)
{
    model_brushz3_t &z3 = Z3();
    Mod_Z3BSP_CountRecords(lump, 8, "Mod_Z3BSP_LoadLightGrid");
    std::int64_t cells = 0;
    const bool boxed = Mod_Z3BSP_GridBox(state.models[0], &z3, &cells);
    if (boxed) {
        // Maps a world position to cell numbers, p / cell - imin. With a cell of 64 and a lowest
        // cell of -1, x = -64 lands on 0 and x = 0 on 1. It is built even if the lump is empty.
        mat4_t &m = z3.num_lightgrid_indexfromworld;
        Mat4_CreateScale3(&m, z3.num_lightgrid_scale[0], z3.num_lightgrid_scale[1], z3.num_lightgrid_scale[2]);
        Mat4_ConcatTranslate(&m, -z3.num_lightgrid_imins[0] * z3.num_lightgrid_cellsize[0],
                             -z3.num_lightgrid_imins[1] * z3.num_lightgrid_cellsize[1],
                             -z3.num_lightgrid_imins[2] * z3.num_lightgrid_cellsize[2]);
    }
    if (!lump.length)
        return;
    const std::int64_t n = 8 * cells;
    if (!boxed || lump.length < n) {
        Con_Printf("Mod_Z3BSP_LoadLightGrid: invalid lightgrid lump size %i bytes, should be %" PRId64
                   " bytes (%ix%ix%i)",
                   lump.length, boxed ? n : 0, z3.num_lightgrid_isize[0], z3.num_lightgrid_isize[1],
                   z3.num_lightgrid_isize[2]);
        return;
    }
    // A longer lump is accepted and only its first n bytes are read. A grid of 5 x 5 x 3 needs 600
    // bytes: 608 gives this warning, 592 was refused above. As n is no larger than the int length
    // here, the conversions to int below lose nothing.
    if (lump.length != n)
        Con_Printf("Mod_Z3BSP_LoadLightGrid: Warning: calculated lightgrid size %i bytes does not match lump size "
                   "%i\n",
                   int(n), lump.length);
    z3.num_lightgrid = int(cells);
    z3.data_lightgrid = Mod_Z3BSP_Alloc<z3bsp_lightgridcell_t>(std::size_t(cells));
    const bool srgblightmaps = mod_z3bsp_sRGBlightmaps.integer != 0, fallback = Mod_Z3BSP_SRGBFallback();
    for (std::int64_t i = 0; i < cells; ++i) {
        const unsigned char *in = lump.data + 8 * i;
        z3bsp_lightgridcell_t &cell = z3.data_lightgrid[i];
        for (int k = 0; k < 3; ++k) {
            cell.ambientrgb[k] = Mod_Z3BSP_GridColour(in[k], srgblightmaps, fallback);
            cell.diffusergb[k] = Mod_Z3BSP_GridColour(in[3 + k], srgblightmaps, fallback);
        }
        // The two direction bytes are angles, not colours, so they skip the conversion.
        cell.diffusepitch = in[6];
        cell.diffuseyaw = in[7];
    }
}

// Fills the table of which cluster sees which, one row of bits per cluster. The leafs must be
// loaded, because a map without visibility data takes its number of clusters from them.
void Mod_Z3BSP_LoadPVS(const z3bsp_lumpdata_t &lump)
{
    model_brush_t &brush = loadmodel->brush;
    if (!lump.length) {
        int largest = -1;
        for (int i = 0; i < brush.num_leafs; ++i)
            largest = std::max(largest, brush.data_leafs[i].clusterindex);
        // Without visibility data everything sees everything. If the highest cluster is 9 there
        // are 10 clusters, 2 bytes a row and 20 bytes of 0xFF. The minimum of 1 keeps one row even
        // when no leaf has a cluster.
        brush.num_pvsclusters = std::max(largest + 1, 1);
        brush.num_pvsclusterbytes = (brush.num_pvsclusters + 7) / 8;
        const std::size_t size = std::size_t(brush.num_pvsclusterbytes) * std::size_t(brush.num_pvsclusters);
        brush.data_pvsclusters = Mod_Z3BSP_Alloc<unsigned char>(size);
        std::memset(brush.data_pvsclusters, 0xFF, size);
        return;
    }
    if (lump.length <= 8)
        Host_Error("Mod_Z3BSP_LoadPVS: funny lump size in %s", loadmodel->name);
    const int clusters = Bytes_GetLittleLong(lump.data), rowbytes = Bytes_GetLittleLong(lump.data + 4);
    // In 64 bits: both counts come from the file.
    if (clusters < 0 || rowbytes < (std::int64_t(clusters) + 7) / 8)
        Host_Error("Mod_Z3BSP_LoadPVS: (chainlength = %i) < ((numclusters = %i) + 7) / 8", rowbytes, clusters);
    // The two counts take 8 bytes and the rows follow. 100 clusters need rows of at least 13
    // bytes; with rows of 16 the lump must hold 1608 bytes. Rows wider than needed are kept at
    // their width, so lookups must step by num_pvsclusterbytes.
    const std::int64_t needed = std::int64_t(clusters) * rowbytes + 8;
    if (lump.length < needed)
        Host_Error("Mod_Z3BSP_LoadPVS: lump too small ((numclusters = %i) * (chainlength = %i) + sizeof(z3dpvs_t) == "
                   "%" PRId64 " bytes, lump is %i bytes)",
                   clusters, rowbytes, needed, lump.length);
    brush.num_pvsclusters = clusters;
    brush.num_pvsclusterbytes = rowbytes;
    brush.data_pvsclusters = Mod_Z3BSP_Alloc<unsigned char>(std::size_t(needed - 8));
    if (needed > 8)                        // no clusters: no rows, and no block to copy into
        std::memcpy(brush.data_pvsclusters, lump.data + 8, std::size_t(needed - 8));
}

// A cluster indexes the PVS rows, so one outside them means none.
void Mod_Z3BSP_CheckLeafClusters()
{
    // Must run after the visibility step, which sets the number of clusters and, without
    // visibility data, derives it from these same indices. A leaf with -1 is left as it is.
    model_brush_t &brush = loadmodel->brush;
    for (int i = 0; i < brush.num_leafs; ++i) {
        bsp_leaf_t &leaf = brush.data_leafs[i];
        if (leaf.clusterindex >= -1 && leaf.clusterindex < brush.num_pvsclusters)
            continue;
        Con_Printf("Mod_Z3BSP_LoadLeafs: leaf %i has invalid cluster %i (%i clusters), setting to -1\n", i,
                   leaf.clusterindex, brush.num_pvsclusters);
        leaf.clusterindex = -1;
    }
}

// 1 + the highest leaf number reachable from the root.
void Mod_Z3BSP_RecountLeafs()
{
    // Lowers the leaf count to what the tree uses: if the lump has 10 leafs and the tree reaches
    // none above leaf 6, the count becomes 7. The array itself stays, and unreached leafs below
    // the highest one still count.
    model_brush_t &brush = loadmodel->brush;
    int highest = -1;
    const auto stack = Mod_Z1BSP_TempAlloc<const bsp_nodehead_t *>(BSP_MAXTREEDEPTH + 2);
    int depth = 0;
    stack[depth++] = brush.data_nodes;
    while (depth) {
        const bsp_nodehead_t *head = stack[--depth];
        // The node step gives each node a plane and the leaf step sets none, so a null plane marks
        // a leaf. Both casts below depend on this.
        if (!head->plane) {
            highest = std::max(highest, int(static_cast<const bsp_leaf_t *>(head) - brush.data_leafs));
            continue;
        }
        // The tree check bounds the depth, so the two children always fit.
        const auto *node = static_cast<const bsp_node_t *>(head);
        stack[depth++] = node->children[1];
        stack[depth++] = node->children[0];
    }
    brush.num_leafs = highest + 1;
}

// --- sub-models ---------------------------------------------------------------------------

void Mod_Z3BSP_MakeSubmodels(const z3bsp_loadstate_t &state)
{
    model_t *map = loadmodel;
    model_brush_t &brush = map->brush;
    // Model 0 is the map record itself; the others get a record of their own. The pointer table
    // must exist before the loop, as Mod_Z3BSP_SetUpSubmodel writes each model into its slot.
    brush.numsubmodels = state.nummodels;
    brush.submodels = Mod_Z3BSP_Alloc<model_t *>(std::size_t(state.nummodels));
    for (int m = 0; m < state.nummodels; ++m) {
        model_t *mod = m ? Mod_Z3BSP_SubmodelRecord(map, m) : map;
        Mod_Z3BSP_SetUpSubmodel(mod, m, state.models[m], true);
        CL_KeepaliveMessage(false);
    }
}

// Grows the box already in normalmins and normalmaxs until it holds all vertices of the model's
// surfaces. It never shrinks it: with a lower bound of 0, a vertex at -4 moves it to -4 and one at
// 10 changes nothing. The surface range must be set first.
void Mod_Z3BSP_WidenByVertices(model_t *mod)
{
    const model_mesh_t &mesh = loadmodel->surfmesh;
    for (int s = 0; s < mod->nummodelsurfaces; ++s) {
        const model_surface_t &surface = loadmodel->data_surfaces[mod->firstmodelsurface + s];
        for (int v = 0; v < surface.num_vertices; ++v) {
            const float *p = mesh.data_vertex3f + 3 * (surface.num_firstvertex + v);
            for (int k = 0; k < 3; ++k) {
                mod->normalmins[k] = std::min(mod->normalmins[k], p[k]);
                mod->normalmaxs[k] = std::max(mod->normalmaxs[k], p[k]);
            }
        }
    }
}

} // namespace

// Builds the collision brush from the planes of the brush's sides. Contents come from the texture
// of the brush, while the surface flags are those of all sides joined together, so a flag on one
// side shows up on the whole brush.
void Mod_Z3BSP_MakeBrushCollision(bsp_brush_t *out, z3bsp_planescratch_t *scratch)
{
    if (out->numsides > scratch->room) {
        scratch->room = out->numsides;
        // The old block is let go before the new one is requested, so the two are not held at
        // once. Its contents are not needed, since each brush fills its planes from the start.
        scratch->planes.reset();
        scratch->planes = Mod_Z1BSP_TempAlloc<collision_plane_t>(std::size_t(scratch->room));
    }
    int surfaceflags = 0;
    for (int s = 0; s < out->numsides; ++s) {
        const bsp_brushside_t &side = out->firstbrushside[s];
        collision_plane_t &plane = scratch->planes[s];
        plane.texture = side.texture;
        plane.z3surfaceflags = int(side.texture->z3surfaceflags);
        std::copy_n(side.plane->normal, 3, plane.normal);
        plane.dist = side.plane->dist;
        surfaceflags |= plane.z3surfaceflags;
    }
    // The scratch planes are overwritten by the next brush, so the new brush must not go on
    // pointing at them after this call.
    out->colbrush = Collision_NewBrushFromPlanes(loadmodel->mempool, out->numsides, scratch->planes.get(),
                                                 int(out->texture->supercontents), surfaceflags, out->texture, 1);
}

model_t *Mod_Z3BSP_SubmodelRecord(model_t *map, int m)
{
    return Mod_Z1BSP_SubmodelRecord(map, m);
}

// Fills one model from its lump record. It expects loadmodel to be the map, with the submodels
// table already allocated and the surfaces loaded. The caller chooses whether the box from the
// file is widened to the real vertices.
void Mod_Z3BSP_SetUpSubmodel(model_t *mod, int m, const z3bsp_submodelinfo_t &info, bool widen)
{
    model_t *map = loadmodel;
    mod->brush.submodel = m;
    map->brush.submodels[m] = mod;
    mod->firstmodelsurface = info.firstface;
    mod->nummodelsurfaces = info.numfaces;
    mod->firstmodelbrush = info.firstbrush;
    mod->nummodelbrushes = info.numbrushes;
    mod->sortedmodelsurfaces = Mod_Z3BSP_Alloc<int>(std::size_t(info.numfaces));
    // Works on the surface range and the list set just above, so those assignments must come
    // first.
    Mod_SortSurfacesByMaterial(mod);
    bsp_submodel_t box;
    std::copy_n(info.mins, 3, mod->normalmins);
    std::copy_n(info.maxs, 3, mod->normalmaxs);
    if (widen)
        Mod_Z3BSP_WidenByVertices(mod);
    // Copied only now, so that the bounds are set from the widened box and not from the one in the
    // file.
    std::copy_n(mod->normalmins, 3, box.mins);
    std::copy_n(mod->normalmaxs, 3, box.maxs);
    Mod_Z1BSP_SetBounds(mod, box);
    Mod_Z1BSP_SetDrawSlots(mod);
    Mod_MakeCollisionBIH(mod, false, &mod->collision_bih);
    Mod_MakeCollisionBIH(mod, true, &mod->render_bih);
    // Done once, with model 0. As the loop in Mod_Z3BSP_MakeSubmodels starts there, this happens
    // before the records of the other models are set up.
    if (m == 0)
        Mod_BuildVBOs();
}

// Runs the whole load in an order set by what each step needs: textures and planes before brush
// sides, sides before brushes, vertices before triangles, faces and brushes before models and leaf
// lists, those before leafs, leafs before nodes. Moving a step up makes its range checks run
// against counts that are not yet set. The magic is not tested here.
void Mod_Z3BSP_Load(model_t *mod, void *buffer, void *bufferend)
{
    // The steps write through loadmodel and not through mod, so the two must be the same record.
    assert(mod == loadmodel);
    const auto *const file = static_cast<const unsigned char *>(buffer);
    const std::int64_t filesize = static_cast<const unsigned char *>(bufferend) - file;
    // Comes before the first read, as the version and the directory lie inside the header.
    if (filesize < Z3BSP_HEADERSIZE)
        Host_Error("Mod_Z3BSP_Load: %s is smaller than its header", mod->name);
    const int version = Bytes_GetLittleLong(file + 4);
    if (version != 46 && version != 47 && version != 48)
        Host_Error("Mod_Z3BSP_Load: %s has wrong version number (%i, should be %i)", mod->name, version, 46);
    Mod_Z3BSP_SetFormat();
    const int numlumps = version == 47 ? 18 : 17;
    // Cleared, so a slot the directory doesn't fill, such as the 18th outside version 47, reads as
    // an empty lump.
    z3bsp_lumpdata_t lumps[Z3BSP_MAXLUMPS] = {};
    Mod_Z3BSP_ReadLumps(file, filesize, numlumps, lumps);
    Mod_Z3BSP_Checksums(lumps, numlumps);
    z3bsp_loadstate_t state;
    Mod_Z3BSP_LoadEntities(lumps[Z3LUMP_ENTITIES]);
    Mod_Z3BSP_LoadTextures(lumps[Z3LUMP_TEXTURES]);
    Mod_Z3BSP_LoadPlanes(lumps[Z3LUMP_PLANES]);
    Mod_Z3BSP_LoadBrushSides(lumps[Z3LUMP_BRUSHSIDES], version);
    Mod_Z3BSP_LoadBrushes(lumps[Z3LUMP_BRUSHES]);
    Mod_Z3BSP_LoadEffects(lumps[Z3LUMP_EFFECTS]);
    Mod_Z3BSP_LoadVertices(lumps[Z3LUMP_VERTICES], &state);
    Mod_Z3BSP_LoadTriangles(lumps[Z3LUMP_TRIANGLES], &state);
    // Gets the face lump too, although the faces themselves are loaded by the next step.
    Mod_Z3BSP_LoadLightmaps(lumps[Z3LUMP_LIGHTMAPS], lumps[Z3LUMP_FACES]);
    Mod_Z3BSP_LoadFaces(lumps[Z3LUMP_FACES], &state);
    Mod_Z3BSP_LoadModels(lumps[Z3LUMP_MODELS], &state);
    model_brush_t &brush = mod->brush;
    brush.data_leafbrushes = Mod_Z3BSP_LoadIndexList(lumps[Z3LUMP_LEAFBRUSHES], "Mod_Z3BSP_LoadLeafBrushes", "brush",
                                                     "brushes",
                                                     brush.num_brushes, &brush.num_leafbrushes);
    brush.data_leafsurfaces = Mod_Z3BSP_LoadIndexList(lumps[Z3LUMP_LEAFFACES], "Mod_Z3BSP_LoadLeafFaces", "face",
                                                      "faces",
                                                      mod->num_surfaces, &brush.num_leafsurfaces);
    Mod_Z3BSP_LoadLeafs(lumps[Z3LUMP_LEAFS]);
    Mod_Z3BSP_LoadNodes(lumps[Z3LUMP_NODES]);
    Mod_Z3BSP_LoadLightGrid(lumps[Z3LUMP_LIGHTGRID], state);
    Mod_Z3BSP_LoadPVS(lumps[Z3LUMP_PVS]);
    Mod_Z3BSP_CheckLeafClusters();
    // Optional, and placed here because the tree and the checked clusters are complete by now.
    if (mod_bsp_portalize.integer)
        Mod_Z1BSP_MakePortals();
    brush.supportwateralpha = 1;
    mod->numframes = 2;
    mod->numskins = 1;
    Mod_Z1BSP_BuildShadowMesh(mod);
    // Comes after the steps above that saw the full leaf count; the sub-models and the statistics
    // below get the lowered one.
    Mod_Z3BSP_RecountLeafs();
    Mod_Z3BSP_MakeSubmodels(state);
    // The same condition under which vertex and grid colours were made linear, so the scale is
    // raised only for maps whose light went through that conversion.
    if (mod_z3bsp_sRGBlightmaps.integer && !Mod_Z3BSP_SRGBFallback())
        mod->lightmapscale *= 2.336f;
    Con_DevPrintf("Stats for z3bsp model \"%s\": %i faces, %i nodes, %i leafs, %i clusters, %i clusterportals, mesh: "
                  "%i vertices, %i triangles, %i surfaces\n",
                  mod->name, mod->num_surfaces, brush.num_nodes, brush.num_leafs, brush.num_pvsclusters,
                  brush.num_portals, mod->surfmesh.num_vertices, mod->surfmesh.num_triangles, mod->num_surfaces);
}
