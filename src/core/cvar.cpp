// cvar.cpp - console variables: the registry, the one set path, config lines,
// defaults, the start-up snapshot and the variable commands.
#include "core/cvar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <strings.h>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/console.h"
#include "core/filematch.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "net/netconn.h"
#include "server/server.h"

// Keeps console variables in two linked structures at once: a list sorted by name for listing and
// completion, and hash chains for exact lookup. Static records enter through Cvar_RegisterVariable
// and run-time ones through Cvar_Get, which marks them CVAR_ALLOCATED; that mark decides whether a
// record may be freed. A later change by name, pointer or command runs down to
// Cvar_SetQuickInternal, which stores the text, derives the numbers and then tells the outside.
// Cvar_RestoreInitState goes back to what Cvar_SaveInitState copied, so variables the snapshot did
// not see are destroyed or reset instead.
constinit cvar_t *cvar_list = nullptr;
// While this is null, Cvar_UpdateAutoCvar does nothing and no variable counts as bound to a
// program.
constinit const cvar_vmbinding_t *cvar_vmbinding = nullptr;
constinit static cvar_t *cvar_hash[CVAR_HASHSIZE] = {};

// Run-time variables without a description share this text; it is never freed.
static const char cvar_dummy_description[] = "custom cvar";

// Listings, traces and announcements show this for a private variable's texts.
static const char cvar_private_text[] = "********";

// Takes flags instead of a variable, so a caller can join in flags that are not stored yet, as
// Cvar_Get and Cvar_ReplaceAllocated do. The result is the caller's own pointer or the mask, not a
// copy.
const char *Cvar_Shown(std::uint32_t flags, const char *text)
{
    return flags & CVAR_PRIVATE ? cvar_private_text : text;
}

static bool Cvar_DeveloperExtra()
{
    return developer_extra.integer != 0;
}

// The CRC indexes cvar_hash without being reduced, so CVAR_HASHSIZE has to cover every value
// CRC16_Block can return.
static unsigned Cvar_Hash(const char *name)
{
    return CRC16_Block(name, std::strlen(name));
}

// The value truncated toward zero, saturated so that huge texts stay defined.
static int Cvar_Truncate(float value)
{
    // A NaN fails both range tests below and would reach the cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    // The limit is 2^31 because a float cannot hold 2147483647 exactly. "3000000000" saturates to
    // 2147483647, while "-2.7" passes both tests and becomes -2.
    if (value >= 2147483648.0f)
        return std::numeric_limits<int>::max();
    if (value <= -2147483648.0f)
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// The text is the master and both numbers follow from it: "1.9" gives value 1.9 and integer 1, and
// text that is no number gives 0 for both. Code that replaces the string has to call this or
// restore the numbers itself.
static void Cvar_UpdateNumbers(cvar_t *var)
{
    var->value = static_cast<float>(std::atof(var->string));
    var->integer = Cvar_Truncate(var->value);
}

// Null is accepted because a variable may lack some texts, such as the snapshot pair when it was
// created after the snapshot.
static void Cvar_FreeText(const char *text)
{
    if (text)
        Mem_Free(const_cast<char *>(text));
}

// The link that points at var in a list threaded through field.
static cvar_t **Cvar_LinkTo(cvar_t **head, cvar_t *cvar_t::*field, const cvar_t *var)
{
    // Works on the address of the pointer, so the head of the list needs no case of its own and
    // the caller can remove or replace var by one assignment. var must be in the list, as the loop
    // has no test for its end.
    cvar_t **link = head;
    while (*link != var)
        link = &((*link)->*field);
    return link;
}

// Sorted into cvar_list, at the head of its hash chain.
static void Cvar_Link(cvar_t *var)
{
    // The order is that of strcmp, so capitals sort before small letters.
    cvar_t **link = &cvar_list;
    while (*link && std::strcmp((*link)->name, var->name) < 0)
        link = &(*link)->next;
    var->next = *link;
    *link = var;

    cvar_t **chain = &cvar_hash[Cvar_Hash(var->name)];
    var->nexthash = *chain;
    *chain = var;
}

// Reads var->name to find the hash chain, so it must run before the name is freed. var's own next
// and nexthash are left as they were.
static void Cvar_Unlink(cvar_t *var)
{
    *Cvar_LinkTo(&cvar_list, &cvar_t::next, var) = var->next;
    *Cvar_LinkTo(&cvar_hash[Cvar_Hash(var->name)], &cvar_t::nexthash, var) = var->nexthash;
}

// The shared text is recognised by its address, so an allocated description with the same words is
// still freed.
static void Cvar_FreeDescription(const cvar_t *var)
{
    if (var->description != cvar_dummy_description)
        Cvar_FreeText(var->description);
}

// Frees an unlinked run-time variable with everything it owns.
static void Cvar_FreeAllocated(cvar_t *var)
{
    // Any text that has moved to another record must be set to null beforehand, or it would be
    // freed under its new owner.
    Cvar_FreeDescription(var);
    Cvar_FreeText(var->name);
    Cvar_FreeText(var->string);
    Cvar_FreeText(var->defstring);
    Cvar_FreeText(var->initstring);
    Cvar_FreeText(var->initdefstring);
    Mem_Free(var);
}

// The match is exact and case counts, unlike in completion: "Name" does not find "name".
cvar_t *Cvar_FindVar(const char *name)
{
    for (cvar_t *var = cvar_hash[Cvar_Hash(name)]; var; var = var->nexthash)
        if (!std::strcmp(var->name, name))
            return var;
    return nullptr;
}

// Walks the variables by name instead of by pointer: an empty name starts at the head, and a name
// that no longer exists ends the walk with null.
cvar_t *Cvar_FindVarAfter(const char *prev_var_name, std::uint32_t neededflags)
{
    cvar_t *var = cvar_list;
    if (*prev_var_name) {
        const cvar_t *prev = Cvar_FindVar(prev_var_name);
        if (!prev)
            return nullptr;
        var = prev->next;
    }
    // One of the needed bits is enough here, and neededflags 0 accepts any variable.
    while (var && neededflags && !(var->flags & neededflags))
        var = var->next;
    return var;
}

// def stands in for a missing variable only; one that exists with text that is no number gives 0.
float Cvar_VariableValueOr(const char *name, float def)
{
    const cvar_t *var = Cvar_FindVar(name);
    return var ? static_cast<float>(std::atof(var->string)) : def;
}

float Cvar_VariableValue(const char *name)
{
    return Cvar_VariableValueOr(name, 0);
}

// The pointer is the variable's own text, so a later set may overwrite or free what it points to.
// Copy it to keep it.
const char *Cvar_VariableStringOr(const char *name, const char *def)
{
    const cvar_t *var = Cvar_FindVar(name);
    return var ? var->string : def;
}

const char *Cvar_VariableString(const char *name)
{
    return Cvar_VariableStringOr(name, "");
}

const char *Cvar_VariableDefString(const char *name)
{
    const cvar_t *var = Cvar_FindVar(name);
    return var ? var->defstring : "";
}

const char *Cvar_VariableDescription(const char *name)
{
    const cvar_t *var = Cvar_FindVar(name);
    return var ? var->description : "";
}

// A name shorter than partial fails at its terminator, and len 0 matches every name.
static bool Cvar_BeginsWith(const cvar_t *var, const char *partial, std::size_t len)
{
    return !strncasecmp(partial, var->name, len);
}

const char *Cvar_CompleteVariable(const char *partial)
{
    const std::size_t len = std::strlen(partial);
    // An empty text would match the first variable in the list, so it completes to nothing. The
    // count and the list below do take it, and then cover all variables.
    if (!len)
        return nullptr;
    // Walks the whole list instead of stopping after a run of matches: the order respects case but
    // the match does not, so "Foo" and "foo" may lie far apart.
    for (const cvar_t *var = cvar_list; var; var = var->next)
        if (Cvar_BeginsWith(var, partial, len))
            return var->name;
    return nullptr;
}

int Cvar_CompleteCountPossible(const char *partial)
{
    const std::size_t len = std::strlen(partial);
    int count = 0;
    for (const cvar_t *var = cvar_list; var; var = var->next)
        count += Cvar_BeginsWith(var, partial, len);
    return count;
}

// Counting and filling use the same test, so n ends at count and the extra slot takes the closing
// null. The array is new, but the names in it still belong to the variables.
const char **Cvar_CompleteBuildList(const char *partial)
{
    const std::size_t len = std::strlen(partial);
    const std::size_t count = static_cast<std::size_t>(Cvar_CompleteCountPossible(partial));
    auto **list = static_cast<const char **>(Mem_Alloc(temp_pool, nullptr, (count + 1) * sizeof(const char *)));
    std::size_t n = 0;
    for (const cvar_t *var = cvar_list; var; var = var->next)
        if (Cvar_BeginsWith(var, partial, len))
            list[n++] = var->name;
    list[n] = nullptr;
    return list;
}

void Cvar_PrintHelp(const char *partial)
{
    const std::size_t len = std::strlen(partial);
    for (const cvar_t *var = cvar_list; var; var = var->next)
        if (Cvar_BeginsWith(var, partial, len))
            Con_Printf("^3%s^7 is \"%s\" [\"%s\"] %s\n", var->name, Cvar_Shown(var->flags, var->string),
                       Cvar_Shown(var->flags, var->defstring), var->description);
}

void Cvar_UpdateAutoCvar(cvar_t *var)
{
    if (!cvar_vmbinding)
        return;
    // A negative vmglobal means that this program has no global for the variable; a bound one is
    // updated only while its program is loaded.
    for (int prog = 0; prog < 3; prog++)
        if (var->vmglobal[prog] >= 0 && cvar_vmbinding->loaded(prog))
            cvar_vmbinding->update(prog, var);
}

void Cvar_UpdateAllAutoCvars()
{
    for (cvar_t *var = cvar_list; var; var = var->next)
        Cvar_UpdateAutoCvar(var);
}

// Side effects of variables flagged CVAR_SIDEEFFECT, by name.
struct cvar_sideeffect_t {
    const char *name;
    // Handed on to apply, and null in rows whose function ignores it. It lets the key differ from
    // the variable's name, where CVAR_USERINFO uses the name itself.
    const char *infokey;                   // the user-info key it sets, if any
    void (*apply)(const cvar_t *var, const char *infokey);
};

static void Cvar_SetInfo(const char *key, const char *value)
{
    CL_SetInfo(key, value, true, false, false, false);
}

static void Cvar_SetInfoInteger(const char *key, int value)
{
    // The longest int, "-2147483648", takes 11 characters and a terminator.
    char text[16];
    std::snprintf(text, sizeof(text), "%i", value);
    Cvar_SetInfo(key, text);
}

static void Cvar_Effect_Color(const cvar_t *var, const char *)
{
    // The two colours are packed four bits each, the top one in the higher bits: 77 is 4 * 16 +
    // 13, so top is 4 and bottom is 13.
    const int top = (var->integer >> 4) & 15;
    const int bottom = var->integer & 15;
    Cvar_SetInfoInteger("topcolor", top);
    Cvar_SetInfoInteger("bottomcolor", bottom);
}

static void Cvar_Effect_InfoInteger(const cvar_t *var, const char *infokey)
{
    Cvar_SetInfoInteger(infokey, var->integer);
}

static void Cvar_Effect_InfoText(const cvar_t *var, const char *infokey)
{
    Cvar_SetInfo(infokey, var->string);
}

// Lowering the rcon security must not leave the old password usable.
static void Cvar_Effect_RconSecure(const cvar_t *var, const char *)
{
    // Text that is no number has the integer 0 and so clears the password too. The call enters the
    // set path a second time, for another variable, after this one's text and numbers are stored.
    if (var->integer <= 0)
        Cvar_Set("rcon_password", "");
}

static void Cvar_Effect_Favorites(const cvar_t *, const char *)
{
    ServerList_UpdateFavorites();
}

// A row takes effect only if its variable also carries CVAR_SIDEEFFECT and not CVAR_USERINFO,
// since the set path tests the flags before it looks here.
static constexpr cvar_sideeffect_t cvar_sideeffects[] = {
    {"_cl_color", nullptr, Cvar_Effect_Color},
    {"_cl_rate", "rate", Cvar_Effect_InfoInteger},
    {"_cl_rate_burstsize", "rate_burstsize", Cvar_Effect_InfoInteger},
    {"_cl_playerskin", "playerskin", Cvar_Effect_InfoText},
    {"_cl_playermodel", "playermodel", Cvar_Effect_InfoText},
    {"_cl_name", "name", Cvar_Effect_InfoText},
    {"rcon_secure", nullptr, Cvar_Effect_RconSecure},
    {"net_slist_favorites", nullptr, Cvar_Effect_Favorites},
};

static void Cvar_ApplySideEffect(const cvar_t *var)
{
    for (const cvar_sideeffect_t &effect : cvar_sideeffects)
        if (!std::strcmp(var->name, effect.name)) {
            effect.apply(var, effect.infokey);
            return;
        }
}

// Behind every set: the text, the numbers, then the announcement, the user
// info or side effect, and the script bindings; nothing when the text is the same.
static void Cvar_SetQuickInternal(cvar_t *var, const char *value)
{
    // Texts are compared, not numbers: "1" to "1.0" counts as a change and runs everything below,
    // though the value stays the same.
    if (!std::strcmp(var->string, value))
        return;
    // Console text is appended to the file log_file names, and a server can
    // stuff the set: it never names anything but a log.
    if (var == &log_file && Log_RefusesFileName(value))
        return;
    // value may lie inside the old text, so the old block goes last.
    const std::size_t len = std::strlen(value);
    const char *old = var->string;
    // A text of equal length, such as "0" replaced by "1", is written into the existing block.
    // Pointers to the old text then see the new one; in the other case they are left dangling.
    if (std::strlen(old) != len) {
        char *text = static_cast<char *>(Mem_Alloc(zone_pool, nullptr, len + 1));
        std::memcpy(text, value, len + 1);
        var->string = text;
        // value may point into the block freed here, so everything after this line reads
        // var->string instead.
        Cvar_FreeText(old);
    } else {
        std::memmove(const_cast<char *>(old), value, len + 1);
    }
    // Has to come before the side effects and bindings, which may read var->integer.
    Cvar_UpdateNumbers(var);

    if ((var->flags & CVAR_NOTIFY) && sv.active && !sv_disablenotify.integer)
        Host_BroadcastPrintf("\"%s\" changed to \"%s\"\n", var->name, Cvar_Shown(var->flags, var->string));

    // A dedicated server skips both the user info and the side effects. Where a variable has both
    // flags, the user info wins and the table is not consulted.
    if (cls.state != CA_DEDICATED) {
        if (var->flags & CVAR_USERINFO)
            Cvar_SetInfo(var->name, var->string);
        else if (var->flags & CVAR_SIDEEFFECT)
            Cvar_ApplySideEffect(var);
    }

    // Comes last, so the scripts are given the variable with its new text and numbers in place.
    Cvar_UpdateAutoCvar(var);
}

void Cvar_SetQuick(cvar_t *var, const char *value)
{
    if (!var) {
        Con_Printf("Cvar_SetQuick: var == NULL\n");
        return;
    }
    // Traced before the set, so the braces show the old text and the last argument the new one.
    if (Cvar_DeveloperExtra())
        Con_DevPrintf("Cvar_SetQuick({\"%s\", \"%s\", %i, \"%s\"}, \"%s\");\n", var->name,
                      Cvar_Shown(var->flags, var->string), static_cast<int>(var->flags),
                      Cvar_Shown(var->flags, var->defstring), Cvar_Shown(var->flags, value));
    Cvar_SetQuickInternal(var, value);
}

// CVAR_READONLY is not looked at here or further down the set path. The console commands test it
// themselves, so program code can still change such a variable.
void Cvar_Set(const char *name, const char *value)
{
    cvar_t *var = Cvar_FindVar(name);
    if (!var) {
        Con_Printf("Cvar_Set: variable %s not found\n", name);
        return;
    }
    Cvar_SetQuick(var, value);
}

// Whole numbers in the int range print without decimals; the rest keep six.
static void Cvar_FormatValue(char *text, std::size_t size, float value)
{
    // 3 gives "3", 0.5 gives "0.500000" and 3e9 gives "3000000000.000000". The range test keeps
    // the cast defined and also sends infinity to the second form; a NaN gets there because it
    // equals nothing.
    if (value == std::trunc(value) && std::fabs(value) < 2147483648.0f)
        std::snprintf(text, size, "%i", static_cast<int>(value));
    else
        std::snprintf(text, size, "%f", static_cast<double>(value));
}

void Cvar_SetValueQuick(cvar_t *var, float value)
{
    // Enough for the largest float printed with %f: a sign, 39 digits, the point and six decimals.
    char text[64];
    Cvar_FormatValue(text, sizeof(text), value);
    Cvar_SetQuick(var, text);
}

void Cvar_SetValue(const char *name, float value)
{
    char text[64];
    Cvar_FormatValue(text, sizeof(text), value);
    Cvar_Set(name, text);
}

// The static record takes over a variable that was created by name before the
// static definition was registered: its flags, texts, bindings and places.
static void Cvar_ReplaceAllocated(cvar_t *variable, cvar_t *old)
{
    if (Cvar_DeveloperExtra())
        Con_DevPrintf("...  replacing existing allocated cvar {\"%s\", \"%s\", %i}\n", old->name,
                      Cvar_Shown(old->flags | variable->flags, old->string), static_cast<int>(old->flags));
    // The static record must not inherit CVAR_ALLOCATED, or deleting it would hand memory to
    // Mem_Free that never came from the allocator.
    variable->flags |= old->flags & ~CVAR_ALLOCATED;
    // Ownership of both texts moves here, so a value set before the registration survives it and
    // the record's own initial text is dropped.
    variable->string = old->string;
    variable->defstring = old->defstring;
    Cvar_UpdateNumbers(variable);
    for (int prog = 0; prog < 3; prog++) {
        variable->vmglobal[prog] = old->vmglobal[prog];
        variable->vmglobalstring[prog] = old->vmglobalstring[prog];
    }

    *Cvar_LinkTo(&cvar_list, &cvar_t::next, old) = variable;
    // Both records have the same name, so the new one can take the old one's place in the sorted
    // list and in the hash chain without a search for position.
    variable->next = old->next;
    *Cvar_LinkTo(&cvar_hash[Cvar_Hash(old->name)], &cvar_t::nexthash, old) = variable;
    variable->nexthash = old->nexthash;

    // Both texts now belong to the static record; the nulls make Cvar_FreeAllocated pass over
    // them.
    old->string = nullptr;
    old->defstring = nullptr;
    Cvar_FreeAllocated(old);
}

void Cvar_RegisterVariable(cvar_t *variable)
{
    if (Cvar_DeveloperExtra())
        Con_DevPrintf("Cvar_RegisterVariable({\"%s\", \"%s\", %i});\n", variable->name,
                      Cvar_Shown(variable->flags, variable->string), static_cast<int>(variable->flags));

    // Only a run-time variable gives way. A second static record of the same name is refused and
    // stays out of both lists.
    if (cvar_t *old = Cvar_FindVar(variable->name)) {
        if (old->flags & CVAR_ALLOCATED)
            Cvar_ReplaceAllocated(variable, old);
        else
            Con_DevPrintf("Can't register variable %s, already defined\n", variable->name);
        return;
    }
    if (Cmd_Exists(variable->name)) {
        Con_Printf("Cvar_RegisterVariable: %s is a command\n", variable->name);
        return;
    }

    // The set path frees or overwrites the old text, so the record needs allocated copies before
    // its first set, and the default needs a block of its own.
    variable->defstring = Mem_StrDup(zone_pool, variable->string);
    variable->string = Mem_StrDup(zone_pool, variable->string);
    Cvar_UpdateNumbers(variable);
    // 0 would pass as a valid global in Cvar_UpdateAutoCvar, so unbound has to be written as -1.
    for (int &global : variable->vmglobal)
        global = -1;
    Cvar_Link(variable);
}

// More than a lookup: a variable that exists is set to value and gains the given flags. Null comes
// back only when the name is empty or belongs to a command.
cvar_t *Cvar_Get(const char *name, const char *value, std::uint32_t flags, const char *newdescription)
{
    if (Cvar_DeveloperExtra()) {
        // A private variable masks its text even in the trace of its creation.
        const cvar_t *known = Cvar_FindVar(name);
        Con_DevPrintf("Cvar_Get(\"%s\", \"%s\", %i);\n", name, Cvar_Shown(flags | (known ? known->flags : 0), value),
                      static_cast<int>(flags));
    }

    if (cvar_t *var = Cvar_FindVar(name)) {
        // The flags go in first, so a variable that becomes private with this call is already
        // masked in the trace and announcement of the set. Bits are added, never cleared.
        var->flags |= flags;
        Cvar_SetQuick(var, value);
        // A static record does not own its description, so only a run-time one is replaced. Null
        // leaves it alone, and an empty text puts the shared one back.
        if (newdescription && (var->flags & CVAR_ALLOCATED)) {
            Cvar_FreeDescription(var);
            var->description = *newdescription ? Mem_StrDup(zone_pool, newdescription) : cvar_dummy_description;
        }
        return var;
    }

    if (!*name) {
        Con_Printf("Cvar_Get: invalid variable name\n");
        return nullptr;
    }
    if (Cmd_Exists(name)) {
        Con_Printf("Cvar_Get: %s is a command\n", name);
        return nullptr;
    }

    // Built in place, so the record starts with the initial values its type declares. Mem_Free
    // later releases the block without running a destructor.
    cvar_t *var = new (Mem_Alloc(zone_pool, nullptr, sizeof(cvar_t))) cvar_t{};
    var->flags = flags | CVAR_ALLOCATED;
    var->name = Mem_StrDup(zone_pool, name);
    // The first text is stored directly and not through the set path, so creating a variable
    // announces nothing and runs no side effect, whatever its flags.
    var->string = Mem_StrDup(zone_pool, value);
    var->defstring = Mem_StrDup(zone_pool, value);
    Cvar_UpdateNumbers(var);
    var->description = newdescription && *newdescription ? Mem_StrDup(zone_pool, newdescription)
                                                         : cvar_dummy_description;
    // Needs the name in place, since both the sorted position and the hash chain are found from
    // it.
    Cvar_Link(var);
    return var;
}

void Cvar_ForgetAll()
{
    while (cvar_t *var = cvar_list) {
        // The head moves on before the record may be freed, so the list never starts at freed
        // memory.
        cvar_list = var->next;
        var->next = var->nexthash = nullptr;
        if (var->flags & CVAR_ALLOCATED)
            Cvar_FreeAllocated(var);
    }
    // Until this line the chains still point at freed records, so no lookup by name may happen
    // during the loop above.
    std::fill(std::begin(cvar_hash), std::end(cvar_hash), nullptr);
}

// True means that the name was a variable's, even if the change was refused; false leaves the line
// for the caller to deal with.
bool Cvar_Command()
{
    cvar_t *var = Cvar_FindVar(Cmd_Argv(0));
    if (!var)
        return false;

    if (Cmd_Argc() == 1) {
        Con_Printf("\"%s\" is \"%s\" [\"%s\"]\n", var->name, Cvar_Shown(var->flags, var->string),
                   Cvar_Shown(var->flags, var->defstring));
        return true;
    }

    if (Cvar_DeveloperExtra())
        Con_DevPrintf("Cvar_Command: ");
    if (var->flags & CVAR_READONLY) {
        Con_Printf("%s is read-only\n", var->name);
        return true;
    }
    // Only the first argument counts: a name followed by a and b sets the variable to "a".
    Cvar_Set(var->name, Cmd_Argv(1));
    if (Cvar_DeveloperExtra())
        Con_DevPrintf("\n");
    return true;
}

bool Cvar_WriteVariables(fsfile_t *f)
{
    // Names and texts come from anywhere; escaped, they read back as one token each.
    char name[16384];
    char text[16384];
    // Besides the two texts a line needs at most 12 bytes: "seta ", four quotes, a blank, the line
    // end and the terminator. So snprintf does not cut it and len is the true length.
    char line[sizeof(name) + sizeof(text) + 16];
    bool written = true;
    for (const cvar_t *var = cvar_list; var; var = var->next) {
        if (!(var->flags & CVAR_SAVE))
            continue;
        const bool allocated = var->flags & CVAR_ALLOCATED;
        // A static variable at its default is left out. A run-time variable is written even then,
        // unless its default is locked, because its seta line is what creates it again.
        if (!std::strcmp(var->string, var->defstring) && !(allocated && !(var->flags & CVAR_DEFAULTLOCKED)))
            continue;
        Cmd_QuoteString(name, sizeof(name), var->name, "\"\\$", false);
        Cmd_QuoteString(text, sizeof(text), var->string, "\"\\$", false);
        // A line end would end the line: the rest of the value would run as a
        // command at every start. The file cannot carry one, so it becomes a blank.
        std::replace_if(text, text + std::strlen(text), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        const int len = std::snprintf(line, sizeof(line), "%s\"%s\" \"%s\"\n", allocated ? "seta " : "", name, text);
        // The write stands before the && so that one failure does not stop the later lines, while
        // the result still stays false.
        written = FS_Write(f, std::as_bytes(std::span(line, std::size_t(len)))) == len && written;
    }
    return written;
}

void Cvar_LockDefaults_f()
{
    for (cvar_t *var = cvar_list; var; var = var->next) {
        // Makes the current text the default once per variable: a second call touches only those
        // created or unlocked since.
        if (var->flags & CVAR_DEFAULTLOCKED)
            continue;
        var->flags |= CVAR_DEFAULTLOCKED;
        Cvar_FreeText(var->defstring);
        var->defstring = Mem_StrDup(zone_pool, var->string);
    }
}

void Cvar_UnlockDefaults()
{
    // Clears the mark but leaves the default texts. With the default locked at "5" and the text
    // since changed to "7", the default stays "5" until the next lock makes it "7".
    for (cvar_t *var = cvar_list; var; var = var->next)
        var->flags &= ~CVAR_DEFAULTLOCKED;
}

// Sets to their defaults the variables with every bit of need and none of skip.
static void Cvar_ResetToDefaults(std::uint32_t skip, std::uint32_t need)
{
    // With need 0 the second test holds for every variable, so skip alone decides. Each reset
    // takes the normal set path, with its announcements and side effects.
    for (cvar_t *var = cvar_list; var; var = var->next)
        if (!(var->flags & skip) && (var->flags & need) == need)
            Cvar_SetQuick(var, var->defstring);
}

void Cvar_ResetToDefaults_All_f()
{
    Cvar_ResetToDefaults(CVAR_NORESET, 0);
}

void Cvar_ResetToDefaults_NoSaveOnly_f()
{
    Cvar_ResetToDefaults(CVAR_NORESET | CVAR_SAVE, 0);
}

void Cvar_ResetToDefaults_SaveOnly_f()
{
    Cvar_ResetToDefaults(CVAR_NORESET, CVAR_SAVE);
}

void Cvar_SaveInitState()
{
    for (cvar_t *var = cvar_list; var; var = var->next) {
        // Tells Cvar_RestoreInitState that the variable existed at the snapshot; one without it is
        // treated as newer.
        var->initstate = 1;
        var->initflags = var->flags;
        // The snapshot needs its own copies, because later sets free or overwrite the live texts.
        var->initdefstring = Mem_StrDup(zone_pool, var->defstring);
        var->initstring = Mem_StrDup(zone_pool, var->string);
        var->initinteger = var->integer;
        var->initvalue = var->value;
    }
}

static bool Cvar_TextDiffers(const char *a, const char *b)
{
    return std::strcmp(a ? a : "", b ? b : "") != 0;
}

static void Cvar_RestoreSnapshot(cvar_t *var)
{
    // This test only decides whether the texts are rebuilt; the flags and numbers are put back in
    // either case.
    if (((var->flags ^ var->initflags) & 0xff) || Cvar_TextDiffers(var->defstring, var->initdefstring) ||
        Cvar_TextDiffers(var->string, var->initstring)) {
        Con_DevPrintf("Cvar_RestoreInitState: Restoring cvar \"%s\"\n", var->name);
        Cvar_FreeText(var->defstring);
        Cvar_FreeText(var->string);
        // Copies again instead of handing over the snapshot's blocks, so the same snapshot can be
        // restored more than once.
        var->defstring = Mem_StrDup(zone_pool, var->initdefstring ? var->initdefstring : "");
        var->string = Mem_StrDup(zone_pool, var->initstring ? var->initstring : "");
    }
    // Written straight into the record: a restore does not pass through the set path, so it
    // announces nothing and updates no script binding.
    var->flags = var->initflags;
    var->integer = var->initinteger;
    var->value = var->initvalue;
}

static bool Cvar_BoundToLoadedProgram(const cvar_t *var)
{
    if (!cvar_vmbinding)
        return false;
    for (int prog = 0; prog < 3; prog++)
        if (var->vmglobal[prog] >= 0 && cvar_vmbinding->loaded(prog))
            return true;
    return false;
}

// A variable newer than the snapshot that cannot be destroyed goes back to its default.
static void Cvar_KeepNewer(cvar_t *var, const char *why)
{
    Con_DevPrintf("Cvar_RestoreInitState: Unable to destroy cvar \"%s\", %s!\n", var->name, why);
    // A variable flagged CVAR_NORESET keeps even its current text.
    if (!(var->flags & CVAR_NORESET))
        Cvar_SetQuick(var, var->defstring);
}

void Cvar_RestoreInitState()
{
    for (cvar_t *var = cvar_list, *next; var; var = next) {
        // Taken before the branches, since the last one frees var.
        next = var->next;
        if (var->initstate)
            Cvar_RestoreSnapshot(var);
        else if (!(var->flags & CVAR_ALLOCATED))
            Cvar_KeepNewer(var, "it was registered after init");
        else if (Cvar_BoundToLoadedProgram(var))
            Cvar_KeepNewer(var, "it is an autocvar used by running progs");
        else {
            Con_DevPrintf("Cvar_RestoreInitState: Destroying cvar \"%s\"\n", var->name);
            Cvar_Unlink(var);
            Cvar_FreeAllocated(var);
        }
    }
}

// True means refused and already reported, so a caller only has to skip the variable.
bool Cvar_RefuseReadOnly(const char *prefix, const cvar_t *var)
{
    if (!(var->flags & CVAR_READONLY))
        return false;
    Con_Printf("%s: %s is read-only\n", prefix, var->name);
    return true;
}

// set and seta: create or change a variable; seta also marks it saved.
static void Cvar_SetCommand(const char *prefix, const char *command, std::uint32_t flags)
{
    if (Cmd_Argc() < 3) {
        Con_Printf("%s: wrong number of parameters, usage: %s <variablename> <value> [<description>]\n", prefix,
                   command);
        return;
    }
    const cvar_t *var = Cvar_FindVar(Cmd_Argv(1));
    // Must come before Cvar_Get, which changes a read-only variable like any other.
    if (var && Cvar_RefuseReadOnly(prefix, var))
        return;
    if (Cvar_DeveloperExtra())
        Con_DevPrintf("%s: ", prefix);
    // The flags are added to those already there, so a plain set, which passes 0, does not take
    // the saved mark off a variable that seta gave it.
    Cvar_Get(Cmd_Argv(1), Cmd_Argv(2), flags, Cmd_Argc() > 3 ? Cmd_Argv(3) : nullptr);
}

void Cvar_Set_f()
{
    Cvar_SetCommand("Set", "set", 0);
}

void Cvar_SetA_f()
{
    Cvar_SetCommand("SetA", "seta", CVAR_SAVE);
}

void Cvar_Del_f()
{
    if (Cmd_Argc() < 2) {
        Con_Printf("Del: wrong number of parameters, useage: unset <variablename1> [<variablename2> ...]\n");
        return;
    }
    // Each name is judged by itself: an unknown, read-only or static one is reported and the rest
    // are still deleted.
    for (int i = 1; i < Cmd_Argc(); i++) {
        cvar_t *var = Cvar_FindVar(Cmd_Argv(i));
        if (!var) {
            Con_Printf("Del: %s is not defined\n", Cmd_Argv(i));
            continue;
        }
        if (Cvar_RefuseReadOnly("Del", var))
            continue;
        if (!(var->flags & CVAR_ALLOCATED)) {
            Con_Printf("Del: %s is static and cannot be deleted\n", var->name);
            continue;
        }
        // Unlinking comes first because it needs the name, which the next line frees.
        Cvar_Unlink(var);
        Cvar_FreeAllocated(var);
    }
}

void Cvar_List_f()
{
    const char *partial = Cmd_Argc() > 1 ? Cmd_Argv(1) : nullptr;
    const bool wildcard = partial && std::strpbrk(partial, "*?");
    const std::size_t len = partial ? std::strlen(partial) : 0;
    int count = 0;
    for (const cvar_t *var = cvar_list; var; var = var->next) {
        // Without an argument both sides come out false and everything is listed. Without * or ?
        // the argument is a prefix, and here its case counts, unlike in completion.
        if (wildcard ? !Pattern_MatchWithSeparators(var->name, partial, false, "", false)
                     : partial && std::strncmp(partial, var->name, len))
            continue;
        Con_Printf("%s is \"%s\" [\"%s\"] %s\n", var->name, Cvar_Shown(var->flags, var->string),
                   Cvar_Shown(var->flags, var->defstring), var->description);
        count++;
    }
    if (!partial)
        Con_Printf("%i cvar(s)\n", count);
    else
        Con_Printf("%i cvar%s %s \"%s\"\n", count, count > 1 ? "s" : "", wildcard ? "matching" : "beginning with",
                   partial);
}
