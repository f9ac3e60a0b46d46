#include "ConfigApp.h"

#include "ConfigDlg.h"

CConfigApp::CConfigApp(int &argc, char **argv) : QApplication(argc, argv)
{
    // Qt takes its application name from the executable: the display name.
    setApplicationVersion(QStringLiteral("4.8.0.0"));
}

bool CConfigApp::InitInstance(IPrompts &prompts)
{
    CConfigDlg dlg(prompts);
    dlg.exec();
    return false;
}
