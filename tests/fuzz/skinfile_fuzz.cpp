// Skin files: the input is read as the text of one skin file. Every item it
// yields holds terminated names of at most 127 characters, and the items are
// never more than the lines.
#include <cstring>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/zone.h"
#include "fuzz_target.h"
#include "models/model_shared.h"
#include "models/model_skin.h"

std::vector<std::string> FuzzTarget_Seeds()
{
    return {
        "head,models/x/face.tga\nbody , models/x/body\n\nreplace legs models/x/legs\n",
        "Replace arms x\ntag_weapon,\ntag_head\nreplace hat\na b c d e f g h i j k\ncape,\n",
        "// comment\n/* block\n */ boots,leather",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static model_t *const model = [] {
        Memory_Init();
        Cmd_Init();
        static model_t record;
        record.mempool = Mem_AllocPool("skinfile fuzz", 0, nullptr);
        return &record;
    }();
    model_t *const saved = loadmodel;
    loadmodel = model;
    const std::string text = Fuzz_Text(data, size);
    skinfile_t skin = {};
    Mod_SkinFile_Parse(&skin, text.c_str(), 0);
    // As the parser counts: a line feed, or a carriage return not before one, ends a line.
    std::size_t lines = 1;
    for (std::size_t i = 0; i < text.size(); i++)
        lines += text[i] == '\n' || (text[i] == '\r' && text[i + 1] != '\n');
    std::size_t items = 0;
    for (const skinfileitem_t *item = skin.items; item; item = item->next, items++) {
        FUZZ_CHECK(std::memchr(item->name, 0, sizeof(item->name)) != nullptr);
        FUZZ_CHECK(std::memchr(item->replacement, 0, sizeof(item->replacement)) != nullptr);
    }
    FUZZ_CHECK(items <= lines);
    Mem_EmptyPool(model->mempool);
    loadmodel = saved;
    return 0;
}
