#include "ConfigApp.h"

#include "ConfigDlg.h"
#include "version.h"

CConfigApp::CConfigApp(int &argc, char **argv) : QApplication(argc, argv)
{
    // Qt takes its application name from the executable: the display name.
    setApplicationVersion(QStringLiteral(KX40_VERSION));
}

bool CConfigApp::InitInstance(IPrompts &prompts)
{
    CConfigDlg dlg(prompts);
    dlg.exec();
    return false;
}
