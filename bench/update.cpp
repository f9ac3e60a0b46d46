// Update: a full 64 KB flash update (four full segments) through the main
// window's Flash Update command, against a simulated unit on the real clock
// with its modelled erase and programming times.  Prints the wall time, the
// bound of the line and the device, their ratio, the same bound for a real
// converter's latency timer, and the host CPU time.

#include "ConfigDlg.h"
#include "KxuPack.h"
#include "full_firmware.h"
#include "LineBound.h"
#include "scripted_prompts.h"
#include "sim.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

using namespace kx40;

namespace {

constexpr int kRuns = 3;
constexpr double kTargetRatio = 1.05;
// Host CPU must stay under 5 % of the wall time: for example 800 ms of CPU over a 20 000 ms update
// is 4 %.
constexpr double kTargetCpuShare = 0.05;
const char kSerial[] = "KX4A0001";
// The second message box must begin with this text, blank lines included.
const char kSuccess[] = "Programming KX40 was successful.\n\n";

// CPU time of this process itself (RUSAGE_SELF), since the update runs inside it; main takes the
// difference across one update.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop for ms milliseconds, in slices of at most 5 ms each, so the window's
// start-up events are handled before the command is looked up.
void settle(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}


} // namespace

int main(int argc, char **argv)
{
    // Set before QApplication is constructed, because the platform is chosen when it is.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    std::vector<uint8_t> expected, fileBytes;
    std::string why;
    // Fills expected with the flash contents the update must leave and fileBytes with the update
    // file; why gets the reason if that fails.
    if (!kx40::testdata::fullFirmware(expected, fileBytes, why)) {
        std::printf("update: can't build the update file: %s\n", why.c_str());
        return 1;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("full.kxu"));
    std::ofstream(path.toStdString(), std::ios::binary)
        .write(reinterpret_cast<const char *>(fileBytes.data()), std::streamsize(fileBytes.size()));

    sim::Bench &bench = sim::Bench::instance();
    // Reset first, so the clock, latency and unit settings below start from a clean bench.
    bench.reset();
    bench.setClock(sim::Bench::Clock::Real);
    bench.setLatencyTimer(sim::Bench::kLatencyAsSet); // the chips hold replies as real ones do
    sim::buildDemoBench(bench); // KX4A0001 first in the list
    // The same unit is reset before each run and inspected after it.
    sim::Unit &unit = bench.unit(kSerial);

    ScriptedPrompts prompts;
    CConfigDlg dlg(prompts);
    dlg.show();
    settle(300);
    // Looks up the Flash Update command by its object name, as the menu would trigger it.
    QAction *command = dlg.findChild<QAction *>(QStringLiteral("ID_FILE_FLASH_UPDATE"));
    if (!command) {
        std::printf("update: the main window has no ID_FILE_FLASH_UPDATE\n");
        return 1;
    }

    std::printf("Update: full 64 KB flash update (4 segments x 0x%zX bytes + headers, %zu-byte"
                " file),\n  Flash Update in the main window (scripted Yes and file), offscreen,"
                " simulated unit %s\n  on the real clock, 38400 baud, erase %u ms, %u ms a flash"
                " block, %u ms a fuse\n",
                kxu::kCodeAreaSize, fileBytes.size(), kSerial, unit.eraseMs, unit.flashBlockMs,
                unit.fuseMs);

    std::vector<double> walls, ratios, cpus, shares;
    bench::LineBound last;
    for (int run = 1; run <= kRuns; ++run) {
        // Before each run the flash is filled with 0x11 and both fuses with 0xFF, so passing
        // requires every expected byte to be written and both fuses cleared to 0.
        std::fill(unit.flash.begin(), unit.flash.end(), uint8_t(0x11)); // the old firmware
        unit.bsb = unit.bljb = 0xFF;
        // Scripts one Yes and one file choice for the command, and empties the record of shown
        // boxes.
        prompts.boxes.clear();
        prompts.answers = {IPrompts::Yes};
        prompts.files = {path};
        // Cleared so that countLine sees only this run's line traffic.
        bench.transcript.clear();

        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        // Wall and CPU time are taken across trigger(); the checks below pass only if the update
        // has finished by the time it returns.
        command->trigger();
        const auto t1 = std::chrono::steady_clock::now();
        const double cpu = cpuSeconds() - cpu0;
        const double wall = std::chrono::duration<double, std::milli>(t1 - t0).count();

        const bench::LineBound b = bench::countLine(bench.transcript, unit);
        // A run passes only with exactly two message boxes, the last one starting with kSuccess,
        // and the flash matching expected. Both fuses must be 0, the unit must be back in
        // Application, and the transcript must give a complete bound.
        const bool good = prompts.boxes.size() == 2 &&
                          prompts.boxes.back().text.startsWith(QString::fromUtf8(kSuccess)) &&
                          std::equal(expected.begin(), expected.end(), unit.flash.begin()) &&
                          unit.bsb == 0 && unit.bljb == 0 &&
                          unit.state() == sim::UnitState::Application && b.complete;
        if (!good) {
            std::printf("  run %d: the update did not succeed%s%s\n", run,
                        prompts.boxes.empty() ? "" : ": ",
                        prompts.boxes.empty() ? "" : prompts.boxes.back().text.toUtf8().constData());
            return 1;
        }
        walls.push_back(wall);
        // Each ratio is taken against the bound counted from that run's own transcript.
        ratios.push_back(wall / b.boundMs());
        // CPU is stored in ms and the share as a fraction; both print statements scale the share
        // by 100.
        cpus.push_back(cpu * 1000);
        shares.push_back(cpu * 1000 / wall);
        std::printf("  run %d: wall %.0f ms, bound %.0f ms, ratio %.4f; host CPU %.0f ms = %.2f %%"
                    " of wall\n",
                    run, wall, b.boundMs(), wall / b.boundMs(), cpu * 1000, 100 * cpu * 1000 / wall);
        // The last run's bound is what gets described and compared in the summary.
        last = b;
    }

    std::printf("  bound of one update, from the transcript:\n%s",
                bench::describe(last, "    ").c_str());
    const double wall = bench::median(walls);
    const double ratio = bench::median(ratios);
    const double cpu = bench::median(cpus);
    const double share = bench::median(shares);
    std::printf("  wall (median of %d) %.0f ms; bound %.0f ms; wall / bound %.4f (target <= %.2f):"
                " %s\n",
                kRuns, wall, last.boundMs(), ratio, kTargetRatio,
                ratio <= kTargetRatio ? "met" : "MISSED");
    // Recomputes the bound on paper for latency timers of 16 ms and 2 ms, once as given and once
    // with a second argument of 2.
    for (double period : {16.0, 2.0})
        std::printf("  on paper, a real converter with its latency timer at %2.0f ms (one period per"
                    " reply, %zu replies): bound %.0f ms, ratio to the line's bound %.3f\n"
                    "    (%.0f ms if the echo's tail is held too: the host reads echo and reply"
                    " apart)\n",
                    period, last.exchanges, last.withLatencyMs(period),
                    last.withLatencyMs(period) / last.boundMs(), last.withLatencyMs(period, 2));
    std::printf("  host CPU (median) %.0f ms = %.2f %% of wall (target < %.0f %%): %s\n", cpu,
                100 * share, 100 * kTargetCpuShare, share < kTargetCpuShare ? "met" : "MISSED");
    return 0;
}
