// The yardstick for the start-up benchmark: a bare Qt dialog with a label and
// a button, run modally like the main window and ended by the same probe.

#include "ShownProbe.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    kx40::bench::installShownProbe(app);
    QDialog dlg;
    dlg.setWindowTitle(QStringLiteral("Bare dialog"));
    auto *layout = new QVBoxLayout(&dlg);
    layout->addWidget(new QLabel(QStringLiteral("A bare Qt dialog."), &dlg));
    layout->addWidget(new QPushButton(QStringLiteral("OK"), &dlg));
    dlg.exec();
    return 0;
}
