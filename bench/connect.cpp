// Connect: Configure to settings shown, in the main window on the offscreen
// platform, against a simulated unit on the real clock at 38400 baud.
// Prints each run's wall time, the bound the line and the protocol's waits
// allow, and their ratio.

#include "ComboBoxTab.h"
#include "ConfigDlg.h"
#include "LineBound.h"
#include "scripted_prompts.h"
#include "sim.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>

#include <chrono>
#include <cstdio>

using namespace kx40;

namespace {

constexpr int kRuns = 7;
constexpr double kTarget = 1.2;
const char kSerial[] = "KX4A0001";

// Paints of the main window's widgets, to see that the settings were drawn.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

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
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    sim::Bench &bench = sim::Bench::instance();
    bench.reset();
    bench.setClock(sim::Bench::Clock::Real);
    bench.setLatencyTimer(sim::Bench::kLatencyAsSet); // the chips hold replies as real ones do
    sim::buildDemoBench(bench); // KX4A0001 first in the list: PGN, switches ON
    const sim::Unit &unit = bench.unit(kSerial);

    ScriptedPrompts prompts;
    CConfigDlg dlg(prompts);
    PaintCounter counter;
    app.installEventFilter(&counter);
    dlg.show();
    settle(300);

    auto *button = dlg.findChild<QPushButton *>(QStringLiteral("IDC_CONFIGURE"));
    auto *mode = dlg.findChild<CComboBoxTab *>(QStringLiteral("IDC_MODE"));
    if (!button || !mode) {
        std::printf("connect: the main window has no IDC_CONFIGURE or IDC_MODE\n");
        return 1;
    }

    std::printf("Connect: Configure to settings shown (main window, scripted Yes, offscreen),\n"
                "  simulated unit %s on the real clock, 38400 baud, 11 bits a character\n",
                kSerial);

    std::vector<double> walls;
    std::vector<double> ratios;
    bench::LineBound last;
    for (int run = 1; run <= kRuns; ++run) {
        prompts.boxes.clear();
        prompts.answers = {IPrompts::Yes};
        bench.transcript.clear();
        counter.paints = 0;

        const auto t0 = std::chrono::steady_clock::now();
        button->click();
        const auto tShown = std::chrono::steady_clock::now();
        QCoreApplication::processEvents(); // draw the settings now shown
        const auto t1 = std::chrono::steady_clock::now();
        const double wall = std::chrono::duration<double, std::milli>(t1 - t0).count();
        const double drawing = std::chrono::duration<double, std::milli>(t1 - tShown).count();

        const bench::LineBound b = bench::countLine(bench.transcript, unit);
        const bool ok = dlg.isConnected() && prompts.boxes.size() == 1 && b.complete &&
                        mode->currentText() == QStringLiteral("KX40 PGN");
        if (!ok) {
            std::printf("  run %d: Configure did not show the unit's settings\n", run);
            return 1;
        }
        walls.push_back(wall);
        ratios.push_back(wall / b.boundMs());
        std::printf("  run %d: wall %.2f ms (drawing %.2f ms, %d paints), bound %.2f ms, ratio %.3f\n",
                    run, wall, drawing, counter.paints, b.boundMs(), wall / b.boundMs());
        last = b;

        button->click(); // Disconnect: the unit runs again
        settle(50);
        if (dlg.isConnected()) {
            std::printf("  run %d: Disconnect failed\n", run);
            return 1;
        }
    }
    app.removeEventFilter(&counter);

    std::printf("  bound of one Configure, from the transcript:\n%s",
                bench::describe(last, "    ").c_str());
    const double wall = bench::median(walls);
    const double ratio = bench::median(ratios);
    std::printf("  wall (median of %d) %.2f ms; bound %.2f ms; wall / bound %.3f (target <= %.2f): %s\n",
                kRuns, wall, last.boundMs(), ratio, kTarget, ratio <= kTarget ? "met" : "MISSED");
    return 0;
}
