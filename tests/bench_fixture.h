#pragma once

// Every test starts from an empty simulated bench on virtual time, with the
// program's sleep pointed at the bench clock.

#include "sim.h"
#include "sleep.h"

#include <gtest/gtest.h>

#include "os_user.h"
#include "test_os.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

class BenchTest : public ::testing::Test {
protected:
    kx40::sim::Bench &bench = kx40::sim::Bench::instance();

    // Each test's configuration history goes to a folder of its own
    // (XDG_STATE_HOME), never to the user's.
    std::filesystem::path stateHome;

    void SetUp() override
    {
        bench.reset();
        m_previousSleep = kx40::setSleepFunction(&kx40::sim::Bench::sleepSeam);
        if (const char *old = std::getenv(kx40::os::userStateVariable()))
            m_previousStateHome = old;
        const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "-" + test->name();
        for (char &c : name)
            if (c == '/')
                c = '_'; // parameterised tests
        stateHome = std::filesystem::temp_directory_path() / ("kx40-state-" + std::to_string(kx40::os::processId()) + "-" + name);
        std::filesystem::remove_all(stateHome);
        kx40::test::setEnv(kx40::os::userStateVariable(), stateHome.string());
    }

    void TearDown() override
    {
        kx40::setSleepFunction(m_previousSleep);
        bench.reset();
        if (m_previousStateHome)
            kx40::test::setEnv(kx40::os::userStateVariable(), *m_previousStateHome);
        else
            kx40::test::unsetEnv(kx40::os::userStateVariable());
        std::error_code ec;
        std::filesystem::remove_all(stateHome, ec);
    }

    std::string historyPath() const { return (stateHome / "kx40" / "history.jsonl").string(); }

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
    std::optional<std::string> m_previousStateHome;
};
