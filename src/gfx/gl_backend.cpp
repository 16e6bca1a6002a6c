// gl_backend.cpp - mesh buffers as records with a copy of their data, and
// their statistics.
#include "gfx/gl_backend.h"

#include <cstring>

#include "client/client.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/zone.h"

constinit cvar_t gl_paranoid = {0, "gl_paranoid", "0", "enables OpenGL error checking and other tests"};
constinit cvar_t gl_printcheckerror = {0, "gl_printcheckerror", "0",
                                       "prints all OpenGL error checks, useful to identify location of driver crashes"};
constinit int r_meshbuffer_count = 0;

// The pool exists exactly while a buffer does, so that nothing dangles when
// every pool is released.
static constinit mempool_t *r_meshbuffer_mempool = nullptr;
static constinit r_meshbuffer_t *r_meshbuffer_list = nullptr;

void GL_Backend_Init()
{
    Cvar_RegisterVariable(&gl_paranoid);
    Cvar_RegisterVariable(&gl_printcheckerror);
}

r_meshbuffer_t *R_Mesh_CreateMeshBuffer(const void *data, std::size_t size, const char *name, bool isindexbuffer,
                                        bool isuniformbuffer, bool isdynamic, bool isindex16)
{
    if (cls.state == CA_DEDICATED)
        return nullptr;
    if (!r_meshbuffer_mempool)
        r_meshbuffer_mempool = Mem_AllocPool("mesh buffers", 0, nullptr);
    auto *buffer = static_cast<r_meshbuffer_t *>(Mem_Alloc(r_meshbuffer_mempool, nullptr, sizeof(r_meshbuffer_t)));
    *buffer = {.isindexbuffer = isindexbuffer, .isuniformbuffer = isuniformbuffer, .isdynamic = isdynamic,
               .isindex16 = isindex16, .size = size, .next = r_meshbuffer_list};
    Str_SNPrintf(buffer->name, sizeof(buffer->name), "%s", name ? name : "");
    if (size) {
        buffer->data = static_cast<unsigned char *>(Mem_Alloc(r_meshbuffer_mempool, nullptr, size));
        if (data)
            std::memcpy(buffer->data, data, size);
    }
    r_meshbuffer_list = buffer;
    ++r_meshbuffer_count;
    return buffer;
}

void R_Mesh_DestroyMeshBuffer(r_meshbuffer_t *buffer)
{
    if (!buffer)
        return;
    for (r_meshbuffer_t **link = &r_meshbuffer_list; *link; link = &(*link)->next)
        if (*link == buffer) {
            *link = buffer->next;
            break;
        }
    if (buffer->data)
        Mem_Free(buffer->data);
    Mem_Free(buffer);
    if (--r_meshbuffer_count == 0)
        Mem_FreePool(&r_meshbuffer_mempool);
}

void R_Mesh_PrintMeshBufferStats(bool)
{
}
