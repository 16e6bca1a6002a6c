// Location files: any bytes parse into points and boxes or are passed over
// line by line; every name stays within its limit and the list stays whole.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/cl_locs.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/zone.h"
#include "fuzz_maps.h"
#include "fuzz_target.h"

std::vector<std::string> FuzzTarget_Seeds()
{
    return {
        "256 512 -64 Red$loc_name_separatorArmor\n",
        "0,0,0,100,100,100,\"hall\"\r\n// comment\r\n8 8 8 $loc_name_mh$loc_name_ssg\n",
        "1,2,3,4,5,6,unquoted\n1 2 name\n 1 , 2 , 3 , 4 , 5 , 6 , \"spaced\"\n9 9 9 trailing$loc_name_",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (FuzzMaps_Model(), CL_Init(), true);
    (void)ready;
    if (!cls.level_pool)
        cls.level_pool = Mem_AllocPool("client (per-level memory)", 0, nullptr);
    // An exact-size copy: a read past the input is caught.
    const auto text = std::make_unique<char[]>(size ? size : 1);
    std::memcpy(text.get(), data, size);
    CL_Locs_ParseText(text.get(), size);
    std::size_t count = 0;
    for (const cl_locnode_t *n = cl.locnodes; n; n = n->next, count++) {
        FUZZ_CHECK(std::strlen(n->name) <= CL_LOCNAME_MAX);
        for (int i = 0; i < 3; i++)
            FUZZ_CHECK(!(n->mins[i] > n->maxs[i]));
    }
    FUZZ_CHECK(count <= size / 6 + 1);   // an entry needs at least three numbers, two blanks and a line
    while (cl.locnodes)
        CL_Locs_FreeNode(cl.locnodes);
    return 0;
}
