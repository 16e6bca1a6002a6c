// zone.h - memory pools: named pools of sentinel-guarded blocks, expandable arrays.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/source_location.h"

struct cvar_t;

constexpr std::uint32_t POOLFLAG_TEMP = 1;     // blocks left in it are reported as leaks

struct memblockheader_t;                       // opaque: only zone.cpp looks inside

// Made only by Mem_AllocPool, straight from the system allocator.
struct mempool_t {
    std::uint32_t sentinel1;
    memblockheader_t *blocks;                  // newest first
    std::uint32_t flags;
    std::size_t totalsize;                     // bytes the callers asked for
    std::size_t realsize;                      // bytes taken from the system
    std::size_t lastchecksize;                 // totalsize at the last memlist
    mempool_t *next;
    mempool_t *parent;
    const char *filename;
    int fileline;
    char name[128];
    std::uint32_t sentinel2;
};

// One sub-array: its records, then one in-use byte per record, in one block.
struct memexpandablearray_array_t {
    unsigned char *records = nullptr;
    unsigned char *allocflags = nullptr;
    std::size_t numflaggedrecords = 0;
};

// Fixed-size records that never move; freed records are reused.
struct memexpandablearray_t {
    mempool_t *mempool = nullptr;
    std::size_t recordsize = 0;
    std::size_t numrecordsperarray = 0;
    std::size_t numarrays = 0;
    std::size_t maxarrays = 0;
    memexpandablearray_array_t *arrays = nullptr;
};

// The two pools every subsystem may use.
extern mempool_t *temp_pool;                   // "Temporary Memory"
extern mempool_t *zone_pool;                   // "Zone"

extern cvar_t developer_memory;
extern cvar_t developer_memorydebug;
extern cvar_t developer_memorylargerthanmb;
extern cvar_t sys_memsize_physical;
extern cvar_t sys_memsize_virtual;

void Memory_Init();
void Memory_InitCommands();                    // needs the command and variable registries
void Memory_Shutdown();

// Every pool and block operation records or reports the caller's site.
using mem_site_t = source_location_t;

mempool_t *Mem_AllocPool(const char *name, std::uint32_t flags, mempool_t *parent,
                         mem_site_t where = mem_site_t::current());
// Frees *pool with its blocks and child pools, then nulls *pool; a null pool does nothing.
void Mem_FreePool(mempool_t **pool, mem_site_t where = mem_site_t::current());
// Frees every block of the pool and of its descendants, keeping the pools.
void Mem_EmptyPool(mempool_t *pool, mem_site_t where = mem_site_t::current());
// Frees every pool, the two shared ones included: a complete release, which the
// engine never makes at exit; test programs make it between cases.
void Mem_FreeAllPools(mem_site_t where = mem_site_t::current());

// olddata null: a fresh zeroed block. olddata given: reallocated, contents kept up to
// the smaller size, the rest zeroed. size 0: olddata freed, null returned. A null pool
// takes olddata's pool. alignment is a power of two.
void *Mem_Alloc(mempool_t *pool, void *olddata, std::size_t size, std::size_t alignment = 16,
                mem_site_t where = mem_site_t::current());
void Mem_Free(void *data, mem_site_t where = mem_site_t::current());
void Mem_CheckSentinels(void *data, mem_site_t where = mem_site_t::current());
void Mem_CheckSentinelsGlobal(mem_site_t where = mem_site_t::current());
// True when data is a live block of pool (of any pool when pool is null).
bool Mem_IsAllocated(mempool_t *pool, const void *data);
// A copy of text in a new block of pool; null for a null text.
char *Mem_StrDup(mempool_t *pool, const char *text);

void Mem_ExpandableArray_NewArray(memexpandablearray_t *l, mempool_t *mempool, std::size_t recordsize,
                                  std::size_t numrecordsperarray);
void Mem_ExpandableArray_FreeArray(memexpandablearray_t *l);
void *Mem_ExpandableArray_AllocRecord(memexpandablearray_t *l);    // zeroed
void Mem_ExpandableArray_FreeRecord(memexpandablearray_t *l, void *record);
std::size_t Mem_ExpandableArray_IndexRange(const memexpandablearray_t *l);   // one past the highest in use
void *Mem_ExpandableArray_RecordAtIndex(const memexpandablearray_t *l, std::size_t index);

// The listings behind memlist and memstats.
void Mem_PrintList(std::size_t minallocationsize);
void Mem_PrintStats();
