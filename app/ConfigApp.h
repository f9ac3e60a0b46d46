#pragma once

#include <QApplication>

class IPrompts;

// The application: runs the main window modally, then ends.
class CConfigApp : public QApplication {
    Q_OBJECT

public:
    CConfigApp(int &argc, char **argv);

    // Runs the whole program; false, so no message loop of its own follows.
    bool InitInstance(IPrompts &prompts);
};
