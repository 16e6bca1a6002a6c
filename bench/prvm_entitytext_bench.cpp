// prvm_entitytext_bench.cpp - spawning a map's entity list of 10,000 entities
// from entity text into a server program of realistic size (a thousand
// functions and three hundred fields besides the ones the text names);
// entities per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/host.h"
#include "core/zone.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_entitytext.h"
#include "vm/prvm_exec.h"

namespace {

// Times how fast PRVM_ED_LoadFromFile turns entity text into entities of a server program built in
// memory. One static bench_program_t keeps the text, names, definitions and globals for the whole
// process. Each iteration points the server record at that data, gives it entity storage from a
// new pool, loads the text, checks the entity count and frees the pool, with the load kept apart
// from the paused setup and teardown. The program must be complete before the record takes its
// pointers, because growing its strings or vectors can move their storage.
[[gnu::noreturn, gnu::format(printf, 1, 2)]] void BenchError(const char *fmt, ...)
{
    std::fprintf(stderr, "%s\n", fmt);
    std::abort();
}

constexpr int ENTITIES = 10000;
constexpr int FILLER_FUNCTIONS = 1000;
constexpr int FILLER_FIELDS = 300;
constexpr const char *CLASSNAMES[] = {"light", "info_null", "func_door", "monster_grunt"};

// The program's text, definitions and functions, kept for every run.
struct bench_program_t {
    // The area starts with a single NUL, so offset 0 is the empty string and the first name added
    // lands at offset 1.
    std::string strings = std::string(1, '\0');
    // Entry 0 of the two definition tables and of the function table is a blank placeholder; real
    // entries start at index 1.
    std::vector<progs_def_t> fielddefs{progs_def_t{}}, globaldefs{progs_def_t{}};
    std::vector<prvm_function_t> functions{prvm_function_t{}};
    prvm_statement_t done = {OP_DONE, 0, -1, -1, -1};
    int entity_fields = 0, numglobals = RESERVED_OFS;
    std::vector<prvm_cell_t> globals;
    std::string text;

    int String(const std::string &s)
    {
        const int ofs = int(strings.size());
        strings += s;
        strings += '\0';
        return ofs;
    }
    void Field(const std::string &name, std::uint16_t type)
    {
        // The offset is the running total before this field's own cells are added, so fields pack
        // without gaps. It is stored in 16 bits, which limits how many filler fields can be added.
        fielddefs.push_back({type, std::uint16_t(entity_fields), String(name)});
        entity_fields += prvm_type_size[type];
    }
    void Global(const char *name, std::uint16_t type)
    {
        globaldefs.push_back({type, std::uint16_t(numglobals), String(name)});
        numglobals += prvm_type_size[type];
    }
    void Function(const std::string &name)
    {
        // first_statement stays 0, the index of the lone OP_DONE, so a spawn function that is
        // called ends at once.
        functions.push_back({.s_name = String(name), .s_file = 0});
    }

    bench_program_t()
    {
        for (const auto &[name, type] : {std::pair{"classname", ev_string}, {"origin", ev_vector},
                                         {"angles", ev_vector}, {"light_lev", ev_float}, {"targetname", ev_string},
                                         {"target", ev_string}, {"spawnflags", ev_float}, {"health", ev_float}})
            Field(name, type);
        for (int i = 0; i < FILLER_FIELDS; i++)
            Field("field_" + std::to_string(i), ev_float);
        // Of the three names only self begins with s, so it becomes the entity global and the
        // other two are floats.
        for (const char *name : {"self", "time", "require_spawnfunc_prefix"})
            Global(name, name[0] == 's' ? ev_entity : ev_float);
        // Sized after the last Global call, since each call raises numglobals.
        globals.resize(std::size_t(numglobals));
        // The helpers take indices 1 to 1000, so spawnfunc_light becomes function 1001, behind all
        // of them.
        for (int i = 0; i < FILLER_FUNCTIONS; i++)
            Function("helper_" + std::to_string(i));
        for (const char *classname : CLASSNAMES)
            Function(std::string("spawnfunc_") + classname);
        char block[512];
        // Every block differs in its numbers: entity 9999 is a monster_grunt (9999 % 4 = 3) at
        // "159984 -64 271" with angle 279 and targetname t9999.
        for (int i = 0; i < ENTITIES; i++) {
            std::snprintf(block, sizeof(block),
                          "{\n\"classname\" \"%s\"\n\"origin\" \"%d -64 %d\"\n\"angle\" \"%d\"\n\"light\" \"300\"\n"
                          "\"targetname\" \"t%d\"\n\"spawnflags\" \"1\"\n\"_color\" \"1 0.5 0\"\n}\n",
                          CLASSNAMES[i % std::size(CLASSNAMES)], i * 16, i % 512, i % 360, i);
            text += block;
        }
    }
};

// A server record holding the program as the loader would leave it.
void BenchLoad(prvm_prog_t *prog, bench_program_t &p)
{
    PRVM_Prog_Init(prog);
    prog->name = "server";
    prog->progs_mempool = Mem_AllocPool("bench progs", 0, nullptr);
    prog->error_callback = BenchError;
    prog->execute_program = SVVM_ExecuteProgram;
    // The server's hooks do no work here, which keeps engine-side entity setup out of the
    // measurement.
    prog->begin_increase_edicts = [](prvm_prog_t *) {};
    prog->end_increase_edicts = [](prvm_prog_t *) {};
    prog->init_edict = [](prvm_prog_t *, prvm_edict_t *) {};
    prog->free_edict = [](prvm_prog_t *, prvm_edict_t *) {};
    prog->load_edict = [](prvm_prog_t *, prvm_edict_t *) { return 1; };
    prog->strings = p.strings.data();
    prog->stringssize = int(p.strings.size());
    prog->numstrings = prog->stringssize;
    prog->statements = &p.done;
    prog->numstatements = 1;
    prog->fielddefs = p.fielddefs.data();
    prog->numfielddefs = int(p.fielddefs.size());
    prog->globaldefs = p.globaldefs.data();
    prog->numglobaldefs = int(p.globaldefs.size());
    prog->functions = p.functions.data();
    prog->numfunctions = int(p.functions.size());
    // The globals outlive a run, so they are zeroed to start each load from the same state.
    std::fill(p.globals.begin(), p.globals.end(), prvm_cell_t{});
    prog->globals = p.globals.data();
    prog->numglobals = p.numglobals;
    prog->entity_fields = p.entity_fields;
    prog->reserved_edicts = 1;
    // Room for the two entities that exist from the start plus one for each block of text.
    prog->limit_edicts = ENTITIES + 2;
    prog->entity_capacity = 2;
    prog->num_edicts = 2;
    prog->edict_private_size = PRVM_EDICT_PRIVATE_MIN;
    prog->edicts = static_cast<prvm_edict_t *>(
        Mem_Alloc(prog->progs_mempool, nullptr, sizeof(prvm_edict_t) * std::size_t(prog->limit_edicts)));
    // Unlike the edict array, which is allocated for the full limit, the field store and private
    // data begin with room for two entities.
    prog->field_store_words = prog->entity_fields * prog->entity_capacity;
    prog->field_store = static_cast<prvm_cell_t *>(
        Mem_Alloc(prog->progs_mempool, nullptr, sizeof(prvm_cell_t) * std::size_t(prog->field_store_words)));
    prog->edict_private = static_cast<unsigned char *>(
        Mem_Alloc(prog->progs_mempool, nullptr, std::size_t(prog->edict_private_size) * 2));
    PRVM_ED_PointHandles(prog);
    PRVM_FindOffsets(prog);
}

void BM_PRVMSpawnEntityText(benchmark::State &state)
{
    // The memory system has to be up before BenchLoad asks for its first pool.
    Memory_Init();
    static bench_program_t program;
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    for (auto _ : state) {
        state.PauseTiming();
        BenchLoad(prog, program);
        state.ResumeTiming();
        PRVM_ED_LoadFromFile(prog, program.text.c_str());
        state.PauseTiming();
        // The count starts at 2, so 10,000 blocks must bring it to 10,002; any other total aborts
        // rather than reporting a rate for a partial load.
        if (prog->num_edicts != ENTITIES + 2)
            BenchError("spawned %d entities", prog->num_edicts);
        // Releases the edicts, field store and private data together; the next iteration allocates
        // them anew.
        Mem_FreePool(&prog->progs_mempool);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ENTITIES);
    state.SetBytesProcessed(state.iterations() * std::int64_t(program.text.size()));
}
BENCHMARK(BM_PRVMSpawnEntityText)->Unit(benchmark::kMillisecond);

} // namespace
