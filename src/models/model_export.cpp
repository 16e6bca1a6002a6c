// model_export.cpp - the modeldecompile content tool: OBJ and MTL for every
// model with triangles, SMD files, build scripts and framegroups for skeletal
// models. Names read from the model reach file names and script lines, so
// they are cleaned before use.
#include "models/model_export.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "client/client.h"
#include "core/cmd.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/mathlib.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "models/model_skeletal.h"

namespace {

// Size of the first block, taken by the first print rather than when the text is declared.
constexpr std::size_t DECOMPILE_FIRSTBLOCK = 1 << 20;
constexpr int DECOMPILE_NAMESIZE = 256;       // model and base names
constexpr int DECOMPILE_PATHSIZE = 384;       // base name of a submodel
constexpr int DECOMPILE_FILESIZE = 512;       // base name with a suffix
constexpr int DECOMPILE_MAXMATERIALS = 256;
constexpr int DECOMPILE_MATERIALNAME = 128;
constexpr int DECOMPILE_SCRIPTSIZE = 16384;
// A line that starts right at the limit still has 101 bytes, 100 characters and the terminator; a
// longer one is cut.
constexpr int DECOMPILE_SCRIPTLIMIT = 16283;   // no line starts beyond this

// Text in a pool block that doubles whenever it is half full.
struct decompile_text_t {
    char *data = nullptr;
    std::size_t length = 0;
    std::size_t size = 0;
};

// A build script or the framegroups text: a fixed buffer, later lines dropped.
struct decompile_script_t {
    char text[DECOMPILE_SCRIPTSIZE] = {};
    int length = 0;
};

// Distinct names met while the MTL is written; at 256 names of 128 bytes it takes 32 KiB and is
// kept on the heap.
struct decompile_materials_t {
    char names[DECOMPILE_MAXMATERIALS][DECOMPILE_MATERIALNAME] = {};
    int count = 0;
};

}  // namespace

// Copies only the finished length, so what a cut-off print left behind is discarded and printed
// again by the caller.
static void Mod_Decompile_Grow(decompile_text_t &text)
{
    const std::size_t size = text.size ? 2 * text.size : DECOMPILE_FIRSTBLOCK;
    char *data = static_cast<char *>(Mem_Alloc(temp_pool, nullptr, size, 16));
    if (text.data) {
        std::memcpy(data, text.data, text.length);
        Mem_Free(text.data);
    }
    text.data = data;
    text.size = size;
}

// Doubling at half full means most lines fit at the first try: with 1 MiB allocated, a print at
// length 524288 first moves the text to 2 MiB. A line that still doesn't fit is formatted again
// after each further doubling.
[[gnu::format(printf, 2, 3)]] static void Mod_Decompile_Printf(decompile_text_t &text, const char *fmt, ...)
{
    if (!text.data || text.length >= text.size / 2)
        Mod_Decompile_Grow(text);
    for (;;) {
        va_list args;
        // The argument list is restarted in each round because vsnprintf uses it up.
        va_start(args, fmt);
        const int n = std::vsnprintf(text.data + text.length, text.size - text.length, fmt, args);
        va_end(args);
        if (n < 0)
            return;
        // Strictly less, because the terminator needs a byte too. On a cut-off print length stays
        // put and the next round overwrites the partial line.
        if (std::size_t(n) < text.size - text.length) {
            text.length += std::size_t(n);
            return;
        }
        Mod_Decompile_Grow(text);
    }
}

// Resetting the fields makes a second call harmless and lets the text be used again.
static void Mod_Decompile_Free(decompile_text_t &text)
{
    if (text.data)
        Mem_Free(text.data);
    text = {};
}

static bool Mod_Decompile_Write(const char *name, const char *data, std::size_t length)
{
    return FS_WriteFile(name, std::as_bytes(std::span(data, length)));
}

[[gnu::format(printf, 2, 3)]] static void Mod_Decompile_ScriptPrintf(decompile_script_t &script, const char *fmt,
                                                                     ...)
{
    if (script.length > DECOMPILE_SCRIPTLIMIT)
        return;
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(script.text + script.length, sizeof(script.text) - script.length, fmt, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not what it stored. A line of 150 characters at
    // 16283 would put length at 16433, outside the buffer; the clamp makes it 16383, and the check
    // above then drops later lines.
    if (n > 0)
        script.length = std::min(script.length + n, int(sizeof(script.text)) - 1);
}

// Slashes, spaces and quotes turn into '_', so the result is one path component and one word in a
// script: "run/fast 1" becomes "run_fast_1". A UTF-8 character gives one '_' per byte. outsize
// must be at least 1, since the terminator is written in any case.
void Mod_Decompile_SafeFileName(const char *in, char *out, int outsize)
{
    int i = 0;
    for (; in[i] && i < outsize - 1; i++) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-' || c == '.';
        out[i] = keep ? char(c) : '_';
    }
    out[i] = 0;
}

// A name from the model with control characters made '_', so that it stays
// on its own line of the text it is written into.
static void Mod_Decompile_CleanName(const char *name, char *out, int outsize)
{
    int i = 0;
    for (; name[i] && i < outsize - 1; i++) {
        // Without the unsigned cast, bytes from 128 up would be negative where char is signed and
        // would be replaced as control characters.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        out[i] = c < 32 || c == 127 ? '_' : char(c);
    }
    out[i] = 0;
}

// The surface's material name, cleaned, or fallback.
static void Mod_Decompile_MaterialName(const model_surface_t *surface, const char *fallback, char *out, int outsize)
{
    // A missing texture and an empty name both select the fallback. The MTL and OBJ writers pass
    // buffers of equal size and the same fallback, so a long name is cut alike and newmtl and
    // usemtl still agree.
    Mod_Decompile_CleanName(surface->texture && surface->texture->name[0] ? surface->texture->name : fallback, out,
                            outsize);
}

static bool Mod_Decompile_AddMaterial(decompile_materials_t &materials, const char *name)
{
    for (int i = 0; i < materials.count; i++)
        if (!std::strcmp(materials.names[i], name))
            return false;
    if (materials.count >= DECOMPILE_MAXMATERIALS)
        return false;
    std::snprintf(materials.names[materials.count++], DECOMPILE_MATERIALNAME, "%s", name);
    return true;
}

static void Mod_Decompile_SMDSkeleton(decompile_text_t &text, const model_t *model, int firstpose, int numposes)
{
    for (int t = 0; t < numposes; t++) {
        Mod_Decompile_Printf(text, "time %i\n", t);
        for (int b = 0; b < model->num_bones; b++) {
            mat4_t m;
            // A pose is seven shorts per bone, with all bones of a frame together: with 20 bones,
            // bone 2 of pose 3 starts at 7 * (3 * 20 + 2) = 434. The product is widened first so
            // that long animations don't overflow an int.
            Mat4_FromShortPose(&m, model->data_poses7s + 7 * (std::size_t(firstpose + t) * model->num_bones + b),
                               model->num_posescale);
            vec3_t forward, left, up, origin, angles;
            Mat4_ToVectors(&m, forward, left, up, origin);
            Angles_FromVectors(angles, forward, up, 0);
            // Moves angles of half a turn or more to the negative side: 270 becomes -90 and 180
            // becomes -180.
            for (float &a : angles)
                if (a >= 180)
                    a -= 360;
            constexpr float RADIANS = 0.017453292f;
            // SMD wants radians around x, y and z, which are roll, pitch and yaw here, hence the
            // order 2, 0, 1.
            Mod_Decompile_Printf(text, "%3i %f %f %f %f %f %f\n", b, origin[0], origin[1], origin[2],
                                 angles[2] * RADIANS, angles[0] * RADIANS, angles[1] * RADIANS);
        }
    }
    Mod_Decompile_Printf(text, "end\n");
}

static void Mod_Decompile_SMDCorner(decompile_text_t &text, const model_t *model, int v)
{
    const model_mesh_t &mesh = model->surfmesh;
    const float *p = mesh.data_vertex3f + 3 * v;
    const float *n = mesh.data_normal3f + 3 * v;
    const float *st = mesh.data_texcoordtexture2f + 2 * v;
    // A value below num_bones is a bone by itself; from there on it selects a blend. With 30
    // bones, 34 means data_blends[4]. A mesh without blend data hangs on bone 0.
    const int blendindex = mesh.data_vertexblend ? mesh.data_vertexblend[v] : 0;
    int bone = blendindex;
    int weights = 1;
    const skeletal_blend_t *blend = nullptr;
    if (blendindex >= model->num_bones && blendindex - model->num_bones < mesh.num_blends) {
        blend = mesh.data_blends + (blendindex - model->num_bones);
        bone = blend->index[0];
        // Counts up to the last influence in use, keeping gaps: 200, 0, 55, 0 gives 3 weights, the
        // second of them 0.
        for (int k = 0; k < 4; k++)
            if (blend->influence[k])
                weights = k + 1;
    }
    Mod_Decompile_Printf(text, "%3i %f %f %f %f %f %f %f %f", bone, p[0], p[1], p[2], n[0], n[1], n[2], st[0],
                         1 - st[1]);
    // The leading bone number is enough for a single weight; the list is added only for two or
    // more. Influences are bytes, so 255 is written as 1.
    if (blend && weights > 1) {
        Mod_Decompile_Printf(text, " %i", weights);
        for (int k = 0; k < weights; k++)
            Mod_Decompile_Printf(text, " %i %f", blend->index[k], blend->influence[k] / 255.0f);
    }
    Mod_Decompile_Printf(text, "\n");
}

static int Mod_Decompile_SMDTriangles(decompile_text_t &text, const model_t *model)
{
    int written = 0;
    Mod_Decompile_Printf(text, "triangles\n");
    for (int s = 0; s < model->num_surfaces; s++) {
        const model_surface_t *surface = model->data_surfaces + s;
        char material[DECOMPILE_MATERIALNAME];
        Mod_Decompile_MaterialName(surface, "default.bmp", material, sizeof(material));
        for (int t = surface->num_firsttriangle; t < surface->num_firsttriangle + surface->num_triangles; t++) {
            const int *e = model->surfmesh.data_element3i + 3 * t;
            Mod_Decompile_Printf(text, "%s\n", material);
            // The corners go out backwards, which turns the winding around. The OBJ export gets
            // the same effect by exchanging two corners.
            for (int k = 2; k >= 0; k--)
                Mod_Decompile_SMDCorner(text, model, e[k]);
            written++;
        }
    }
    Mod_Decompile_Printf(text, "end\n");
    return written;
}

// Writes the sections nodes, skeleton and, on request, triangles, with bones listed first because
// the other two refer to them by number. The pose range is clipped to the stored ones: 10 poses
// from 35 in a model of 40 leave 5.
void Mod_Decompile_WriteSMD(const model_t *model, const char *filename, int firstpose, int numposes,
                            bool writetriangles)
{
    // Scene frames past the stored poses have no pose data to write.
    if (firstpose < 0 || firstpose >= model->num_poses)
        numposes = 0;
    else
        numposes = std::min(numposes, model->num_poses - firstpose);
    decompile_text_t text;
    Mod_Decompile_Printf(text, "version 1\nnodes\n");
    for (int b = 0; b < model->num_bones; b++) {
        // As large as the bone's own name field, so cleaning does not shorten the name.
        char name[sizeof(model->data_bones[b].name)];
        Mod_Decompile_CleanName(model->data_bones[b].name, name, sizeof(name));
        Mod_Decompile_Printf(text, "%3i \"%s\" %3i\n", b, name, model->data_bones[b].parent);
    }
    Mod_Decompile_Printf(text, "end\nskeleton\n");
    // Scene counts may come from the difference of two first frames, so a negative one is treated
    // as no poses.
    Mod_Decompile_SMDSkeleton(text, model, firstpose, std::max(numposes, 0));
    const int triangles = writetriangles ? Mod_Decompile_SMDTriangles(text, model) : 0;
    Mod_Decompile_Write(filename, text.data, text.length);
    Con_Printf("Wrote %s (%i bytes, %i nodes, %i frames, %i triangles)\n", filename, int(text.length),
               model->num_bones, std::max(numposes, 0), triangles);
    Mod_Decompile_Free(text);
}

static void Mod_Decompile_WriteMTL(const model_t *model, const char *modelname, const char *mtlname,
                                   decompile_materials_t &materials, int &vertices, int &triangles)
{
    decompile_text_t text;
    Mod_Decompile_Printf(text, "# mtllib for %s exported by glimmerfen engine\n", modelname);
    for (int s = 0; s < model->num_surfaces; s++) {
        const model_surface_t *surface = model->data_surfaces + s;
        // Counted ahead of the material check, so surfaces that share a material are still in the
        // totals.
        vertices += surface->num_vertices;
        triangles += surface->num_triangles;
        char material[DECOMPILE_MATERIALNAME];
        Mod_Decompile_MaterialName(surface, "default", material, sizeof(material));
        if (!Mod_Decompile_AddMaterial(materials, material))
            continue;
        // ".tga" is added unless the name already contains it: material wall gets map_Kd wall.tga.
        Mod_Decompile_Printf(text,
                             "newmtl %s\nNs 96.078431\nKa 0 0 0\nKd 0.64 0.64 0.64\nKs 0.5 0.5 0.5\nNi 1\nd 1\n"
                             "illum 2\nmap_Kd %s%s\n\n",
                             material, material, std::strstr(material, ".tga") ? "" : ".tga");
    }
    Mod_Decompile_Write(mtlname, text.data, text.length);
    Mod_Decompile_Free(text);
}

static void Mod_Decompile_OBJObject(decompile_text_t &text, const model_t *model, const model_t *object, bool swizzle)
{
    for (int i = 0; i < object->nummodelsurfaces; i++) {
        // A submodel holds no triangles of its own here: its surface numbers, from the sorted list
        // or else a contiguous range, index the surfaces of the exported model.
        const int s = object->sortedmodelsurfaces ? object->sortedmodelsurfaces[i] : object->firstmodelsurface + i;
        const model_surface_t *surface = model->data_surfaces + s;
        char material[DECOMPILE_MATERIALNAME];
        Mod_Decompile_MaterialName(surface, "default", material, sizeof(material));
        Mod_Decompile_Printf(text, "usemtl %s\n", material);
        for (int t = surface->num_firsttriangle; t < surface->num_firsttriangle + surface->num_triangles; t++) {
            const int *e = model->surfmesh.data_element3i + 3 * t;
            // OBJ counts from 1. Triangle 4 5 6 becomes 5 7 6, with the winding turned; when y and
            // z are swapped, the mirroring already turns it, and 5 6 7 is written.
            const int a = e[0] + 1, b = swizzle ? e[1] + 1 : e[2] + 1, c = swizzle ? e[2] + 1 : e[1] + 1;
            Mod_Decompile_Printf(text, "f %i/%i/%i %i/%i/%i %i/%i/%i\n", a, a, a, b, b, b, c, c, c);
        }
    }
}

static void Mod_Decompile_WriteOBJ(const model_t *model, const char *modelname, const char *objname,
                                   const char *mtlname, int vertices, int triangles, int materials)
{
    const model_mesh_t &mesh = model->surfmesh;
    // Read once, so that the vertices and the faces use the same orientation.
    const bool swizzle = mod_obj_orientation.integer != 0;
    decompile_text_t text;
    Mod_Decompile_Printf(text, "# model exported from %s by glimmerfen engine\n# %i vertices, %i faces, %i surfaces\n"
                               "mtllib %s\n",
                         modelname, vertices, triangles, model->num_surfaces, mtlname);
    // OBJ vertex numbers run through the whole file, so the vertices are written once, ahead of
    // the objects that share them.
    for (int v = 0; v < mesh.num_vertices; v++) {
        const float *p = mesh.data_vertex3f + 3 * v;
        const float *n = mesh.data_normal3f + 3 * v;
        const float *st = mesh.data_texcoordtexture2f + 2 * v;
        const int y = swizzle ? 2 : 1, z = swizzle ? 1 : 2;
        Mod_Decompile_Printf(text, "v %f %f %f\nvn %f %f %f\nvt %f %f\n", p[0], p[y], p[z], n[0], n[y], n[z], st[0],
                             1 - st[1]);
    }
    // A model without submodels is exported as a single object 0. A null submodel still gets its
    // "o" line, which keeps the object numbers equal to the submodel numbers.
    const int objects = std::max(model->brush.numsubmodels, 1);
    for (int i = 0; i < objects; i++) {
        Mod_Decompile_Printf(text, "o %i\n", i);
        const model_t *object = model->brush.numsubmodels ? model->brush.submodels[i] : model;
        if (object)
            Mod_Decompile_OBJObject(text, model, object, swizzle);
    }
    Mod_Decompile_Write(objname, text.data, text.length);
    Con_Printf("Wrote %s (%i bytes, %i vertices, %i faces, %i surfaces with %i distinct textures)\n", objname,
               int(text.length), vertices, triangles, model->num_surfaces, materials);
    Mod_Decompile_Free(text);
}

// A scene name without its trailing digits (unless it is all digits), then
// without one trailing underscore.
static void Mod_Decompile_SceneBaseName(const char *name, char *out, int outsize)
{
    int length = int(std::strlen(name));
    int end = length;
    // "run_12" and "run12" both end as "run", "123" stays whole, and "run__1" keeps one underscore
    // as "run_".
    while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9')
        end--;
    if (end == 0)
        end = length;
    if (end > 0 && name[end - 1] == '_')
        end--;
    std::snprintf(out, outsize, "%.*s", end, name);
}

// Writes one SMD per animation and lists it in both build scripts and the framegroups text. Runs
// of neighbouring single-frame scenes with the same base name are joined into one animation;
// scenes of two or more frames stand alone.
static void Mod_Decompile_WriteScenes(const model_t *model, const char *basename)
{
    auto hrn = std::make_unique<decompile_script_t>();
    auto vxm = std::make_unique<decompile_script_t>();
    auto framegroups = std::make_unique<decompile_script_t>();
    Mod_Decompile_ScriptPrintf(*hrn, "output out.hrn\nscale 1\norigin 0 0 0\nmesh ref1.smd\n");
    Mod_Decompile_ScriptPrintf(*vxm, "outputdir .\nmodel out\nscale 1\norigin 0 0 0\nscene ref1.smd\n");
    const int numscenes = model->animscenes ? model->numframes : 0;
    for (int i = 0; i < numscenes;) {
        const animscene_t &scene = model->animscenes[i];
        const int first = scene.firstframe;
        char outname[sizeof(scene.name)];
        int count = scene.framecount;
        if (count >= 2) {
            std::snprintf(outname, sizeof(outname), "%s", scene.name);
            i++;
        } else {
            char base[sizeof(scene.name)], other[sizeof(scene.name)];
            Mod_Decompile_SceneBaseName(scene.name, base, sizeof(base));
            int j = i + 1;
            // Stops at the first scene with another base name or several frames. For run1, run2,
            // run3, idle1 starting at frames 0 to 3, j ends at 3 and the count is 3 - 0 = 3.
            for (; j < numscenes; j++) {
                Mod_Decompile_SceneBaseName(model->animscenes[j].name, other, sizeof(other));
                if (std::strcmp(other, base) || model->animscenes[j].framecount >= 2)
                    break;
            }
            // The last run has no following scene to end it, so it extends to the end of the
            // poses.
            count = (j < numscenes ? model->animscenes[j].firstframe : model->num_poses) - first;
            // A single scene without partners keeps its digits; only a joined run takes the shared
            // base name.
            std::snprintf(outname, sizeof(outname), "%s", j - i > 1 ? base : scene.name);
            i = j - i > 1 ? j : i + 1;
        }
        char safename[sizeof(outname)];
        // The cleaned name is used for the file and in the script lines, so the scripts point at
        // the file written.
        Mod_Decompile_SafeFileName(outname, safename, sizeof(safename));
        char filename[DECOMPILE_FILESIZE];
        std::snprintf(filename, sizeof(filename), "%s_decompiled/%s.smd", basename, safename);
        Mod_Decompile_WriteSMD(model, filename, first, count, false);
        for (decompile_script_t *script : {hrn.get(), vxm.get()})
            Mod_Decompile_ScriptPrintf(*script, "scene %s.smd fps %g%s\n", safename, scene.framerate,
                                       scene.loop ? "" : " noloop");
        // A line reads first frame, count, rate, loop flag and name, such as "0 3 10.000000 1 //
        // run".
        Mod_Decompile_ScriptPrintf(*framegroups, "%d %d %f %d // %s\n", first, count, scene.framerate,
                                   scene.loop ? 1 : 0, safename);
    }
    const struct {
        const char *suffix;
        const decompile_script_t *script;
    } files[] = {
        {"_decompiled/out_hrn.txt", hrn.get()},
        {"_decompiled/out_vxm.txt", vxm.get()},
        {"_decompiled.framegroups", framegroups.get()},
    };
    for (const auto &f : files) {
        // Only the framegroups text can be empty, when there are no scenes; the build scripts
        // already hold their header lines.
        if (!f.script->length)
            continue;
        char filename[DECOMPILE_FILESIZE];
        std::snprintf(filename, sizeof(filename), "%s%s", basename, f.suffix);
        Mod_Decompile_Write(filename, f.script->text, std::size_t(f.script->length));
    }
}

void Mod_Decompile_f()
{
    // An empty name would be a host error of the model cache.
    if (Cmd_Argc() != 2 || !Cmd_Argv(1)[0]) {
        Con_Printf("usage: modeldecompile <filename>\n");
        return;
    }
    char modelname[DECOMPILE_NAMESIZE];
    std::snprintf(modelname, sizeof(modelname), "%.127s", Cmd_Argv(1));
    char basename[DECOMPILE_PATHSIZE];
    FS_StripExtension(modelname, basename, sizeof(basename));
    // A name starting with '*' denotes a submodel, which is looked up under the loaded world's
    // name; without a world there is no parent to give.
    const char *parent = modelname[0] == '*' && cl.worldmodel ? cl.worldmodel->name : nullptr;
    model_t *model = Mod_ForName(modelname, parent);
    Mod_LoadModel(model, false, true);
    if (model->brush.submodel && model->brush.parentmodel) {
        char parentbase[DECOMPILE_NAMESIZE];
        FS_StripExtension(model->brush.parentmodel->name, parentbase, sizeof(parentbase));
        std::snprintf(basename, sizeof(basename), "%s/%s", parentbase, model->name);
    }
    if (!model->surfmesh.num_triangles) {
        Con_Printf("Empty model (or sprite)\n");
        return;
    }
    char mtlname[DECOMPILE_FILESIZE], objname[DECOMPILE_FILESIZE];
    std::snprintf(mtlname, sizeof(mtlname), "%s_decompiled.mtl", basename);
    std::snprintf(objname, sizeof(objname), "%s_decompiled.obj", basename);
    auto materials = std::make_unique<decompile_materials_t>();
    int vertices = 0, triangles = 0;
    // The order matters: this call fills the totals and the material list that the OBJ writer
    // receives as arguments.
    Mod_Decompile_WriteMTL(model, modelname, mtlname, *materials, vertices, triangles);
    Mod_Decompile_WriteOBJ(model, modelname, objname, mtlname, vertices, triangles, materials->count);
    // Without bones there is no skeleton to export, so the OBJ and MTL are the whole result.
    if (!model->num_bones)
        return;
    char refname[DECOMPILE_FILESIZE];
    std::snprintf(refname, sizeof(refname), "%s_decompiled/ref1.smd", basename);
    // The reference file holds pose 0 and the mesh; the scene files that follow carry poses only.
    Mod_Decompile_WriteSMD(model, refname, 0, 1, true);
    Mod_Decompile_WriteScenes(model, basename);
}
