// ZelvaneCompanion: draw with pen, finger or mouse; a desktop of group "Zelvane" shows the drawing live.
//
//   ZelvaneCompanion                      look for desktops on the local network (broadcast, multicast)
//   ZelvaneCompanion --host 127.0.0.1     ask only the given hosts (repeatable; ADDRESS or ADDRESS:PORT)
#include "companion/app/formCompanion.h"

#include <QHostAddress>

#include <cstdio>
#include <cstring>

namespace {

void PrintUsage(std::FILE* To, const char* Program) {
    std::fprintf(To,
                 "usage: %s [--host ADDRESS[:PORT]]...\n"
                 "\n"
                 "Without --host, desktops are looked for on the local network by broadcast and multicast.\n"
                 "With --host, only the given hosts are asked, by unicast, at PORT or the default discovery\n"
                 "port 52317; when every host given is a loopback address, the companion also listens on\n"
                 "loopback only. IPv6 addresses with a port are written [ADDRESS]:PORT.\n",
                 Program);
}

// ADDRESS, ADDRESS:PORT or [ADDRESS]:PORT; port 0 means the default discovery port.
bool ParseHost(const QString& Text, QHostAddress& Address, quint16& Port) {
    Port = 0;
    if (Address.setAddress(Text))
        return true;
    const qsizetype colon = Text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    QString host = Text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint port = Text.mid(colon + 1).toUInt(&ok);
    if (!ok || port == 0 || port > 65535 || !Address.setAddress(host))
        return false;
    Port = static_cast<quint16>(port);
    return true;
}

// Fills the link settings from the command line; false, with a message, when it cannot be read.
bool ReadCommandLine(int Argc, char** Argv, TDesktopLinkSettings& Settings, bool& HelpOnly) {
    HelpOnly = false;
    bool allLoopback = true;
    for (int i = 1; i < Argc; ++i) {
        if (std::strcmp(Argv[i], "--help") == 0 || std::strcmp(Argv[i], "-h") == 0) {
            HelpOnly = true;
            return true;
        }
        if (std::strcmp(Argv[i], "--host") != 0 || i + 1 >= Argc) {
            std::fprintf(stderr, "%s: unexpected argument '%s'\n", Argv[0], Argv[i]);
            return false;
        }
        const QString text = QString::fromLocal8Bit(Argv[++i]);
        QHostAddress address;
        quint16 port = 0;
        if (!ParseHost(text, address, port)) {
            std::fprintf(stderr, "%s: '%s' is not an address, ADDRESS:PORT or [ADDRESS]:PORT\n", Argv[0],
                         Argv[i]);
            return false;
        }
        Settings.Discovery.Targets.append({address, port});
        Settings.Discovery.UseBroadcast = false;
        Settings.Discovery.UseMulticast = false;
        allLoopback = allLoopback && address.isLoopback();
    }
    if (!Settings.Discovery.Targets.isEmpty() && allLoopback)
        Settings.ListenAddress = QHostAddress::LocalHost;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    bool helpOnly = false;
    if (!ReadCommandLine(argc, argv, TfrmCompanion::StartupLinkSettings, helpOnly)) {
        PrintUsage(stderr, argv[0]);
        return 2;
    }
    if (helpOnly) {
        PrintUsage(stdout, argv[0]);
        return 0;
    }
    TApplication Application(argc, argv);
    Application.Initialize();
    Application.CreateForm(frmCompanion);
    return Application.Run();
}
