// Lists the converters the D2XX library sees and which of them are KX40 units.
// Stands in for the main window until it exists.

#include "d2xx.h"

#ifdef KX40_SIM
#include "sim.h"
#endif

#include <cstdio>
#include <vector>

int main()
{
#ifdef KX40_SIM
    kx40::sim::buildDemoBench(kx40::sim::Bench::instance());
    std::printf("KX40 Config: simulated demo bench\n\n");
#endif
    DWORD count = 0;
    if (FT_CreateDeviceInfoList(&count) != FT_OK) {
        std::printf("The converter library cannot list its devices.\n");
        return 1;
    }
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    if (count && FT_GetDeviceInfoList(nodes.data(), &count) != FT_OK) {
        std::printf("The converter library cannot deliver its device list.\n");
        return 1;
    }
    nodes.resize(count);
    std::printf("%-12s %-18s %-28s %s\n", "ID", "Serial number", "Description", "KX40");
    for (const auto &n : nodes)
        std::printf("0x%08X   %-18s %-28s %s\n", n.ID, n.SerialNumber, n.Description,
                    n.ID == 0x04038B2Du ? "yes" : "no");
    if (nodes.empty())
        std::printf("No KX40 unit found!\n");
    return 0;
}
