// model_material.cpp - material set-up: base flags, supercontents, surface
// flags, blending and the drawing passes, from a script entry or a default.
// A material keeps no pointer into the script store, which is freed per level.
#include "models/model_material.h"

#include <cstring>

#include "client/client.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "core/zone.h"
#include "gfx/gl_textures.h"
#include "models/model_brush.h"
#include "models/model_collision.h"
#include "models/model_z3shader.h"
#include "render/gl_rmain.h"
#include "render/r_skinframe.h"
#include "world/collision.h"

namespace {

// Fills in texture_t records so that they can be drawn and collided with.
// Mod_LoadTextureFromZ3Shader copies the name, looks for a script entry and sets defaults; an
// entry then goes through Mod_SetUpFromEntry, which derives flags, contents and passes, and a
// missing one through Mod_SetUpWithoutEntry, which goes by name, surface flags or a plain image.
// Mod_LoadCustomMaterial skips the lookup and takes a given skin frame. Both ways in end with
// Mod_FinishMaterial, which fills a missing first pass or frame. Passes come from the pool of
// loadmodel, so that global must point to the model being loaded.
material_pass_t *Mod_NewPass()
{
    // The pool hands back raw bytes; construct_at begins the object's lifetime there and gives its
    // members their initial values.
    return std::construct_at(
        static_cast<material_pass_t *>(Mem_Alloc(loadmodel->mempool, nullptr, sizeof(material_pass_t))));
}

// Values for a material without a script entry. Mod_SetUpFromEntry overwrites all seven later, so
// this must run before it and not after.
void Mod_SetNoShaderDefaults(texture_t *texture)
{
    texture->offsetmapping = mod_noshader_default_offsetmapping.value ? 1 : 0;
    texture->offsetscale = 1;
    texture->offsetbias = 0;
    texture->glossintensitymod = 1;
    texture->glossexponentmod = 1;
    texture->rtlightambient = 0;
    texture->transparentsort = 1;
}

// The steps every set-up ends with: every material can be drawn.
void Mod_FinishMaterial(texture_t *texture)
{
    texture->currentframe = texture;
    // The pass has to exist before the next check reads its first frame. It is still null here for
    // an entry without layers, for the noshader and nodraw names, and when no image was looked
    // for.
    if (!texture->materialpass)
        texture->materialpass = texture->passes[0] = Mod_MaterialPassFromSkinFrame(R_SkinFrame_CreateMissing());
    // Catches passes that exist without a first frame: an empty pass from Mod_PassOfLayer, a layer
    // pass on a dedicated server, or a null skin frame given by the caller.
    if (!texture->materialpass->skinframes[0])
        texture->materialpass->skinframes[0] = R_SkinFrame_CreateMissing();
    texture->currentskinframe = texture->materialpass->skinframes[0];
    texture->backgroundcurrentskinframe =
        texture->backgroundpass ? texture->backgroundpass->skinframes[0] : nullptr;
}

bool Mod_BlendIs(const std::int32_t *blend, int src, int dst)
{
    return blend[0] == src && blend[1] == dst;
}

// The first index of each group of passes.
struct mod_passlayout_t {
    // May equal numlayers, when a lone lightmap layer leaves nothing to be the material;
    // Mod_PassOfLayer then makes an empty pass.
    int material = 0;
    // -1 means no background pass.
    int background = -1;
    int firstpre = 0, endpre = 0;          // pre-layers [firstpre, endpre)
    int firstpost = 1;                     // post-layers [firstpost, numlayers)
};

// Gives the highest index that passes the test, or -1, so a repeated kind of layer counts by its
// last use.
template <class F>
int Mod_LastLayer(const z3shader_t &s, F test)
{
    int last = -1;
    for (int i = 0; i < s.numlayers; ++i)
        if (test(s.layers[i]))
            last = i;
    return last;
}

// Sorts the layers into material, background, pre and post groups. The tests run in order of
// priority and the first match decides: two layers blended by vertex alpha, then a lightmap layer,
// then vertex colour, then diffuse lighting, and last layer 0 alone as the material.
mod_passlayout_t Mod_ChoosePasses(const z3shader_t &s)
{
    const int lm = Mod_LastLayer(s, [](const z3shaderlayer_t &l) {
        return l.numframes > 0 && !std::strcmp(l.texturenames[0], "$lightmap");
    });
    const int rv = Mod_LastLayer(s, [](const z3shaderlayer_t &l) { return l.rgbgen.rgbgen == Z3RGBGEN_VERTEX; });
    const int rd =
        Mod_LastLayer(s, [](const z3shaderlayer_t &l) { return l.rgbgen.rgbgen == Z3RGBGEN_LIGHTINGDIFFUSE; });
    const int as = Mod_LastLayer(
        s, [](const z3shaderlayer_t &l) { return l.alphagen.alphagen == Z3ALPHAGEN_LIGHTINGSPECULAR; });
    const z3shaderlayer_t *layers = s.layers;
    // Layer 0 must be opaque and untested, and layer 1 must cover it by vertex alpha, either
    // blended or alpha-tested. Layer 1 becomes the material and layer 0 the background. With a
    // lightmap at index 2 the post-layers start at 3; without one they start at 2. The count is
    // tested first because layer 1 is read next.
    if (s.numlayers >= 2 && layers[1].alphagen.alphagen == Z3ALPHAGEN_VERTEX &&
        Mod_BlendIs(layers[0].blendfunc, Z3GL_ONE, Z3GL_ZERO) && !layers[0].alphatest &&
        ((Mod_BlendIs(layers[1].blendfunc, Z3GL_ONE, Z3GL_ZERO) && layers[1].alphatest) ||
         Mod_BlendIs(layers[1].blendfunc, Z3GL_SRC_ALPHA, Z3GL_ONE_MINUS_SRC_ALPHA)))
        return {1, 0, 0, 0, lm >= 0 ? lm + 1 : 2};
    // With the lightmap first, the layer after it is the material. The lightmap layer itself gets
    // no pass, since it falls in none of the groups.
    if (lm == 0)
        return {1, -1, 0, 0, 2};
    // The layer just before the lightmap is the material. With lm = 2, layer 1 is the material,
    // layer 0 a pre-layer, layer 2 is left out and post-layers start at 3.
    if (lm > 0)
        return {lm - 1, -1, 0, lm - 1, lm + 1};
    if (rv >= 0)
        return {rv, -1, 0, rv, rv + 1};
    // A specular layer after the diffuse one moves the start of the post-layers past it. With rd =
    // 1 and as = 3 the material is layer 1, layer 0 is a pre-layer and post-layers start at 4, so
    // layers 2 and 3 get no pass.
    if (rd >= 0)
        return {rd, -1, 0, rd, (as >= 0 ? as : rd) + 1};
    return {0, -1, 0, 0, 1};
}

// A pass of layer index, or an empty one past the last layer.
material_pass_t *Mod_PassOfLayer(const z3shader_t &s, int index, int defaulttexflags)
{
    if (index >= s.numlayers)
        return Mod_NewPass();
    const z3shaderlayer_t &layer = s.layers[index];
    // Picmip and compression survive only if both the layer and the caller's defaults have them,
    // while the world and sprite bits are added from the defaults. A layer with both bits under
    // defaults with only TEXF_COMPRESS keeps just TEXF_COMPRESS. Other bits of the layer pass
    // through.
    const int keep = defaulttexflags & (TEXF_PICMIP | TEXF_COMPRESS);
    const int flags = (layer.texflags & ~(TEXF_PICMIP | TEXF_COMPRESS)) | (layer.texflags & keep) |
                      (defaulttexflags & (TEXF_WORLD | TEXF_SPRITE));
    return Mod_MaterialPassFromLayer(&layer, index, flags, s.name);
}

// Packs the groups into passes[] as material, background, pre, post, and stores where each range
// ends. Four layers with the lightmap at 2 give passes[0] = layer 1, passes[1] = layer 0 and
// passes[2] = layer 3, with firstprepass 1, endprepass 2 and endpostpass 3.
void Mod_MakePasses(texture_t *texture, const z3shader_t &s, int defaulttexflags)
{
    const mod_passlayout_t layout = Mod_ChoosePasses(s);
    int next = 0;
    texture->materialpass = texture->passes[next++] = Mod_PassOfLayer(s, layout.material, defaulttexflags);
    if (layout.background >= 0)
        texture->backgroundpass = texture->passes[next++] = Mod_PassOfLayer(s, layout.background, defaulttexflags);
    texture->firstprepass = std::uint8_t(next);
    // Needs no slot check of its own: pre-layers all precede the material layer, so together they
    // take at most numlayers slots.
    for (int i = layout.firstpre; i < layout.endpre; ++i)
        texture->passes[next++] = Mod_PassOfLayer(s, i, defaulttexflags);
    texture->endprepass = std::uint8_t(next);
    // Post-layers after a specular-alpha layer that comes before the material
    // layer repeat pre-layers; the slots bound them.
    for (int i = layout.firstpost; i < s.numlayers && next < MATERIAL_MAXPASSES; ++i)
        texture->passes[next++] = Mod_PassOfLayer(s, i, defaulttexflags);
    texture->endpostpass = std::uint8_t(next);
}

// Maps a blend pair to material flags. The opaque pair adds nothing; each other pair marks the
// material blended and shadowless, and a pair without a case of its own is also drawn fullbright
// with the custom blend function.
std::uint32_t Mod_BlendFlags(const std::int32_t *blend)
{
    if (Mod_BlendIs(blend, Z3GL_SRC_ALPHA, Z3GL_ONE) || Mod_BlendIs(blend, Z3GL_ONE, Z3GL_ONE))
        return MATERIALFLAG_ADD | MATERIALFLAG_BLENDED | MATERIALFLAG_NOSHADOW;
    if (Mod_BlendIs(blend, Z3GL_SRC_ALPHA, Z3GL_ONE_MINUS_SRC_ALPHA))
        return MATERIALFLAG_ALPHA | MATERIALFLAG_BLENDED | MATERIALFLAG_NOSHADOW;
    if (Mod_BlendIs(blend, Z3GL_ONE, Z3GL_ZERO))
        return 0;
    return MATERIALFLAG_CUSTOMBLEND | MATERIALFLAG_FULLBRIGHT | MATERIALFLAG_BLENDED | MATERIALFLAG_NOSHADOW;
}

// Collision contents from the surface parameters: a base value, then additions.
std::uint32_t Mod_SuperContentsOf(std::uint32_t parms)
{
    static constexpr struct {
        std::uint32_t parm;
        int contents;
    } bases[] = {
        {Z3SURFACEPARM_LAVA, SUPERCONTENTS_LAVA},         {Z3SURFACEPARM_SLIME, SUPERCONTENTS_SLIME},
        {Z3SURFACEPARM_WATER, SUPERCONTENTS_WATER},       {Z3SURFACEPARM_NONSOLID, 0},
        {Z3SURFACEPARM_PLAYERCLIP, SUPERCONTENTS_PLAYERCLIP}, {Z3SURFACEPARM_BOTCLIP, SUPERCONTENTS_MONSTERCLIP},
        {Z3SURFACEPARM_SKY, SUPERCONTENTS_SKY},
    };
    // Solid and opaque hold only if no parameter in the base table is set.
    std::uint32_t contents = SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE;
    // Each match replaces the whole value, so the last match in table order wins. LAVA with
    // PLAYERCLIP leaves only PLAYERCLIP here, and the additions below put the lava bit back.
    // Reordering the table changes the result.
    for (const auto &base : bases)
        if (parms & base.parm)
            contents = std::uint32_t(base.contents);
    static constexpr struct {
        std::uint32_t parm;
        int contents;
    } additions[] = {
        {Z3SURFACEPARM_DONOTENTER, SUPERCONTENTS_DONOTENTER}, {Z3SURFACEPARM_LAVA, SUPERCONTENTS_LAVA},
        {Z3SURFACEPARM_NODROP, SUPERCONTENTS_NODROP},         {Z3SURFACEPARM_PLAYERCLIP, SUPERCONTENTS_PLAYERCLIP},
        {Z3SURFACEPARM_SKY, SUPERCONTENTS_SKY},               {Z3SURFACEPARM_SLIME, SUPERCONTENTS_SLIME},
        {Z3SURFACEPARM_WATER, SUPERCONTENTS_WATER},
        {Z3SURFACEPARM_BOTCLIP, SUPERCONTENTS_BOTCLIP | SUPERCONTENTS_MONSTERCLIP},
    };
    // DONOTENTER and NODROP occur only in this table, so on their own they leave the solid and
    // opaque base in place. WATER with NONSOLID has a base of 0 and gets its water bit here.
    for (const auto &addition : additions)
        if (parms & addition.parm)
            contents |= std::uint32_t(addition.contents);
    // Removing solid sits between the nodrop and playerclip additions, which never add it back.
    if (parms & Z3SURFACEPARM_NONSOLID)
        contents &= ~std::uint32_t(SUPERCONTENTS_SOLID);
    return contents;
}

// Parameter bits and surface flag bits are separate numberings, so each is translated through the
// table; a parameter without a row is dropped.
std::uint32_t Mod_Z3SurfaceFlagsOf(std::uint32_t parms)
{
    static constexpr struct {
        std::uint32_t parm, flag;
    } flags[] = {
        {Z3SURFACEPARM_ALPHASHADOW, Z3SURFACEFLAG_ALPHASHADOW}, {Z3SURFACEPARM_LIGHTFILTER, Z3SURFACEFLAG_LIGHTFILTER},
        {Z3SURFACEPARM_METALSTEPS, Z3SURFACEFLAG_METALSTEPS},   {Z3SURFACEPARM_NODAMAGE, Z3SURFACEFLAG_NODAMAGE},
        {Z3SURFACEPARM_NODLIGHT, Z3SURFACEFLAG_NODLIGHT},       {Z3SURFACEPARM_NODRAW, Z3SURFACEFLAG_NODRAW},
        {Z3SURFACEPARM_NOIMPACT, Z3SURFACEFLAG_NOIMPACT},       {Z3SURFACEPARM_NOLIGHTMAP, Z3SURFACEFLAG_NOLIGHTMAP},
        {Z3SURFACEPARM_NOMARKS, Z3SURFACEFLAG_NOMARKS},         {Z3SURFACEPARM_NONSOLID, Z3SURFACEFLAG_NONSOLID},
        {Z3SURFACEPARM_SKY, Z3SURFACEFLAG_SKY},                 {Z3SURFACEPARM_SLICK, Z3SURFACEFLAG_SLICK},
        {Z3SURFACEPARM_POINTLIGHT, Z3SURFACEFLAG_POINTLIGHT},   {Z3SURFACEPARM_HINT, Z3SURFACEFLAG_HINT},
        {Z3SURFACEPARM_DUST, Z3SURFACEFLAG_DUST},
    };
    std::uint32_t out = 0;
    for (const auto &f : flags)
        if (parms & f.parm)
            out |= f.flag;
    return out;
}

// Applies a script entry. The order matters: base flags are assigned first, which drops what the
// caller had there, later steps add to them, and the shadow overrides come after the steps that
// set MATERIALFLAG_NOSHADOW.
void Mod_SetUpFromEntry(texture_t *texture, const z3shader_t &s, int defaulttexflags)
{
    if (developer_loading.integer)
        Con_Printf("%s: loaded shader for %s\n", loadmodel->name, texture->name);
    std::uint32_t &flags = texture->basematerialflags;
    // Sky is tested first and so wins over nodraw and over an entry without layers. The nodraw
    // test below sees the surface flags the caller put in, as the entry's own are stored only near
    // the end.
    if (s.surfaceparms & Z3SURFACEPARM_SKY) {
        flags = MATERIALFLAG_SKY;
        // The skybox belongs to the model, so a later sky material that names one replaces it. A
        // skyboxname of "env/dusk" is stored as "env/dusk_".
        if (s.skyboxname[0])
            Str_SNPrintf(loadmodel->skybox, sizeof(loadmodel->skybox), "%s_", s.skyboxname);
    } else if (!(texture->z3surfaceflags & Z3SURFACEFLAG_NODRAW) && s.numlayers > 0)
        flags = MATERIALFLAG_WALL;
    else
        flags = MATERIALFLAG_NODRAW | MATERIALFLAG_NOSHADOW;
    if (s.layers[0].alphatest)
        flags |= MATERIALFLAG_ALPHATEST | MATERIALFLAG_NOSHADOW;
    if (s.textureflags & Z3SHADERFLAG_TWOSIDED)
        flags |= MATERIALFLAG_NOCULLFACE | MATERIALFLAG_NOSHADOW;
    // Added to the bias already in the texture, not assigned.
    if (s.textureflags & Z3SHADERFLAG_POLYGONOFFSET) {
        texture->biaspolygonfactor += s.polygonfactor;
        texture->biaspolygonoffset += s.polygonoffset;
    }
    if (s.textureflags & Z3SHADERFLAG_REFRACTION)
        flags |= MATERIALFLAG_REFRACTION;
    if (s.textureflags & Z3SHADERFLAG_REFLECTION)
        flags |= MATERIALFLAG_REFLECTION;
    if (s.textureflags & Z3SHADERFLAG_WATERSHADER)
        flags |= MATERIALFLAG_WATERSHADER;
    if (s.textureflags & Z3SHADERFLAG_CAMERA)
        flags |= MATERIALFLAG_CAMERA;
    // The opaque pair stands for an entry without layers. Otherwise the blend comes from layer 0,
    // even when Mod_ChoosePasses makes another layer the material.
    texture->customblendfunc[0] = Z3GL_ONE;
    texture->customblendfunc[1] = Z3GL_ZERO;
    texture->transparentsort = s.transparentsort;
    if (s.numlayers > 0) {
        texture->customblendfunc[0] = s.layers[0].blendfunc[0];
        texture->customblendfunc[1] = s.layers[0].blendfunc[1];
        flags |= Mod_BlendFlags(s.layers[0].blendfunc);
    }
    if (!s.lighting)
        flags |= MATERIALFLAG_FULLBRIGHT;
    if (s.numlayers > 0)
        Mod_MakePasses(texture, s, defaulttexflags);
    // Must stay below the alpha test, two-sided and blend steps, or their NOSHADOW would undo it.
    // If an entry sets both vxshadow and vxnoshadow, the second test wins.
    if (s.vxshadow)
        flags &= ~MATERIALFLAG_NOSHADOW;
    if (s.vxnoshadow)
        flags |= MATERIALFLAG_NOSHADOW;
    if (s.nortlight)
        flags |= MATERIALFLAG_NORTLIGHT;
    if (s.vertexalpha)
        flags |= MATERIALFLAG_ALPHAGEN_VERTEX;
    std::memcpy(texture->deforms, s.deforms, sizeof(texture->deforms));
    // The fifteen floats reflectmin .. waterscroll lie in the same order in both records.
    static_assert(offsetof(texture_t, waterscroll) - offsetof(texture_t, reflectmin) ==
                  offsetof(z3shader_t, waterscroll) - offsetof(z3shader_t, reflectmin));
    // One copy covers reflectmin up to and including waterscroll. The assertion above catches a
    // field added to one record only, but not two fields of equal size swapped in one of them, so
    // change both records together.
    std::memcpy(&texture->reflectmin, &s.reflectmin,
                offsetof(z3shader_t, waterscroll) + sizeof(s.waterscroll) - offsetof(z3shader_t, reflectmin));
    texture->offsetmapping = s.offsetmapping;
    texture->offsetscale = s.offsetscale;
    texture->offsetbias = s.offsetbias;
    texture->glossintensitymod = s.glossintensitymod;
    texture->glossexponentmod = s.glossexponentmod;
    texture->rtlightambient = s.rtlightambient;
    if (s.reflectcubename[0])
        texture->reflectcubemap = R_LoadCubemapFaces(s.reflectcubename);
    texture->supercontents = Mod_SuperContentsOf(s.surfaceparms);
    // Replaces the caller's surface flags with the entry's own, joined with those implied by its
    // parameters.
    texture->z3surfaceflags = s.surfaceflags | Mod_Z3SurfaceFlagsOf(s.surfaceparms);
    if (s.meshcollisions)
        flags |= MATERIALFLAG_MESHCOLLISIONS;
    if (s.killed && developer_extra.integer)
        Con_Printf("^1%s:^7 killing shader ^3\"%s\" because of cvar\n", loadmodel->name, texture->name);
}

// Chooses a material by name, then by the surface flags the caller filled in. A false result still
// leaves flags and contents set, and Mod_FinishMaterial still makes the texture drawable.
bool Mod_SetUpWithoutEntry(texture_t *texture, bool warnmissing, bool fallback, int defaulttexflags)
{
    const char *name = texture->name;
    // No image is looked for; the base flags stay as the caller left them and Mod_FinishMaterial
    // supplies the missing-texture frame.
    if (!name[0] || !std::strcmp(name, "noshader")) {
        if (developer_extra.integer)
            Con_Printf("^1%s:^7 using fallback noshader material for ^3\"%s\"\n", loadmodel->name, name);
        texture->supercontents = SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE;
        return true;
    }
    // Solid without opaque: the surface blocks movement but is not marked opaque. The flags are
    // assigned, so earlier ones are dropped.
    if (!std::strcmp(name, "common/nodraw") || !std::strcmp(name, "textures/common/nodraw")) {
        if (developer_extra.integer)
            Con_Printf("^1%s:^7 using fallback nodraw material for ^3\"%s\"\n", loadmodel->name, name);
        texture->basematerialflags = MATERIALFLAG_NODRAW | MATERIALFLAG_NOSHADOW;
        texture->supercontents = SUPERCONTENTS_SOLID;
        return true;
    }
    if (developer_extra.integer)
        Con_Printf("^1%s:^7 No shader found for texture ^3\"%s\"\n", loadmodel->name, name);
    if (texture->z3surfaceflags & Z3SURFACEFLAG_NODRAW) {
        texture->basematerialflags |= MATERIALFLAG_NODRAW | MATERIALFLAG_NOSHADOW;
        texture->supercontents = SUPERCONTENTS_SOLID;
    } else if (texture->z3surfaceflags & Z3SURFACEFLAG_SKY) {
        texture->basematerialflags |= MATERIALFLAG_SKY;
        texture->supercontents = SUPERCONTENTS_SKY;
    } else {
        texture->basematerialflags |= MATERIALFLAG_WALL;
        texture->supercontents = SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE;
    }
    // Flags and contents are already set by now; only image loading is skipped.
    if (cls.state == CA_DEDICATED)
        return false;
    if (fallback) {
        skin_frame_t *frame = R_SkinFrame_LoadFromImageFiles(name, defaulttexflags, false);
        // The pass is made even if frame is null; Mod_FinishMaterial then fills its first slot.
        texture->materialpass = texture->passes[0] = Mod_MaterialPassFromSkinFrame(frame);
        if (frame) {
            if (frame->has_alpha)
                texture->basematerialflags |= MATERIALFLAG_ALPHA | MATERIALFLAG_BLENDED | MATERIALFLAG_NOSHADOW;
            // A nonzero native contents value replaces the contents chosen from the surface flags
            // above.
            if (texture->z2contents)
                texture->supercontents = std::uint32_t(Mod_Z2BSP_SuperContentsFromNativeContents(int(texture->z2contents)));
            return true;
        }
    }
    // Reached when fallback is off or the image did not load.
    if (warnmissing)
        Con_Printf("^1%s:^7 could not load texture ^3\"%s\"\n", loadmodel->name, name);
    return false;
}

} // namespace

// numframes is 1 even for a null skin frame, which leaves a slot for Mod_FinishMaterial to fill.
// The blend pair is the opaque one.
material_pass_t *Mod_MaterialPassFromSkinFrame(skin_frame_t *skinframe)
{
    material_pass_t *pass = Mod_NewPass();
    pass->numframes = 1;
    pass->skinframes[0] = skinframe;
    pass->blendfunc[0] = Z3GL_ONE;
    pass->blendfunc[1] = Z3GL_ZERO;
    pass->tcgen.tcgen = 1;
    return pass;
}

// layerindex and texturename serve only the warning; Mod_PassOfLayer gives the entry's name as
// texturename.
material_pass_t *Mod_MaterialPassFromLayer(const z3shaderlayer_t *layer, int layerindex, int texflags,
                                           const char *texturename)
{
    material_pass_t *pass = Mod_NewPass();
    pass->alphatest = layer->alphatest != 0;
    pass->framerate = layer->framerate;
    pass->numframes = layer->numframes;
    pass->blendfunc[0] = layer->blendfunc[0];
    pass->blendfunc[1] = layer->blendfunc[1];
    pass->rgbgen = layer->rgbgen;
    pass->alphagen = layer->alphagen;
    pass->tcgen = layer->tcgen;
    // A zero tcmod ends the list, so entries after a gap are not copied.
    for (int i = 0; i < Z3MAXTCMODS && layer->tcmods[i].tcmod; ++i)
        pass->tcmods[i] = layer->tcmods[i];
    // numframes keeps the layer's count although no frame is loaded; Mod_FinishMaterial fills only
    // slot 0 of the main pass.
    if (cls.state == CA_DEDICATED)
        return pass;
    for (int i = 0; i < layer->numframes; ++i) {
        const char *name = layer->texturenames[i];
        pass->skinframes[i] = R_SkinFrame_LoadFromImageFiles(name, texflags, false);
        if (pass->skinframes[i])
            continue;
        Con_Printf("^1%s:^7 could not load texture ^3\"%s\"^7 (frame %i) for layer %i of shader ^2\"%s\"\n",
                   loadmodel->name, name, i, layerindex, texturename);
        // Each failed frame gets its own substitute, so an animated layer has no null frame among
        // its numframes.
        pass->skinframes[i] = R_SkinFrame_CreateMissing();
    }
    return pass;
}

// Runs defaults, set-up and finish in that order. The finish also runs when the result is false,
// so a caller may draw the material either way.
bool Mod_LoadTextureFromZ3Shader(texture_t *texture, const char *name, bool warnmissing, bool fallback,
                                 int defaulttexflags)
{
    Str_SNPrintf(texture->name, sizeof(texture->name), "%s", name ? name : "");
    texture->basealpha = 1;
    // Looks up the stored copy, which is cut to the size of texture->name. An empty or null name
    // skips the lookup.
    const z3shader_t *entry = texture->name[0] ? Mod_FindZ3Shader(texture->name) : nullptr;
    Mod_SetNoShaderDefaults(texture);
    bool usable = true;
    if (entry)
        Mod_SetUpFromEntry(texture, *entry, defaulttexflags);
    else
        usable = Mod_SetUpWithoutEntry(texture, warnmissing, fallback, defaulttexflags);
    Mod_FinishMaterial(texture);
    return usable;
}

// Unlike Mod_LoadTextureFromZ3Shader, needs a non-null name. Flags and contents are taken as
// given; lacking both the wall and sky flags only prints a developer message.
void Mod_LoadCustomMaterial(texture_t *texture, const char *name, int supercontents, std::uint32_t materialflags,
                            skin_frame_t *skinframe)
{
    if (!(materialflags & (MATERIALFLAG_WALL | MATERIALFLAG_SKY)))
        Con_DevPrintf("^1%s:^7 Custom texture ^3\"%s\" does not have MATERIALFLAG_WALL set\n", loadmodel->name, name);
    Str_SNPrintf(texture->name, sizeof(texture->name), "%s", name);
    texture->basealpha = 1;
    texture->basematerialflags = texture->currentmaterialflags = materialflags;
    texture->supercontents = std::uint32_t(supercontents);
    Mod_SetNoShaderDefaults(texture);
    if (developer_extra.integer)
        Con_Printf("^1%s:^7 Custom texture ^3\"%s\"\n", loadmodel->name, texture->name);
    texture->materialpass = texture->passes[0] = Mod_MaterialPassFromSkinFrame(skinframe);
    Mod_FinishMaterial(texture);
}
