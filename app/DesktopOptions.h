#pragma once

#include "app/DesktopBudgets.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <cstdint>

// What ZelvaneDesktop is told before it opens its window.
struct TDesktopOptions {
    // The code a companion must prove it knows to pair (the tethering password). Empty: anyone on the
    // network may pair.
    QString AccessCode;
    // The drawing page's port; 0 turns the page off.
    quint16 WebPort = 8717;
    bool ShowHelp = false;
    bool ShowVersion = false;
    // Not empty when the command line is wrong; the program says so and exits.
    QString Error;
};

namespace DesktopOptions {

inline constexpr char AccessCodeVariable[] = "ZELVANE_ACCESS_CODE";
inline constexpr char AccessCodeKey[] = "AccessCode";
// The drawing page's token, kept so that a restarted desktop has the same address and open pages
// reconnect to it.
inline constexpr char WebTokenKey[] = "WebToken";
inline constexpr quint16 DefaultWebPort = 8717;

// The access code comes from the command line (--access-code CODE or --access-code=CODE), else the
// environment, else the settings file; the drawing page's port from --web-port N (or =N), else the
// default. Arguments is argv without the program; options it does not know are left to the toolkit
// (-platform and the like).
TDesktopOptions Read(const QStringList& Arguments, const QProcessEnvironment& Environment,
                     const QString& SettingsAccessCode);
// The settings file in the user's config folder: ~/.config/Zelvane/ZelvaneDesktop.conf on Linux.
QString SettingsPath();
QString SettingsAccessCode();
QByteArray SettingsWebToken();
// The budgets in the settings file's "Budgets" group (see DesktopBudgets.h).
TDesktopBudgets SettingsBudgets();
// Writes the token to the settings file, which then only its owner may read: the token opens the page.
void SaveWebToken(const QByteArray& Token);
QString Usage();
// "ZelvaneDesktop" and the version, as --version prints it.
QString VersionLine();

} // namespace DesktopOptions
