// model_z2bsp.cpp - the Z2 map loader: header and lumps, checksums, texture
// info with its materials and animation chains, brushes made collision brushes,
// leaf brushes, visibility, leafs, nodes and models, then the sub-model
// records with their brush ranges and light-style lists. Vertices, edges,
// planes, faces and leaf faces go through the Z1 steps.
#include "models/model_z2bsp.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstring>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/md4.h"
#include "gfx/wal.h"
#include "models/model_brush.h"
#include "models/model_bsp_query.h"
#include "models/model_collision.h"
#include "models/model_material.h"
#include "models/model_shared.h"
#include "models/model_z1bsp.h"
#include "models/model_z3bsp.h"
#include "models/model_z3bsp_local.h"
#include "models/model_z3bsp_query.h"
#include "render/gl_rsurf.h"
#include "render/r_lightinfo.h"
#include "world/collision.h"

namespace {

// On-disk record sizes. Each must match what its reader takes per record, or the lump's read count
// ends up off its size and Mod_Z2BSP_CheckReadCounts stops the load. A texture-info record is 8
// floats, flags, value, a 32-byte name and next: 32 + 4 + 4 + 32 + 4 = 76. A node is plane 4,
// children 8, box 12 and surface range 4, which makes 28.
constexpr int Z2BSP_TEXINFOSIZE = 76;
constexpr int Z2BSP_NODESIZE = 28;
constexpr int Z2BSP_LEAFSIZE = 28;
constexpr int Z2BSP_MODELSIZE = 48;
constexpr int Z2BSP_BRUSHSIZE = 12;
constexpr int Z2BSP_BRUSHSIDESIZE = 4;
constexpr int Z2BSP_TCMOD_SCROLL = 4;
constexpr int Z2BSP_DEFAULTTEXFLAGS = 0x4303;
constexpr std::uint32_t Z2BSP_SKYSURFACEFLAGS = Z3SURFACEFLAG_SKY | Z3SURFACEFLAG_NOIMPACT | Z3SURFACEFLAG_NOMARKS |
                                                Z3SURFACEFLAG_NOLIGHTMAP | Z3SURFACEFLAG_NODLIGHT;
// Pins the combined value, so a change to one of the Z3 flag constants that alters the sky bits
// breaks the build instead of the maps.
static_assert(Z2BSP_SKYSURFACEFLAGS == 0x20434);
// Bit patterns of the floats nearest 1/3 and 2/3. Mod_Z2BSP_SetTranslucency copies the bits into
// basealpha, so no arithmetic or rounding comes between.
constexpr std::uint32_t Z2BSP_ONETHIRD = 0x3eaaaaab;
constexpr std::uint32_t Z2BSP_TWOTHIRDS = 0x3f2aaaab;

// Lumps left out of checksum2: visibility, nodes and leafs.
constexpr bool Z2BSP_CHECKSUM2SKIPS[Z2BSP_LUMPS] = {false, false, false, true,  true,  false, false,
                                                    false, true,  false, false, false, false, false,
                                                    false, false, false, false, false};

// A texture-info record as the load needs it; a texture is shared by name, flags and value.
struct z2bsp_texinfo_t {
    // Flags, value and name together form the key; next stays out of it, so two records that
    // differ in next alone share one texture.
    int flags = 0;
    int value = 0;
    int next = 0;                          // negative: the chain ends
    // Mod_Z2BSP_LoadTexinfo forces a zero into the last byte, which the strcmp in
    // Mod_Z2BSP_SameKey and the path formatting depend on.
    char name[32] = {};
};

int Mod_Z2BSP_CountRecords(const msgbuffer_t *lump, int recordsize, const char *step)
{
    // Hands over just the data and size. The lump's read position is not touched, so the caller's
    // loop still starts at the first record.
    return Mod_Z3BSP_CountRecords({lump->data, lump->cursize}, recordsize, step);
}

int Mod_Z2BSP_ReadU16(msgbuffer_t *lump)
{
    // SZ_ReadShort returns a signed value; the mask maps it to 0..65535, so a stored 0xFFFE comes
    // back as 65534 and not -2. Callers can therefore leave out the test for a negative index.
    return SZ_ReadShort(lump) & 0xFFFF;
}

// int16 mins then maxs, as floats.
void Mod_Z2BSP_ReadBox(msgbuffer_t *lump, float *mins, float *maxs)
{
    for (float *v : {mins, maxs})
        for (int k = 0; k < 3; ++k)
            v[k] = float(SZ_ReadShort(lump));
}

// --- header ---------------------------------------------------------------------

void Mod_Z2BSP_SetFormat(model_t *mod)
{
    // Clears the flags of the other formats as well as setting its own, so a record that held
    // another kind of map before does not keep two formats at once.
    model_brush_t &brush = mod->brush;
    mod->type = mod_brushz2;
    brush.ishlbsp = brush.isbsp2 = brush.isbsp2rmze = brush.isz3bsp = 0;
    brush.isz2bsp = 1;
    brush.skymasking = 1;
    mod->modeldatatypestring = "Z2BSP";
}

void Mod_Z2BSP_CheckVersion(msgbuffer_t *file)
{
    // Takes 8 bytes, the magic and the version, and leaves the reader at the first lump entry,
    // where Mod_Z2BSP_ReadLumps goes on. The two must run in this order on the same reader.
    unsigned char magic[4] = {};
    SZ_ReadBytes(file, 4, magic);
    const int version = SZ_ReadLong(file);
    if (std::memcmp(magic, "JBSP", 4) || version != Z2BSP_VERSION)
        Host_Error("Mod_Z2BSP_Load: %s has wrong version number (%i, should be %i)", loadmodel->name, version,
                   Z2BSP_VERSION);
}

// One reader per lump. A negative length is refused with the rest: no step
// can read a lump of negative size.
void Mod_Z2BSP_ReadLumps(msgbuffer_t *file, unsigned char *data, std::int64_t filesize, msgbuffer_t *lumps)
{
    for (int i = 0; i < Z2BSP_LUMPS; ++i) {
        const int offset = SZ_ReadLong(file);
        const int length = SZ_ReadLong(file);
        // The sum is made in 64 bits: offset 2147483647 with length 1 would overflow an int and
        // could slip under the file size. An empty lump at the very end of the file passes.
        if (offset < 0 || length < 0 || std::int64_t(offset) + length > filesize)
            Host_Error("Mod_Z2BSP_Load: %s has invalid lump %i (offset %i, size %i, file size %i)\n",
                       loadmodel->name, i, offset, length, int(std::min<std::int64_t>(filesize, INT_MAX)));
        SZ_InitReadBuffer(&lumps[i], data + offset, length);
    }
}

void Mod_Z2BSP_SetSlots(model_t *mod)
{
    // The slots filled below take effect over whatever Mod_BSP_InstallQueries put in the same
    // ones, so that call has to stay ahead of them. Traces go to the BIH functions, while line of
    // sight uses the Z3 walk.
    model_brush_t &brush = mod->brush;
    mod->soundfromcenter = 1;
    Mod_BSP_InstallQueries(mod);
    mod->TraceBox = Mod_BIH_TraceBox;
    mod->TraceBrush = Mod_BIH_TraceBrush;
    mod->TraceLine = Mod_BIH_TraceLine;
    mod->TracePoint = Mod_BIH_TracePoint;
    mod->PointSuperContents = Mod_BIH_PointSuperContents;
    mod->TraceLineAgainstSurfaces = Mod_BIH_TraceLine;
    brush.TraceLineOfSight = Mod_Z3BSP_TraceLineOfSight;
    brush.SuperContentsFromNativeContents = Mod_Z2BSP_SuperContentsFromNativeContents;
    brush.NativeContentsFromSuperContents = Mod_Z2BSP_NativeContentsFromSuperContents;
    R_Mod_SetSurfaceSlots(mod);
    mod->GetLightInfo = R_GetLightInfo;
}

void Mod_Z2BSP_Checksums(const msgbuffer_t *lumps)
{
    // Both sums are XORs of the lumps' MD4 block checksums, so the order of the lumps does not
    // matter and two lumps with equal bytes cancel out. Lumps numbered below Z2LUMP_PLANES enter
    // neither sum. Rebuilding the visibility data alone changes checksum and leaves checksum2 as
    // it was.
    model_brush_t &brush = loadmodel->brush;
    brush.checksum = brush.checksum2 = 0;
    for (int i = Z2LUMP_PLANES; i < Z2BSP_LUMPS; ++i) {
        const std::uint32_t sum = MD4_BlockChecksum(lumps[i].data, lumps[i].cursize);
        brush.checksum ^= sum;
        if (!Z2BSP_CHECKSUM2SKIPS[i])
            brush.checksum2 ^= sum;
    }
}

void Mod_Z2BSP_LoadLighting(msgbuffer_t *lump)
{
    // The samples are taken byte for byte. Reading them through the lump, rather than copying from
    // its data pointer, also moves the read count to the end, as the final check demands.
    model_brushz1_t &z1 = loadmodel->brush.z1;
    z1.num_lightdata = lump->cursize;
    z1.lightdata = Mod_Z3BSP_Alloc<unsigned char>(std::size_t(lump->cursize));
    SZ_ReadBytes(lump, lump->cursize, z1.lightdata);
}

// --- texture info -----------------------------------------------------------------------

bool Mod_Z2BSP_SameKey(const z2bsp_texinfo_t &a, const z2bsp_texinfo_t &b)
{
    // The name comparison is case-sensitive: "Floor" and "floor" make two textures.
    return a.flags == b.flags && a.value == b.value && !std::strcmp(a.name, b.name);
}

// The texture of the record's key among the made ones (firsts: the record
// that made each), or made when there is none.
int Mod_Z2BSP_FindTexture(const z2bsp_texinfo_t *records, const int *firsts, int made, const z2bsp_texinfo_t &record)
{
    // A linear search, so textures are compared in the order they were made. The result made means
    // "not found" and is at the same time the index the next new texture would get, which
    // Mod_Z2BSP_FirstOfEachKey uses.
    int t = 0;
    while (t < made && !Mod_Z2BSP_SameKey(records[firsts[t]], record))
        ++t;
    return t;
}

// The record that makes each texture: the first of each key, up to the limit.
// Returns the texture count.
int Mod_Z2BSP_FirstOfEachKey(const z2bsp_texinfo_t *records, int count, int *firsts)
{
    // With keys A, B, A, C the result is 3 and firsts holds 0, 1, 3. The caller gives firsts room
    // for count entries, enough even if no two keys match. Once the limit is reached the scan
    // stops, and keys that first appear later get no texture of their own.
    int made = 0;
    for (int i = 0; i < count && made < Z2BSP_MAXTEXTURES; ++i)
        if (Mod_Z2BSP_FindTexture(records, firsts, made, records[i]) == made)
            firsts[made++] = i;
    return made;
}

// The native contents and size from the texture's .wal header; without the
// file, 16 x 16 and the contents unchanged.
void Mod_Z2BSP_ReadWal(texture_t *texture, const char *name)
{
    std::int64_t size = 0;
    const z1bsp_tempblock_t<unsigned char> file(FS_LoadVirtualFile(name, temp_pool, true, &size));
    // Set before the test of the file, so both the early return and a header that yields no size
    // leave a usable 16 x 16.
    texture->width = texture->height = 16;
    if (!file)
        return;
    // Starts at zero, so with a file present the native contents come from its header alone and
    // replace what the texture held. Zero is later turned into solid by Mod_Z2BSP_SetContents.
    int contents = 0;
    LoadWAL_Metadata(file.get(), std::size_t(size), &texture->width, &texture->height, nullptr, nullptr, &contents,
                     nullptr);
    texture->z2contents = std::uint32_t(contents);
}

void Mod_Z2BSP_SetTranslucency(texture_t *texture, std::uint32_t alphabits)
{
    // ORs its flags in, so it works on top of sky or warp flags set earlier. The alpha arrives as
    // float bits and is copied, not converted: a plain assignment would turn the integer into a
    // huge number.
    texture->basematerialflags |= MATERIALFLAG_ALPHA | MATERIALFLAG_BLENDED;
    std::memcpy(&texture->basealpha, &alphabits, sizeof(float));
    // A see-through solid becomes a window: both bits are cleared, then WINDOW is set, and the
    // other bits stay. SOLID with DETAIL gives WINDOW with DETAIL. This has to happen before
    // Mod_Z2BSP_SetContents, which derives the supercontents from the result.
    if (texture->z2contents & Z2CONTENTS_SOLID)
        texture->z2contents = (texture->z2contents & ~std::uint32_t(Z2CONTENTS_SOLID | Z2CONTENTS_WINDOW)) |
                              Z2CONTENTS_WINDOW;
}

// The material flags the surface flags imply, after the material set-up.
void Mod_Z2BSP_ApplySurfaceFlags(texture_t *texture, int flags)
{
    // The order of the steps below matters: sky replaces the material flags and so comes first,
    // the middle steps add to them, and nodraw replaces them again at the end.
    const bool warped = flags & Z2SURF_WARP, translucent = flags & (Z2SURF_TRANS33 | Z2SURF_TRANS66);
    // Assigns instead of adding, which drops whatever the material set-up chose for drawing. A
    // later warp or translucency flag still adds to the sky flag.
    if (flags & Z2SURF_SKY) {
        texture->basematerialflags = MATERIALFLAG_SKY;
        texture->z3surfaceflags = Z2BSP_SKYSURFACEFLAGS;
    }
    if (warped) {
        texture->basematerialflags |= MATERIALFLAG_FULLBRIGHT | MATERIALFLAG_WATERSCROLL;
        if (translucent)
            texture->basematerialflags |= MATERIALFLAG_WATERSHADER;
    }
    if (flags & Z2SURF_TRANS33)
        Mod_Z2BSP_SetTranslucency(texture, Z2BSP_ONETHIRD);
    // Runs after the one-third case, so a texture with both flags ends with an alpha of 2/3.
    if (flags & Z2SURF_TRANS66)
        Mod_Z2BSP_SetTranslucency(texture, Z2BSP_TWOTHIRDS);
    // Overwrites the first texture-coordinate modifier of the material pass with a scroll along
    // the first axis, at -0.5 for warped textures and -1.6 for others. A texture without a
    // material pass has nowhere to keep it and is skipped.
    if ((flags & Z2SURF_FLOWING) && texture->materialpass) {
        z3shadertcmodinfo_t &tcmod = texture->materialpass->tcmods[0];
        tcmod.tcmod = Z2BSP_TCMOD_SCROLL;
        tcmod.parms[0] = warped ? -0.5f : -1.6f;
        tcmod.parms[1] = 0;
    }
    // Alpha-tested textures do not get full brightness here. Warped ones already have it from the
    // warp step, so the cvar makes a difference just for translucent textures without warp.
    if (flags & Z2SURF_ALPHATEST)
        texture->basematerialflags |= MATERIALFLAG_ALPHATEST | MATERIALFLAG_NOSHADOW;
    else if ((warped || translucent) && !mod_z2bsp_littransparentsurfaces.integer)
        texture->basematerialflags |= MATERIALFLAG_FULLBRIGHT;
    // Must stay last, since it throws away the material flags gathered above. Sky is exempt, so a
    // sky face that also carries nodraw keeps its sky flags. The alpha, scroll and contents set
    // earlier are not undone.
    if ((flags & Z2SURF_NODRAW) && !(flags & Z2SURF_SKY))
        texture->basematerialflags = MATERIALFLAG_NODRAW | MATERIALFLAG_NOSHADOW;
}

// Contents that name nothing solid or liquid are solid; hint and skip faces collide with nothing.
void Mod_Z2BSP_SetContents(texture_t *texture, int flags)
{
    // Works on a local copy in a fixed order: detail, then the solid default, then the hint and
    // skip override. The override must follow the default, or a hint face with no contents would
    // be made solid: 0 becomes SOLID and then 0 again.
    std::uint32_t contents = texture->z2contents;
    if (contents & (Z2CONTENTS_PLAYERCLIP | Z2CONTENTS_MONSTERCLIP | Z2CONTENTS_TRANSLUCENT))
        contents |= Z2CONTENTS_DETAIL;
    if (!(contents & 0x3007f))
        contents |= Z2CONTENTS_SOLID;
    if (flags & (Z2SURF_HINT | Z2SURF_SKIP))
        contents = 0;
    // Both forms are stored together, so the native contents and the supercontents of a texture
    // agree. Brushes later compare the supercontents to find a fitting side texture.
    texture->z2contents = contents;
    texture->supercontents = std::uint32_t(Mod_Z2BSP_SuperContentsFromNativeContents(int(contents)));
}

void Mod_Z2BSP_SetUpTexture(texture_t *texture, const z2bsp_texinfo_t &record)
{
    char name[128];
    // A record named "e1/floor" gives "textures/e1/floor.wal". The longest name has 31 characters,
    // so the path takes 9 + 31 + 4 characters and a terminator, well within the buffer.
    Str_SNPrintf(name, sizeof(name), "textures/%s.wal", record.name);
    // Comes first because the steps after it edit what it sets up: the .wal header overwrites size
    // and contents, the surface flags change the material flags and may change the contents, and
    // the contents step turns the outcome into supercontents.
    Mod_LoadTextureFromZ3Shader(texture, name, true, true, Z2BSP_DEFAULTTEXFLAGS);
    Mod_Z2BSP_ReadWal(texture, name);
    Mod_Z2BSP_ApplySurfaceFlags(texture, record.flags);
    Mod_Z2BSP_SetContents(texture, record.flags);
    // The current frame is the texture itself, and the current material flags are a snapshot, so
    // they must be taken after the surface flags are applied.
    texture->currentframe = texture;
    texture->currentskinframe = texture->materialpass ? texture->materialpass->skinframes[0] : nullptr;
    texture->currentmaterialflags = texture->basematerialflags;
}

// The textures in the order their keys first appear, then each record's:
// the one of its key, or texture 0 past the limit.
void Mod_Z2BSP_ResolveTextures(const z2bsp_texinfo_t *records, int count)
{
    model_t *mod = loadmodel;
    // Scratch that ties texture t to the record that made it. The second loop searches with the
    // same list, so indexes found there match the order in data_textures.
    const auto firsts = Mod_Z1BSP_TempAlloc<int>(std::size_t(count));
    const int made = Mod_Z2BSP_FirstOfEachKey(records, count, firsts.get());
    // One record at least: a face of a map without texture info names texture 0.
    mod->data_textures = Mod_Z3BSP_Alloc<texture_t>(std::size_t(std::max(made, 1)));
    mod->num_textures = mod->num_texturesperskin = made;
    for (int t = 0; t < made; ++t)
        Mod_Z2BSP_SetUpTexture(&mod->data_textures[t], records[firsts[t]]);
    for (int i = 0; i < count; ++i) {
        int t = Mod_Z2BSP_FindTexture(records, firsts.get(), made, records[i]);
        // Reached when the texture limit cut the list short. The message appears for each record
        // concerned, and texture 0 exists then because the limit was filled.
        if (t == made) {
            Con_Printf("Mod_Z2BSP_LoadTexinfo: max textures reached (%i)\n", Z2BSP_MAXTEXTURES);
            t = 0;
        }
        mod->brush.z1.texinfo[i].texture = t;
    }
}

// The chain from record first: its texture, then each next record's, until
// the first texture comes round again, a next ends it, or the frames run out.
// A next at or past the record count ends it too.
int Mod_Z2BSP_CollectChain(int first, const z2bsp_texinfo_t *records, texture_t **frames)
{
    const model_t *mod = loadmodel;
    const model_brushz1_t &z1 = mod->brush.z1;
    // The end of a ring is recognised by texture, not by record number. A next record that shares
    // the first one's key therefore closes the chain as well.
    texture_t *const start = mod->data_textures + z1.texinfo[first].texture;
    frames[0] = start;
    int count = 1;
    // Records 5, 6, 7 that lead back to 5, with textures A, B, C, give A, B, C and a count of 3.
    // If 7 leads back to 6 instead, A never comes round, and the frame limit is what ends the
    // loop. The limit also keeps the writes inside the caller's array.
    for (int next = records[first].next; count < Z2BSP_MAXANIMFRAMES && next >= 0 && next < z1.numtexinfo;
         next = records[next].next) {
        texture_t *texture = mod->data_textures + z1.texinfo[next].texture;
        if (texture == start)
            break;
        frames[count++] = texture;
    }
    return count;
}

void Mod_Z2BSP_LinkAnimations(const z2bsp_texinfo_t *records)
{
    const model_t *mod = loadmodel;
    const model_brushz1_t &z1 = mod->brush.z1;
    for (int i = 0; i < z1.numtexinfo; ++i) {
        // A next of zero starts no chain, and a negative one makes a chain of the texture alone.
        // Textures already marked are skipped, so a ring is laid out once, beginning with the
        // lowest-numbered record that reaches it.
        if (!records[i].next || mod->data_textures[z1.texinfo[i].texture].animated)
            continue;
        texture_t *frames[Z2BSP_MAXANIMFRAMES];
        const int count = Mod_Z2BSP_CollectChain(i, records, frames);
        // Every texture of the chain gets the same full list in the same order. Whichever frame a
        // face names, the frame sequence is then identical.
        for (int k = 0; k < count; ++k) {
            texture_t *texture = frames[k];
            texture->animated = 2;
            texture->anim_total[0] = count;
            std::copy_n(frames, count, texture->anim_frames[0]);
        }
    }
}

void Mod_Z2BSP_LoadTexinfo(msgbuffer_t *lump)
{
    // Splits each record in two: the vectors and flags go into the lasting texinfo array, while
    // name, value and next live in temporary records until the textures are resolved and the
    // chains linked.
    model_t *mod = loadmodel;
    model_brushz1_t &z1 = mod->brush.z1;
    const int count = Mod_Z2BSP_CountRecords(lump, Z2BSP_TEXINFOSIZE, "Mod_Z2BSP_LoadTexinfo");
    z1.numtexinfo = count;
    z1.texinfo = Mod_Z3BSP_Alloc<mtexinfo_t>(std::size_t(count));
    const auto records = Mod_Z1BSP_TempAlloc<z2bsp_texinfo_t>(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        mtexinfo_t &texinfo = z1.texinfo[i];
        z2bsp_texinfo_t &record = records[i];
        for (float *vec : texinfo.vecs)
            for (int k = 0; k < 4; ++k)
                vec[k] = SZ_ReadFloat(lump);
        texinfo.flags = record.flags = SZ_ReadLong(lump);
        record.value = SZ_ReadLong(lump);
        SZ_ReadBytes(lump, sizeof(record.name), reinterpret_cast<unsigned char *>(record.name));
        // The file may fill all 32 bytes without a terminator. The last byte is given up for one,
        // so such a name is cut to 31 characters.
        record.name[sizeof(record.name) - 1] = 0;
        record.next = SZ_ReadLong(lump);
    }
    // Textures first, then animations: the chain walk goes from record to texture through
    // texinfo[].texture, which this call fills in.
    Mod_Z2BSP_ResolveTextures(records.get(), count);
    Mod_Z2BSP_LinkAnimations(records.get());
}

// --- brushes ----------------------------------------------------------------------------

void Mod_Z2BSP_LoadBrushSides(msgbuffer_t *lump, texture_t *marker)
{
    model_t *mod = loadmodel;
    model_brush_t &brush = mod->brush;
    const int count = Mod_Z2BSP_CountRecords(lump, Z2BSP_BRUSHSIDESIZE, "Mod_Z2BSP_LoadBrushSides");
    brush.num_brushsides = count;
    brush.data_brushsides = Mod_Z3BSP_Alloc<bsp_brushside_t>(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        bsp_brushside_t &side = brush.data_brushsides[i];
        // The plane number is unsigned and the texture-info number signed, hence the two readers.
        // Planes and texture info must be loaded by now, as the checks and the pointers below use
        // both.
        const int planeindex = Mod_Z2BSP_ReadU16(lump);
        const int texinfo = SZ_ReadShort(lump);
        if (planeindex >= brush.num_planes)
            Host_Error("Mod_Z2BSP_LoadBrushSides: invalid planeindex %i (%i planes)", planeindex, brush.num_planes);
        side.plane = brush.data_planes + planeindex;
        // A side without texture info gets the shared marker. Mod_Z2BSP_LoadBrushes replaces it on
        // the sides of each brush it reads, using the texture chosen for that brush.
        if (texinfo < 0) {
            side.texture = marker;
            continue;
        }
        if (texinfo >= brush.z1.numtexinfo)
            Host_Error("Mod_Z2BSP_LoadBrushSides: invalid texinfo index %i (%i texinfos)", texinfo,
                       brush.z1.numtexinfo);
        side.texture = mod->data_textures + brush.z1.texinfo[texinfo].texture;
    }
}

// The brush's texture: the last side texture of its contents, else a new one
// (not in the texture list) that describes them.
texture_t *Mod_Z2BSP_BrushTexture(const bsp_brush_t &out, const texture_t *marker, std::uint32_t supercontents,
                                  int *created)
{
    // The loop has no early exit, so the last matching side wins. The marker is excluded because
    // it stands for a missing texture and must not be chosen as the brush's own.
    texture_t *found = nullptr;
    for (int s = 0; s < out.numsides; ++s) {
        texture_t *texture = out.firstbrushside[s].texture;
        if (texture != marker && texture->supercontents == supercontents)
            found = texture;
    }
    if (found)
        return found;
    texture_t *texture = Mod_Z3BSP_Alloc<texture_t>(1);
    // The counter numbers the names, brushcollision0, brushcollision1 and so on, and tells the
    // caller by its change that a texture was made. Such textures are not shared: two brushes with
    // equal contents and no fitting side get one each.
    Str_SNPrintf(texture->name, sizeof(texture->name), "brushcollision%i", (*created)++);
    texture->supercontents = supercontents;
    return texture;
}

void Mod_Z2BSP_LoadBrushes(msgbuffer_t *lump, const texture_t *marker)
{
    model_t *mod = loadmodel;
    model_brush_t &brush = mod->brush;
    const int count = Mod_Z2BSP_CountRecords(lump, Z2BSP_BRUSHSIZE, "Mod_Z2BSP_LoadBrushes");
    brush.num_brushes = count;
    brush.data_brushes = Mod_Z3BSP_Alloc<bsp_brush_t>(std::size_t(count));
    int created = 0, described = 0;
    // One scratch object serves all brushes, passed in turn to Mod_Z3BSP_MakeBrushCollision.
    z3bsp_planescratch_t scratch;
    for (int i = 0; i < count; ++i) {
        const int first = SZ_ReadLong(lump);
        const int numsides = SZ_ReadLong(lump);
        const int contents = SZ_ReadLong(lump);
        // Checked before the side pointer is formed. Both the texture choice and the marker loop
        // below walk numsides entries from it.
        if (!Mod_Z3BSP_RangeFits(first, numsides, brush.num_brushsides))
            Host_Error("Mod_Z3BSP_LoadBrushes: invalid brushside range %i : %i (%i brushsides)", first,
                       Mod_Z3BSP_RangeEnd(first, numsides), brush.num_brushsides);
        bsp_brush_t &out = brush.data_brushes[i];
        out.firstbrushside = brush.data_brushsides + first;
        out.numsides = numsides;
        const auto supercontents = std::uint32_t(Mod_Z2BSP_SuperContentsFromNativeContents(contents));
        const int before = created;
        // Has to run while the markers are still on the sides, since it tells them apart by
        // comparing with marker. They are replaced only afterwards.
        out.texture = Mod_Z2BSP_BrushTexture(out, marker, supercontents, &created);
        bool markers = false;
        for (int s = 0; s < numsides; ++s)
            if (out.firstbrushside[s].texture == marker) {
                out.firstbrushside[s].texture = out.texture;
                markers = true;
            }
        // Counts a brush once, however many marker sides it has and even if it also needed a new
        // texture. A brush with 2 marker sides and a matching third adds 1 here and nothing to
        // created.
        described += markers || created != before;
        // Done once the brush's sides, texture and side textures are final.
        Mod_Z3BSP_MakeBrushCollision(&out, &scratch);
        CL_KeepaliveMessage(false);
    }
    if (created)
        Con_DevPrintf("Mod_Z2BSP_LoadBrushes: %i brushes own sides that lack textures or have differing contents "
                      "from the brush, %i textures have been created to describe these contents.\n",
                      described, created);
}

void Mod_Z2BSP_LoadLeafBrushes(msgbuffer_t *lump)
{
    model_brush_t &brush = loadmodel->brush;
    brush.num_leafbrushes = Mod_Z2BSP_CountRecords(lump, 2, "Mod_Z2BSP_LoadLeafBrushes");
    brush.data_leafbrushes = Mod_Z3BSP_Alloc<int>(std::size_t(brush.num_leafbrushes));
    for (int i = 0; i < brush.num_leafbrushes; ++i) {
        // Stored as 16 bits and widened to int. The number is unsigned, so the upper bound is the
        // one test needed, and the brushes must already be loaded for it.
        const int number = Mod_Z2BSP_ReadU16(lump);
        if (number >= brush.num_brushes)
            Host_Error("Mod_Z1BSP_LoadLeafBrushes: bad brush number");
        brush.data_leafbrushes[i] = number;
    }
}

// --- visibility, leafs, nodes, models -----------------------------------------------------

// The cluster count and every PVS offset must lie inside the lump: the rows
// are sized from the one and read from the others.
void Mod_Z2BSP_LoadVisibility(msgbuffer_t *lump)
{
    model_brush_t &brush = loadmodel->brush;
    brush.z1.num_compressedpvs = 0;
    brush.z1.data_compressedpvs = nullptr;
    brush.num_pvsclusters = brush.num_pvsclusterbytes = 0;
    brush.data_pvsclusters = nullptr;
    // A map without visibility data keeps zero clusters. Mod_Z2BSP_ReadLeaf then turns each
    // cluster number of 0 or more into -1.
    if (!lump->cursize)
        return;
    const int clusters = SZ_ReadLong(lump);
    // The layout tested is a 4-byte count followed by one pair of 4-byte offsets per cluster. This
    // comes before the allocation, so the count cannot ask for more rows than the lump has entries
    // for.
    if (!SZ_RegionFits(lump, {4, clusters, 8}))
        Host_Error("Mod_Z2BSP_LoadVisibility: %s has %i clusters, more than its visibility lump of %i bytes holds",
                   loadmodel->name, clusters, lump->cursize);
    brush.num_pvsclusters = clusters;
    // One bit per cluster, rounded up to whole bytes: 10 clusters need 2 bytes a row and 20 bytes
    // in all.
    brush.num_pvsclusterbytes = (clusters + 7) >> 3;
    const std::size_t rowbytes = std::size_t(brush.num_pvsclusterbytes);
    brush.data_pvsclusters = Mod_Z3BSP_Alloc<unsigned char>(std::size_t(clusters) * rowbytes);
    unsigned char *const end = lump->data + lump->cursize;
    for (int i = 0; i < clusters; ++i) {
        const int pvsofs = SZ_ReadLong(lump);
        // Must still be read although it is dropped, or the next cluster would take it for its PVS
        // offset.
        SZ_ReadLong(lump);                 // the PHS offset, not used
        if (pvsofs < 0 || pvsofs >= lump->cursize)
            Host_Error("Mod_Z2BSP_LoadVisibility: %s: cluster %i has PVS offset %i outside the visibility lump "
                       "(%i bytes)",
                       loadmodel->name, i, pvsofs, lump->cursize);
        unsigned char *row = brush.data_pvsclusters + std::size_t(i) * rowbytes;
        // Offsets count from the start of the lump, the cluster count included. The call gets both
        // limits, the end of the lump for its input and the end of the row for its output.
        Mod_Z1BSP_DecompressVis(lump->data + pvsofs, end, row, row + rowbytes);
    }
    // The compressed rows were reached by pointer, so the reader stands just after the offset
    // table. Moving it to the end keeps Mod_Z2BSP_CheckReadCounts from refusing the lump.
    lump->readcount = lump->cursize;
}

// first..first + count of a list of total entries, or none with the message.
bool Mod_Z2BSP_LeafRange(int first, int count, int total, const char *what)
{
    // A bad range costs a warning and not the load. The caller then leaves the leaf's pointer and
    // count as they were allocated.
    if (Mod_Z3BSP_RangeFits(first, count, total))
        return true;
    Con_Printf("Mod_Z2BSP_LoadLeafs: invalid %s range %i:%i outside range %i:%i\n", what, first,
               Mod_Z3BSP_RangeEnd(first, count), 0, total);
    return false;
}

void Mod_Z2BSP_ReadLeaf(msgbuffer_t *lump, bsp_leaf_t *leaf)
{
    model_brush_t &brush = loadmodel->brush;
    leaf->contents = SZ_ReadLong(lump);
    leaf->clusterindex = SZ_ReadShort(lump);
    leaf->areaindex = SZ_ReadShort(lump);
    Mod_Z2BSP_ReadBox(lump, leaf->mins, leaf->maxs);
    // All fields are read before any is judged, so a rejected value does not shift the reading of
    // the next leaf.
    const int firstface = Mod_Z2BSP_ReadU16(lump), numfaces = Mod_Z2BSP_ReadU16(lump);
    const int firstbrush = Mod_Z2BSP_ReadU16(lump), numbrushes = Mod_Z2BSP_ReadU16(lump);
    // The cluster indexes the PVS rows: one below -1 is no cluster either.
    if (leaf->clusterindex >= brush.num_pvsclusters || leaf->clusterindex < -1) {
        Con_Print("Mod_Z2BSP_LoadLeafs: invalid clusterindex\n");
        leaf->clusterindex = -1;
    }
    if (Mod_Z2BSP_LeafRange(firstface, numfaces, brush.num_leafsurfaces, "leafsurface")) {
        // Points into the shared leaf-surface list, not to a copy, so that list has to be loaded
        // before the leafs.
        leaf->firstleafsurface = brush.data_leafsurfaces + firstface;
        leaf->numleafsurfaces = numfaces;
    }
    if (Mod_Z2BSP_LeafRange(firstbrush, numbrushes, brush.num_leafbrushes, "leafbrush")) {
        leaf->firstleafbrush = brush.data_leafbrushes + firstbrush;
        leaf->numleafbrushes = numbrushes;
    }
}

void Mod_Z2BSP_LoadLeafs(msgbuffer_t *lump)
{
    model_brush_t &brush = loadmodel->brush;
    brush.num_leafs = Mod_Z2BSP_CountRecords(lump, Z2BSP_LEAFSIZE, "Mod_Z2BSP_LoadLeafs");
    // Bad node children become leaf 0, so it must exist.
    if (!brush.num_leafs)
        Host_Error("Mod_Z2BSP_LoadLeafs: %s has no leafs", loadmodel->name);
    brush.data_leafs = Mod_Z3BSP_Alloc<bsp_leaf_t>(std::size_t(brush.num_leafs));
    for (int i = 0; i < brush.num_leafs; ++i)
        Mod_Z2BSP_ReadLeaf(lump, &brush.data_leafs[i]);
}

bsp_nodehead_t *Mod_Z2BSP_NodeChild(int child)
{
    model_brush_t &brush = loadmodel->brush;
    // A child of 0 or more is a node number; a negative one is leaf -1 - child, so -1 is leaf 0
    // and -5 is leaf 4. Pointers to nodes not yet read are fine, because the array already has its
    // full size.
    if (child >= 0) {
        if (child < brush.num_nodes)
            return brush.data_nodes + child;
        Con_Printf("Mod_Z2BSP_LoadNodes: invalid node index %i (file has only %i nodes)\n", child, brush.num_nodes);
        return brush.data_leafs;
    }
    // Computed in 64 bits, so even the lowest int gives a large positive number that the range
    // test rejects, without overflow.
    const long long leaf = -1LL - child;
    if (leaf < brush.num_leafs)
        return brush.data_leafs + leaf;
    Con_Printf("Mod_Z2BSP_LoadNodes: invalid leaf index %lli (file has only %i leafs)\n", leaf, brush.num_leafs);
    return brush.data_leafs;
}

void Mod_Z2BSP_ReadNode(msgbuffer_t *lump, bsp_node_t *node)
{
    model_t *mod = loadmodel;
    model_brush_t &brush = mod->brush;
    const int planeindex = SZ_ReadLong(lump);
    if (planeindex < 0 || planeindex >= brush.num_planes)
        Host_Error("Mod_Z2BSP_LoadNodes: invalid planeindex %i (%i planes)", planeindex, brush.num_planes);
    node->plane = brush.data_planes + planeindex;
    // Held as numbers until the rest of the record is read, then turned into pointers, which needs
    // the leafs loaded and the node array allocated.
    int children[2];
    for (int &child : children)
        child = SZ_ReadLong(lump);
    Mod_Z2BSP_ReadBox(lump, node->mins, node->maxs);
    const int first = Mod_Z2BSP_ReadU16(lump), count = Mod_Z2BSP_ReadU16(lump);
    // The faces must be loaded by now, as num_surfaces is the bound. A range that does not fit is
    // reported and the node's surface fields stay as allocated.
    if (Mod_Z3BSP_RangeFits(first, count, mod->num_surfaces)) {
        node->firstsurface = first;
        node->numsurfaces = count;
    } else {
        Con_Printf("Mod_Z2BSP_LoadNodes: invalid surface index range %i+%i (file has only %i surfaces)\n", first,
                   count, mod->num_surfaces);
    }
    for (int side = 0; side < 2; ++side)
        node->children[side] = Mod_Z2BSP_NodeChild(children[side]);
}

void Mod_Z2BSP_LoadNodes(msgbuffer_t *lump)
{
    model_brush_t &brush = loadmodel->brush;
    brush.num_nodes = Mod_Z2BSP_CountRecords(lump, Z2BSP_NODESIZE, "Mod_Z2BSP_LoadNodes");
    if (!brush.num_nodes)
        Host_Error("Mod_Z2BSP_LoadNodes: missing BSP tree in %s", loadmodel->name);
    brush.data_nodes = Mod_Z3BSP_Alloc<bsp_node_t>(std::size_t(brush.num_nodes));
    for (int i = 0; i < brush.num_nodes; ++i)
        Mod_Z2BSP_ReadNode(lump, &brush.data_nodes[i]);
    // Waits until every node has its child pointers, since it walks the whole tree from node 0,
    // whose parent is null.
    Mod_Z1BSP_LoadNodes_RecursiveSetParent(brush.data_nodes, nullptr);
}

// A head node names a node, or (negative) the leaf -1 - head; every query
// and the brush range walk start there.
bool Mod_Z2BSP_HeadFits(int head)
{
    const model_brush_t &brush = loadmodel->brush;
    // With 10 leafs, -10 names leaf 9 and fits, while -11 is refused. Mod_Z2BSP_HeadNode repeats
    // this mapping without a check and depends on this test having passed.
    return head >= 0 ? head < brush.num_nodes : -1LL - head < brush.num_leafs;
}

void Mod_Z2BSP_LoadSubmodels(msgbuffer_t *lump)
{
    model_t *mod = loadmodel;
    model_brush_t &brush = mod->brush;
    brush.numsubmodels = Mod_Z2BSP_CountRecords(lump, Z2BSP_MODELSIZE, "Mod_Z2BSP_LoadSubmodels");
    // Model 0 is the map itself: without it nothing sets up the world.
    if (!brush.numsubmodels)
        Host_Error("Mod_Z2BSP_LoadSubmodels: %s has no submodels", mod->name);
    brush.z1.submodels = Mod_Z3BSP_Alloc<bsp_submodel_t>(std::size_t(brush.numsubmodels));
    for (int i = 0; i < brush.numsubmodels; ++i) {
        bsp_submodel_t &submodel = brush.z1.submodels[i];
        // The box is widened by one unit on each side: stored bounds of -16 and 16 become -17 and
        // 17.
        for (float &v : submodel.mins)
            v = SZ_ReadFloat(lump) - 1;
        for (float &v : submodel.maxs)
            v = SZ_ReadFloat(lump) + 1;
        for (float &v : submodel.origin)
            v = SZ_ReadFloat(lump);
        submodel.headnode[0] = SZ_ReadLong(lump);
        submodel.firstface = SZ_ReadLong(lump);
        submodel.numfaces = SZ_ReadLong(lump);
        // Both checks are fatal, unlike the surface range of a node or leaf: the head node and
        // face range are used later without another test. They need nodes, leafs and faces loaded
        // first.
        if (!Mod_Z2BSP_HeadFits(submodel.headnode[0]))
            Host_Error("Mod_Z2BSP_LoadSubmodels: invalid headnode %i of submodel %i (%i nodes, %i leafs)",
                       submodel.headnode[0], i, brush.num_nodes, brush.num_leafs);
        if (!Mod_Z3BSP_RangeFits(submodel.firstface, submodel.numfaces, mod->num_surfaces))
            Host_Error("Mod_Z2BSP_LoadSubmodels: invalid face range %i : %i (%i faces)", submodel.firstface,
                       Mod_Z3BSP_RangeEnd(submodel.firstface, submodel.numfaces), mod->num_surfaces);
    }
}

void Mod_Z2BSP_CheckReadCounts(const msgbuffer_t *lumps)
{
    // A count short of the size or past it means the record layout and the lump disagree. It runs
    // after the last lump step, so each step must have consumed its lump or marked it as read.
    for (int i = 0; i < Z2BSP_LUMPS; ++i)
        if (lumps[i].readcount != lumps[i].cursize)
            Host_Error("Lump %i incorrectly loaded (readcount %i, size %i)\n", i, lumps[i].readcount,
                       lumps[i].cursize);
}

// --- sub-models ---------------------------------------------------------------------------

bsp_nodehead_t *Mod_Z2BSP_HeadNode(int head)
{
    model_brush_t &brush = loadmodel->brush;
    // The cast gives both branches the common base type, as a node pointer and a leaf pointer have
    // no common type for the conditional by themselves.
    return head >= 0 ? static_cast<bsp_nodehead_t *>(brush.data_nodes + head) : brush.data_leafs + (-1 - head);
}

// The smallest and largest brush number in the leaf-brush lists below head;
// smallest stays past largest when there are none.
void Mod_Z2BSP_FindBrushRange(const bsp_nodehead_t *head, int *smallest, int *largest)
{
    // An explicit stack for a depth-first walk. Each node takes one entry off and puts two on, so
    // the stack grows by at most one per level, which the tree depth limit plus 2 covers.
    const auto stack = Mod_Z1BSP_TempAlloc<const bsp_nodehead_t *>(BSP_MAXTREEDEPTH + 2);
    int depth = 0;
    stack[depth++] = head;
    while (depth) {
        const bsp_nodehead_t *top = stack[--depth];
        // A plane marks a node; a leaf has none. The cast to either type rests on this test alone.
        if (top->plane) {
            // The parent pass bounds the depth, so both children fit.
            const auto *node = static_cast<const bsp_node_t *>(top);
            // Pushed first so that child 0 is taken off and visited first.
            stack[depth++] = node->children[1];
            stack[depth++] = node->children[0];
            continue;
        }
        const auto *leaf = static_cast<const bsp_leaf_t *>(top);
        for (int i = 0; i < leaf->numleafbrushes; ++i) {
            *smallest = std::min(*smallest, leaf->firstleafbrush[i]);
            *largest = std::max(*largest, leaf->firstleafbrush[i]);
        }
    }
}

z3bsp_submodelinfo_t Mod_Z2BSP_SubmodelInfo(const bsp_submodel_t &submodel)
{
    z3bsp_submodelinfo_t info;
    std::copy_n(submodel.mins, 3, info.mins);
    std::copy_n(submodel.maxs, 3, info.maxs);
    info.firstface = submodel.firstface;
    info.numfaces = submodel.numfaces;
    // Start values from opposite ends: the brush count lies past any valid number, so the first
    // brush found replaces it, and largest can only rise from 0.
    int smallest = loadmodel->brush.num_brushes, largest = 0;
    Mod_Z2BSP_FindBrushRange(Mod_Z2BSP_HeadNode(submodel.headnode[0]), &smallest, &largest);
    // Leaf lists holding 4, 9 and 6 give first brush 4 and a count of 6, so 5, 7 and 8 belong to
    // the range although no leaf below this head lists them. In a map of 20 brushes, a head with
    // none leaves 20 against 0, and the brush fields keep their initial values.
    if (smallest <= largest) {
        info.firstbrush = smallest;
        info.numbrushes = largest - smallest + 1;
    }
    return info;
}

void Mod_Z2BSP_SetUpSubmodel(model_t *mod, int m, z1bsp_submodelblock_t *block)
{
    // The record being set up is mod, while the tree and submodel list are read from loadmodel.
    // For m = 0 the two are the same model.
    const model_t *map = loadmodel;
    const bsp_submodel_t &submodel = map->brush.z1.submodels[m];
    mod->brush.z1.hulls[0].firstclipnode = submodel.headnode[0];
    // Makes the head the root of its own tree by clearing its parent. It has to come before the
    // brush range is gathered, because that walk's fixed stack relies on the depth this pass
    // allows.
    Mod_Z1BSP_LoadNodes_RecursiveSetParent(Mod_Z2BSP_HeadNode(submodel.headnode[0]), nullptr);
    Mod_Z3BSP_SetUpSubmodel(mod, m, Mod_Z2BSP_SubmodelInfo(submodel), false);
    // A record without surfaces has no light styles to collect. Its list is cleared explicitly,
    // and the shared block still moves on by 255 although nothing is taken from it.
    if (mod->nummodelsurfaces) {
        Mod_Z1BSP_SetLightStyles(mod, block);
        return;
    }
    mod->brush.z1.num_light_styles = 0;
    mod->brush.z1.data_light_styles = nullptr;
    block->styles += 255;
    Con_Printf("warning: empty submodel *%i in %s\n", m, map->name);
}

void Mod_Z2BSP_MakeSubmodels()
{
    model_t *map = loadmodel;
    model_brush_t &brush = map->brush;
    brush.submodels = Mod_Z3BSP_Alloc<model_t *>(std::size_t(brush.numsubmodels));
    z1bsp_submodelblock_t block = Mod_Z1BSP_AllocSubmodelBlock();
    for (int m = 0; m < brush.numsubmodels; ++m) {
        // Record 0 is the map model itself and is set up before the records for the other
        // submodels are obtained.
        model_t *mod = m ? Mod_Z3BSP_SubmodelRecord(map, m) : map;
        Mod_Z2BSP_SetUpSubmodel(mod, m, &block);
        CL_KeepaliveMessage(false);
    }
}

} // namespace

// Runs the load in dependency order: header and lump table, then the lumps, then the check that
// each was consumed, and last the work built on them. Planes and texture info precede the brush
// sides, sides precede brushes, and brushes precede leaf brushes. Leafs need leaf faces, leaf
// brushes and the cluster count; nodes need leafs and faces; submodels need nodes, leafs and
// faces. Moving a step ahead of one it depends on makes its range checks use counts that are not
// set yet.
void Mod_Z2BSP_Load(model_t *mod, void *buffer, void *bufferend)
{
    // Many of the steps take no model argument and work on loadmodel, so a different mod would be
    // filled only in part.
    assert(mod == loadmodel);
    auto *const data = static_cast<unsigned char *>(buffer);
    const std::int64_t filesize = static_cast<unsigned char *>(bufferend) - data;
    Mod_Z2BSP_SetFormat(mod);
    msgbuffer_t file;
    // The header reader ends at the header size, or at the end of a shorter file, so it cannot run
    // into lump data.
    SZ_InitReadBuffer(&file, data, int(std::min<std::int64_t>(filesize, Z2BSP_HEADERSIZE)));
    Mod_Z2BSP_CheckVersion(&file);
    msgbuffer_t lumps[Z2BSP_LUMPS];
    Mod_Z2BSP_ReadLumps(&file, data, filesize, lumps);
    Mod_Z2BSP_SetSlots(mod);
    Mod_Z2BSP_Checksums(lumps);
    Mod_Z1BSP_LoadEntities(&lumps[Z2LUMP_ENTITIES]);
    Mod_Z1BSP_LoadVertexes(&lumps[Z2LUMP_VERTEXES]);
    Mod_Z1BSP_LoadEdges(&lumps[Z2LUMP_EDGES]);
    Mod_Z1BSP_LoadSurfedges(&lumps[Z2LUMP_SURFEDGES]);
    Mod_Z2BSP_LoadLighting(&lumps[Z2LUMP_LIGHTING]);
    Mod_Z1BSP_LoadPlanes(&lumps[Z2LUMP_PLANES]);
    Mod_Z2BSP_LoadTexinfo(&lumps[Z2LUMP_TEXINFO]);
    texture_t *const marker = Mod_Z3BSP_Alloc<texture_t>(1);   // "no texture" of a side, until its brush names one
    Mod_Z2BSP_LoadBrushSides(&lumps[Z2LUMP_BRUSHSIDES], marker);
    Mod_Z2BSP_LoadBrushes(&lumps[Z2LUMP_BRUSHES], marker);
    Mod_Z1BSP_LoadFaces(&lumps[Z2LUMP_FACES]);
    Mod_Z1BSP_LoadLeaffaces(&lumps[Z2LUMP_LEAFFACES]);
    Mod_Z2BSP_LoadLeafBrushes(&lumps[Z2LUMP_LEAFBRUSHES]);
    Mod_Z2BSP_LoadVisibility(&lumps[Z2LUMP_VISIBILITY]);
    // These lumps have no loader. They are marked as read so that the final check accepts them
    // whatever their size.
    for (int i = Z2LUMP_UNUSED16; i < Z2BSP_LUMPS; ++i)
        lumps[i].readcount = lumps[i].cursize;
    Mod_Z2BSP_LoadLeafs(&lumps[Z2LUMP_LEAFS]);
    Mod_Z2BSP_LoadNodes(&lumps[Z2LUMP_NODES]);
    Mod_Z2BSP_LoadSubmodels(&lumps[Z2LUMP_MODELS]);
    Mod_Z2BSP_CheckReadCounts(lumps);
    model_brush_t &brush = mod->brush;
    brush.supportwateralpha = 1;
    if (mod_bsp_portalize.integer)
        Mod_Z1BSP_MakePortals();
    mod->numframes = 0;
    mod->numskins = 1;
    // A dedicated server draws nothing, so it does without the shadow mesh.
    if (cls.state != CA_DEDICATED)
        Mod_Z1BSP_BuildShadowMesh(mod);
    // Comes after the map's own fields, the optional portals and the shadow mesh are in place,
    // since the submodel records are made from the finished map.
    Mod_Z2BSP_MakeSubmodels();
    Con_DevPrintf("Stats for z2bsp model \"%s\": %i faces, %i nodes, %i leafs, %i clusters, %i clusterportals, mesh: "
                  "%i vertices, %i triangles, %i surfaces\n",
                  mod->name, mod->num_surfaces, brush.num_nodes, brush.num_leafs, brush.num_pvsclusters,
                  brush.num_portals, mod->surfmesh.num_vertices, mod->surfmesh.num_triangles, mod->num_surfaces);
}
