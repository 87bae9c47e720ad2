// ZelvaneCompanion: draw with pen, finger or mouse; a desktop of group "Zelvane" shows the drawing live.
//
//   ZelvaneCompanion                      look for desktops on the local network (broadcast, multicast)
//   ZelvaneCompanion --host 127.0.0.1     ask only the given hosts (repeatable; ADDRESS or ADDRESS:PORT)
//   ZelvaneCompanion --connect NAME|ID|HOST  connect at start to the desktop it names
#include "companion/app/formCompanion.h"
#include "link/HostPort.h"
#include "platform/Version.h"

#include <QHostAddress>

#include <cstdio>
#include <cstring>

namespace {

// Program is passed twice because the text names the program in both usage lines. The caller picks
// the stream: stderr after a wrong command line, stdout for --help.
void PrintUsage(std::FILE* To, const char* Program) {
    std::fprintf(To,
                 "usage: %s [--host ADDRESS[:PORT]]... [--connect NAME|ID|HOST]\n"
                 "       %s --help | --version\n"
                 "\n"
                 "Without --host, desktops are looked for on the local network by broadcast and multicast.\n"
                 "With --host, only the given hosts are asked, by unicast, at PORT or the default discovery\n"
                 "port 52317; when every host given is a loopback address, the companion also listens on\n"
                 "loopback only. IPv6 addresses with a port are written [ADDRESS]:PORT.\n"
                 "\n"
                 "--connect connects at start, as soon as a desktop is found that it names: by its manager's\n"
                 "name, its identifier (or at least its first four characters) or its address. An address is\n"
                 "also asked directly, as with --host.\n"
                 "\n"
                 "--help prints this, --version the version.\n"
                 "Exit status: 0 when the window is closed, 2 for a wrong command line.\n",
                 Program, Program);
}

// Fills the link settings from the command line; false, with a message, when it cannot be read.
bool ReadCommandLine(int Argc, char** Argv, TDesktopLinkSettings& Settings, QString& Connect, bool& HelpOnly,
                     bool& VersionOnly) {
    HelpOnly = false;
    VersionOnly = false;
    QList<THostPort> hosts;
    for (int i = 1; i < Argc; ++i) {
        // Returns at once, so later arguments are not checked and hosts gathered so far never
        // reach Settings: "--help --bogus" succeeds, while "--bogus --help" fails.
        if (std::strcmp(Argv[i], "--help") == 0 || std::strcmp(Argv[i], "-h") == 0) {
            HelpOnly = true;
            return true;
        }
        if (std::strcmp(Argv[i], "--version") == 0) {
            VersionOnly = true;
            return true;
        }
        const bool host = std::strcmp(Argv[i], "--host") == 0;
        const bool connect = std::strcmp(Argv[i], "--connect") == 0;
        if (!host && !connect) {
            std::fprintf(stderr, "%s: unexpected argument '%s'\n", Argv[0], Argv[i]);
            return false;
        }
        // Only a missing value is caught here. Whatever follows is taken as the value, even if it
        // looks like an option: "--host --help" reads "--help" as the host.
        if (i + 1 >= Argc) {
            std::fprintf(stderr, "%s: %s expects a value\n", Argv[0], Argv[i]);
            return false;
        }
        const QString text = QString::fromLocal8Bit(Argv[++i]);
        THostPort target;
        // Parsed for both options, but a failure is fatal only for --host; for --connect it just
        // means that the text is a name or an identifier.
        const std::optional<THostError> error = ParseHostPort(text, 0, false, target);
        if (connect) {
            if (text.isEmpty()) {
                std::fprintf(stderr, "%s: --connect expects a name, an identifier or an address\n", Argv[0]);
                return false;
            }
            // When --connect is repeated the last text wins, but each address given that way stays
            // in the list of hosts.
            Connect = text;
            // An address is asked directly; a name or an identifier is looked for where --host says.
            if (!error)
                hosts.append(target);
            continue;
        }
        if (error) {
            std::fprintf(stderr, "%s: --host: %s\n", Argv[0], qPrintable(error->Message));
            return false;
        }
        hosts.append(target);
    }
    bool allLoopback = true;
    // One target is enough to turn broadcast and multicast off, including an address that came
    // from --connect. With --connect and a plain name the list stays empty and the network search
    // stays on.
    for (const THostPort& target : hosts) {
        Settings.Discovery.Targets.append({target.Address, target.Port});
        Settings.Discovery.UseBroadcast = false;
        Settings.Discovery.UseMulticast = false;
        allLoopback = allLoopback && target.Address.isLoopback();
    }
    // allLoopback is still true for an empty list, so the first test keeps a run without hosts
    // listening on the default address. One loopback host and one other also leave the default.
    if (!hosts.isEmpty() && allLoopback)
        Settings.ListenAddress = QHostAddress::LocalHost;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    bool helpOnly = false;
    bool versionOnly = false;
    // The form's static members are filled before the form exists, since FormCreate copies
    // StartupConnect from them. Parsing ahead of TApplication also lets errors, --version and
    // --help finish without starting the GUI.
    if (!ReadCommandLine(argc, argv, TfrmCompanion::StartupLinkSettings, TfrmCompanion::StartupConnect, helpOnly,
                         versionOnly)) {
        PrintUsage(stderr, argv[0]);
        return 2;
    }
    if (versionOnly) {
        std::printf("ZelvaneCompanion %s\n", ZelvaneVersion);
        return 0;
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
