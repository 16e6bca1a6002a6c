// prvm_bufstr.h - string buffers: growable arrays of strings that a VM names by
// number, the store helpers the saved games share, and the builtins that fill,
// sort, search, join, load and save buffers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vm/progsvm.h"
#include "vm/prvm_cmds.h"

// Buffer records per sub-array of a VM's store.
constexpr std::size_t STRINGBUFFERS_PER_BLOCK = 64;
constexpr int BUFSTR_MAX_INDEX = 1000000;  // bufstr_set stores below this index

// Saved-game flag and the mark of a placeholder whose flags are not yet known.
constexpr std::uint8_t STRINGBUFFER_SAVED = 1;
constexpr std::uint8_t STRINGBUFFER_TEMP = 128;

// Buffer number, created when it lies beyond the store's range (the records
// between become placeholders); null for a negative number or a free slot
// inside the range. A placeholder takes the given flags.
vm_stringbuffer_t *BufStr_FindCreate(prvm_prog_t *prog, int number, int flags);
// Stores a copy of text (null: an empty slot) at index, growing the array and
// trimming trailing empty slots; a negative index does nothing.
void BufStr_Set(prvm_prog_t *prog, vm_stringbuffer_t *stringbuffer, int index, const char *text);
// Frees the buffer's strings, array, origin and record.
void BufStr_Del(prvm_prog_t *prog, vm_stringbuffer_t *stringbuffer);
// Deletes every buffer of the VM and starts an empty store.
void BufStr_Flush(prvm_prog_t *prog);

void VM_buf_create(prvm_prog_t *prog);
void VM_buf_del(prvm_prog_t *prog);
void VM_buf_getsize(prvm_prog_t *prog);
void VM_buf_copy(prvm_prog_t *prog);
void VM_buf_sort(prvm_prog_t *prog);
void VM_buf_implode(prvm_prog_t *prog);
void VM_bufstr_get(prvm_prog_t *prog);
void VM_bufstr_set(prvm_prog_t *prog);
void VM_bufstr_add(prvm_prog_t *prog);
void VM_bufstr_free(prvm_prog_t *prog);
void VM_buf_loadfile(prvm_prog_t *prog);
void VM_buf_writefile(prvm_prog_t *prog);
void VM_bufstr_find(prvm_prog_t *prog);
void VM_matchpattern(prvm_prog_t *prog);
void VM_buf_cvarlist(prvm_prog_t *prog);
