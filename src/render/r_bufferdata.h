// r_bufferdata.h - the frame's dynamic GPU buffers: four kinds of buffer into
// which per-frame data is appended, in three sets used in turn, so that a
// buffer is written again only three frames after its last use.
#pragma once
#include <cstddef>

struct r_meshbuffer_t;

enum r_bufferdata_kind_t {
    R_BUFFERDATA_VERTEX,
    R_BUFFERDATA_INDEX16,
    R_BUFFERDATA_INDEX32,
    R_BUFFERDATA_UNIFORM,
    R_BUFFERDATA_COUNT
};
constexpr int R_BUFFERDATA_CYCLE = 3;

constexpr std::size_t R_BUFFERDATA_MINSIZE = 131072;
constexpr std::size_t R_BUFFERDATA_MAXSIZE = 268435456;

struct r_bufferdata_block_t {
    r_bufferdata_block_t *next;            // the older buffer of the same set and kind, or none
    std::size_t size;                      // bytes of the GPU buffer
    std::size_t current;                   // bytes appended this frame
    r_meshbuffer_t *buffer;                // none where the device makes no buffers
};

// The newest buffer of each set and kind, and the set in use this frame.
extern r_bufferdata_block_t *r_bufferdata_buffer[R_BUFFERDATA_CYCLE][R_BUFFERDATA_COUNT];
extern int r_bufferdata_cycle;

// Advances to the next set and empties it, keeping one buffer per kind.
void R_BufferData_BeginFrame();
// Appends size bytes of data to the set's buffer of the kind and writes the
// byte offset they landed at; the buffer, or none where the device makes
// none. A store larger than any buffer is fatal.
r_meshbuffer_t *R_BufferData_Store(std::size_t size, const void *data, r_bufferdata_kind_t kind,
                                   int *returnbufferoffset);
// Makes a new current buffer of the kind in the set when its size variable
// changed, when mustgrow is set, or when it would be below minsize.
void R_BufferData_Resize(r_bufferdata_kind_t kind, bool mustgrow, std::size_t minsize);
// Destroys every buffer of every set and kind.
void R_BufferData_FreeAll();
