// keys.cpp - key names, the eight bindmaps, the binding commands and the bind
// lines of config.cfg.
#include "client/keys.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <strings.h>

#include "client/keys_console.h"
#include "client/keys_event.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/zone.h"

// Each entry of keybindings is either null, for an unbound key, or a string that Key_SetBinding
// allocated and will free. Starting from zero, nothing is bound and map 0 is both the active map
// and the fallback.
constinit keys_state_t keys = {};
constinit keydest_t key_dest = key_game;
constinit int key_consoleactive = 0;
// The first character is the prompt and not part of the input, which is why key_linepos starts at
// 1.
constinit char key_line[MAX_INPUTLINE] = "]";
constinit int key_linepos = 1;
constinit int key_insert = 1;
constinit char chat_buffer[MAX_INPUTLINE] = {};
constinit unsigned int chat_bufferpos = 0;
constinit int chat_mode = 0;
constinit cvar_t con_closeontoggleconsole = {CVAR_SAVE, "con_closeontoggleconsole", "1",
    "allows toggleconsole binds to close the console as well; when set to 2, this even works when not at the start "
    "of the line in console input; when set to 3, this works even if the toggleconsole key is the color tag"};

namespace {

// The longest name, X360_RIGHT_THUMB_RIGHT, has 22 characters, so 24 leave room for the
// terminator. The zero initialiser supplies it, as Key_CopyName writes none.
struct keyname_t {
    char name[24] = {};
    int keynum = 0;
};

// A run of names in the table: one name, or a prefix numbered from first up.
struct keyname_run_t {
    const char *name;
    int keynum;
    int count = 0;                         // 0: name alone; else name followed by first .. first + count - 1
    int first = 0;
};

// Order matters where a number occurs twice: 157 is printed as KP_INS because that row comes
// before KP_0, though both names are accepted as input. The run {"MOUSE", 517, 13, 4} stands for
// MOUSE4 to MOUSE16, numbers 517 to 529. Quote, semicolon and backslash have names so that they
// are never written as bare characters in a bind line.
constexpr keyname_run_t keyname_runs[] = {
    {"TAB", 9}, {"ENTER", 13}, {"ESCAPE", 27}, {"SPACE", 32}, {"BACKSPACE", 127},
    {"UPARROW", 128}, {"DOWNARROW", 129}, {"LEFTARROW", 130}, {"RIGHTARROW", 131},
    {"ALT", 132}, {"CTRL", 133}, {"SHIFT", 134}, {"F", 135, 12, 1},
    {"INS", 147}, {"DEL", 148}, {"PGDN", 149}, {"PGUP", 150}, {"HOME", 151}, {"END", 152},
    {"PAUSE", 153}, {"NUMLOCK", 154}, {"CAPSLOCK", 155}, {"SCROLLOCK", 156},
    {"KP_INS", 157}, {"KP_0", 157}, {"KP_END", 158}, {"KP_1", 158}, {"KP_DOWNARROW", 159}, {"KP_2", 159},
    {"KP_PGDN", 160}, {"KP_3", 160}, {"KP_LEFTARROW", 161}, {"KP_4", 161}, {"KP_5", 162},
    {"KP_RIGHTARROW", 163}, {"KP_6", 163}, {"KP_HOME", 164}, {"KP_7", 164}, {"KP_UPARROW", 165}, {"KP_8", 165},
    {"KP_PGUP", 166}, {"KP_9", 166}, {"KP_DEL", 167}, {"KP_PERIOD", 167}, {"KP_SLASH", 168}, {"KP_DIVIDE", 168},
    {"KP_MULTIPLY", 169}, {"KP_MINUS", 170}, {"KP_PLUS", 171}, {"KP_ENTER", 172}, {"KP_EQUALS", 173},
    {"PRINTSCREEN", 174},
    {"MOUSE1", 512}, {"MOUSE2", 513}, {"MOUSE3", 514}, {"MWHEELUP", 515}, {"MWHEELDOWN", 516},
    {"MOUSE", 517, 13, 4}, {"JOY", 768, 16, 1}, {"AUX", 784, 32, 1},
    {"X360_DPAD_UP", 816}, {"X360_DPAD_DOWN", 817}, {"X360_DPAD_LEFT", 818}, {"X360_DPAD_RIGHT", 819},
    {"X360_START", 820}, {"X360_BACK", 821}, {"X360_LEFT_THUMB", 822}, {"X360_RIGHT_THUMB", 823},
    {"X360_LEFT_SHOULDER", 824}, {"X360_RIGHT_SHOULDER", 825}, {"X360_A", 826}, {"X360_B", 827}, {"X360_X", 828},
    {"X360_Y", 829}, {"X360_LEFT_TRIGGER", 830}, {"X360_RIGHT_TRIGGER", 831}, {"X360_LEFT_THUMB_UP", 832},
    {"X360_LEFT_THUMB_DOWN", 833}, {"X360_LEFT_THUMB_LEFT", 834}, {"X360_LEFT_THUMB_RIGHT", 835},
    {"X360_RIGHT_THUMB_UP", 836}, {"X360_RIGHT_THUMB_DOWN", 837}, {"X360_RIGHT_THUMB_LEFT", 838},
    {"X360_RIGHT_THUMB_RIGHT", 839},
    {"JOY_UP", 840}, {"JOY_DOWN", 841}, {"JOY_LEFT", 842}, {"JOY_RIGHT", 843},
    {"SEMICOLON", 59}, {"TILDE", 126}, {"BACKQUOTE", 96}, {"QUOTE", 34}, {"APOSTROPHE", 39}, {"BACKSLASH", 92},
    {"MIDINOTE", 896, 128, 0},
};

// Evaluated at compile time to size the expanded table; a run without a count is one row.
constexpr int Key_CountRows()
{
    int rows = 0;
    for (const keyname_run_t &run : keyname_runs)
        rows += run.count ? run.count : 1;
    return rows;
}

// Has to be changed by hand together with keyname_runs; the assertion stops the build when the two
// disagree.
constexpr int KEYNAME_ROWS = 291;
static_assert(Key_CountRows() == KEYNAME_ROWS);

// Appends the number in decimal, or nothing when it is negative. out must be zeroed beforehand,
// since no terminator is written.
constexpr void Key_CopyName(char *out, const char *name, int number)
{
    int n = 0;
    for (; name[n]; n++)
        out[n] = name[n];
    if (number < 0)
        return;
    char digits[4] = {};
    int d = 0;
    // The digits come out last one first and are copied back in reverse: 16 is stored as '6', '1'
    // and written as "16". The loop runs at least once, so that 0 yields a digit and MIDINOTE0
    // gets its name.
    do {
        digits[d++] = char('0' + number % 10);
        number /= 10;
    } while (number);
    while (d)
        out[n++] = digits[--d];
}

// The names in table order; where two names share a number the first one names it.
constexpr std::array<keyname_t, KEYNAME_ROWS> keynames = [] {
    // Expands the runs at compile time, so lookups at run time scan a constant table. A name too
    // long for its row would fail to compile rather than overflow.
    std::array<keyname_t, KEYNAME_ROWS> table{};
    int row = 0;
    for (const keyname_run_t &run : keyname_runs) {
        if (!run.count) {
            Key_CopyName(table[row].name, run.name, -1);
            table[row++].keynum = run.keynum;
            continue;
        }
        for (int i = 0; i < run.count; i++) {
            Key_CopyName(table[row].name, run.name, run.first + i);
            table[row++].keynum = run.keynum + i;
        }
    }
    return table;
}();

bool Key_InRange(int keynum, int bindmap)
{
    return keynum >= 0 && keynum < MAX_KEYS && bindmap >= 0 && bindmap < MAX_BINDMAPS;
}

// A bindmap argument in any base, all of it used, 0..7; -1 after saying why not.
int Key_ParseBindMap(const char *text)
{
    // Base 0 accepts decimal, hexadecimal and octal: "0x3" is 3, while "010" is 8 and out of
    // range. An empty text must be refused separately, because strtol gives 0 for it and leaves
    // end on the terminator, as after a full match.
    char *end = nullptr;
    const long value = std::strtol(text, &end, 0);
    if (!*text || *end || value < 0 || value >= MAX_BINDMAPS) {
        Con_Printf("%s isn't a valid bindmap\n", text);
        return -1;
    }
    return int(value);
}

// A key argument; -1 after saying why not.
int Key_ParseKey(const char *text)
{
    // The lookup gives a negative number for an unknown name and also for a single byte of 128 or
    // more; both end here.
    const int keynum = Key_StringToKeynum(text);
    if (keynum < 0 || keynum >= MAX_KEYS) {
        Con_Printf("\"%s\" isn't a valid key\n", text);
        return -1;
    }
    return keynum;
}

// bind and in_bind share the rest of their words: key [command].
void Key_BindWords(int bindmap, int first)
{
    // first is the position of the key among the command's words: 1 for bind, 2 for in_bind, which
    // has the map before it.
    const int keynum = Key_ParseKey(Cmd_Argv(first));
    if (keynum < 0)
        return;
    // With no word after the key, the current binding is shown and nothing changes. The callers
    // have limited the word count, so a command containing blanks must be quoted to arrive as one
    // word.
    if (Cmd_Argc() == first + 1) {
        if (const char *binding = keys.keybindings[bindmap][keynum])
            Con_Printf("\"%s\" = \"%s\"\n", Cmd_Argv(first), binding);
        else
            Con_Printf("\"%s\" is not bound\n", Cmd_Argv(first));
        return;
    }
    Key_SetBinding(keynum, bindmap, Cmd_Argv(first + 1));
}

// An empty command is how Key_SetBinding removes a binding. The key was checked just before and
// the map by the caller.
void Key_UnbindWord(int bindmap, const char *keytext)
{
    const int keynum = Key_ParseKey(keytext);
    if (keynum >= 0 && !Key_SetBinding(keynum, bindmap, ""))
        Con_Print("Key_SetBinding failed for unknown reason\n");
}

void Key_Bind_f()
{
    if (Cmd_Argc() != 2 && Cmd_Argc() != 3) {
        Con_Print("bind <key> [command] : attach a command to a key\n");
        return;
    }
    Key_BindWords(0, 1);
}

void Key_In_Bind_f()
{
    if (Cmd_Argc() != 3 && Cmd_Argc() != 4) {
        Con_Print("in_bind <bindmap> <key> [command] : attach a command to a key\n");
        return;
    }
    // A bad map has already been reported by the parser, so the command just ends.
    const int bindmap = Key_ParseBindMap(Cmd_Argv(1));
    if (bindmap >= 0)
        Key_BindWords(bindmap, 2);
}

void Key_Unbind_f()
{
    if (Cmd_Argc() != 2) {
        Con_Print("unbind <key> : remove commands from a key\n");
        return;
    }
    Key_UnbindWord(0, Cmd_Argv(1));
}

void Key_In_Unbind_f()
{
    if (Cmd_Argc() != 3) {
        Con_Print("in_unbind <bindmap> <key> : remove commands from a key\n");
        return;
    }
    const int bindmap = Key_ParseBindMap(Cmd_Argv(1));
    if (bindmap >= 0)
        Key_UnbindWord(bindmap, Cmd_Argv(2));
}

void Key_In_BindMap_f()
{
    if (Cmd_Argc() != 3) {
        Con_Print("in_bindmap <bindmap> <fallback>: set current bindmap and fallback\n");
        return;
    }
    // Both arguments are checked before either is stored, so a wrong fallback leaves the current
    // pair as it was.
    const int primary = Key_ParseBindMap(Cmd_Argv(1));
    if (primary < 0)
        return;
    const int fallback = Key_ParseBindMap(Cmd_Argv(2));
    if (fallback < 0)
        return;
    keys.bindmap = primary;
    keys.bindmap_fallback = fallback;
}

// A binding with its double quotes and backslashes escaped: it reads back as
// one quoted word.
const char *Key_QuotedBinding(const char *binding, char *out, std::size_t size)
{
    // A binding of say "hi" becomes say \"hi\", which can stand between the quotes of a bind line.
    Cmd_QuoteString(out, size, binding, "\"\\", false);
    return out;
}

void Key_PrintBindList(int bindmap)
{
    // Key_KeynumToString uses this buffer only for names of one character; longer names are
    // returned from the table, so 16 bytes are enough.
    char name[16];
    char quoted[MAX_INPUTLINE];
    for (int k = 0; k < MAX_KEYS; k++) {
        // Reads the given map directly instead of through Key_GetBinding, so that the fallback map
        // does not show up in the list.
        const char *binding = keys.keybindings[bindmap][k];
        if (!binding)
            continue;
        Key_QuotedBinding(binding, quoted, sizeof(quoted));
        const char *keyname = Key_KeynumToString(k, name, sizeof(name));
        if (bindmap == 0)
            Con_Printf("^2%s ^7= \"%s\"\n", keyname, quoted);
        else
            Con_Printf("^3bindmap %d: ^2%s ^7= \"%s\"\n", bindmap, keyname, quoted);
    }
}

void Key_BindList_f()
{
    Key_PrintBindList(0);
}

// With an argument only that map is listed, and a bad one lists nothing; without one all maps are
// listed in turn.
void Key_In_BindList_f()
{
    if (Cmd_Argc() >= 2) {
        const int bindmap = Key_ParseBindMap(Cmd_Argv(1));
        if (bindmap >= 0)
            Key_PrintBindList(bindmap);
        return;
    }
    for (int m = 0; m < MAX_BINDMAPS; m++)
        Key_PrintBindList(m);
}

void Key_Unbindall_f()
{
    // Goes through Key_SetBinding, so that each string is freed along with its entry.
    for (int m = 0; m < MAX_BINDMAPS; m++)
        for (int k = 0; k < MAX_KEYS; k++)
            Key_SetBinding(k, m, "");
}

struct key_command_t {
    const char *name;
    xcommand_t function;
    const char *description;
};

// Key_Init registers every row. Most handlers are local to this file; Key_ReleaseAll and
// Key_History_f are not.
constexpr key_command_t key_commands[] = {
    {"in_bind", Key_In_Bind_f, "binds a command to the specified key in the selected bindmap"},
    {"in_unbind", Key_In_Unbind_f, "removes command on the specified key in the selected bindmap"},
    {"in_bindlist", Key_In_BindList_f, "bindlist: displays bound keys for all bindmaps, or the given bindmap"},
    {"in_bindmap", Key_In_BindMap_f,
     "selects active foreground and background (used only if a key is not bound in the foreground) bindmaps for "
     "typing"},
    {"in_releaseall", Key_ReleaseAll, "releases all currently pressed keys (debug command)"},
    {"bind", Key_Bind_f, "binds a command to the specified key in bindmap 0"},
    {"unbind", Key_Unbind_f, "removes a command on the specified key in bindmap 0"},
    {"bindlist", Key_BindList_f, "bindlist: displays bound keys for bindmap 0 bindmaps"},
    {"unbindall", Key_Unbindall_f,
     "removes all commands from all keys in all bindmaps (leaving only shift-escape and escape)"},
    {"history", Key_History_f,
     "prints the history of executed commands (history X prints the last X entries, history -c clears the whole "
     "history)"},
};

} // namespace

// Sets up the history, puts the input line back to the bare prompt and registers the commands and
// the cvar. It leaves the bindings alone.
void Key_Init()
{
    Key_History_Init();
    key_line[0] = ']';
    key_line[1] = 0;
    key_linepos = 1;
    for (const key_command_t &c : key_commands)
        Cmd_AddConsoleCommand(c.name, c.function, c.description);
    Cvar_RegisterVariable(&con_closeontoggleconsole);
}

void Key_Shutdown()
{
    Key_History_Shutdown();
}

// The reverse of Key_KeynumToString. One character stands for itself, anything longer is looked up
// in the table without regard to case, and null, empty or unknown text gives -1.
int Key_StringToKeynum(const char *text)
{
    if (!text || !text[0])
        return -1;
    // Capitals are folded to small letters, so "W" and "w" both give 119 and name the same key.
    if (!text[1]) {
        const int c = static_cast<signed char>(text[0]);   // a byte of 128 or more names no key
        return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
    }
    for (const keyname_t &row : keynames)
        if (!strcasecmp(text, row.name))
            return row.keynum;
    return -1;
}

// The result is either a constant string or the caller's buffer, so it must not be freed, and it
// may change when the buffer is reused. 97 gives "a" in the buffer, 34 gives "QUOTE" from the
// table and 600 gives "<UNKNOWN KEYNUM>".
const char *Key_KeynumToString(int keynum, char *buffer, std::size_t size)
{
    if (keynum < 0)
        return "<KEY NOT FOUND>";
    if (keynum == K_TAB)
        return "TAB";
    for (const keyname_t &row : keynames)
        if (row.keynum == keynum)
            return row.name;
    // Comes after the table, so that a character with a name is never returned bare. The size test
    // leaves room for the character and its terminator.
    if (keynum > 32 && keynum < 256 && size >= 2) {
        buffer[0] = char(keynum);
        buffer[1] = 0;
        return buffer;
    }
    return "<UNKNOWN KEYNUM>";
}

// Stores a copy of the command; an empty one just removes the binding. It returns 0 only when the
// key or map is out of range.
int Key_SetBinding(int keynum, int bindmap, const char *binding)
{
    if (!Key_InRange(keynum, bindmap))
        return 0;
    char *&slot = keys.keybindings[bindmap][keynum];
    // The old string is freed before the new one is copied, so binding must not point to this
    // key's current string. Pointers obtained earlier from Key_GetBinding for this key are invalid
    // from here on.
    if (slot) {
        Mem_Free(slot);
        slot = nullptr;
    }
    if (binding[0])
        slot = Mem_StrDup(zone_pool, binding);
    return 1;
}

// A bindmap from 0 up looks in that map alone. A negative one means the active maps: the primary
// first, and the fallback only when the primary has nothing for this key. The string still belongs
// to the binding table.
const char *Key_GetBinding(int keynum, int bindmap)
{
    if (keynum < 0 || keynum >= MAX_KEYS || bindmap >= MAX_BINDMAPS)
        return nullptr;
    if (bindmap >= 0)
        return keys.keybindings[bindmap][keynum];
    if (const char *primary = keys.keybindings[keys.bindmap][keynum])
        return primary;
    return keys.keybindings[keys.bindmap_fallback][keynum];
}

void Key_GetBindMap(int *primary, int *fallback)
{
    if (primary)
        *primary = keys.bindmap;
    if (fallback)
        *fallback = keys.bindmap_fallback;
}

// A negative argument leaves that map as it is: (2, -1) changes only the primary. The upper limit
// is checked for both first, so a refused call changes nothing.
int Key_SetBindMap(int primary, int fallback)
{
    if (primary >= MAX_BINDMAPS || fallback >= MAX_BINDMAPS)
        return 0;
    if (primary >= 0)
        keys.bindmap = primary;
    if (fallback >= 0)
        keys.bindmap_fallback = fallback;
    return 1;
}

// Lists the keys bound to exactly this command, in ascending order and at most count of them.
// Unused places hold -1, so a reader can stop at the first one. A negative bindmap searches the
// active pair, as in Key_GetBinding.
void Key_FindKeysForCommand(const char *command, int *keylist, int count, int bindmap)
{
    std::fill(keylist, keylist + count, -1);
    if (bindmap >= MAX_BINDMAPS)
        return;
    int found = 0;
    for (int k = 0; k < MAX_KEYS && found < count; k++) {
        const char *binding = Key_GetBinding(k, bindmap);
        // The whole text must match, case included: a key bound to "+attack;wait" is not found for
        // "+attack".
        if (binding && !std::strcmp(binding, command))
            keylist[found++] = k;
    }
}

// Writes one line for each bound key, in a form that the bind commands read back. A failed write
// makes the result false but does not stop the others.
bool Key_WriteBindings(fsfile_t *f)
{
    char name[16];
    char quoted[MAX_INPUTLINE];
    // The 64 extra bytes cover what surrounds the binding: the command word, the map digit, a key
    // name of at most 22 characters, blanks, quotes and the line end. snprintf therefore never
    // cuts the line, and len is its true length.
    char line[MAX_INPUTLINE + 64];
    bool written = true;
    for (int m = 0; m < MAX_BINDMAPS; m++) {
        for (int k = 0; k < MAX_KEYS; k++) {
            const char *binding = keys.keybindings[m][k];
            if (!binding)
                continue;
            Key_QuotedBinding(binding, quoted, sizeof(quoted));
            // A line end would end the bind line: the rest of the binding would
            // run as a command at every start. It becomes a blank.
            std::replace_if(quoted, quoted + std::strlen(quoted), [](char c) { return c == '\n' || c == '\r'; }, ' ');
            const char *keyname = Key_KeynumToString(k, name, sizeof(name));
            // Map 0 is written with the short command, the others with their number: bind w
            // "+forward", but in_bind 2 w "+forward".
            const int len = m == 0 ? std::snprintf(line, sizeof(line), "bind %s \"%s\"\n", keyname, quoted)
                                   : std::snprintf(line, sizeof(line), "in_bind %d %s \"%s\"\n", m, keyname, quoted);
            // The write stands on the left of &&, so it is still carried out after an earlier one
            // has failed.
            written = FS_Write(f, std::as_bytes(std::span(line, std::size_t(len)))) == len && written;
        }
    }
    return written;
}

