/*
 * Settles what the program starts with by merging the command line, the environment and the user's
 * settings file. Read touches no file itself: the caller fetches the stored access code first and
 * passes it in. The other functions each open the same settings store afresh, so they share no
 * object and can run before an application object exists.
 */
#include "app/DesktopOptions.h"

#include "platform/Version.h"

#include <QFile>
#include <QSettings>

using namespace Qt::StringLiterals;

namespace DesktopOptions {

// An early return on a bad option leaves AccessCode empty, which otherwise means no code is
// required, so callers must check Error before using anything else.
TDesktopOptions Read(const QStringList& Arguments, const QProcessEnvironment& Environment,
                     const QString& SettingsAccessCode) {
    TDesktopOptions options;
    options.WebPort = DefaultWebPort;
    std::optional<QString> fromCommandLine;
    const auto port = [&options](const QString& Text) {
        bool ok = false;
        const uint value = Text.toUInt(&ok);
        // Checked before narrowing: 70000 cast to quint16 would become 4464. Empty text fails the
        // conversion, which also covers a missing value.
        if (!ok || value > 65535) {
            options.Error = u"--web-port expects a port from 0 (no drawing page) to 65535"_s;
            return false;
        }
        options.WebPort = quint16(value);
        return true;
    };
    // A repeated option overrides the earlier one. Help and version flags don't end the loop, so a
    // later mistake still sets Error.
    for (qsizetype i = 0; i < Arguments.size(); ++i) {
        const QString& argument = Arguments[i];
        if (argument == u"--help"_s || argument == u"-h"_s) {
            options.ShowHelp = true;
        } else if (argument == u"--version"_s) {
            options.ShowVersion = true;
        } else if (argument == u"--access-code"_s) {
            if (i + 1 >= Arguments.size() || Arguments[i + 1].isEmpty()) {
                options.Error = u"--access-code expects a code"_s;
                return options;
            }
            // Advancing i consumes the value, so a code that looks like an option is not parsed as
            // one.
            fromCommandLine = Arguments[++i];
        } else if (argument.startsWith(u"--access-code="_s)) {
            // sizeof counts the terminating null, hence the minus one: 14 characters are skipped.
            fromCommandLine = argument.mid(qsizetype(sizeof("--access-code=") - 1));
            if (fromCommandLine->isEmpty()) {
                options.Error = u"--access-code expects a code"_s;
                return options;
            }
        } else if (argument == u"--web-port"_s) {
            if (!port(i + 1 < Arguments.size() ? Arguments[++i] : QString()))
                return options;
        } else if (argument.startsWith(u"--web-port="_s)) {
            if (!port(argument.mid(qsizetype(sizeof("--web-port=") - 1))))
                return options;
        }
    }
    // Presence decides, not content: a variable that is set but empty still overrides the settings
    // file.
    if (fromCommandLine)
        options.AccessCode = *fromCommandLine;
    else if (Environment.contains(QLatin1StringView(AccessCodeVariable)))
        options.AccessCode = Environment.value(QLatin1StringView(AccessCodeVariable));
    else
        options.AccessCode = SettingsAccessCode;
    return options;
}

namespace {

// Organisation and application names are given explicitly, so no QCoreApplication has to supply
// them.
QSettings Settings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, u"Zelvane"_s, u"ZelvaneDesktop"_s);
}

} // namespace

QString SettingsPath() {
    return Settings().fileName();
}

// An absent key yields an empty string, meaning no code.
QString SettingsAccessCode() {
    return Settings().value(QLatin1StringView(AccessCodeKey)).toString();
}

TDesktopBudgets SettingsBudgets() {
    // Needs a named object, since a temporary cannot bind to the reader's non-const reference.
    QSettings settings = Settings();
    return ReadDesktopBudgets(settings);
}

QByteArray SettingsWebToken() {
    return Settings().value(QLatin1StringView(WebTokenKey)).toByteArray();
}

void SaveWebToken(const QByteArray& Token) {
    QSettings settings = Settings();
    settings.setValue(QLatin1StringView(WebTokenKey), QString::fromLatin1(Token));
    // Flushes to disk first, so that the file exists when its permissions are narrowed to owner
    // read and write.
    settings.sync();
    QFile::setPermissions(settings.fileName(), QFile::ReadOwner | QFile::WriteOwner);
}

// Carries its own newline because main prints it with fputs, which adds none.
QString VersionLine() {
    return u"ZelvaneDesktop %1\n"_s.arg(QLatin1StringView(ZelvaneVersion));
}

// The first arg call fills %1 to %3 together; each later one fills the lowest marker left, so the
// port must come before the token key to land in %4 and %5.
QString Usage() {
    return uR"(Usage: ZelvaneDesktop [--access-code CODE] [--web-port N]

Shows, live, what companions on the local network draw: ZelvaneCompanion, zelvane-cast and any
phone or tablet that opens the drawing page.

Options:
  --access-code CODE  companions must give CODE to pair (they never send it: they prove they know it).
                      Without a code anyone on the network can pair, draw, undo and clear.
                      The drawing page asks for it too.
  --web-port N        serve the drawing page for phones and tablets on port N (default %4);
                      0 turns it off. Its address, printed at start, carries a secret token.
  -h, --help          print this and exit
  --version           print the version and exit

The access code may also come from the environment variable %1, or from the
key %2 in %3 (the command line wins, then the environment).
Note that a code on the command line can be seen by other users of this computer.
The drawing page's token is kept under the key %5 in the same file; its group
[Budgets] bounds what others on the network can make the desktop hold, among them
Participants, how many people may draw at once (64).

Exit status: 0 when the window is closed, 2 for a wrong command line.
)"_s.arg(QLatin1StringView(AccessCodeVariable), QLatin1StringView(AccessCodeKey), SettingsPath())
        .arg(DefaultWebPort)
        .arg(QLatin1StringView(WebTokenKey));
}

} // namespace DesktopOptions
