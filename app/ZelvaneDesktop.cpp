// ZelvaneDesktop: shows, live, the drawing a companion sends over the local network.
#include "app/DesktopOptions.h"
#include "app/formMain.h"

#include <cstdio>

int main(int argc, char** argv) {
    // Read before the application exists, so that --help works without a display.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const TDesktopOptions options = DesktopOptions::Read(arguments, QProcessEnvironment::systemEnvironment(),
                                                         DesktopOptions::SettingsAccessCode());
    if (!options.Error.isEmpty()) {
        std::fprintf(stderr, "ZelvaneDesktop: %s\n%s", qPrintable(options.Error), qPrintable(DesktopOptions::Usage()));
        return 2;
    }
    if (options.ShowVersion) {
        std::fputs(qPrintable(DesktopOptions::VersionLine()), stdout);
        return 0;
    }
    if (options.ShowHelp) {
        std::fputs(qPrintable(DesktopOptions::Usage()), stdout);
        return 0;
    }
    TApplication Application(argc, argv);
    Application.Initialize();
    // The window, made by Run, takes it as it is created: before the tethering component listens.
    TfrmMain::AtStart = {options.AccessCode, options.WebPort, DesktopOptions::SettingsWebToken(),
                         DesktopOptions::SettingsBudgets()};
    Application.CreateForm(frmMain);
    return Application.Run();
}
