#pragma once

// One unit's firmware update as the command line follows it: the state the
// bars and tables read from another thread, and the engine's report filling it.
// `update` and `station` both run units through these.

#include "CliInternal.h"
#include "UpdateEngine.h"

#include <atomic>
#include <functional>
#include <string>

namespace kx40::cli {

struct UnitRun {
    std::string serial;
    std::atomic<int> end{0};
    std::atomic<int> position{0};
    std::atomic<int> step{-1}; // -1: not started
    std::atomic<int> segment{0};
    std::atomic<bool> erasing{false}; // from the erase on, an interrupt waits for the end
    std::atomic<bool> done{false};
    bool ok = false;
    bool cancelled = false;
    bool skipped = false; // interrupted before it was touched
    std::string failedStep;
    std::string message;
    double seconds = 0;
};

// "waiting" before the first step, the step's name, "program segment N".
std::string stepText(int step, int segment);

// The bar's percentage, 0 to 100.
int percentDone(const UnitRun &run);

class CliReport final : public IUpdateReport {
public:
    // Without a terminal every step is a line: "SERIAL: step" unless
    // `stepLine` says it otherwise.
    CliReport(Console &con, UnitRun &run, std::function<void(const std::string &step)> stepLine = {})
        : m_con(con), m_run(run), m_stepLine(std::move(stepLine))
    {
    }

    void pumpMessages() override { noteInterrupt(); }
    void advance(int n) override { m_run.position += n; }
    void setRange(int end) override { m_run.end = end; }
    void setPosition(int position) override { m_run.position = position; }
    void stepStarted(Step step, int segment) override
    {
        m_run.step = int(step);
        m_run.segment = segment;
        if (step == Step::Erase)
            m_run.erasing = true;
        noteInterrupt();
        if (m_con.env().liveProgress)
            return;
        if (m_stepLine)
            m_stepLine(stepText(int(step), segment));
        else
            m_con.err(m_run.serial + ": " + stepText(int(step), segment));
    }
    void message(const FlashFileMessage &message) override
    {
        m_run.message = trimEnd(message.text);
        // A failure's bar stays where it stopped; success fills it.
        if (message.icon == FlashFileMessage::Icon::Information)
            m_run.position = m_run.end.load();
    }

private:
    // From the erase on the engine ignores a stop request; say why we wait.
    void noteInterrupt()
    {
        if (m_noted || !m_run.erasing || !interrupted(m_con.env()) || m_con.env().liveProgress)
            return;
        m_noted = true;
        m_con.err(m_run.serial + ": interrupted; programming finishes first, so the unit is not "
                                 "left half-programmed");
    }

    Console &m_con;
    UnitRun &m_run;
    std::function<void(const std::string &)> m_stepLine;
    bool m_noted = false;
};

} // namespace kx40::cli
