// update: the update engine on every named unit at once, one thread per
// converter, with a progress line per unit and a summary at the end.

#include "CliInternal.h"
#include "FlashImage.h"
#include "UnitSession.h"
#include "UpdateEngine.h"
#include "UpdateRun.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace kx40::cli {

using Step = IUpdateReport::Step;

std::string stepText(int step, int segment)
{
    if (step < 0)
        return "waiting";
    std::string s = stepName(Step(step));
    if (Step(step) == Step::Program && segment > 0)
        s += " segment " + std::to_string(segment);
    return s;
}

int percentDone(const UnitRun &run)
{
    const int end = run.end.load();
    const int pos = std::clamp(run.position.load(), 0, std::max(end, 1));
    return end > 0 ? int(int64_t(pos) * 100 / end) : 0;
}

namespace {

void updateUnit(Console &con, const UnitSet &units, const kxu::FlashImage &image, bool verify,
                UnitRun &run)
{
    const auto start = std::chrono::steady_clock::now();
    if (interrupted(con.env())) {
        run.cancelled = run.skipped = true;
        run.message = "not started: interrupted";
        run.done = true;
        return;
    }
    CUnitSession session;
    std::string message;
    run.step = int(Step::Verify);
    if (!startUnit(session, units, run.serial, "Can't connect to KX40\n", message)) {
        run.failedStep = "Connect";
        run.message = message;
    } else {
        CliReport report(con, run);
        CUpdateEngine engine(session, report);
        engine.setReadBack(verify);
        engine.setCancel(con.env().interrupt);
        run.ok = engine.run(image);
        if (!run.ok) {
            run.cancelled = engine.cancelled();
            run.failedStep = run.cancelled ? "" : stepName(engine.step());
            if (!engine.failure().empty())
                run.message = trimEnd(engine.failure());
        } else {
            run.message.clear();
        }
        session.close();
    }
    run.seconds = secondsSince(start);
    run.done = true;
}

std::string bar(const UnitRun &run, int width)
{
    const int end = run.end.load();
    const int pos = std::clamp(run.position.load(), 0, std::max(end, 1));
    const int filled = end > 0 ? int(int64_t(pos) * width / end) : 0;
    const int percent = percentDone(run);
    std::ostringstream s;
    s << std::left << std::setw(11) << run.serial << '[' << std::string(size_t(filled), '#')
      << std::string(size_t(width - filled), '.') << "] " << std::right << std::setw(3) << percent << "%  ";
    if (run.done)
        s << (run.ok ? "done" : run.cancelled ? "released" : "FAILED");
    else
        s << stepText(run.step, run.segment);
    return s.str();
}

} // namespace

int cmdUpdate(Console &con, const std::string &file, const std::vector<std::string> &serials, bool all,
              bool verify, bool yes)
{
    // The file once, before any unit is touched.
    kxu::FlashImage image;
    FlashFileMessage fileMessage;
    if (!kxu::loadFlashImage(file, image, fileMessage)) {
        con.err(trimEnd(fileMessage.text));
        return kExitUsage;
    }
    UnitSet units;
    if (int rc = resolveUnits(con, serials, all, units))
        return rc;
    if (int rc = confirmStop(con, yes, kUpdateWarning))
        return rc;

    CliEnv &env = con.env();
    std::vector<std::unique_ptr<UnitRun>> runs;
    for (const auto &s : units.serials) {
        runs.push_back(std::make_unique<UnitRun>());
        runs.back()->serial = s;
    }

    bool drawn = false, interruptSaid = false;
    auto tick = [&] {
        if (interrupted(env) && !interruptSaid) {
            interruptSaid = true;
            std::string finishing;
            for (const auto &r : runs)
                if (r->erasing && !r->done)
                    finishing += " " + r->serial;
            con.err("Interrupted: units not yet erased are released" +
                    (finishing.empty() ? std::string(".")
                                       : "; being programmed, these finish first:" + finishing));
            drawn = false; // the bars start again below the note
        }
        if (!env.liveProgress)
            return;
        std::lock_guard<std::mutex> lock(con.mutex());
        std::ostream &err = *env.err;
        if (drawn)
            err << "\x1b[" << runs.size() << "A";
        for (const auto &r : runs)
            err << "\r\x1b[2K" << bar(*r, 30) << "\n";
        err << std::flush;
        drawn = true;
    };
    runUnits(env, runs.size(), [&](size_t i) { updateUnit(con, units, image, verify, *runs[i]); }, tick);

    for (const auto &r : runs)
        if (!r->ok && !r->cancelled)
            con.unitError(r->serial, r->message);

    // Summary.
    std::ostringstream table;
    table << std::left << std::setw(11) << "SERIAL" << std::setw(10) << "RESULT" << std::setw(14)
          << "STEP" << std::setw(9) << "TIME" << "MESSAGE\n";
    bool allOk = true;
    for (const auto &r : runs) {
        allOk = allOk && r->ok;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", r->seconds);
        std::string message = r->message;
        std::replace(message.begin(), message.end(), '\n', ' ');
        std::ostringstream row;
        row << std::left << std::setw(11) << r->serial << std::setw(10)
            << (r->ok ? "ok" : r->skipped ? "skipped" : r->cancelled ? "released" : "FAILED") << std::setw(14)
            << (r->ok || r->failedStep.empty() ? "-" : r->failedStep) << std::setw(9) << seconds << message;
        table << trimEnd(row.str()) << "\n";
    }
    con.out(table.str());
    if (interrupted(env))
        return kExitInterrupted;
    return allOk ? kExitOk : kExitFailed;
}

} // namespace kx40::cli
