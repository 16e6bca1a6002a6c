// r_lightfiles.cpp - reading and writing the map's light files.
#include "render/r_lightfiles.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "client/client.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/zone.h"
#include "models/model_shared.h"
#include "render/r_shadow_cvars.h"
#include "render/r_worldlights.h"

// Where long is 64 bits wide, strtol can return more than an int holds; clamping gives 3000000000
// as INT_MAX instead of a wrapped negative number.
static int R_Shadow_SaturateLong(long value)
{
    return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : int(value);
}

// Converting NaN or an out-of-range double to int is undefined in C++, so those inputs are settled
// before the cast: NaN gives 0 and values beyond the range give the nearest limit. What remains is
// truncated towards zero, so -2.7 becomes -2.
int R_Shadow_FloatToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value <= double(INT_MIN))
        return INT_MIN;
    if (value >= double(INT_MAX))
        return INT_MAX;
    return int(value);
}

// Text that does not start with a number gives 0, since strtol then returns 0; anything after the
// digits is ignored.
int R_Shadow_ParseInt(const char *text)
{
    return R_Shadow_SaturateLong(std::strtol(text, nullptr, 10));
}

// One field at p; the end of what it took, or p when nothing converts.
static const char *R_Shadow_ScanField(const char *p, char kind, scan_value_t *value)
{
    // Starts at p so that an untouched end means nothing converted; strtof and strtol also set it
    // back to p when they find no number.
    char *end = const_cast<char *>(p);
    switch (kind) {
    case 'f':
        value->f = std::strtof(p, &end);
        break;
    case 'd':
    case 'i':
        // Kind 'd' reads decimal, while 'i' lets strtol pick the base from the prefix: "0x10" is
        // 16 and "010" is 8 under 'i', but 0 and 10 under 'd'.
        value->i = R_Shadow_SaturateLong(std::strtol(p, &end, kind == 'd' ? 10 : 0));
        break;
    default: {
        std::size_t n = 0;
        // A word ends at white space even inside quotes, or when the buffer is full with one byte
        // kept for the zero. The rest of an overlong word stays in the line and is read as the
        // next field.
        while (p[n] && !std::isspace(static_cast<unsigned char>(p[n])) && n < sizeof(value->word) - 1)
            ++n;
        std::memcpy(value->word, p, n);
        value->word[n] = 0;
        end += n;
        break;
    }
    }
    return end;
}

// Reads fields in the order of the kind letters and returns how many converted. Entries of values
// past that count are left unset, so callers must check the count before using them. The array
// needs one entry per letter.
int R_Shadow_ScanLine(std::string_view line, std::string_view fields, scan_value_t *values)
{
    // A copy of its own ends the line for the converters; a zero byte ends it
    // as it ends a text.
    const std::string text(line.substr(0, line.find('\0')));
    const char *p = text.c_str();
    int count = 0;
    for (const char kind : fields) {
        while (std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        // With "fff", the text "1 2" returns 2, a blank text returns -1, and "x" returns 0 through
        // the failed conversion below.
        if (!*p)
            return count ? count : -1;
        const char *end = R_Shadow_ScanField(p, kind, &values[count]);
        if (end == p)
            return count;
        p = end;
        ++count;
    }
    return count;
}

// Calls parse with each complete line and its 1-based number until it
// returns false. CR, LF and CR LF each end a line; text after the last line
// end is not a line.
template <typename F>
static void R_Shadow_ForEachLine(const char *text, std::size_t size, F &&parse)
{
    std::size_t start = 0;
    for (int number = 1; start < size; ++number) {
        std::size_t end = start;
        while (end < size && text[end] != '\n' && text[end] != '\r')
            ++end;
        // Reaching the end of the text without a line end drops the remainder, so a file's last
        // light needs a line end to be read.
        if (end == size)
            return;
        // A refused line ends the whole file, but lights made from earlier lines stay.
        if (!parse(std::string_view(text + start, end - start), number))
            return;
        // CR LF is stepped over as one end, so it does not yield an extra empty line. That matters
        // because both line parsers refuse an empty line and would stop there.
        start = end + (text[end] == '\r' && end + 1 < size && text[end + 1] == '\n' ? 2 : 1);
    }
}

// The cubemap word without its quotes: "" is empty; a single quote stays.
static void R_Shadow_CleanCubemapWord(char *word)
{
    const std::size_t n = std::strlen(word);
    // The length test keeps a lone quote, which is both first and last character, from making n -
    // 2 wrap around.
    if (n >= 2 && word[0] == '"' && word[n - 1] == '"') {
        // Source and target overlap, hence memmove; the terminating zero is set afterwards because
        // only the n - 2 inner characters are moved.
        std::memmove(word, word + 1, n - 2);
        word[n - 2] = 0;
    }
}

// Turns one line into a world light. Eight fields are required and the later ones optional, so
// shorter lines get defaults. These defaults must agree with the ones R_Shadow_FormatWorldLight
// leaves out, or a saved light would change when loaded again.
static bool R_Shadow_ParseRTLightLine(std::string_view line, int number, const char *filename)
{
    // A leading "!" marks a light without shadows. It has to come off before scanning, because the
    // first field is a number and would not convert with it.
    const bool noshadow = !line.empty() && line[0] == '!';
    if (noshadow)
        line.remove_prefix(1);
    scan_value_t v[18];
    const int n = R_Shadow_ScanLine(line, "fffffffdsffffffffi", v);
    if (n < 8) {
        Con_Printf("found %d parameters on line %i, should be 8 or more parameters (origin[0] origin[1] origin[2] "
                   "radius color[0] color[1] color[2] style \"cubemapname\" corona angles[0] angles[1] angles[2] "
                   "coronasizescale ambientscale diffusescale specularscale flags)\n",
                   n, number);
        Con_Printf("invalid rtlights file \"%s\"\n", filename);
        return false;
    }
    // From here down each value is taken from v only if the count shows it was scanned. A 13-field
    // line, for example, keeps its angles but gets corona size 0.25, ambient 0, diffuse 1,
    // specular 1 and the realtime-mode flag.
    const int flags = n < 18 ? LIGHTFLAG_REALTIMEMODE : v[17].i;
    const float specular = n < 17 ? 1 : v[16].f;
    const float diffuse = n < 16 ? 1 : v[15].f;
    const float ambient = n < 15 ? 0 : v[14].f;
    const float coronasize = n < 14 ? 0.25f : v[13].f;
    // Partly read angles are dropped with the rest.
    const float angles[3] = {n < 13 ? 0 : v[10].f, n < 13 ? 0 : v[11].f, n < 13 ? 0 : v[12].f};
    const float corona = n < 10 ? 0 : v[9].f;
    if (n < 9)
        v[8].word[0] = 0;
    else
        R_Shadow_CleanCubemapWord(v[8].word);
    const float origin[3] = {v[0].f, v[1].f, v[2].f};
    const float color[3] = {v[4].f, v[5].f, v[6].f};
    R_Shadow_NewWorldLight(origin, angles, color, v[7].i, !noshadow, v[3].f, corona, coronasize, ambient, diffuse,
                           specular, v[8].word, flags);
    return true;
}

void R_Shadow_ParseRTLights(const char *text, std::size_t size, const char *filename)
{
    R_Shadow_ForEachLine(text, size, [&](std::string_view line, int number) {
        return R_Shadow_ParseRTLightLine(line, number, filename);
    });
}

// All 14 fields must be present, but subtract, the spot direction, the spot cone and the distance
// bias are not passed on: the light is made with zero angles, no cubemap and shadows on.
static bool R_Shadow_ParseLightsLine(std::string_view line, int number, const char *filename)
{
    scan_value_t v[14];
    const int n = R_Shadow_ScanLine(line, "fffffffffffffd", v);
    if (n < 14) {
        Con_Printf("invalid lights file, found %d parameters on line %i, should be 14 parameters (origin[0] "
                   "origin[1] origin[2] falloff light[0] light[1] light[2] subtract spotdir[0] spotdir[1] "
                   "spotdir[2] spotcone distancebias style)\n",
                   n, number);
        Con_Printf("invalid lights file \"%s\"\n", filename);
        return false;
    }
    const float falloff = v[3].f;
    // This is the length of the light vector divided by falloff * 8192. A light of 2457600 0 0
    // with falloff 1 gets radius 300 and, through the division by 4194304 below, a red of about
    // 0.586.
    float radius = std::sqrt((v[4].f * v[4].f + v[5].f * v[5].f + v[6].f * v[6].f) /
                             (falloff * falloff * 8192.0f * 8192.0f));
    // Written as a negated test so that NaN, which a zero light with zero falloff produces, also
    // becomes 15. A non-zero light with zero falloff gives infinity and is cut to 4096.
    if (!(radius >= 15))
        radius = 15;
    else if (radius > 4096)
        radius = 4096;
    const float origin[3] = {v[0].f, v[1].f, v[2].f};
    const float angles[3] = {0, 0, 0};
    const float color[3] = {v[4].f / 4194304.0f, v[5].f / 4194304.0f, v[6].f / 4194304.0f};
    R_Shadow_NewWorldLight(origin, angles, color, v[13].i, 1, radius, 0, 0.25f, 0, 1, 1, nullptr,
                           LIGHTFLAG_REALTIMEMODE);
    return true;
}

void R_Shadow_ParseLightsFile(const char *text, std::size_t size, const char *filename)
{
    R_Shadow_ForEachLine(text, size, [&](std::string_view line, int number) {
        return R_Shadow_ParseLightsLine(line, number, filename);
    });
}

// What one light entity's keys set.
struct light_entity_t {
    // The initial values stand for keys the entity does not set. Keys are gathered first and
    // combined in R_Shadow_SpawnLightEntity, so their order mostly does not matter; where two keys
    // write the same field, the later one wins.
    float origin[3] = {0, 0, 0};
    float angles[3] = {0, 0, 0};
    float color[3] = {1, 1, 1};
    // Tint chosen by the classname, used only if the color key leaves a grey.
    float overridecolor[3] = {1, 1, 1};
    // The first three scale the color and the fourth is the base of the radius.
    float light[4] = {1, 1, 1, 300};
    float lightscale = 1;
    float fadescale = 1;
    int style = 0;
    int type = 0;
    int pflags = 0;
    int skin = 0;
    bool islight = false;
};

static void R_Shadow_ScanVector(const char *value, float out[3])
{
    scan_value_t v[3];
    // Only the components that converted are written, so "1 2" leaves the third at its previous
    // value, and a blank value, which returns -1, changes nothing.
    const int n = R_Shadow_ScanLine(value, "fff", v);
    for (int i = 0; i < n; ++i)
        out[i] = v[i].f;
}

static void R_Shadow_LightEntityClassname(light_entity_t *e, const char *value)
{
    // Compares the first five characters, so any classname starting with "light" makes the entity
    // a light, whether or not it is in the table.
    if (std::strncmp(value, "light", 5))
        return;
    e->islight = true;
    static constexpr struct {
        const char *name;
        float green, blue;
    } overrides[] = {
        {"light_fluoro", 1, 1},
        {"light_fluorospark", 1, 1},
        {"light_globe", 0.8f, 0.4f},
        {"light_flame_large_yellow", 0.5f, 0.1f},
        {"light_flame_small_yellow", 0.5f, 0.1f},
        {"light_torch_small_white", 0.5f, 0.1f},
        {"light_torch_small_walltorch", 0.5f, 0.1f},
    };
    for (const auto &o : overrides)
        if (!std::strcmp(value, o.name))
            e->overridecolor[0] = 1, e->overridecolor[1] = o.green, e->overridecolor[2] = o.blue;
}

static void R_Shadow_LightEntityKey(light_entity_t *e, const char *key, const char *value, bool z3map)
{
    if (!std::strcmp(key, "light")) {
        scan_value_t v[4];
        const int n = R_Shadow_ScanLine(value, "ffff", v);
        // Four numbers are a color on a 0 to 255 scale followed by a radius. A single number sets
        // both: "300" gives 300 / 256, about 1.17, per channel and radius 300. Two or three
        // numbers are ignored and the defaults stay.
        if (n == 4)
            for (int i = 0; i < 4; ++i)
                e->light[i] = i < 3 ? v[i].f / 255.0f : v[i].f;
        else if (n == 1)
            e->light[0] = e->light[1] = e->light[2] = v[0].f / 256.0f, e->light[3] = v[0].f;
    } else if (!std::strcmp(key, "delay"))
        e->type = R_Shadow_ParseInt(value);
    else if (!std::strcmp(key, "origin"))
        R_Shadow_ScanVector(value, e->origin);
    else if (!std::strcmp(key, "angle"))
        e->angles[0] = 0, e->angles[1] = float(std::atof(value)), e->angles[2] = 0;
    else if (!std::strcmp(key, "angles"))
        R_Shadow_ScanVector(value, e->angles);
    else if (!std::strcmp(key, "color"))
        R_Shadow_ScanVector(value, e->color);
    else if (!std::strcmp(key, "wait"))
        e->fadescale = float(std::atof(value));
    else if (!std::strcmp(key, "classname"))
        R_Shadow_LightEntityClassname(e, value);
    else if (!std::strcmp(key, "style"))
        e->style = R_Shadow_ParseInt(value);
    else if (!std::strcmp(key, "skin"))
        e->skin = R_Shadow_FloatToInt(std::atof(value));
    else if (!std::strcmp(key, "pflags"))
        e->pflags = R_Shadow_FloatToInt(std::atof(value));
    else if (z3map && !std::strcmp(key, "scale"))
        e->lightscale = float(std::atof(value));
    else if (z3map && !std::strcmp(key, "fade"))
        e->fadescale = float(std::atof(value));
}

static void R_Shadow_SpawnLightEntity(light_entity_t *e)
{
    // The negated tests also catch NaN. A fade scale above zero is needed because the radius is
    // divided by it.
    if (!(e->lightscale > 0))
        e->lightscale = 1;
    if (!(e->fadescale > 0))
        e->fadescale = 1;
    // The classname tint applies only to a grey color, so a hue set by the map is kept. A
    // light_globe without a color key goes from 1 1 1 to 1 0.8 0.4.
    if (e->color[0] == e->color[1] && e->color[0] == e->color[2]) {
        e->color[1] *= e->overridecolor[1];
        e->color[2] *= e->overridecolor[2];
    }
    float radius = e->light[3] * r_editlights_tolvalightsizescale.value * e->lightscale / e->fadescale;
    for (int i = 0; i < 3; ++i)
        e->color[i] *= e->light[i];
    // For these two types the radius doubles while the color drops to a sixteenth.
    if (e->type == 1 || e->type == 2) {
        radius *= 2;
        for (float &c : e->color)
            c *= 0.0625f;
    }
    // Lights smaller than one unit, and a NaN radius, are dropped without a message.
    if (!(radius >= 1))
        return;
    char cubemap[64] = {};
    if (e->skin >= 16)
        std::snprintf(cubemap, sizeof(cubemap), "cubemaps/%i", e->skin);
    // Bit 1 of pflags turns shadows off and bit 2 gives a corona of 1.
    R_Shadow_NewWorldLight(e->origin, e->angles, e->color, e->style, !(e->pflags & 1), radius,
                           (e->pflags & 2) ? 1 : 0, 0.25f, 0, 1, 1, cubemap[0] ? cubemap : nullptr,
                           LIGHTFLAG_REALTIMEMODE);
}

// A key as compared: one leading underscore off, at most 255 characters, no
// trailing spaces.
static void R_Shadow_EntityKeyName(const char *token, char key[256])
{
    // Makes "_color" and "color" the same key; a second underscore would stay.
    if (token[0] == '_')
        ++token;
    Str_SNPrintf(key, 256, "%s", token);
    for (std::size_t n = std::strlen(key); n > 0 && key[n - 1] == ' '; --n)
        key[n - 1] = 0;
}

// One entity after its "{"; false when the text ends inside it.
static bool R_Shadow_ParseLightEntity(const char **cursor, bool z3map)
{
    light_entity_t e;
    bool anykey = false;
    for (;;) {
        if (!Token_ParseBasic(cursor, false, false, true))
            return false;
        if (token_buffer[0] == '}' && !token_buffer[1])
            break;
        char key[256];
        // The key must be copied out before the value is parsed, since the next token overwrites
        // token_buffer.
        R_Shadow_EntityKeyName(token_buffer, key);
        if (!Token_ParseBasic(cursor, false, false, true))
            return false;
        // Static to keep 16 KB off the stack; it is refilled for each pair and not used once the
        // key is handled.
        static char value[16384];
        Str_SNPrintf(value, sizeof(value), "%s", token_buffer);
        anykey = true;
        R_Shadow_LightEntityKey(&e, key, value, z3map);
    }
    if (anykey && e.islight)
        R_Shadow_SpawnLightEntity(&e);
    return true;
}

void R_Shadow_ParseLightEntities(const char *text, bool z3map)
{
    const char *cursor = text;
    // Stops at the first token outside an entity that is not a lone "{", keeping the lights made
    // so far.
    while (Token_ParseBasic(&cursor, false, false, true) && token_buffer[0] == '{' && !token_buffer[1])
        if (!R_Shadow_ParseLightEntity(&cursor, z3map))
            return;
}

// Appends one line to the growing text, renewing the block when it is full.
static void R_Shadow_AppendText(char **buffer, std::size_t *length, std::size_t *capacity, const char *line)
{
    const std::size_t n = std::strlen(line);
    // Capacity starts at 0, so the first line allocates. The spare 2048 bytes let many short lines
    // be added without copying. No terminating zero is written; the length alone marks the end.
    if (*length + n > *capacity) {
        *capacity = *length + n + 2048;
        auto *grown = static_cast<char *>(Mem_Alloc(temp_pool, nullptr, *capacity));
        if (*buffer) {
            std::memcpy(grown, *buffer, *length);
            Mem_Free(*buffer);
        }
        *buffer = grown;
    }
    std::memcpy(*buffer + *length, line, n);
    *length += n;
}

// Writes the shortest of three forms that loses nothing: 8 fields, 13 with cubemap, corona and
// angles, or 18 with scales and flags. The field order is the one R_Shadow_ParseRTLightLine scans.
static void R_Shadow_FormatWorldLight(const world_light_t *l, char *line, std::size_t size)
{
    const char *prefix = l->shadow ? "" : "!";
    // Exact comparison works here because 0.25, 0 and 1 have exact float values and the parser
    // fills in the same constants.
    const bool defaultscales = l->coronasizescale == 0.25f && l->ambientscale == 0 && l->diffusescale == 1 &&
                               l->specularscale == 1 && l->flags == LIGHTFLAG_REALTIMEMODE;
    const bool plain = !l->cubemapname[0] && l->corona == 0 && l->angles[0] == 0 && l->angles[1] == 0 &&
                       l->angles[2] == 0;
    const double o[3] = {l->origin[0], l->origin[1], l->origin[2]};
    const double c[3] = {l->color[0], l->color[1], l->color[2]};
    const double a[3] = {l->angles[0], l->angles[1], l->angles[2]};
    if (defaultscales && plain)
        std::snprintf(line, size, "%s%f %f %f %f %f %f %f %d\n", prefix, o[0], o[1], o[2], double(l->radius), c[0],
                      c[1], c[2], l->style);
    else if (defaultscales)
        std::snprintf(line, size, "%s%f %f %f %f %f %f %f %d \"%s\" %f %f %f %f\n", prefix, o[0], o[1], o[2],
                      double(l->radius), c[0], c[1], c[2], l->style, l->cubemapname, double(l->corona), a[0], a[1],
                      a[2]);
    else
        std::snprintf(line, size, "%s%f %f %f %f %f %f %f %d \"%s\" %f %f %f %f %f %f %f %f %i\n", prefix, o[0], o[1],
                      o[2], double(l->radius), c[0], c[1], c[2], l->style, l->cubemapname, double(l->corona), a[0],
                      a[1], a[2], double(l->coronasizescale), double(l->ambientscale), double(l->diffusescale),
                      double(l->specularscale), l->flags);
}

// Returns a block from temp_pool that the caller frees with Mem_Free, or null with length 0 when
// there is no light. Indexes below the range may have no light and are skipped.
char *R_Shadow_FormatWorldLights(std::size_t *length)
{
    char *buffer = nullptr;
    std::size_t capacity = 0;
    *length = 0;
    static char line[16384];
    for (std::size_t i = 0, range = R_Shadow_WorldLightRange(); i < range; ++i)
        if (const world_light_t *light = R_Shadow_WorldLightAt(i)) {
            R_Shadow_FormatWorldLight(light, line, sizeof(line));
            R_Shadow_AppendText(&buffer, length, &capacity, line);
        }
    return buffer;
}

static bool R_Shadow_MapLoaded()
{
    if (cl.worldmodel)
        return true;
    Con_Print("No map loaded.\n");
    return false;
}

// "<map><extension>"; false when it does not fit, since a cut name would
// read or overwrite some other file.
static bool R_Shadow_MapFileName(char *name, std::size_t size, const char *extension)
{
    return Str_SNPrintf(name, size, "%s%s", cl.worldnamenoextension, extension) >= 0;
}

// Loads "<map><extension>" and hands it to parse; a missing file is no error.
template <typename F>
static void R_Shadow_LoadMapFile(const char *extension, F &&parse)
{
    if (!R_Shadow_MapLoaded())
        return;
    char name[128];
    if (!R_Shadow_MapFileName(name, sizeof(name), extension))
        return;
    std::int64_t size = 0;
    auto *text = reinterpret_cast<char *>(FS_LoadVirtualFile(name, temp_pool, false, &size));
    if (!text)
        return;
    // The text is freed right after parse returns, so parse must not keep pointers into it.
    parse(text, std::size_t(size), name);
    Mem_Free(text);
}

void R_Shadow_LoadWorldLights()
{
    R_Shadow_LoadMapFile(".rtlights", R_Shadow_ParseRTLights);
}

void R_Shadow_LoadLightsFile()
{
    R_Shadow_LoadMapFile(".lights", R_Shadow_ParseLightsFile);
}

void R_Shadow_SaveWorldLights()
{
    // With no lights the function returns before writing, so an existing file is left as it was
    // rather than emptied.
    if (!R_Shadow_WorldLightRange())
        return;
    if (!R_Shadow_MapLoaded())
        return;
    char name[128];
    if (!R_Shadow_MapFileName(name, sizeof(name), ".rtlights"))
        return;
    std::size_t length = 0;
    char *text = R_Shadow_FormatWorldLights(&length);
    if (!text)
        return;
    FS_WriteFile(name, std::as_bytes(std::span(text, length)));
    Mem_Free(text);
}

void R_Shadow_LoadWorldLightsFromMap()
{
    if (!R_Shadow_MapLoaded())
        return;
    char name[256];
    const bool named = R_Shadow_MapFileName(name, sizeof(name), ".ent");
    const bool z3map = cl.worldmodel->brush.isz3bsp;
    // An .ent file beside the map takes the place of the entity text inside it; the map's own text
    // is used if the name does not fit or the file does not load. The parser gets no size and
    // relies on the terminating zero.
    if (auto *text = named ? reinterpret_cast<char *>(FS_LoadVirtualFile(name, temp_pool, true, nullptr)) : nullptr) {
        R_Shadow_ParseLightEntities(text, z3map);
        Mem_Free(text);
    } else if (cl.worldmodel->brush.entities)
        R_Shadow_ParseLightEntities(cl.worldmodel->brush.entities, z3map);
}

// Replaces the current lights, taking the first source that yields any. A setting of 0 tries
// .rtlights and then .lights, 1 also falls back to the map's entities, and 2 uses the entities
// alone.
void R_EditLights_Reload_f()
{
    if (!cl.worldmodel)
        return;
    Str_SNPrintf(r_shadow_mapname, sizeof(r_shadow_mapname), "%s", cl.worldname);
    // Must come before loading: the loaders add to the existing lights, and the range tests below
    // read an empty range as "nothing loaded yet".
    R_Shadow_ClearWorldLights();
    const float source = r_shadow_realtime_world_importlightentitiesfrommap.value;
    if (source <= 1) {
        R_Shadow_LoadWorldLights();
        if (!R_Shadow_WorldLightRange())
            R_Shadow_LoadLightsFile();
    }
    if (source > 0 && !R_Shadow_WorldLightRange())
        R_Shadow_LoadWorldLightsFromMap();
}
