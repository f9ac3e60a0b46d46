#pragma once

// A unit on the bench, its link open and bound to a loader.

#include "IspLoader.h"
#include "SerialLink.h"
#include "bench_fixture.h"

#include <cstring>

class IspTest : public BenchTest {
protected:
    static constexpr const char *kSerial = "KX4A0001";

    void SetUp() override
    {
        BenchTest::SetUp();
        unit = &bench.addUnit(kSerial);
        ASSERT_TRUE(link.open(kSerial));
        loader.setLink(&link);
        bench.transcript.clear(); // the open's own calls are the link's business
    }

    // Into the bootloader, then a clean transcript for the exchange under test.
    void enter()
    {
        ASSERT_TRUE(loader.enterBootloader());
        bench.transcript.clear();
    }

    // Every chunk the unit sends goes through f.
    void filterOutput(std::function<void(std::string &)> f) { unit->outputFilter = std::move(f); }

    // Replaces `from` by `to` in the unit's replies (not in its echoes of single characters).
    void rewriteReply(const std::string &from, const std::string &to)
    {
        filterOutput([from, to](std::string &s) {
            if (s == from)
                s = to;
        });
    }

    void fault(kx40::sim::UnitFaultKind kind, int type = -1, int firstData = -1)
    {
        unit->faults.push_back({kind, type, firstData});
    }

    uint32_t readTimeout()
    {
        const auto sets = bench.transcript.calls("FT_W32_SetCommTimeouts");
        return sets.empty() ? 100u : uint32_t(sets.back().args.at(2));
    }

    kx40::sim::Unit *unit = nullptr;
    CSerialLink link;
    CIspLoader loader;
};
