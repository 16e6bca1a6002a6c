// model_jbsp.cpp - the version dispatch of "JBSP" map files.
#include "models/model_jbsp.h"

#include <algorithm>

#include "core/common.h"
#include "core/host.h"
#include "models/model_shared.h"
#include "models/model_z2bsp.h"
#include "models/model_z3bsp.h"

namespace {

// Looks up a map's version number in a fixed table and passes the whole buffer on to the loader
// listed there, stopping with an error when no row matches.
struct jbsp_version_t {
    int version;
    mod_loader_t load;
};

constexpr jbsp_version_t jbsp_versions[] = {
    {46, Mod_Z3BSP_Load},
    {47, Mod_Z3BSP_Load},
    {48, Mod_Z3BSP_Load},
    {38, Mod_Z2BSP_Load},
};

} // namespace

void Mod_JBSP_Load(model_t *mod, void *buffer, void *bufferend)
{
    auto *const file = static_cast<unsigned char *>(buffer);
    const std::int64_t filesize = static_cast<unsigned char *>(bufferend) - file;
    msgbuffer_t header;
    // The size is cut to 8 before it is narrowed to int, so a huge file cannot overflow it. The
    // version ends at byte 8, so a 6-byte file is refused.
    SZ_InitReadBuffer(&header, file, int(std::min<std::int64_t>(filesize, 8)));
    if (!SZ_RegionFits(&header, {4, 1, 4}))
        Host_Error("Mod_JBSP_Load: %s is too short to hold its version", mod->name);
    const int version = Bytes_GetLittleLong(file + 4);
    for (const jbsp_version_t &row : jbsp_versions)
        if (row.version == version) {
            row.load(mod, buffer, bufferend);
            return;
        }
    Host_Error("Mod_JBSP_Load: unknown/unsupported version %i", version);
}
