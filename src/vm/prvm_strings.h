// prvm_strings.h - the shared text builtins of the three script VMs: length,
// case and colour, building, searching and comparing, strings that outlive a
// call, info strings, checksums and digests, and the tokenizers over the one
// engine-wide token store.
#pragma once
#include "vm/progsvm.h"

// Tokens the store keeps; a longer text keeps its first ones.
constexpr int VM_MAX_TOKENS = 8192;

void VM_strlen(prvm_prog_t *prog);
void VM_strlennocol(prvm_prog_t *prog);
void VM_strdecolorize(prvm_prog_t *prog);
void VM_strtolower(prvm_prog_t *prog);
void VM_strtoupper(prvm_prog_t *prog);

void VM_strcat(prvm_prog_t *prog);
void VM_substring(prvm_prog_t *prog);
void VM_strreplace(prvm_prog_t *prog);
void VM_strireplace(prvm_prog_t *prog);
void VM_strpad(prvm_prog_t *prog);
void VM_chr2str(prvm_prog_t *prog);
// One character code as text (UTF-8 when that is on); code 0 the empty text.
void VM_chr(prvm_prog_t *prog);
void VM_strconv(prvm_prog_t *prog);
void VM_stov(prvm_prog_t *prog);

void VM_strstrofs(prvm_prog_t *prog);
void VM_str2chr(prvm_prog_t *prog);
void VM_strncmp(prvm_prog_t *prog);
void VM_strncasecmp(prvm_prog_t *prog);

void VM_strzone(prvm_prog_t *prog);
void VM_strunzone(prvm_prog_t *prog);

void VM_infoadd(prvm_prog_t *prog);
void VM_infoget(prvm_prog_t *prog);

void VM_crc16(prvm_prog_t *prog);
void VM_digest_hex(prvm_prog_t *prog);

// The token store is shared by every VM and guarded by one lock, so the
// threaded server's VM and a main-thread VM may tokenize at the same time.
void VM_tokenize(prvm_prog_t *prog);
void VM_tokenize_console(prvm_prog_t *prog);
void VM_tokenizebyseparator(prvm_prog_t *prog);
void VM_argv(prvm_prog_t *prog);
void VM_argv_start_index(prvm_prog_t *prog);
void VM_argv_end_index(prvm_prog_t *prog);
