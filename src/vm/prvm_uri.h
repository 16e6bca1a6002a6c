// prvm_uri.h - the shared builtin that starts an HTTP request for a program;
// the answer arrives later through the program's URI_Get_Callback.
#pragma once

#include "vm/progsvm.h"

// Builtin (URI, request number, optional content type, optional post data or
// separator, optional string buffer, optional key slot): 1 when the request
// started, 0 when not.
void VM_uri_get(prvm_prog_t *prog);
