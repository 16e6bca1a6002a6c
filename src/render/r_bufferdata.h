// r_bufferdata.h - the frame's dynamic buffers: data the backend copies into
// GPU buffers for one frame, one growing buffer per kind. Today each kind has
// one buffer that the first store of a frame re-specifies.
#pragma once
#include <cstddef>

struct r_meshbuffer_t;

enum r_bufferdata_type_t { R_BUFFERDATA_VERTEX, R_BUFFERDATA_INDEX16, R_BUFFERDATA_INDEX32, R_BUFFERDATA_UNIFORM };

// Starts a frame: the next store of each kind begins its buffer again.
void R_BufferData_NewFrame();
// Forgets every buffer, destroying it; the backend calls it before it frees its records.
void R_BufferData_Reset();
// Copies size bytes of data (not null) into the frame's buffer of the kind
// and writes the byte offset it landed at; the buffer, or none without
// dynamic buffers.
r_meshbuffer_t *R_BufferData_Store(std::size_t size, const void *data, r_bufferdata_type_t type,
                                   int *returnbufferoffset);
