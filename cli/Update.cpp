// update: the update on every named unit at once, one thread per converter,
// with a live row per unit and a summary at the end.

#include "CliInternal.h"
#include "FlashImage.h"
#include "LiveScreen.h"
#include "UnitRun.h"

#include <algorithm>
#include <iomanip>
#include <memory>
#include <sstream>

namespace kx40::cli {

// The flash file is loaded and the units resolved before the stop is confirmed, so a bad file or
// unit list ends with no unit touched. An interrupt yields kExitInterrupted even when every unit
// succeeded.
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
    // Each UnitRun sits behind a unique_ptr because it holds atomics and cannot be moved, and the
    // jobs and tick keep references to it.
    std::vector<std::unique_ptr<UnitRun>> runs;
    for (const auto &s : units.serials)
        runs.push_back(std::make_unique<UnitRun>(s));

    LiveScreen screen(con);
    // Without a terminal every update step is a line: "SERIAL: step".
    JobHooks hooks;
    hooks.stepStarted = [&](UnitRun &run) {
        // Only Update-stage steps are printed. With a live screen, the row shows the step instead.
        if (!env.liveProgress && run.stage == Stage::Update)
            con.err(run.serial + ": " + run.stepText());
    };
    hooks.interruptWaits = [&](UnitRun &run) {
        const std::string text = run.serial + ": interrupted; programming finishes first, so the unit is "
                                              "not left half-programmed";
        env.liveProgress ? screen.event(text) : con.err(text);
    };
    JobSpec spec;
    spec.image = &image;
    spec.verify = verify;

    bool interruptSaid = false;
    // The interrupt is announced once. Units past their erase that have not finished are named,
    // because those keep running until programming ends.
    auto tick = [&] {
        if (interrupted(env) && !interruptSaid) {
            interruptSaid = true;
            std::string finishing;
            for (const auto &r : runs)
                if (r->erasing && !r->finished)
                    finishing += " " + r->serial;
            const std::string text = "Interrupted: units not yet erased are released" +
                                     (finishing.empty() ? std::string(".")
                                                        : "; being programmed, these finish first:" + finishing);
            env.liveProgress ? screen.event(text) : con.err(text);
        }
        if (!env.liveProgress)
            return;
        std::vector<Row> rows;
        for (const auto &r : runs)
            rows.push_back(rowOf(*r));
        screen.draw({rowHeader()}, rows);
    };
    // runUnits calls the job for each index on runs[i], with the shared spec and hooks. tick is
    // passed along to redraw the rows and report an interrupt.
    runUnits(env, runs.size(), [&](size_t i) { runUnitJob(spec, units, env.interrupt, *runs[i], hooks); }, tick);

    for (const auto &r : runs)
        if (r->outcome == Outcome::Failed)
            con.unitError(r->serial, r->message);

    // Summary.
    std::ostringstream table;
    // These widths match the row lines below, so the columns line up. The message column is
    // unpadded and last.
    table << std::left << std::setw(11) << "SERIAL" << std::setw(10) << "RESULT" << std::setw(20) << "STEP"
          << std::setw(9) << "TIME" << "MESSAGE\n";
    bool allOk = true;
    for (const auto &r : runs) {
        allOk = allOk && r->outcome == Outcome::Ok;
        const Row row = rowOf(*r);
        std::ostringstream line;
        line << std::left << std::setw(11) << row.serial << std::setw(10) << row.result << std::setw(20) << row.step
             << std::setw(9) << row.time << row.message;
        // Trimming drops the padding of an empty message, so no line ends in spaces.
        table << trimEnd(line.str()) << "\n";
    }
    con.out(table.str());
    if (interrupted(env))
        return kExitInterrupted;
    return allOk ? kExitOk : kExitFailed;
}

} // namespace kx40::cli
