// A Qt generic plugin that shows a script what a packaged window shows,
// without changing the program.  Loaded into any Qt Widgets program with
//
//   QT_PLUGIN_PATH=<build>/tests/package/plugins QT_QPA_GENERIC_PLUGINS=kx40windowprobe
//
// it prints the text of every message box and the title of the first main
// window shown on standard output, one line each:
//
//   message box: No KX40 unit found!
//   window: KX40 Config
//
// answers each box as Escape would (never Yes to a warning), and ends the
// program once the main window has been shown.

#include <QApplication>
#include <QEvent>
#include <QGenericPlugin>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

void say(const char *what, const QString &text)
{
    std::printf("%s: %s\n", what, text.toUtf8().constData());
    std::fflush(stdout);
}

class WindowProbe : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Show || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        const Qt::WindowType type = widget->windowType();
        if (!widget->isWindow() || (type != Qt::Window && type != Qt::Dialog))
            return false;
        if (auto *box = qobject_cast<QMessageBox *>(widget)) {
            say("message box", box->text());
            // Once its own event loop runs.
            QTimer::singleShot(0, box, [box] {
                if (QAbstractButton *button = box->escapeButton())
                    button->click();
                else
                    box->reject();
            });
        } else if (!m_shown) {
            m_shown = true;
            say("window", widget->windowTitle());
            // Leaves every event loop, the dialog's own too.
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        }
        return false;
    }

private:
    bool m_shown = false;
};

} // namespace

class WindowProbePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "window_probe.json")

public:
    QObject *create(const QString &, const QString &) override
    {
        // Loaded while the application starts: watch its windows from the first.
        auto *probe = new WindowProbe;
        QCoreApplication::instance()->installEventFilter(probe);
        return probe;
    }
};

#include "window_probe.moc"
