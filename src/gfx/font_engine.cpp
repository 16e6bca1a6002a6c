// font_engine.cpp - a slot's FreeType font and its fallbacks, the sizes
// prepared for it, the choice of size for a request, and kerning.
#include "gfx/font_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/mathlib.h"
#include "core/zone.h"
#include "gfx/draw.h"
#include "gfx/font_effects.h"
#include "gfx/font_face.h"
#include "gfx/font_library.h"
#include "gfx/font_map.h"
#include "gfx/vid.h"
#include "screen/cl_screen.h"

// Turns a slot's requested sizes into prepared glyph maps and answers size and kerning queries
// against them. Font_LoadForSlot opens the main face, chains the fallbacks behind it and prepares
// the listed sizes in the font's sizemaps; the slot receives the font once at least one size is
// ready. A query picks an index by a nearest-size search, and that index leads to the maps and the
// kerning. Sizes come in virtual-screen units but are matched in real pixels, so the virtual
// dimensions must be nonzero before loading or querying. Shutdown frees the fonts before the
// library closes.
constinit cvar_t r_font_nonpoweroftwo = {
    CVAR_SAVE, "r_font_nonpoweroftwo", "1", "use nonpoweroftwo textures for font (saves memory, potentially slower)"};
constinit cvar_t r_font_disable_freetype = {CVAR_SAVE, "r_font_disable_freetype", "1",
                                            "disable freetype support for fonts entirely"};
constinit cvar_t r_font_use_alpha_textures = {CVAR_SAVE, "r_font_use_alpha_textures", "0",
                                              "use alpha-textures for font rendering, this should safe memory"};
constinit cvar_t r_font_size_snapping = {
    CVAR_SAVE, "r_font_size_snapping", "1",
    "stick to good looking font sizes whenever possible - bad when the mod doesn't support it!"};
constinit cvar_t r_font_kerning = {CVAR_SAVE, "r_font_kerning", "1", "Use kerning if available"};
constinit cvar_t r_font_diskcache = {
    CVAR_SAVE, "r_font_diskcache", "0",
    "save font textures to disk for future loading rather than generating them every time"};
constinit cvar_t r_font_compress = {CVAR_SAVE, "r_font_compress", "0",
                                    "use texture compression on font textures to save video memory"};
constinit cvar_t developer_font = {CVAR_SAVE, "developer_font", "0", "prints debug messages about fonts"};

namespace {

// The window's size in pixels; before a window exists, the requested mode's.
float Font_WindowWidth()
{
    // A width of 0 must not get through: Font_BestSizeIndex divides by this value when it converts
    // a chosen size back to virtual units.
    return vid.width > 0 ? float(vid.width) : float(vid_width.integer);
}

float Font_WindowHeight()
{
    return vid.height > 0 ? float(vid.height) : float(vid_height.integer);
}

ft2_font_t *Font_NewRecord()
{
    // Placement new runs the member initialisers on the raw block. Font_Release relies on the null
    // pointers and zero counts they set when a load fails halfway.
    void *block = Mem_Alloc(font_mempool, nullptr, sizeof(ft2_font_t));
    return block ? new (block) ft2_font_t : nullptr;
}

void Font_FreeRecord(ft2_font_t *font)
{
    // Release comes first because it reads the maps, attachments and face through the record that
    // is freed next.
    Font_Release(font);
    Mem_Free(font);
}

// Each of the 256 first characters' glyph index in the face.
void Font_FillKerning(ft2_font_t *font, ft2_font_map_t *map)
{
    FT_Face face = static_cast<FT_Face>(font->ftface);
    // Looking the indices up once takes 256 calls; doing it inside the pair loop would repeat them
    // for 65536 pairs.
    FT_UInt index[FONT_CHARS_PER_MAP];
    for (int c = 0; c < FONT_CHARS_PER_MAP; ++c)
        index[c] = ft2api.Get_Char_Index(face, FT_ULong(c));
    // One real pixel in character-size units, so the table holds whole-pixel kerning. At size 16
    // the step is 0.0625: a kerning of -40 (26.6 units) scales to about -0.039 and snaps to
    // -0.0625.
    const float step = 1.0f / map->size;
    for (int left = 0; left < FONT_CHARS_PER_MAP; ++left)
        for (int right = 0; right < FONT_CHARS_PER_MAP; ++right) {
            FT_Vector k = {};
            ft2_kerning_t &out = map->kerning[left][right];
            // A nonzero result is FreeType's failure code; the pair then gets zero kerning and the
            // rest of the table is still filled.
            if (ft2api.Get_Kerning(face, index[left], index[right], FT_KERNING_DEFAULT, &k)) {
                out = {};
                continue;
            }
            out.x = Font_Snap(float(double(k.x) * map->scalex), step);
            out.y = Font_Snap(float(double(k.y) * map->scaley), step);
        }
}

// Makes the size ready: with checkonly, only whether the face can serve
// it; otherwise its 0-255 map (and kerning table) in a free size slot.
bool Font_PrepareSize(ft2_font_t *font, float size, bool checkonly)
{
    // Written as a negated range so that NaN, which fails both comparisons, also becomes 16 along
    // with zero, negative and huge sizes.
    if (!(size > 0.001f && size < 1000.0f))
        size = 16;
    if (size < 2)
        return false;
    int freeslot = -1;
    // Counting down leaves freeslot at the lowest free index. The loop must see all the slots
    // before one is taken, since a size that is already prepared counts as success and must not be
    // built twice.
    for (int i = MAX_FONT_SIZES - 1; i >= 0; --i) {
        if (font->sizemaps[i] && font->sizemaps[i]->size == size)
            return true;
        if (!font->sizemaps[i])
            freeslot = i;
    }
    if (freeslot < 0)
        return false;
    // This path stores no map, but Font_FitSize does change the size set on the face, so later
    // users must set their own size again.
    if (checkonly)
        return Font_FitSize(font, size) > 0;

    // A null image with pitch 0 asks Font_ApplyEffects for the paddings alone, without touching
    // any texels.
    int pad_l = 0, pad_r = 0, pad_t = 0, pad_b = 0;
    Font_ApplyEffects(font, nullptr, 0, 4, 0, 0, &pad_l, &pad_r, &pad_t, &pad_b);
    // The template carries the sizes alone; it is large, so it is not kept
    // on the stack.
    ft2_font_map_t *temp = new (Mem_Alloc(font_mempool, nullptr, sizeof(ft2_font_map_t))) ft2_font_map_t;
    temp->size = size;
    // A cell is twice the size plus the larger of the horizontal and vertical padding sums: size
    // 16 with 1 texel of padding on all sides gives 34. Without non-power-of-two textures that is
    // rounded up to 64.
    temp->cellsize = int(2 * size + float(std::max(pad_l + pad_r, pad_t + pad_b)));
    if (!(r_font_nonpoweroftwo.integer && vid.support.arb_texture_non_power_of_two))
        temp->cellsize = int(Math_CeilPowerOfTwo(std::uint32_t(temp->cellsize)));
    // Face units are 1/64 pixel, so dividing by 64 and by the size gives character-size units; at
    // size 16, 64 units become 0.0625.
    temp->scalex = temp->scaley = (1.0 / 64.0) / double(size);
    // Negative means the height to set on the face has not been decided yet.
    temp->usedsize = -1;
    ft2_font_map_t *map = nullptr;
    const bool built = Font_BuildMap(font, temp, 0, &map);
    // The template is freed on success and failure alike; the map that stays is the separate one
    // returned through map.
    Mem_Free(temp);
    if (!built) {
        Con_Printf("ERROR: can't load the first character map for %s\nThis is fatal\n", font->fontname);
        return false;
    }
    // This map becomes the head of the size's list, where the maps for higher code points are
    // linked later.
    map->next = nullptr;
    font->sizemaps[freeslot] = map;
    if (font->haskerning)
        Font_FillKerning(font, map);
    return true;
}

// Whether the fallback can serve at least one of the slot's sizes.
bool Font_FallbackServesASize(ft2_font_t *fallback, const draw_font_t *slot)
{
    // The first negative entry ends the slot's size list. Checking with checkonly set leaves the
    // fallback's own sizemaps empty.
    for (int i = 0; i < MAX_FONT_SIZES && slot->sizes[i] >= 0; ++i)
        if (Font_PrepareSize(fallback, Font_RealSize(slot->sizes[i]), true))
            return true;
    return false;
}

// Tells whether an image exists under the fallback's name, in which case Font_LoadFallbacks skips
// it without printing a load failure.
bool Font_FallbackHasPicture(const char *name)
{
    for (const char *extension : {"tga", "png", "jpg", "pcx"}) {
        char path[256];
        Str_SNPrintf(path, sizeof(path), "%s.%s", name, extension);
        if (FS_FileType(path) == 1)
            return true;
    }
    return false;
}

// Opens the slot's fallbacks onto the main font's chain, in order; stops at
// the first that cannot be allocated or serves no size.
void Font_LoadFallbacks(const char *name, draw_font_t *slot, ft2_font_t *font)
{
    // tail points at the link to fill next, first the main font's and then that of the last
    // fallback added. Skipped entries leave no gap: if only the second fallback opens, it becomes
    // font->fallback.
    ft2_font_t **tail = &font->fallback;
    for (int i = 0; i < MAX_FONT_FALLBACKS; ++i) {
        if (!slot->fallbacks[i][0])
            continue;
        ft2_font_t *fallback = Font_NewRecord();
        if (!fallback) {
            Con_Printf("Failed to allocate font for fallback %i of font %s\n", i, name);
            return;
        }
        if (!Font_OpenFace(slot->fallbacks[i], slot->fallbackfaces[i], &slot->settings, fallback)) {
            if (!Font_FallbackHasPicture(slot->fallbacks[i]))
                Con_Printf("Failed to load font %s for fallback %i of font %s\n", slot->fallbacks[i], i, name);
            Font_FreeRecord(fallback);
            continue;
        }
        if (!Font_FallbackServesASize(fallback, slot)) {
            Con_Printf("Failed to allocate font for fallback %i of font %s\n", i, name);
            Font_FreeRecord(fallback);
            return;
        }
        *tail = fallback;
        tail = &fallback->fallback;
    }
}

// The prepared size nearest the real height rh (and width rw); ties go to
// the larger size. *diff gets the distance.
int Font_NearestSize(const ft2_font_t *font, float rh, float rw, float *diff)
{
    int best = -1;
    float bestdiff = 0;
    for (int i = 0; i < MAX_FONT_SIZES; ++i) {
        const ft2_font_map_t *map = font->sizemaps[i];
        if (!map)
            continue;
        // The mean of the height and width distances: a 16 pixel map asked for at 16 high and 20
        // wide is 2 away. With sizes 12 and 16 and a request of 14 both are 2 away, and 16 wins.
        const float d = (std::fabs(map->size - rh) + std::fabs(map->size - rw)) / 2;
        if (best < 0 || d < bestdiff || (d == bestdiff && map->size > font->sizemaps[best]->size)) {
            best = i;
            bestdiff = d;
        }
        // Nothing can beat an exact match, and Font_PrepareSize keeps sizes unique, so the search
        // can end here.
        if (d == 0)
            break;
    }
    *diff = bestdiff;
    return best;
}

}  // namespace

void Font_Init()
{
    for (cvar_t *var : {&r_font_nonpoweroftwo, &r_font_disable_freetype, &r_font_use_alpha_textures,
                        &r_font_size_snapping, &r_font_kerning, &r_font_diskcache, &r_font_compress,
                        &developer_font})
        Cvar_RegisterVariable(var);
    Font_OpenLibrary();
}

void Font_Start()
{
    Font_StartLibrary();
}

void Font_Shutdown()
{
    // Faces belong to the library, and Font_Release calls Done_Face only while it is loaded, so
    // this loop has to run before Font_CloseLibrary.
    for (int i = 0; i < numfonts; ++i) {
        draw_font_t &slot = fonts[i];
        if (slot.ft2) {
            Font_FreeRecord(slot.ft2);
            slot.ft2 = nullptr;
        }
    }
    Font_CloseLibrary();
}

void Font_NewMap()
{
}

bool Font_LoadForSlot(const char *name, draw_font_t *slot)
{
    // Stays null until the font is complete, so the early returns below all leave the slot without
    // a FreeType font.
    slot->ft2 = nullptr;
    if (!Font_LibraryLoaded() || !font_ftlibrary)
        return false;
    ft2_font_t *font = Font_NewRecord();
    if (!font)
        return false;
    bool hasfallbacks = false;
    for (const auto &fallback : slot->fallbacks)
        hasfallbacks = hasfallbacks || fallback[0];
    // A main face that won't open is tolerated when fallbacks are named: the record is reset and
    // marked image-only, and its glyph work goes to the first fallback.
    if (!Font_OpenFace(name, slot->face, &slot->settings, font)) {
        if (!hasfallbacks) {
            Font_FreeRecord(font);
            return false;
        }
        *font = {};
        std::strncpy(font->fontname, name, sizeof(font->fontname) - 1);
        font->settings = &slot->settings;
        font->imageonly = 1;
    }
    if (hasfallbacks)
        Font_LoadFallbacks(name, slot, font);
    // An image-only font has no face of its own, so without a loaded fallback nothing could serve
    // its sizes.
    if (font->imageonly && !font->fallback) {
        Font_FreeRecord(font);
        return false;
    }
    // One usable size is enough. Entries that round to the same pixel size share a slot, yet both
    // count as prepared.
    int prepared = 0;
    for (int i = 0; i < MAX_FONT_SIZES && slot->sizes[i] >= 0; ++i)
        prepared += Font_PrepareSize(font, Font_RealSize(slot->sizes[i]), false) ? 1 : 0;
    if (!prepared) {
        Font_FreeRecord(font);
        return false;
    }
    slot->ft2 = font;
    return true;
}

void Font_Release(ft2_font_t *font)
{
    if (!font)
        return;
    // Font_FreeRecord calls back into this function, so the whole fallback chain is freed
    // recursively.
    if (font->fallback) {
        Font_FreeRecord(font->fallback);
        font->fallback = nullptr;
    }
    for (std::size_t i = 0; i < font->attachmentcount; ++i)
        Font_ReleaseFile(font->attachments[i].data);
    if (font->attachments)
        Mem_Free(font->attachments);
    font->attachments = nullptr;
    font->attachmentcount = 0;
    // The inner exchange reads map->next before the node is handed to Mem_Free. Heads, pointers
    // and counts are cleared as they go because a failed Font_OpenFace releases the record and its
    // caller then does so again.
    for (ft2_font_map_t *&head : font->sizemaps)
        for (ft2_font_map_t *map = std::exchange(head, nullptr); map;)
            Mem_Free(std::exchange(map, map->next));
    if (font->ftface && Font_LibraryLoaded())
        ft2api.Done_Face(static_cast<FT_Face>(font->ftface));
    font->ftface = nullptr;
    // The face was created directly over this buffer and FreeType does not copy it, so the data
    // must outlive Done_Face.
    Font_ReleaseFile(font->filedata);
    font->filedata = nullptr;
}

int Font_BestSizeIndex(ft2_font_t *font, float size, float *outw, float *outh)
{
    const float winw = Font_WindowWidth(), winh = Font_WindowHeight();
    // Virtual to real pixels: size 8 on a 480 high virtual screen in a 960 high window is 16. A
    // missing or zero width takes the height derived from size, even when *outh replaces that
    // height afterwards.
    float rh = size * winh / vid_conheight.value;
    float rw = outw && *outw != 0 ? *outw * winw / vid_conwidth.value : rh;
    if (outh && *outh != 0)
        rh = *outh * winh / vid_conheight.value;
    // A negative dimension borrows the other one; if both are negative, 16 pixels is used.
    if (rw < 0) {
        if (rh < 0)
            rh = 16;
        rw = rh;
    } else if (rh < 0) {
        rh = rw;
    }
    float diff = 0;
    const int best = Font_NearestSize(font, rh, rw, &diff);
    // Snapping rewrites the caller's size only within the allowed pixel distance. With the default
    // of 1, a real height of 16.5 near a 16 map becomes 16, returned as 8 in the example above.
    // Further away the index is still returned, and the requested size is left alone.
    if (best >= 0 && diff <= r_font_size_snapping.value) {
        const float chosen = font->sizemaps[best]->size;
        if (outw)
            *outw = chosen * vid_conwidth.value / winw;
        if (outh)
            *outh = chosen * vid_conheight.value / winh;
    }
    return best;
}

ft2_font_map_t *Font_SizeMap(ft2_font_t *font, int index)
{
    if (!font || index < 0 || index >= MAX_FONT_SIZES)
        return nullptr;
    return font->sizemaps[index];
}

ft2_font_map_t *Font_FindMapForChar(ft2_font_map_t *start, unsigned long ch)
{
    // Code point 300 is found in the map whose firstchar is 256, which covers 256 to 511.
    for (ft2_font_map_t *map = start; map; map = map->next)
        if (ch >= static_cast<unsigned long>(map->firstchar) &&
            ch < static_cast<unsigned long>(map->firstchar) + FONT_CHARS_PER_MAP)
            return map;
    return nullptr;
}

bool Font_BuildMapForSizeIndex(ft2_font_t *font, int index, unsigned long ch, ft2_font_map_t **outmap)
{
    // The size's 0-255 map serves as the template for the new one, so an unprepared index fails
    // here.
    ft2_font_map_t *start = Font_SizeMap(font, index);
    *outmap = nullptr;
    return start && Font_BuildMap(font, start, ch, outmap);
}

bool Font_KerningForSizeIndex(ft2_font_t *font, int index, float, float, unsigned long left, unsigned long right,
                              float *outx, float *outy)
{
    ft2_font_map_t *map = Font_SizeMap(font, index);
    // Checked on each call, so switching the variable takes effect without rebuilding the tables.
    // Image-only fonts have haskerning 0 and stop here, before their null face is used.
    if (!map || !font->haskerning || !r_font_kerning.integer)
        return false;
    ft2_kerning_t k;
    if (left < FONT_CHARS_PER_MAP && right < FONT_CHARS_PER_MAP) {
        k = map->kerning[left][right];
    } else {
        // The table covers pairs below 256 only. For others the face is asked directly, and it
        // must first be set to this map's size because other maps may have changed it.
        if (!Font_SetSize(font, map->usedsize)) {
            Con_Printf("Failed to get kerning for %s\n", font->fontname);
            return false;
        }
        FT_Face face = static_cast<FT_Face>(font->ftface);
        FT_Vector v = {};
        if (ft2api.Get_Kerning(face, ft2api.Get_Char_Index(face, left), ft2api.Get_Char_Index(face, right),
                               FT_KERNING_DEFAULT, &v))
            return false;
        k.x = Font_Snap(float(double(v.x) * map->scalex), 1.0f / map->size);
        k.y = Font_Snap(float(double(v.y) * map->scaley), 1.0f / map->size);
    }
    if (outx)
        *outx = k.x;
    if (outy)
        *outy = k.y;
    return true;
}

bool Font_KerningForSize(ft2_font_t *font, float w, float h, unsigned long left, unsigned long right, float *outx,
                         float *outy)
{
    // Only the height chooses the size. If no size is prepared the index is -1, which Font_SizeMap
    // turns into a null map and so into false.
    float rh = h * Font_WindowHeight() / vid_conheight.value;
    if (rh < 0)
        rh = 16;
    float diff = 0;
    const int index = Font_NearestSize(font, rh, rh, &diff);
    return Font_KerningForSizeIndex(font, index, w, h, left, right, outx, outy);
}

float Font_Snap(float value, float step)
{
    // Rounds to the nearest multiple of step, with halves going up: 1.5 steps become 2 and -1.5
    // become -1. step must not be zero.
    return std::floor(value / step + 0.5f) * step;
}

float Font_RealSize(float size)
{
    if (size < 0)
        return size;
    // Whole pixels let Font_PrepareSize compare sizes with ==. For example, 8 on a 480 high
    // virtual screen in a 720 high window gives 12.
    return std::floor(size * Font_WindowHeight() / vid_conheight.value + 0.5f);
}
