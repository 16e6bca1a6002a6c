// Translation files: the input is a program's common .po file. Loading it
// never touches a global that is not marked for translation and gives every
// marked one a text the value limit holds. Then the input's first line, as a
// marked global, goes through a dumped .pot file whose empty translations are
// filled in: each global must come back translated, whatever bytes it holds.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "fuzz_target.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_po.h"
#include "vm/prvm_string.h"

namespace fsys = std::filesystem;

namespace {

constexpr std::size_t MAX_LINE = 1000;     // escaped, still far inside the value limit

prvm_prog_t *const prog = &prvm_prog_list[PRVM_SERVERPROG];
constexpr vmfixture_setup_t po_setup = {.entity_capacity = 4, .command_state = false};
fsys::path root;

void Po_FuzzInit()
{
    VMFixture_InitRuntime();
    Cvar_RegisterVariable(&developer);
    sys_colortranslation.integer = 0;
    root = VMFixture_MakeGameTree("tolva_fuzz_po");
}

void Po_Write(const fsys::path &path, std::string_view text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), std::streamsize(text.size()));
}

struct po_globals_t {
    int fixed, line, plain;
};

// Loads the program with the language set, checks the globals, and gives the
// marked ones' texts before the record is reset.
std::vector<std::string> Po_Load(const progs_file_t &file, const po_globals_t &cells, const char *language)
{
    Cvar_SetQuick(&prvm_language, language);
    VMFixture_Load(prog, file, po_setup);
    const auto text = [](int cell) { return std::string(PRVM_GetString(prog, prog->globals[cell].i)); };
    FUZZ_CHECK(text(cells.plain) == "hello");
    std::vector<std::string> marked = {text(cells.fixed), text(cells.line)};
    for (const std::string &t : marked)
        FUZZ_CHECK(t.size() < PRVM_PO_TEXTSIZE);
    PRVM_Prog_Reset(prog);
    return marked;
}

// The .pot text with every empty translation filled in.
std::string Po_Filled(std::string pot)
{
    static constexpr std::string_view empty = "msgstr \"\"", filled = "msgstr \"ok\"";
    for (std::size_t at = 0; (at = pot.find(empty, at)) != std::string::npos; at += filled.size())
        pot.replace(at, empty.size(), filled);
    return pot;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (Po_FuzzInit(), true);
    (void)ready;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::string text = Fuzz_Text(data, size);
    const std::string line = text.substr(0, std::min(text.find('\n'), MAX_LINE));

    progs_assembler_t p;
    const po_globals_t cells = {.fixed = p.global_string("dotranslate_fixed", "hello"),
                                .line = p.global_string("dotranslate_line", line.empty() ? "hello" : line),
                                .plain = p.global_string("plain", "hello")};
    const progs_file_t file = p.build();

    Po_Write(root / "game" / "common.fz.po", input);
    fsys::remove(root / "game" / "test.dat.fz.po");
    Po_Load(file, cells, "fz");

    fsys::remove(root / "game" / "common.fz.po");
    Po_Load(file, cells, "dump");
    std::ifstream pot(root / "write" / "test.dat.pot", std::ios::binary);
    Po_Write(root / "game" / "test.dat.fz.po",
             Po_Filled({std::istreambuf_iterator<char>(pot), std::istreambuf_iterator<char>()}));
    FUZZ_CHECK((Po_Load(file, cells, "fz") == std::vector<std::string>{"ok", "ok"}));
    return 0;
}
