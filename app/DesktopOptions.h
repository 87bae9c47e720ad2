#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// What ZelvaneDesktop is told before it opens its window.
struct TDesktopOptions {
    // The code a companion must prove it knows to pair (the tethering password). Empty: anyone on the
    // network may pair.
    QString AccessCode;
    bool ShowHelp = false;
    // Not empty when the command line is wrong; the program says so and exits.
    QString Error;
};

namespace DesktopOptions {

inline constexpr char AccessCodeVariable[] = "ZELVANE_ACCESS_CODE";
inline constexpr char AccessCodeKey[] = "AccessCode";

// The access code comes from the command line (--access-code CODE or --access-code=CODE), else the
// environment, else the settings file. Arguments is argv without the program; options it does not know
// are left to the toolkit (-platform and the like).
TDesktopOptions Read(const QStringList& Arguments, const QProcessEnvironment& Environment,
                     const QString& SettingsAccessCode);
// The settings file in the user's config folder: ~/.config/Zelvane/ZelvaneDesktop.conf on Linux.
QString SettingsPath();
QString SettingsAccessCode();
QString Usage();

} // namespace DesktopOptions
