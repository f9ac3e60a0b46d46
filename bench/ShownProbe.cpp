/*
 * Watches every event in the application through one filter object and acts on the first paint of
 * a top-level QDialog. The action is deferred to a zero-delay timer owned by that dialog, which
 * prints the steady-clock time in nanoseconds and rejects the dialog.
 */
#include "ShownProbe.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QTimer>

#include <chrono>
#include <cstdio>

namespace kx40::bench {
namespace {

class Probe : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *e) override
    {
        // m_seen makes the probe fire once for the whole program; later paints, even of a second
        // dialog, pass through untouched.
        if (m_seen || e->type() != QEvent::Paint)
            return false;
        auto *dialog = qobject_cast<QDialog *>(watched);
        if (!dialog || !dialog->isWindow())
            return false;
        m_seen = true;
        // Runs once this paint and its children's are done and flushed.
        QTimer::singleShot(0, dialog, [dialog] {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
            std::printf("shown %lld\n", static_cast<long long>(ns));
            std::fflush(stdout);
            dialog->done(QDialog::Rejected);
        });
        // Returning false lets the paint still reach the dialog.
        return false;
    }

private:
    bool m_seen = false;
};

} // namespace

void installShownProbe(QApplication &app)
{
    // The probe's parent is the application, which deletes it.
    app.installEventFilter(new Probe(&app));
}

} // namespace kx40::bench
