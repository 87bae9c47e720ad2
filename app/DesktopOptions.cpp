#include "app/DesktopOptions.h"

#include <QSettings>

using namespace Qt::StringLiterals;

namespace DesktopOptions {

TDesktopOptions Read(const QStringList& Arguments, const QProcessEnvironment& Environment,
                     const QString& SettingsAccessCode) {
    TDesktopOptions options;
    std::optional<QString> fromCommandLine;
    for (qsizetype i = 0; i < Arguments.size(); ++i) {
        const QString& argument = Arguments[i];
        if (argument == u"--help"_s || argument == u"-h"_s) {
            options.ShowHelp = true;
        } else if (argument == u"--access-code"_s) {
            if (i + 1 >= Arguments.size() || Arguments[i + 1].isEmpty()) {
                options.Error = u"--access-code expects a code"_s;
                return options;
            }
            fromCommandLine = Arguments[++i];
        } else if (argument.startsWith(u"--access-code="_s)) {
            fromCommandLine = argument.mid(qsizetype(sizeof("--access-code=") - 1));
            if (fromCommandLine->isEmpty()) {
                options.Error = u"--access-code expects a code"_s;
                return options;
            }
        }
    }
    if (fromCommandLine)
        options.AccessCode = *fromCommandLine;
    else if (Environment.contains(QLatin1StringView(AccessCodeVariable)))
        options.AccessCode = Environment.value(QLatin1StringView(AccessCodeVariable));
    else
        options.AccessCode = SettingsAccessCode;
    return options;
}

namespace {

QSettings Settings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, u"Zelvane"_s, u"ZelvaneDesktop"_s);
}

} // namespace

QString SettingsPath() {
    return Settings().fileName();
}

QString SettingsAccessCode() {
    return Settings().value(QLatin1StringView(AccessCodeKey)).toString();
}

QString Usage() {
    return uR"(Usage: ZelvaneDesktop [--access-code CODE]

Shows, live, what companions on the local network draw.

Options:
  --access-code CODE  companions must give CODE to pair (they never send it: they prove they know it).
                      Without a code anyone on the network can pair, draw, undo and clear.
  -h, --help          print this and exit

The access code may also come from the environment variable %1, or from the
key %2 in %3 (the command line wins, then the environment).
Note that a code on the command line can be seen by other users of this computer.
)"_s.arg(QLatin1StringView(AccessCodeVariable), QLatin1StringView(AccessCodeKey), SettingsPath());
}

} // namespace DesktopOptions
