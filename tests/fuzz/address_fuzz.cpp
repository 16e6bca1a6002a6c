// Address texts, as typed or sent by peers: the input is read as one address
// with a default port, names never reaching the system's resolver. A parsed
// address has a known type and prints within its buffer; an IPv4 address
// printed with its port reads back as the same address.
#include <cstring>
#include <string>
#include <vector>

#include "core/zone.h"
#include "fuzz_target.h"
#include "net/netsock.h"

namespace {

// Every name is unknown: the fuzzer must not query the network.
int Address_NoNames(const char *, int, netaddress_t *)
{
    return 0;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {"127.0.0.1:26000", "10.1", "[::1]:7", "0:0:0:0:0:0:0:1", "local:5", "3com.example", "[fe80::1%lo]:9"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = [] {
        Memory_Init();
        NetSock_InitLists();
        netsock_resolver = Address_NoNames;
        return true;
    }();
    (void)ready;
    const std::string text = Fuzz_Text(data, size);
    netaddress_t address;
    if (!NetSock_AddressFromString(&address, text.c_str(), 26000))
        return 0;
    const int type = NetSock_AddressGetType(&address);
    FUZZ_CHECK(type >= NETADDRESSTYPE_LOOP && type <= NETADDRESSTYPE_INET6);
    char printed[128];
    std::memset(printed, 0x55, sizeof(printed));
    if (NetSock_AddressToString(&address, printed, int(sizeof(printed)), 1)) {
        FUZZ_CHECK(std::memchr(printed, 0, sizeof(printed)) != nullptr);
        netaddress_t again;
        if (type == NETADDRESSTYPE_INET4) {
            FUZZ_CHECK(NetSock_AddressFromString(&again, printed, 26000));
            FUZZ_CHECK(NetSock_AddressCompare(&address, &again) == 0);
        }
    }
    return 0;
}
