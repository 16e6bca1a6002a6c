// cl_locs.cpp - named locations of the map and their file.
#include "client/cl_locs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "client/client.h"
#include "core/cmd.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "render/gl_rmain.h"

namespace {

// The name macros of a location file and the text each stands for.
constexpr struct {
    // Compared with the start of the remaining text. The first row has to stay the separator,
    // because CL_Locs_MacroName takes row 0 for a space.
    std::string_view macro;
    std::string_view text;
} cl_locmacros[] = {
    {"$loc_name_separator", " "}, {"$loc_name_ssg", "SSG"}, {"$loc_name_ng", "NG"},
    {"$loc_name_sng", "SNG"},     {"$loc_name_gl", "GL"},   {"$loc_name_rl", "RL"},
    {"$loc_name_lg", "LG"},       {"$loc_name_ga", "GA"},   {"$loc_name_ya", "YA"},
    {"$loc_name_ra", "RA"},       {"$loc_name_mh", "MEGA"},
};

constexpr float CL_LOC_POINTSCALE = 8;     // point files count in eighths of a unit
// Two corners of a box; a point uses the first three.
constexpr int CL_LOC_NUMBERS = 6;

// Copies one location to the end of cl.locnodes, the list that the searches and commands here work
// on. A point is passed as the same corner twice. The name is copied, so the caller's text may go
// away afterwards.
void CL_Locs_Append(const float mins[3], const float maxs[3], std::string_view name)
{
    name = name.substr(0, CL_LOCNAME_MAX);
    auto *node = static_cast<cl_locnode_t *>(Mem_Alloc(cls.level_pool, nullptr, sizeof(cl_locnode_t) + name.size() + 1));
    node->next = nullptr;
    // One allocation holds both node and name, so freeing the node frees its name too.
    node->name = reinterpret_cast<char *>(node + 1);
    std::memcpy(node->name, name.data(), name.size());
    node->name[name.size()] = 0;
    for (int i = 0; i < 3; i++) {
        // Corners may come in either order. CL_Locs_Distance2 needs them sorted, since std::clamp
        // requires a low bound that is not above the high one: 10 and -5 are stored as -5 and 10.
        node->mins[i] = std::min(mins[i], maxs[i]);
        node->maxs[i] = std::max(mins[i], maxs[i]);
    }
    // Adding at the tail keeps the order of the file, which decides ties in the nearest search and
    // the order of saving. Starting from the head's address makes an empty list no special case.
    cl_locnode_t **tail = &cl.locnodes;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
}

// Squared distance from p to the closest spot of the box, 0 inside it. On an axis from 0 to 10, p
// at 13 is clamped to 10 and adds 9, while p at 5 adds nothing.
float CL_Locs_Distance2(const cl_locnode_t *node, const float p[3])
{
    float d = 0;
    for (int i = 0; i < 3; i++) {
        const float v = p[i] - std::clamp(p[i], node->mins[i], node->maxs[i]);
        d += v * v;
    }
    return d;
}

bool CL_Locs_IsBlank(char c)
{
    // A zero byte counts as blank, so terminators at the ends of a line are trimmed as well.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0;
}

std::string_view CL_Locs_Trim(std::string_view line)
{
    while (!line.empty() && CL_Locs_IsBlank(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && CL_Locs_IsBlank(line.back()))
        line.remove_suffix(1);
    return line;
}

bool CL_Locs_StartsNumber(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
}

// A point's name with the macros replaced by their texts.
std::string CL_Locs_ExpandName(std::string_view text)
{
    std::string name;
    // The last macro may run a few characters over the limit; CL_Locs_Append cuts the name to its
    // final length.
    while (!text.empty() && name.size() < CL_LOCNAME_MAX) {
        // The macro is looked for at each position: "$loc_name_rl$loc_name_separatorroom" becomes
        // "RL room".
        const auto *m = std::find_if(std::begin(cl_locmacros), std::end(cl_locmacros),
                                     [text](const auto &row) { return text.starts_with(row.macro); });
        if (m != std::end(cl_locmacros)) {
            name += m->text;
            text.remove_prefix(m->macro.size());
        } else {
            name += text.front();
            text.remove_prefix(1);
        }
    }
    return name;
}

// The numbers at the start of a line, at most six: their count, whether a
// comma separated any, and where the rest of the line begins.
struct cl_locnumbers_t {
    float v[CL_LOC_NUMBERS] = {};
    int count = 0;
    bool box = false;
    std::string_view rest;
};

// Reads a line before it is known to be a point or a box. "80 160 -40 RA" stops after three
// numbers with box false and "RA" as the rest. A line with commas goes on to six numbers and
// leaves the quoted name.
cl_locnumbers_t CL_Locs_ReadNumbers(std::string_view line)
{
    cl_locnumbers_t n;
    while (n.count < CL_LOC_NUMBERS && !line.empty() && CL_Locs_StartsNumber(line.front())) {
        // atof reads the number from a terminated copy: the line is a view into the file.
        const std::size_t end = std::min(line.find_first_of(" \t,"), line.size());
        n.v[n.count++] = float(std::atof(std::string(line.substr(0, end)).c_str()));
        // The first character was already tested, so at least one is removed and the loop moves
        // forward.
        line.remove_prefix(end);
        // Without this stop, the point "10 20 30 2nd floor" would lose the start of its name to a
        // fourth number.
        if (n.count == 3 && !n.box && (line.empty() || line.front() != ','))
            break;                         // a point: its name follows
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == ',')) {
            n.box |= line.front() == ',';
            line.remove_prefix(1);
        }
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    n.rest = line;
    return n;
}

// Adds at most one entry. A point's numbers are scaled down and its macros expanded, while a box's
// numbers and name are taken as written.
void CL_Locs_ParseLine(std::string_view line)
{
    line = CL_Locs_Trim(line);
    if (line.empty() || line.starts_with("//"))
        return;
    const cl_locnumbers_t n = CL_Locs_ReadNumbers(line);
    if (!n.box && n.count == 3) {
        float p[3];
        for (int i = 0; i < 3; i++)
            p[i] = n.v[i] / CL_LOC_POINTSCALE;
        CL_Locs_Append(p, p, CL_Locs_ExpandName(n.rest));
        return;
    }
    // A box's name runs from its opening quote to the line's last character.
    if (!n.box || n.count != CL_LOC_NUMBERS || n.rest.size() < 2 || n.rest.front() != '"')
        return;
    // Drops the quote at the front and the last character. The size of at least 2 tested above
    // keeps the subtraction from wrapping round.
    CL_Locs_Append(n.v, n.v + 3, n.rest.substr(1, n.rest.size() - 2));
}

bool CL_Locs_LevelLoaded()
{
    return cls.state == CA_CONNECTED && cl.worldmodel;
}

void CL_Locs_FreeAll()
{
    // The head is found at the first look, so clearing the list takes one short step per node.
    while (cl.locnodes)
        CL_Locs_FreeNode(cl.locnodes);
}

// Goes by equal corners and not by how the entry was made, so a box without extent is saved as a
// point.
bool CL_Locs_IsPoint(const cl_locnode_t *node)
{
    return std::equal(node->mins, node->mins + 3, node->maxs);
}

// A point's name for its file: spaces and weapon texts become macros.
std::string CL_Locs_MacroName(std::string_view name)
{
    // None of these is the start of another, so their order does not matter. Longer words are
    // changed too: "YARD" is saved as "$loc_name_yaRD" and loads as "YARD" again.
    constexpr std::string_view texts[] = {"SSG", "NG", "SNG", "GL", "RL", "LG", "GA", "YA", "RA", "MEGA"};
    std::string out;
    while (!name.empty() && out.size() < CL_LOCNAME_MAX) {
        if (name.front() == ' ') {
            out += cl_locmacros[0].macro;
            name.remove_prefix(1);
            continue;
        }
        const auto *t = std::find_if(std::begin(texts), std::end(texts),
                                     [name](std::string_view text) { return name.starts_with(text); });
        if (t == std::end(texts)) {
            out += name.front();
            name.remove_prefix(1);
            continue;
        }
        // The result is used without a test for the end, so each entry of texts needs a row with
        // the same text in cl_locmacros.
        const auto *m = std::find_if(std::begin(cl_locmacros), std::end(cl_locmacros),
                                     [t](const auto &row) { return row.text == *t; });
        out += m->macro;
        name.remove_prefix(t->size());
    }
    return out;
}

void CL_Locs_WriteHeader(fsfile_t *file, const char *filename, bool mixed)
{
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof(date), "%Y-%m-%d", std::localtime(&now));
    // Both lines start with "//", which CL_Locs_ParseLine passes over when the file is loaded.
    FS_Printf(file, "// %s %s saved by %s\n// x,y,z,x,y,z,\"name\"\n\n", filename, date, host.versionstring);
    if (mixed)
        Con_Printf("Warning: writing loc file containing a mixture of points and boxes may break tools that read "
                   "them\n");
}

} // namespace

cl_locnode_t *CL_Locs_FindNearest(const float position[3])
{
    cl_locnode_t *best = nullptr;
    float bestdistance = 0;
    for (cl_locnode_t *node = cl.locnodes; node; node = node->next) {
        const float d = CL_Locs_Distance2(node, position);
        // Squared or not, a value below 1 means closer than one unit. Past that, the strict
        // comparison below keeps the earlier of two equally near entries.
        if (d < 1)
            return node;
        if (!best || d < bestdistance) {
            best = node;
            bestdistance = d;
        }
    }
    return best;
}

void CL_Locs_FindLocationName(char *buffer, std::size_t size, const float position[3])
{
    if (const cl_locnode_t *node = CL_Locs_FindNearest(position))
        std::snprintf(buffer, size, "%s", node->name);
    else
        std::snprintf(buffer, size, "LOC=%.0f:%.0f:%.0f", double(position[0]), double(position[1]),
                      double(position[2]));
}

void CL_Locs_FreeNode(cl_locnode_t *node)
{
    // link is the address of the pointer that leads to the node, so the head is unlinked just like
    // a later one.
    for (cl_locnode_t **link = &cl.locnodes; *link; link = &(*link)->next) {
        if (*link == node) {
            *link = node->next;
            Mem_Free(node);
            return;
        }
    }
    Con_Printf("CL_Locs_FreeNode: no such node! (%p)\n", static_cast<void *>(node));
}

void CL_Locs_ParseText(const char *text, std::size_t size)
{
    std::string_view rest(text, size);
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find_first_of("\r\n"), rest.size());
        CL_Locs_ParseLine(rest.substr(0, end));
        rest.remove_prefix(end);
        // A "\r\n" pair counts as one line end; a lone "\r" or "\n" also ends a line.
        if (rest.starts_with("\r\n"))
            rest.remove_prefix(2);
        else if (!rest.empty())
            rest.remove_prefix(1);
    }
}

void CL_Locs_Add_f()
{
    const int argc = Cmd_Argc();
    // The count tells the two forms apart: 5 is the command, three numbers and a name, and 8 has a
    // second corner. The loop then reads 3 or 6 numbers, which fit v.
    if (argc != 5 && argc != 8) {
        Con_Printf("usage: %s x y z[ x y z] name\n", Cmd_Argv(0));
        return;
    }
    float v[6];
    for (int i = 0; i < argc - 2; i++)
        v[i] = float(std::atof(Cmd_Argv(i + 1)));
    CL_Locs_Append(v, argc == 8 ? v + 3 : v, Cmd_Argv(argc - 1));
}

// Searches from the camera's position without a distance limit, so a far entry is removed when
// none is closer.
void CL_Locs_RemoveNearest_f()
{
    float origin[3];
    Mat4_GetOrigin(&r_refdef.view.camera_matrix, origin);
    if (cl_locnode_t *node = CL_Locs_FindNearest(origin))
        CL_Locs_FreeNode(node);
    else
        Con_Printf("no loc point or box found for your location\n");
}

void CL_Locs_Clear_f()
{
    CL_Locs_FreeAll();
}

void CL_Locs_Reload_f()
{
    if (!CL_Locs_LevelLoaded()) {
        Con_Printf("No level loaded!\n");
        return;
    }
    // The old entries go before a file is looked for, so a map without one ends up with an empty
    // list.
    CL_Locs_FreeAll();
    char path[MAX_CL_MODELNAME + 16];
    std::snprintf(path, sizeof(path), "%s.loc", cl.worldnamenoextension);
    std::int64_t size = 0;
    unsigned char *text = FS_LoadVirtualFile(path, temp_pool, true, &size);
    // The locs folder is tried only when there is no file under the map's own path.
    if (!text) {
        std::snprintf(path, sizeof(path), "locs/%s.loc", cl.worldbasename);
        text = FS_LoadVirtualFile(path, temp_pool, true, &size);
    }
    if (!text)
        return;
    CL_Locs_ParseText(reinterpret_cast<const char *>(text), std::size_t(size));
    Mem_Free(text);
}

void CL_Locs_Save_f()
{
    if (!cl.locnodes) {
        Con_Printf("No loc points/boxes exist!\n");
        return;
    }
    if (!CL_Locs_LevelLoaded()) {
        Con_Printf("No level loaded!\n");
        return;
    }
    char path[MAX_CL_MODELNAME + 16];
    std::snprintf(path, sizeof(path), "%s.loc", cl.worldnamenoextension);
    fsfile_t *file = FS_OpenRealFile(path, "w", false);
    if (!file)
        return;
    // A first pass finds the kinds present, because the header comes before the entries. A file of
    // points alone gets no header.
    bool boxes = false, points = false;
    for (const cl_locnode_t *node = cl.locnodes; node; node = node->next)
        (CL_Locs_IsPoint(node) ? points : boxes) = true;
    if (boxes)
        CL_Locs_WriteHeader(file, path, points);
    for (const cl_locnode_t *node = cl.locnodes; node; node = node->next) {
        // Points are written in whole eighths: 10.3 gives 82.4, is saved as 82 and loads as 10.25.
        // Boxes keep one decimal and their plain name.
        if (CL_Locs_IsPoint(node))
            FS_Printf(file, "%.0f %.0f %.0f %s\n", double(node->mins[0] * CL_LOC_POINTSCALE),
                      double(node->mins[1] * CL_LOC_POINTSCALE), double(node->mins[2] * CL_LOC_POINTSCALE),
                      CL_Locs_MacroName(node->name).c_str());
        else
            FS_Printf(file, "%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,\"%s\"\n", double(node->mins[0]), double(node->mins[1]),
                      double(node->mins[2]), double(node->maxs[0]), double(node->maxs[1]), double(node->maxs[2]),
                      node->name);
    }
    FS_Close(file);
}
