#pragma once

// Every test starts from an empty simulated bench on virtual time, with the
// program's sleep pointed at the bench clock.

#include "sim.h"
#include "sleep.h"

#include <gtest/gtest.h>

#include <string>

class BenchTest : public ::testing::Test {
protected:
    kx40::sim::Bench &bench = kx40::sim::Bench::instance();

    void SetUp() override
    {
        bench.reset();
        m_previousSleep = kx40::setSleepFunction(&kx40::sim::Bench::sleepSeam);
    }

    void TearDown() override
    {
        kx40::setSleepFunction(m_previousSleep);
        bench.reset();
    }

    // The transcript's calls made since index `from`, by name.
    std::vector<std::string> callsSince(size_t from) const
    {
        std::vector<std::string> names;
        for (size_t i = from; i < bench.transcript.events.size(); ++i)
            names.push_back(bench.transcript.events[i].call);
        return names;
    }

    size_t mark() const { return bench.transcript.events.size(); }

private:
    kx40::SleepFunction m_previousSleep = nullptr;
};
