// prvm_po.h - the late steps of loading a program: translating its string
// globals from .po files (or dumping them to a .pot file), and binding its
// autocvar_ globals to console variables. The loader's entry points,
// PRVM_PO_Load and PRVM_BindAutocvars, are declared in prvm_edict.h.
#pragma once
#include <cstddef>

#include "core/cvar.h"
#include "vm/progsvm.h"

constexpr int PRVM_PO_HASHSIZE = 16384;                // chain heads of a translation table
constexpr std::size_t PRVM_PO_TEXTSIZE = 16384;        // a msgid or msgstr holds one byte less

// The VM side of the console variables' script bindings; PRVM_BindAutocvars
// installs it in cvar_vmbinding.
extern const cvar_vmbinding_t prvm_cvar_binding;
