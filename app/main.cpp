// kx40-config: the product, on real converters.

#include "ConfigApp.h"
#include "Prompts.h"

int main(int argc, char **argv)
{
    // argc/argv only reach Qt's own platform options.
    CConfigApp app(argc, argv);
    CQtPrompts prompts;
    app.InitInstance(prompts);
    return 0;
}
