// model_shared.cpp - the model cache: the registry of model records, loading
// and reloading by file name, the steps after every load, the renderer
// module "Models" and the model commands.
#include "models/model_shared.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_textures.h"
#include "models/model_alias.h"
#include "models/model_brush.h"
#include "models/model_export.h"
#include "models/model_lightmaps.h"
#include "models/model_jbsp.h"
#include "models/model_skeletal.h"
#include "models/model_sprite.h"
#include "models/model_z1bsp.h"
#include "models/model_z3shader.h"
#include "render/r_modules.h"
#include "render/r_skinframe.h"
#include "screen/cl_screen.h"

// Keeps one record per model name and parent, found through a hash index and filled on demand from
// a file. Mod_LoadModel compares the file's CRC with the record's, drops stale content and passes
// the bytes to the matching loader row; the normal and tangent needs, frame groups and GPU buffers
// are then derived from what the loader stored. loadmodel names the record being filled and must
// be set before Mod_BuildVBOs. Mod_ClearUsed, new requests and Mod_PurgeUnused, in that order,
// drop models nobody asked for again. Mod_Init has to run first, since it creates the pool and the
// record array.
constinit model_t *loadmodel = nullptr;

// Rows are tried from top to bottom, so a name ending in ".obj" goes to the OBJ loader whatever
// its bytes are. The two magics with length 16 have 15 letters: their closing zero byte must be in
// the file too. The last four rows share one loader, which gets the same arguments for each of
// them.
constinit mod_loaderrow_t mod_loaders[] = {
    {"OBJ", MOD_MATCH_EXTENSION, "obj", 3, 0, Mod_OBJ_Load},
    {"MDL", MOD_MATCH_MAGIC, "JDPO", 4, 0, Mod_JDPO_Load},
    {"MD2", MOD_MATCH_MAGIC, "JDP2", 4, 0, Mod_JDP2_Load},
    {"JDP3", MOD_MATCH_MAGIC, "JDP3", 4, 0, Mod_JDP3_Load},
    {"JDSP", MOD_MATCH_MAGIC, "JDSP", 4, 0, Mod_JDSP_Load},
    {"JDS2", MOD_MATCH_MAGIC, "JDS2", 4, 0, Mod_JDS2_Load},
    {"JBSP", MOD_MATCH_MAGIC, "JBSP", 4, 0, Mod_JBSP_Load},
    {"HARNEST", MOD_MATCH_MAGIC, "HARNESTMODEL", 12, 0, Mod_HARNESTMODEL_Load},
    {"GLIMMERFEN", MOD_MATCH_MAGIC, "GLIMMERFENMODEL", 16, 0, Mod_GLIMMERFENMODEL_Load},
    {"PSK", MOD_MATCH_MAGIC, "ACTRHEAD", 8, 0, Mod_PSKMODEL_Load},
    {"INTERTOLVAMODEL", MOD_MATCH_MAGIC, "INTERTOLVAMODEL", 16, 0, Mod_INTERTOLVAMODEL_Load},
    {"MAP", MOD_MATCH_NAMESUFFIX, ".map", 4, 0, Mod_MAP_Load},
    {"Z1BSP", MOD_MATCH_LEVERSION, nullptr, 4, 29, Mod_Z1BSP_Load},
    {"HLBSP", MOD_MATCH_LEVERSION, nullptr, 4, 30, Mod_Z1BSP_Load},
    {"BSP2", MOD_MATCH_MAGIC, "BSP2", 4, 0, Mod_Z1BSP_Load},
    {"2PSB", MOD_MATCH_MAGIC, "2PSB", 4, 0, Mod_Z1BSP_Load},
};

constinit cvar_t r_enableshadowvolumes = {
    CVAR_SAVE, "r_enableshadowvolumes", "1",
    "Enables use of Stencil Shadow Volume shadowing methods, saves some memory if turned off"};
constinit cvar_t r_mipskins = {
    CVAR_SAVE, "r_mipskins", "0",
    "mipmaps model skins so they render faster in the distance and do not display noise artifacts, can cause "
    "discoloration of skins if they contain undesirable border colors"};
constinit cvar_t r_mipnormalmaps = {CVAR_SAVE, "r_mipnormalmaps", "1",
                                    "mipmaps normalmaps (turning it off looks sharper but may have aliasing)"};
static constinit cvar_t mod_generatelightmaps_unitspersample = {
    CVAR_SAVE, "mod_generatelightmaps_unitspersample", "8", "lightmap resolution"};
static constinit cvar_t mod_generatelightmaps_borderpixels = {
    CVAR_SAVE, "mod_generatelightmaps_borderpixels", "2", "extra space around polygons to prevent sampling artifacts"};
static constinit cvar_t mod_generatelightmaps_texturesize = {
    CVAR_SAVE, "mod_generatelightmaps_texturesize", "1024", "size of lightmap textures"};
static constinit cvar_t mod_generatelightmaps_lightmapsamples = {
    CVAR_SAVE, "mod_generatelightmaps_lightmapsamples", "16", "number of shadow tests done per lightmap pixel"};
static constinit cvar_t mod_generatelightmaps_vertexsamples = {
    CVAR_SAVE, "mod_generatelightmaps_vertexsamples", "16", "number of shadow tests done per vertex"};
static constinit cvar_t mod_generatelightmaps_gridsamples = {
    CVAR_SAVE, "mod_generatelightmaps_gridsamples", "64", "number of shadow tests done per lightgrid cell"};
static constinit cvar_t mod_generatelightmaps_lightmapradius = {
    CVAR_SAVE, "mod_generatelightmaps_lightmapradius", "16", "sampling area around each lightmap pixel"};
static constinit cvar_t mod_generatelightmaps_vertexradius = {
    CVAR_SAVE, "mod_generatelightmaps_vertexradius", "16", "sampling area around each vertex"};
static constinit cvar_t mod_generatelightmaps_gridradius = {
    CVAR_SAVE, "mod_generatelightmaps_gridradius", "64", "sampling area around each lightgrid cell center"};

// Mod_Init registers exactly the variables listed here, so a new model cvar needs an entry as well
// as a definition.
static cvar_t *const mod_variables[] = {
    &r_enableshadowvolumes,
    &r_mipskins,
    &r_mipnormalmaps,
    &mod_generatelightmaps_unitspersample,
    &mod_generatelightmaps_borderpixels,
    &mod_generatelightmaps_texturesize,
    &mod_generatelightmaps_lightmapsamples,
    &mod_generatelightmaps_vertexsamples,
    &mod_generatelightmaps_gridsamples,
    &mod_generatelightmaps_lightmapradius,
    &mod_generatelightmaps_vertexradius,
    &mod_generatelightmaps_gridradius,
};

// Owns both the record array and the slots of the name index, but not the models' contents, which
// live in a pool per model.
static constinit mempool_t *mod_mempool = nullptr;     // "modelinfo"
static constinit memexpandablearray_t mod_models = {};

// --- registry -------------------------------------------------------------------

// The record at index, or null for a free slot.
static model_t *Mod_At(std::size_t index)
{
    // The array stores untyped memory; the cast holds because Mod_Init sizes its records as
    // model_t.
    return static_cast<model_t *>(Mem_ExpandableArray_RecordAtIndex(&mod_models, index));
}

// Calls visit on every record with a name, in array order.
template <class F>
static void Mod_ForEachNamed(F visit)
{
    // The range is read once, so records that visit appends past the old end are not reached.
    // Walking by index also lets visit free the record it was given, as Mod_PurgeUnused does.
    const std::size_t count = Mem_ExpandableArray_IndexRange(&mod_models);
    for (std::size_t i = 0; i < count; ++i)
        if (model_t *mod = Mod_At(i); mod && mod->name[0])
            visit(mod);
}

// Decides whether a record belongs to the wanted parent. A record without a parent matches only an
// empty parentname, and one with a parent only that parent's name, so "*1" of one map is never
// taken for "*1" of another.
static bool Mod_ParentMatches(const model_t *mod, const char *parentname)
{
    // Comparing the parent's name is enough, because unloading a parent clears its contents but
    // keeps its record and name.
    const model_t *parent = mod->brush.parentmodel;
    return parent ? parentname[0] && !std::strcmp(parent->name, parentname) : !parentname[0];
}

// The records by name, open addressing in a power-of-two table of the
// "modelinfo" pool: a lookup walking every record made a map's 8,192
// sub-models quadratic. Records never move or change their name; a purge
// rebuilds the table.
struct mod_nameindex_t {
    // A null slot is empty and ends a probe.
    model_t **slots = nullptr;
    std::size_t capacity = 0;              // 0 or a power of two
    std::size_t count = 0;
};
// Starts with capacity 0, which Mod_IndexFind takes as "no records yet" and Mod_IndexAdd as a
// reason to build the first table.
static constinit mod_nameindex_t mod_names = {};

// Gives the slot where probing for a name starts. Only the name is hashed, not the parent, so all
// "*1" records share a starting slot and are told apart by Mod_ParentMatches. The capacity must
// not be 0 here, as the mask would then let any hash through.
static std::size_t Mod_NameSlot(const char *name)
{
    // 32-bit FNV-1a: xor in a byte, then multiply, wrapping on overflow.
    std::uint32_t hash = 2166136261u;
    for (const char *c = name; *c; ++c)
        hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
    // The mask equals a modulo only because the capacity is a power of two.
    return hash & (mod_names.capacity - 1);
}

// Puts a record into the first empty slot from its starting slot on, wrapping at the end. It
// neither looks for duplicates nor grows the table: the caller must know the record is new and
// that a slot is free, or the loop would not end.
static void Mod_IndexPlace(model_t *mod)
{
    std::size_t slot = Mod_NameSlot(mod->name);
    while (mod_names.slots[slot])
        slot = (slot + 1) & (mod_names.capacity - 1);
    mod_names.slots[slot] = mod;
    ++mod_names.count;
}

// Replaces the table with one of the given capacity and places all named records again. The
// capacity must be a power of two and larger than the number of records.
static void Mod_IndexRebuild(std::size_t capacity)
{
    if (mod_names.slots)
        Mem_Free(mod_names.slots);
    // The count restarts at 0 because Mod_IndexPlace counts each record again. Probing reads null
    // as empty, so the new slots have to start zeroed.
    mod_names = {static_cast<model_t **>(Mem_Alloc(mod_mempool, nullptr, capacity * sizeof(model_t *))), capacity, 0};
    Mod_ForEachNamed(Mod_IndexPlace);
}

// Enters a new record and keeps the table at most half full, so that every probe meets an empty
// slot. The record must already carry its name.
static void Mod_IndexAdd(model_t *mod)
{
    // With 64 slots the 32nd record still fits (2 * 32 = 64), while the 33rd gives 66 and doubles
    // the table to 128. The first record finds capacity 0 and builds a table of 64.
    if (2 * (mod_names.count + 1) > mod_names.capacity)
        Mod_IndexRebuild(std::max<std::size_t>(64, 2 * mod_names.capacity));
    else
        Mod_IndexPlace(mod);
}

// Follows the probe chain from the name's starting slot until name and parent both match, or until
// an empty slot shows that there is no such record.
static model_t *Mod_IndexFind(const char *name, const char *parentname)
{
    if (!mod_names.capacity)
        return nullptr;
    for (std::size_t slot = Mod_NameSlot(name); model_t *mod = mod_names.slots[slot];
         slot = (slot + 1) & (mod_names.capacity - 1))
        if (!std::strcmp(mod->name, name) && Mod_ParentMatches(mod, parentname))
            return mod;
    return nullptr;
}

// Returns the existing record or makes an empty one, and marks it used either way, which protects
// it from the next Mod_PurgeUnused.
model_t *Mod_ForName(const char *name, const char *parentname)
{
    Host_StartVideo();
    if (!name || !name[0])
        Host_Error("Mod_ForName: empty name");
    // A null parent and an empty one mean the same; Mod_ParentMatches needs a real string.
    if (!parentname)
        parentname = "";
    if (model_t *found = Mod_IndexFind(name, parentname)) {
        found->used = 1;
        return found;
    }
    // Constructing in place gives the raw array memory the default values of model_t.
    auto *mod = std::construct_at(static_cast<model_t *>(Mem_ExpandableArray_AllocRecord(&mod_models)));
    Str_SNPrintf(mod->name, sizeof(mod->name), "%s", name);
    // The name has to be set before this, as it decides the slot. The parent can follow later
    // because it is not part of the hash.
    Mod_IndexAdd(mod);
    // The parent is looked up without a parent of its own, so the recursion is one level deep. It
    // may create the parent's record, but does not load it.
    if (parentname[0])
        mod->brush.parentmodel = Mod_ForName(parentname, nullptr);
    mod->used = 1;
    return mod;
}

model_t *Mod_LoadByName(const char *name, bool crash, bool checkdisk, const char *parentname)
{
    model_t *mod = Mod_ForName(name, parentname);
    if (checkdisk || !mod->loaded)
        Mod_LoadModel(mod, crash, checkdisk);
    return mod;
}

// Frees what the model owns and returns the record to its defaults, keeping name, parent and used
// mark. The record stays valid for those who hold a pointer to it, and stays findable in the
// index.
void Mod_UnloadModel(model_t *mod)
{
    if (developer_loading.integer)
        Con_Printf("unloading model %s\n", mod->name);
    // These three are copied out because the assignment below wipes the whole record.
    char name[MAX_MODEL_NAME];
    std::memcpy(name, mod->name, sizeof(name));
    model_t *parentmodel = mod->brush.parentmodel;
    const int used = mod->used;
    // The mesh buffers go first: their pointers sit in the record and would be lost with the
    // reset.
    if (mod->mempool) {
        R_Mesh_DestroyMeshBuffer(mod->surfmesh.data_element3i_indexbuffer);
        R_Mesh_DestroyMeshBuffer(mod->surfmesh.data_element3s_indexbuffer);
        R_Mesh_DestroyMeshBuffer(mod->surfmesh.vbo_vertexbuffer);
    }
    R_FreeTexturePool(&mod->texturepool);
    Mem_FreePool(&mod->mempool);
    *mod = model_t{};
    std::memcpy(mod->name, name, sizeof(name));
    mod->brush.parentmodel = parentmodel;
    mod->used = used;
}

void Mod_ClearUsed()
{
    Mod_ForEachNamed([](model_t *mod) { mod->used = 0; });
}

// Unloads and frees each record not marked used since the last Mod_ClearUsed.
void Mod_PurgeUnused()
{
    Mod_ForEachNamed([](model_t *mod) {
        if (mod->used)
            return;
        Mod_UnloadModel(mod);
        Mem_ExpandableArray_FreeRecord(&mod_models, mod);
    });
    // The table still points at the freed records. Blanking single slots would cut probe chains
    // that run across them, so the table is rebuilt, at its old size since the number of records
    // has not grown.
    if (mod_names.capacity)
        Mod_IndexRebuild(mod_names.capacity);
}

// --- loader choice ----------------------------------------------------------------

static bool Mod_RowMatches(const mod_loaderrow_t &row, const char *name, msgbuffer_t *file)
{
    switch (row.match) {
    case MOD_MATCH_EXTENSION: {
        const char *dot = std::strrchr(name, '.');
        return dot && !strcasecmp(dot + 1, row.text);
    }
    case MOD_MATCH_MAGIC:
        return SZ_RegionFits(file, {0, row.length, 1}) && !std::memcmp(file->data, row.text, std::size_t(row.length));
    case MOD_MATCH_NAMESUFFIX: {
        const std::size_t length = std::strlen(name);
        // The length test keeps the pointer from landing before the start of a short name.
        return length >= std::size_t(row.length) && !std::strcmp(name + length - std::size_t(row.length), row.text);
    }
    case MOD_MATCH_LEVERSION:
        // A file starting with the bytes 1D 00 00 00 reads as 29 and matches the Z1BSP row.
        return SZ_RegionFits(file, {0, 1, 4}) && Bytes_GetLittleLong(file->data) == row.version;
    }
    return false;
}

// Only the name and the leading bytes matter for the choice, so nothing is parsed here.
const mod_loaderrow_t *Mod_ChooseLoader(const char *name, const unsigned char *data, std::int64_t length)
{
    msgbuffer_t file;
    // The length is capped at 2^30 so that it fits the buffer's int size. The const is cast away
    // only to meet the parameter type; the row tests just read.
    SZ_InitReadBuffer(&file, const_cast<unsigned char *>(data), int(std::min<std::int64_t>(length, 1 << 30)));
    for (const mod_loaderrow_t &row : mod_loaders)
        if (Mod_RowMatches(row, name, &file))
            return &row;
    return nullptr;
}

// --- steps after a load -------------------------------------------------------------

// Environment-mapped first layers need normals; deforms need normals, and
// autosprites tangents too.
static void Mod_SetNormalAndTangentNeeds(model_t *mod)
{
    mod->wantnormals = mod->wanttangents = 0;
    for (int i = 0; i < mod->num_textures; ++i) {
        const texture_t &texture = mod->data_textures[i];
        if (texture.materialpass && texture.materialpass->tcgen.tcgen == Z3TCGEN_ENVIRONMENT)
            mod->wantnormals = 1;
        for (const z3shaderdeforminfo_t &deform : texture.deforms) {
            if (deform.deform == Z3DEFORM_AUTOSPRITE) {
                // Nothing further in this texture can add a need, so its other deforms are
                // skipped.
                mod->wantnormals = mod->wanttangents = 1;
                break;
            }
            if (deform.deform)
                mod->wantnormals = 1;
        }
    }
}

void Mod_Scene_ClampToPoses(const model_t *mod, animscene_t *scene, int first, int count)
{
    // The range is bent into the poses rather than refused: with 10 poses, first 8 and count 5
    // give frames 8 and 9, and first 20 gives frame 9 alone. Without poses num_poses - 1 is -1,
    // which the outer max lifts to 0.
    scene->firstframe = std::max(0, first >= 0 ? std::min(first, mod->num_poses - 1) : 0);
    scene->framecount = count >= 1 ? std::min(count, mod->num_poses - scene->firstframe) : 1;
}

// Scene i of a framegroups line, clamped to the model's poses.
static void Mod_FrameGroups_Store(const model_t *mod, animscene_t *scene, int i, int first, int count,
                                  float framerate, bool loop, const char *name)
{
    if (name[0])
        Str_SNPrintf(scene->name, sizeof(scene->name), "%s", name);
    else
        Str_SNPrintf(scene->name, sizeof(scene->name), "groupified_%d_anim", i);
    Mod_Scene_ClampToPoses(mod, scene, first, count);
    // The floor of 1 also covers a rate of 0, a negative one, or a word that is not a number.
    scene->framerate = std::max(framerate, 1.0f);
    scene->loop = loop ? 1 : 0;
}

// Reads one scene per line and can run twice over the same text: with null scenes to count, then
// with an array of that size to fill. Both runs count by the same rules, so the second cannot
// write past the array. "0 10" gives 10 frames from frame 0 at 20 per second, looping; "10 5 15 0
// run" gives 5 frames from frame 10 at 15 per second, not looping, named "run".
int Mod_FrameGroups_Parse(const model_t *mod, const char *text, animscene_t *scenes)
{
    constexpr int MAXWORDS = 5;            // first frame, count, rate, loop flag, name
    int numscenes = 0;
    const char *cursor = text;
    for (bool more = true; more;) {
        // Cleared for each line, so a missing fifth word reads as an empty name.
        char words[MAXWORDS][64] = {};
        int numwords = 0;
        // The loop ends at a newline or at the end of the text. Only the latter clears more, so a
        // last line without a newline is still handled before the outer loop stops.
        while ((more = Token_ParseBasic(&cursor, true, false, true)) && std::strcmp(token_buffer, "\n"))
            if (numwords < MAXWORDS)
                Str_SNPrintf(words[numwords++], sizeof(words[0]), "%s", token_buffer);
        // Blank lines take no scene number.
        if (numwords == 0)
            continue;
        if (numwords == 1) {
            Con_Printf("framegroups file: missing number of frames\n");
            continue;
        }
        if (scenes)
            Mod_FrameGroups_Store(mod, &scenes[numscenes], numscenes, std::atoi(words[0]), std::atoi(words[1]),
                                  numwords > 2 ? float(std::atof(words[2])) : 20.0f,
                                  numwords > 3 ? std::atoi(words[3]) != 0 : true, words[4]);
        ++numscenes;
    }
    return numscenes;
}

static void Mod_FreeBlock(void *block)
{
    if (block)
        Mem_Free(block);
}

using mod_block_t = std::unique_ptr<unsigned char, decltype(&Mod_FreeBlock)>;

// Looks for a text named after the whole model name, so "a.mdl" uses "a.mdl.framegroups", and
// replaces the scenes the loader set up. With no file or no scene in it, the loader's scenes stay.
static void Mod_LoadFrameGroups(model_t *mod)
{
    char name[1024];
    Str_SNPrintf(name, sizeof(name), "%s.framegroups", mod->name);
    const mod_block_t text(FS_LoadVirtualFile(name, temp_pool, true, nullptr), Mod_FreeBlock);
    if (!text)
        return;
    const char *chars = reinterpret_cast<const char *>(text.get());
    const int count = Mod_FrameGroups_Parse(mod, chars, nullptr);
    if (!count) {
        Con_Printf("no scene found in framegroups file, aborting\n");
        return;
    }
    mod->numframes = count;
    // Allocated in the model's own pool, so the scenes go away with Mod_UnloadModel.
    mod->animscenes =
        static_cast<animscene_t *>(Mem_Alloc(mod->mempool, nullptr, sizeof(animscene_t) * std::size_t(count), 16));
    Mod_FrameGroups_Parse(mod, chars, mod->animscenes);
}

// The per-vertex arrays of a mesh in vertex-buffer order, with their sizes.
struct mod_vertexarray_t {
    const void *data;
    std::size_t bytespervertex;
    int *offset;
};

// Builds the GPU buffers from the arrays of loadmodel's mesh. Buffers that exist are kept, so a
// loader may make its own before this step.
void Mod_BuildVBOs()
{
    model_mesh_t &mesh = loadmodel->surfmesh;
    if (!mesh.num_vertices)
        return;
    const std::size_t numindices = std::size_t(mesh.num_triangles) * 3;
    // The 32-bit indices count as the right ones; 16-bit entries that differ are reported and
    // overwritten.
    if (gl_paranoid.integer && mesh.data_element3s && mesh.data_element3i)
        for (std::size_t i = 0; i < numindices; ++i)
            if (mesh.data_element3s[i] != mesh.data_element3i[i]) {
                Con_Printf("Mod_BuildVBOs: element %u is incorrect (%u should be %u)\n", unsigned(i),
                           unsigned(mesh.data_element3s[i]), unsigned(mesh.data_element3i[i]));
                mesh.data_element3s[i] = static_cast<std::uint16_t>(mesh.data_element3i[i]);
            }
    if (mesh.data_element3s && !mesh.data_element3s_indexbuffer)
        mesh.data_element3s_indexbuffer = R_Mesh_CreateMeshBuffer(mesh.data_element3s, numindices * 2, loadmodel->name,
                                                                  true, false, false, true);
    // The 32-bit index buffer is made only for a mesh without 16-bit indices.
    if (mesh.data_element3i && !mesh.data_element3i_indexbuffer && !mesh.data_element3s)
        mesh.data_element3i_indexbuffer = R_Mesh_CreateMeshBuffer(mesh.data_element3i, numindices * 4, loadmodel->name,
                                                                  true, false, false, false);
    if (mesh.vbo_vertexbuffer)
        return;
    // Each row pairs an array with the offset field it fills; the byte sizes are the components
    // per vertex times 4 for floats and 1 for bytes.
    const mod_vertexarray_t arrays[] = {
        {mesh.data_vertex3f, 12, &mesh.vbooffset_vertex3f},
        {mesh.data_svector3f, 12, &mesh.vbooffset_svector3f},
        {mesh.data_tvector3f, 12, &mesh.vbooffset_tvector3f},
        {mesh.data_normal3f, 12, &mesh.vbooffset_normal3f},
        {mesh.data_texcoordtexture2f, 8, &mesh.vbooffset_texcoordtexture2f},
        {mesh.data_texcoordlightmap2f, 8, &mesh.vbooffset_texcoordlightmap2f},
        {mesh.data_lightmapcolor4f, 16, &mesh.vbooffset_lightmapcolor4f},
        {mesh.data_skeletalindex4ub, 4, &mesh.vbooffset_skeletalindex4ub},
        {mesh.data_skeletalweight4ub, 4, &mesh.vbooffset_skeletalweight4ub},
    };
    const std::size_t numvertices = std::size_t(mesh.num_vertices);
    std::size_t size = 0;
    // The arrays lie one after another, not interleaved. 100 vertices with only positions, normals
    // and texture coordinates get the offsets 0, 1200 and 2400 and a size of 3200 bytes. An absent
    // array takes no room and its offset is left alone.
    for (const mod_vertexarray_t &array : arrays)
        if (array.data) {
            *array.offset = int(size);
            size += array.bytespervertex * numvertices;
        }
    // A scratch copy that is freed on return; a size of 0 is raised to 1 so that the request is
    // never empty.
    const mod_block_t block(static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, size ? size : 1)),
                            Mod_FreeBlock);
    // Must walk the same table under the same condition as the sizing loop, as it relies on the
    // offsets set there.
    for (const mod_vertexarray_t &array : arrays)
        if (array.data)
            std::memcpy(block.get() + *array.offset, array.data, array.bytespervertex * numvertices);
    mesh.vbo_vertexbuffer = R_Mesh_CreateMeshBuffer(block.get(), size, loadmodel->name, false, false, false, false);
}

// --- loading ----------------------------------------------------------------------

static void Mod_Null_Draw(render_entity_t *)
{
}

// Fills the record for the built-in name "null", which has no file: a box of zero size and a draw
// function that does nothing.
static void Mod_LoadNull(model_t *mod)
{
    if (mod->mempool)
        Mod_UnloadModel(mod);
    if (developer_loading.integer)
        Con_Printf("loading model %s\n", mod->name);
    for (float *v : {mod->normalmins, mod->normalmaxs, mod->yawmins, mod->yawmaxs, mod->rotatedmins, mod->rotatedmaxs})
        std::fill_n(v, 3, 0.0f);
    mod->modeldatatypestring = "null";
    mod->Draw = Mod_Null_Draw;
    mod->numframes = 2;
    mod->numskins = 1;
    mod->loaded = 1;
    mod->used = 1;
    // Lies outside the 16-bit range, so it cannot equal the CRC of a real file.
    mod->crc = 0xFFFFFFFF;
    mod->type = mod_null;
}

// A pushed loading-screen item, popped without a redraw however the load ends.
class mod_loadingitem_t {
public:
    mod_loadingitem_t(const char *name, float share, bool redraw) { SCR_PushLoadingScreen(redraw, name, share); }
    ~mod_loadingitem_t() { SCR_PopLoadingScreen(false); }
    // Copying is off because a second owner would pop the loading screen twice.
    mod_loadingitem_t(const mod_loadingitem_t &) = delete;
    mod_loadingitem_t &operator=(const mod_loadingitem_t &) = delete;
};

// Sets the values a load starts from. The 16-unit box and radius remain when no file is found or
// no loader takes it, so such a model still has an extent.
static void Mod_ResetForLoad(model_t *mod, std::uint32_t crc)
{
    mod->crc = crc;
    mod->loaded = 0;
    mod->used = 1;
    mod->lightmapscale = 1;
    mod->radius = 16;
    for (float *mins : {mod->normalmins, mod->yawmins, mod->rotatedmins})
        std::fill_n(mins, 3, -16.0f);
    for (float *maxs : {mod->normalmaxs, mod->yawmaxs, mod->rotatedmaxs})
        std::fill_n(maxs, 3, 16.0f);
}

// Hands the file to the first matching loader, then runs the steps every
// loaded model takes. The file block is freed before the steps.
static void Mod_LoadFromFile(model_t *mod, mod_block_t file, std::int64_t filesize)
{
    mod->mempool = Mem_AllocPool(mod->name, 0, nullptr);
    // Set before the loader runs, since Mod_BuildVBOs below takes its mesh from here and not from
    // a parameter.
    loadmodel = mod;
    const mod_loaderrow_t *row = Mod_ChooseLoader(mod->name, file.get(), filesize);
    if (row && row->load)
        row->load(mod, file.get(), file.get() + filesize);
    else
        Con_Printf("Mod_LoadModel: model \"%s\" is of unknown/unsupported type\n", mod->name);
    // The loader must have copied what it needs, as pointers into the file end here.
    file.reset();
    Mod_SetNormalAndTangentNeeds(mod);
    Mod_LoadFrameGroups(mod);
    Mod_BuildVBOs();
}

// Brings a record up to date with its file. Without checkdisk a loaded model returns at once; with
// it, the file is read and reloaded only if its CRC changed. The crash flag does no more than
// print a message when the file is missing.
model_t *Mod_LoadModel(model_t *mod, bool crash, bool checkdisk)
{
    mod->used = 1;
    // Sub-model names stand for no file, so there is nothing to read for them.
    if (mod->name[0] == '*')
        return mod;
    if (!std::strcmp(mod->name, "null")) {
        if (!mod->loaded)
            Mod_LoadNull(mod);
        return mod;
    }
    if (mod->loaded && !checkdisk)
        return mod;
    if (mod->loaded)
        Con_DevPrintf("checking model %s\n", mod->name);
    std::int64_t filesize = 0;
    mod_block_t file(FS_LoadVirtualFile(mod->name, temp_pool, true, &filesize), Mod_FreeBlock);
    std::uint32_t crc = 0;
    if (file) {
        crc = CRC16_Block(file.get(), std::size_t(filesize));
        // Clearing loaded sends a changed file on to the reload below.
        if (crc != mod->crc)
            mod->loaded = 0;
        if (mod->loaded)
            return mod;                    // unchanged on disk
    } else if (mod->loaded) {
        return mod;                        // gone from disk: the loaded model stays
    }
    if (developer_loading.integer)
        Con_Printf("loading model %s\n", mod->name);
    const mod_loadingitem_t item(mod->name, 1, true);
    // A model that gets this far has loaded at 0, so the pool left by an earlier load is what asks
    // for the unload.
    if (mod->loaded || mod->mempool)
        Mod_UnloadModel(mod);
    Mod_ResetForLoad(mod, crc);
    // The shaders are loaded on first need, and again after Mod_Shutdown has freed them.
    if (!Mod_Z3ShadersLoaded())
        Mod_LoadZ3Shaders();
    if (file)
        Mod_LoadFromFile(mod, std::move(file), filesize);
    else if (crash)
        Con_Printf("Mod_LoadModel: %s not found\n", mod->name);
    // Set even when the file was missing or of unknown type, so that later requests without
    // checkdisk do not try again.
    mod->loaded = 1;
    return mod;
}

// --- renderer module ------------------------------------------------------------------

void Mod_Start()
{
    const mod_loadingitem_t outer("Loading models", 1, false);
    int count = 0;
    const auto wanted = [](const model_t *mod) { return mod->name[0] != '*' && mod->used; };
    // Counted beforehand so that each model gets an equal share of the progress bar: with 4 wanted
    // models, 0.25 each.
    Mod_ForEachNamed([&](model_t *mod) { count += wanted(mod); });
    Mod_ForEachNamed([&](model_t *mod) {
        if (!wanted(mod))
            return;
        const mod_loadingitem_t item(mod->name, 1.0f / float(count), true);
        Mod_LoadModel(mod, true, false);
    });
}

// Empties the models but keeps their records, so pointers to them stay valid and Mod_Start can
// load them again.
void Mod_Shutdown()
{
    Mod_ForEachNamed([](model_t *mod) {
        if (mod->loaded || mod->mempool)
            Mod_UnloadModel(mod);
    });
    Mod_FreeZ3Shaders();
    Mod_Skeletal_FreeScratch();
}

// Touches the skin frames held by the material passes and the two sky frames of a model; empty
// pass slots are skipped.
static void Mod_TouchSkinFrames(model_t *mod)
{
    for (int i = 0; i < mod->num_textures; ++i)
        for (material_pass_t *pass : mod->data_textures[i].passes)
            if (pass)
                for (int f = 0; f < pass->numframes; ++f)
                    R_SkinFrame_Touch(pass->skinframes[f]);
    R_SkinFrame_Touch(mod->brush.solidskyskinframe);
    R_SkinFrame_Touch(mod->brush.alphaskyskinframe);
}

// Resets the stain samples of each surface that has them to 255 and flags the surface for a
// lightmap update.
static void Mod_ClearStains(model_t *mod)
{
    for (int i = 0; i < mod->num_surfaces; ++i) {
        const mod_lightmapinfo_t *info = mod->data_surfaces[i].lightmapinfo;
        if (!info || !info->stainsamples)
            continue;
        // One sample per 16 units plus one at the far edge: extents of 32 by 48 give 3 * 4 = 12
        // samples, or 36 bytes at 3 bytes each.
        const std::size_t samples =
            std::size_t((info->extents[0] >> 4) + 1) * std::size_t((info->extents[1] >> 4) + 1);
        std::memset(info->stainsamples, 255, samples * 3);
        if (mod->brush.lightmapupdateflags)
            mod->brush.lightmapupdateflags[i] = 1;
    }
}

// Touches the skin frames on every map change, while the stains are reset only if the cvar asks
// for it.
void Mod_NewMap()
{
    Mod_ForEachNamed([](model_t *mod) {
        if (mod->mempool)
            Mod_TouchSkinFrames(mod);
    });
    if (!cl_stainmaps_clearonload.integer)
        return;
    Mod_ForEachNamed([](model_t *mod) {
        if (mod->mempool && mod->data_surfaces)
            Mod_ClearStains(mod);
    });
}

void Mod_RenderInit()
{
    R_RegisterModule("Models", Mod_Start, Mod_Shutdown, Mod_NewMap, nullptr, nullptr);
}

// --- commands ---------------------------------------------------------------------------

static void Mod_Print_f()
{
    Con_Printf("Loaded models:\n");
    Mod_ForEachNamed([](const model_t *mod) {
        if (mod->name[0] == '*')
            return;
        // Rounds up, so 1025 bytes show as 2K; a model without a pool shows 0K.
        const int kilobytes = mod->mempool ? int((mod->mempool->totalsize + 1023) / 1024) : 0;
        if (mod->brush.numsubmodels)
            Con_Printf("%4iK %s (%i submodels)\n", kilobytes, mod->name, mod->brush.numsubmodels);
        else
            Con_Printf("%4iK %s\n", kilobytes, mod->name);
    });
}

static void Mod_Precache_f()
{
    if (Cmd_Argc() != 2) {
        Con_Printf("usage: modelprecache <filename>\n");
        return;
    }
    const char *name = Cmd_Argv(1);
    // A "*N" name needs a parent, for which the client's model name 1 is used; Mod_LoadModel then
    // just marks that record used. For other names the disk check is on, so repeating the command
    // picks up a changed file.
    Mod_LoadModel(Mod_ForName(name, name[0] == '*' ? cl.model_name[1] : nullptr), false, true);
}

void Mod_Init()
{
    // The pool comes first because the record array is made in it.
    mod_mempool = Mem_AllocPool("modelinfo", 0, nullptr);
    Mem_ExpandableArray_NewArray(&mod_models, mod_mempool, sizeof(model_t), 16);
    mod_names = {};                        // its table was in the last pool
    loadmodel = nullptr;
    Mod_BrushInit();
    Mod_SpriteInit();
    Mod_Alias_Init();
    for (cvar_t *var : mod_variables)
        Cvar_RegisterVariable(var);
    Cmd_AddConsoleCommand("modellist", Mod_Print_f, "prints a list of loaded models");
    Cmd_AddConsoleCommand("modelprecache", Mod_Precache_f, "load a model");
    Cmd_AddConsoleCommand("modeldecompile", Mod_Decompile_f, "exports a model in several formats for editing purposes");
    Cmd_AddConsoleCommand("mod_generatelightmaps", Mod_GenerateLightmaps_f, "rebuilds lighting on current worldmodel");
}

// Derives the yaw box, the rotated box and the radii. Turning about z leaves the height alone, so
// the yaw box keeps the normal box's z range. With yawradius 20, radius 30 and z from -24 to 32,
// the yaw box is (-20, -20, -24) to (20, 20, 32), the rotated box reaches 30 each way and radius2
// is 900.
void Mod_SetRotatedBounds(model_t *mod, float yawradius, float radius)
{
    const float yawmins[3] = {-yawradius, -yawradius, mod->normalmins[2]};
    const float yawmaxs[3] = {yawradius, yawradius, mod->normalmaxs[2]};
    std::copy_n(yawmins, 3, mod->yawmins);
    std::copy_n(yawmaxs, 3, mod->yawmaxs);
    std::fill_n(mod->rotatedmins, 3, -radius);
    std::fill_n(mod->rotatedmaxs, 3, radius);
    mod->radius = radius;
    mod->radius2 = radius * radius;
}
