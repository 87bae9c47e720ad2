#include "companion/cast/CastNetwork.h"

#include "companion/ActionScript.h"
#include "link/CompanionSession.h"
#include "link/HostPort.h"
#include "tethering/TetheringSafeText.h"
#include "scene/uScene.h"

#include <QCoreApplication>
#include <QNetworkInterface>
#include <QSet>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <iomanip>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

using namespace Qt::StringLiterals;
using TClock = std::chrono::steady_clock;

namespace {

const QString CastText = u"zelvane-cast"_s;
// The protocol's multicast group (docs/protocol.md); only named in messages here.
constexpr std::string_view MulticastGroup = "239.255.82.17";
// The desktop answers a connection with its name right away; this only guards against one that never does.
constexpr int DesktopNameWaitMs = 2000;
// A command that needs one desktop stops looking after the first short round that finds one that
// fits: on a local network answers come within milliseconds, and a user should not wait the whole
// timeout on every send. list always waits the whole timeout.
constexpr int DiscoveryRoundMs = 250;
// A script is long enough for a progress bar from this many actions, or this many seconds of pacing.
constexpr std::size_t LongScriptActions = 100;
constexpr double LongScriptSeconds = 2.0;
constexpr double MaxTimeoutSeconds = 600.0;
// A stroke sent live goes out one point per display frame.
constexpr auto LiveFrame = std::chrono::microseconds(16'667);

QString Q(std::string_view Text) {
    return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}

std::string Plural(std::size_t Count, std::string_view Noun) {
    return std::to_string(Count) + " " + std::string(Noun) + (Count == 1 ? "" : "s");
}

// Text from another machine, as it may be printed on the user's terminal.
std::string Shown(const QString& Remote) {
    return SafeRemoteText(Remote).toStdString();
}

// A reason the desktop gave, in its own words: a sentence, so it may be longer than a name.
std::string ShownReason(const QString& Remote) {
    return SafeRemoteText(Remote, 200).toStdString();
}

std::string Endpoint(const QHostAddress& Address, quint16 Port) {
    return HostPortText(Address, Port).toStdString();
}

template <typename T>
std::optional<T> ParseNumber(std::string_view Text, T Min, T Max) {
    T value{};
    const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
    if (Text.empty() || ec != std::errc{} || end != Text.data() + Text.size() || !(value >= Min) || !(value <= Max))
        return std::nullopt;
    return value;
}

// The tethering threads run event loops, which need an application object. main makes one; this
// makes one for the length of a command when the caller has none.
class TApplicationGuard {
public:
    TApplicationGuard() {
        if (!QCoreApplication::instance())
            fApplication = std::make_unique<QCoreApplication>(fArgc, fArgv);
    }

private:
    static inline char fName[] = "zelvane-cast";
    static inline char* fArgv[] = {fName, nullptr};
    static inline int fArgc = 1;
    std::unique_ptr<QCoreApplication> fApplication;
};

// The companion's side of the link: a session whose manager searches but is not discoverable. Its
// events run on the manager's event thread, so the blocking calls below can run on this thread, which
// never turns an event loop.
TCompanionSettings CastSettings(const QString& Group) {
    TCompanionSettings settings;
    settings.Text = CastText;
    settings.Group = Group.isEmpty() ? AppProtocol::Group : Group;
    // A command run by a script or a user who waits for it: one try at once when the connection goes,
    // and a clear failure when that does not bring the desktop back.
    settings.Reconnect.FirstDelayMs = 0;
    settings.Reconnect.MaxAttempts = 1;
    return settings;
}

// Where to look for desktops and which one to take, from the command line.
struct TWhere {
    TTetheringDiscoveryOptions Options;
    std::vector<std::string> Tried; // where the probes go, for the message when nobody answers
    QString To;                     // --to naming a manager by name or identifier
    bool ToIsHost = false;          // --to named a host: whoever answers there is the one
    QString AccessCode;
    QString Group;                  // the profile group to connect to, empty for any
};

std::string Describe(const TWhere& Where) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << Where.Options.TimeoutMs / 1000.0 << " s";
    if (!Where.Options.Groups.isEmpty())
        text << ", group \"" << Where.Options.Groups.join(u", "_s).toStdString() << "\"";
    if (!Where.Options.Texts.isEmpty())
        text << ", profile text \"" << Where.Options.Texts.join(u", "_s).toStdString() << "\"";
    text << "; probed ";
    for (std::size_t i = 0; i < Where.Tried.size(); ++i)
        text << (i ? ", " : "") << Where.Tried[i];
    return text.str();
}

// Reads the discovery options and --to, --access-code. Returns an exit status when they are wrong.
std::optional<int> ReadWhere(const TCommand& Command, const TArgs& Args, quint16 DiscoveryPort, TCastIo& Io,
                             TWhere& Where) {
    Where.Options.TimeoutMs = 1500;
    if (const std::string* timeout = Args.Option("--timeout")) {
        const auto seconds = ParseNumber<double>(*timeout, 0.001, MaxTimeoutSeconds);
        if (!seconds)
            return UsageError(&Command, "--timeout expects seconds above 0, at most 600, found '" + *timeout + "'", Io);
        Where.Options.TimeoutMs = std::max(1, static_cast<int>(std::lround(*seconds * 1000)));
    }
    const std::string* group = Args.Option("--group");
    Where.Group = group ? Q(*group) : AppProtocol::Group;
    if (!Where.Group.isEmpty())
        Where.Options.Groups = {Where.Group};
    if (const std::string* text = Args.Option("--text"); text && !text->empty())
        Where.Options.Texts = {Q(*text)};
    if (const std::string* code = Args.Option("--access-code"))
        Where.AccessCode = Q(*code);

    std::vector<THostPort> hosts;
    for (const std::string& host : Args.All("--host")) {
        THostPort target;
        if (const auto error = ParseHostPort(Q(host), DiscoveryPort, true, target))
            return error->Lookup ? Fail(error->Message.toStdString(), Io, ceNotFound)
                                 : UsageError(&Command, "--host: " + error->Message.toStdString(), Io);
        hosts.push_back(target);
    }
    if (const std::string* to = Args.Option("--to")) {
        THostPort target;
        if (to->empty())
            return UsageError(&Command, "--to expects a name, an identifier or an address", Io);
        if (!ParseHostPort(Q(*to), DiscoveryPort, false, target)) {
            Where.ToIsHost = true;
            hosts.push_back(target);
        } else {
            Where.To = Q(*to);
        }
    }

    if (hosts.empty()) {
        // Broadcast and multicast as the protocol has them, and this machine, which neither reaches
        // when no interface can broadcast (a laptop off the network, a container).
        Where.Options.UseBroadcast = true;
        Where.Options.UseMulticast = true;
        std::vector<std::string> multicast;
        for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
            const auto flags = iface.flags();
            if (!flags.testFlag(QNetworkInterface::IsUp))
                continue;
            if (flags.testFlag(QNetworkInterface::CanBroadcast)) {
                for (const QNetworkAddressEntry& entry : iface.addressEntries())
                    if (!entry.broadcast().isNull())
                        Where.Tried.push_back("broadcast " + entry.broadcast().toString().toStdString() + " (" +
                                              iface.name().toStdString() + ")");
            }
            if (flags.testFlag(QNetworkInterface::CanMulticast))
                multicast.push_back(iface.name().toStdString());
        }
        if (!multicast.empty()) {
            std::string names;
            for (const std::string& name : multicast)
                names += (names.empty() ? "" : ", ") + name;
            Where.Tried.push_back("multicast " + std::string(MulticastGroup) + " (" + names + ")");
        }
        hosts.push_back({QHostAddress(QHostAddress::LocalHost), DiscoveryPort});
        Where.Tried.push_back(Endpoint(hosts.back().Address, hosts.back().Port) + " (this machine)");
        Where.Options.Targets.append({hosts.back().Address, hosts.back().Port});
        return std::nullopt;
    }
    // Hosts given: unicast to them alone, nothing else leaves this machine.
    Where.Options.UseBroadcast = false;
    Where.Options.UseMulticast = false;
    for (const THostPort& host : hosts) {
        Where.Options.Targets.append({host.Address, host.Port});
        Where.Tried.push_back(Endpoint(host.Address, host.Port));
    }
    return std::nullopt;
}

// When every probe goes to this machine, the companion's own manager listens on loopback alone too.
void KeepToLoopback(TCompanionSession& Link, const TWhere& Where) {
    const bool loopback = !Where.Options.UseBroadcast && !Where.Options.UseMulticast &&
                          std::all_of(Where.Options.Targets.begin(), Where.Options.Targets.end(),
                                      [](const auto& Target) { return Target.first.isLoopback(); });
    if (loopback)
        Link.Manager().SetListenAddress(QHostAddress(QHostAddress::LocalHost));
}

// The name a desktop goes by: the one it announces, or its manager's text when it announces none.
QString NameOf(const TTetheringManagerInfo& Manager) {
    return Manager.DisplayName.isEmpty() ? Manager.ManagerText : Manager.DisplayName;
}

std::string ManagerLine(const TTetheringManagerInfo& Manager, const TTetheringProfileInfoList& Profiles) {
    // Everything here but the address is what the desktop said of itself.
    std::string line = Shown(NameOf(Manager)) + "  " + Endpoint(Manager.Address, Manager.Port) + "  " +
                       Shown(Manager.ManagerIdentifier) + " ";
    bool any = false;
    for (const TTetheringProfileInfo& profile : Profiles) {
        if (profile.ManagerIdentifier != Manager.ManagerIdentifier)
            continue;
        line += (any ? ", " : " ") + Shown(profile.ProfileText) + " (group " + Shown(profile.ProfileGroup) + ")";
        any = true;
    }
    return line;
}

// --to as the desktop's name or its manager's text, exactly, or its identifier or the start of it.
bool Matches(const TTetheringManagerInfo& Manager, const QString& To) {
    return To.isEmpty() || Manager.ManagerIdentifier == To || Manager.ManagerText == To ||
           (!Manager.DisplayName.isEmpty() && Manager.DisplayName == To) ||
           (To.size() >= 4 && Manager.ManagerIdentifier.startsWith(To, Qt::CaseInsensitive));
}

// --to as the start of a desktop's name, in any case: only once every desktop has had its say can a
// prefix be known to name just one.
QList<TTetheringManagerInfo> NamePrefixMatches(const QList<TTetheringManagerInfo>& Found, const QString& To) {
    QList<TTetheringManagerInfo> matching;
    for (const TTetheringManagerInfo& manager : Found) {
        if (!To.isEmpty() && manager.DisplayName.startsWith(To, Qt::CaseInsensitive))
            matching.append(manager);
    }
    return matching;
}

// Discovers and picks the one desktop to talk to. Prints why there is none and returns the status.
std::optional<int> FindDesktop(TCompanionSession& Link, const TWhere& Where, TCastIo& Io, TTetheringManagerInfo& Chosen) {
    QList<TTetheringManagerInfo> found;
    TTetheringProfileInfoList profiles;
    QList<TTetheringManagerInfo> matching;
    // Every round may hear new managers: the rounds together keep to one search's budgets, so that a
    // flood of answers costs neither memory nor time for each answer already heard.
    const TTetheringBudgets budgets = Link.Manager().Budgets();
    QSet<QString> known;
    QSet<std::pair<QString, QString>> listed;
    const auto deadline = TClock::now() + std::chrono::milliseconds(Where.Options.TimeoutMs);
    while (matching.isEmpty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
        if (left <= 0)
            break;
        TTetheringDiscoveryOptions round = Where.Options;
        round.TimeoutMs = static_cast<int>(std::min<long long>(left, DiscoveryRoundMs));
        for (const TTetheringManagerInfo& manager : Link.Manager().DiscoverManagers(round)) {
            if (found.size() >= budgets.ManagersPerDiscovery || known.contains(manager.ManagerIdentifier))
                continue;
            known.insert(manager.ManagerIdentifier);
            found.append(manager);
            if (Matches(manager, Where.To))
                matching.append(manager);
        }
        // Every round hears the same desktops again.
        for (const TTetheringProfileInfo& profile : Link.Manager().DiscoveredProfiles()) {
            if (profiles.Count() >= budgets.ProfilesPerDiscovery)
                break;
            if (!listed.contains({profile.ManagerIdentifier, profile.ProfileIdentifier})) {
                listed.insert({profile.ManagerIdentifier, profile.ProfileIdentifier});
                profiles.AsList().append(profile);
            }
        }
    }
    if (found.isEmpty()) {
        Io.Err << CastProgram << ": no desktop found in " << Describe(Where) << "\n"
               << "Is ZelvaneDesktop running? Where broadcast does not pass, name its host with --host.\n";
        return ceNotFound;
    }
    if (matching.isEmpty())
        matching = NamePrefixMatches(found, Where.To);
    if (matching.size() == 1) {
        Chosen = matching.front();
        return std::nullopt;
    }
    if (matching.isEmpty())
        Io.Err << CastProgram << ": no desktop matches --to " << Where.To.toStdString() << "; found:\n";
    else
        Io.Err << CastProgram << ": " << matching.size() << " desktops answered"
               << (Where.To.isEmpty() ? std::string() : " to --to " + Shown(Where.To)) << "; choose one with --to ID:\n";
    for (const TTetheringManagerInfo& manager : matching.isEmpty() ? found : matching)
        Io.Err << "  " << ManagerLine(manager, profiles) << "\n";
    return ceNotFound;
}

// What a failed step of the session means for the user, and the exit status.
int SessionFailed(const TSessionResult& Result, const TTetheringManagerInfo& Desktop, const TWhere& Where, TCastIo& Io) {
    const std::string where = Endpoint(Desktop.Address, Desktop.Port);
    switch (Result.Error) {
    case TSessionError::sePasswordRequired:
        return Fail("the desktop at " + where + " asks for an access code: give it with --access-code", Io, cePairing);
    case TSessionError::seWrongPassword:
        return Fail("wrong access code for the desktop at " + where, Io, cePairing);
    case TSessionError::seRateLimited:
        return Fail("the desktop at " + where +
                        " refuses to pair for a while after a wrong access code: try again later",
                    Io, cePairing);
    case TSessionError::seUnproven:
        return Fail("the desktop at " + where +
                        " did not prove that it knows the access code: it may not be the desktop you mean, so nothing "
                        "was sent",
                    Io, cePairing);
    case TSessionError::seUnsupported:
        return Fail("the desktop at " + where +
                        " runs an older version that cannot check an access code without exposing it: update it "
                        "(nothing was sent)",
                    Io, cePairing);
    case TSessionError::seConnectRefused:
        return Fail("the desktop at " + where + " refused the connection: " + ShownReason(Result.Detail), Io,
                    cePairing);
    case TSessionError::seNoProfile:
        return Fail("the desktop at " + where + " has no profile to draw on" +
                        (Where.Group.isEmpty() ? std::string() : " in group \"" + Where.Group.toStdString() + "\""),
                    Io, ceNotFound);
    case TSessionError::seNoDesktop:
        return Fail("no desktop at " + where, Io, ceNotFound);
    case TSessionError::seRefused:
    case TSessionError::seLost:
    case TSessionError::seTooLarge:
    case TSessionError::seNotTaken:
    case TSessionError::seNone:
        break;
    }
    return Fail("cannot pair with or connect to the desktop at " + where + ": " + Shown(Result.Detail), Io, ceLost);
}

// Everything before the first action: find, pair, connect, and print the name the desktop announces.
std::optional<int> Open(TCompanionSession& Link, const TCommand& Command, const TArgs& Args, TCastIo& Io,
                        TTetheringManagerInfo& Desktop, bool Connecting = true) {
    TWhere where;
    if (const auto status = ReadWhere(Command, Args, Link.Manager().DiscoveryPort(), Io, where))
        return status;
    KeepToLoopback(Link, where);
    if (const auto status = FindDesktop(Link, where, Io, Desktop))
        return status;
    if (!Connecting) {
        const TTetheringPairResult paired = Link.Manager().PairManager(Desktop, where.AccessCode);
        if (!paired.Succeeded)
            return SessionFailed({PairingError(paired), paired.Reason}, Desktop, where, Io);
        return std::nullopt;
    }
    const TSessionResult opened = Link.Open(Desktop, where.AccessCode, where.Options.Texts);
    if (!opened.Ok())
        return SessionFailed(opened, Desktop, where, Io);
    const std::string at = Endpoint(Desktop.Address, Desktop.Port);
    if (const auto name = Link.WaitForDesktopName(DesktopNameWaitMs))
        Io.Out << "Connected to desktop \"" << Shown(*name) << "\" at " << at << ".\n";
    else
        Io.Out << "Connected to the desktop at " << at << " (it announced no name).\n";
    Io.Out.flush();
    return std::nullopt;
}

// The link's group: the one the desktops are looked for in.
QString GroupOf(const TArgs& Args) {
    const std::string* group = Args.Option("--group");
    return group ? Q(*group) : AppProtocol::Group;
}

// Paces actions at a rate: action i goes no earlier than i periods after the first, so slow
// acknowledgements do not add up to drift. A pause starts the count again.
class TPacer {
public:
    explicit TPacer(double Rate)
        : fPeriod(Rate > 0 ? std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(1.0 / Rate))
                           : TClock::duration{}) {}

    void BeforeAction() {
        if (fPeriod == TClock::duration{})
            return;
        const auto now = TClock::now();
        if (fNext > now)
            std::this_thread::sleep_until(fNext);
        fNext = std::max(fNext, now) + fPeriod;
    }

    void Pause(std::uint32_t Milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
        fNext = TClock::now();
    }

private:
    TClock::duration fPeriod;
    TClock::time_point fNext{}; // the earliest time for the next action
};

// "[#######.......]  45% 450/1000" on a terminal's standard error, redrawn at most ten times a second.
class TProgress {
public:
    TProgress(std::ostream& Err, std::size_t Total, bool Show) : fErr(Err), fTotal(Total), fShow(Show) {}
    ~TProgress() { Finish(); }

    void Update(std::size_t Done) {
        if (!fShow)
            return;
        const auto now = TClock::now();
        if (Done != fTotal && now - fLastDrawn < std::chrono::milliseconds(100))
            return;
        fLastDrawn = now;
        constexpr std::size_t Width = 30;
        const std::size_t filled = fTotal ? Done * Width / fTotal : Width;
        std::ostringstream bar;
        bar << "[" << std::string(filled, '#') << std::string(Width - filled, '.') << "] " << std::setw(3)
            << (fTotal ? Done * 100 / fTotal : 100) << "% " << Done << "/" << fTotal;
        fWidth = bar.str().size();
        fErr << "\r" << bar.str() << std::flush;
    }

    // Takes the bar off the line, so that what follows starts clean.
    void Finish() {
        if (fWidth)
            fErr << "\r" << std::string(fWidth, ' ') << "\r" << std::flush;
        fWidth = 0;
    }

private:
    std::ostream& fErr;
    std::size_t fTotal;
    bool fShow;
    std::size_t fWidth = 0; // of the bar on the line, 0 when none is
    TClock::time_point fLastDrawn{};
};

struct TSendOptions {
    double Rate = 0;
    bool DelayFromScript = false;
    bool Live = false;
};

// The desktop did not acknowledge an action: the connection went, or the desktop stopped answering.
// The desktop did not acknowledge an action: the connection went, or the desktop stopped answering.
// Reconnect says why the connection could not be made again, when it was tried and failed.
int Lost(const TTetheringManagerInfo& Desktop, std::size_t Delivered, std::optional<std::size_t> Total,
         std::optional<std::size_t> Line, const TSessionResult& Reconnect, const TSessionResult& Failure,
         TCastIo& Io) {
    if (Failure.Error == TSessionError::seNotTaken)
        return Fail("the desktop at " + Endpoint(Desktop.Address, Desktop.Port) + " did not take the action" +
                        (Line ? " on line " + std::to_string(*Line) : std::string()) + " (" +
                        ShownReason(Failure.Detail) + ") after " + Plural(Delivered, "action") +
                        (Delivered == 1 ? " was" : " were") + " delivered",
                    Io, ceLost);
    std::string message = "the connection to the desktop at " + Endpoint(Desktop.Address, Desktop.Port) +
                          " was lost after " + std::to_string(Delivered) +
                          (Total ? " of " + Plural(*Total, "action") : std::string(Delivered == 1 ? " action" : " actions")) +
                          (Delivered == 1 ? " was" : " were") + " delivered";
    if (Line)
        message += " (the action on line " + std::to_string(*Line) + " was not acknowledged)";
    const bool pairing = Reconnect.Error == TSessionError::sePasswordRequired ||
                         Reconnect.Error == TSessionError::seWrongPassword ||
                         Reconnect.Error == TSessionError::seRateLimited ||
                         Reconnect.Error == TSessionError::seConnectRefused;
    if (Reconnect.Error == TSessionError::seConnectRefused)
        message += ", and the desktop refused the connection again: " + ShownReason(Reconnect.Detail);
    else if (!Reconnect.Ok() && Reconnect.Error != TSessionError::seLost)
        message += ", and connecting again failed: " + Shown(Reconnect.Detail);
    return Fail(message + "; the desktop keeps what it has drawn", Io, pairing ? cePairing : ceLost);
}

// Actions that no connection carries are refused before anything is sent.
std::optional<std::string> TooLarge(const TSceneAction& Action) {
    const std::int64_t bytes = TScene::HeaderSize + TScene::PointSize * std::int64_t(Action.PointCount);
    if (bytes <= AppProtocol::MaxPayloadBytes)
        return std::nullopt;
    return "the action has " + std::to_string(Action.PointCount) + " points; a desktop takes at most " +
           std::to_string((AppProtocol::MaxPayloadBytes - TScene::HeaderSize) / TScene::PointSize) + " in one action";
}

// Sends actions through the session, several in flight, and keeps the script line of each so that a
// lost connection can say which one the desktop did not acknowledge. A connection that goes is opened
// again as the session's reconnect policy says, and what was not acknowledged goes again, each
// applied once.
class TScriptSender {
public:
    TScriptSender(TCompanionSession& Link, const TSendOptions& Options) : fLink(Link), fOptions(Options) {}

    bool Send(const TSceneAction& Action, std::size_t Line) {
        if (fOptions.Live && Action.Action == saFreehand && Action.PointCount >= 2 && !SendLive(Action))
            return false;
        fLines.push_back(Line);
        return Check(fLink.SendAction(Action));
    }

    // Waits until the desktop has acknowledged everything, through reconnections if need be.
    bool Flush() {
        for (;;) {
            const TSessionResult flushed = fLink.Flush();
            if (flushed.Ok())
                return true;
            if (!Check(flushed))
                return false;
        }
    }

    // Why connecting again failed, when it was tried and did.
    const TSessionResult& Reconnect() const { return fReconnect; }
    // What stopped the sending.
    const TSessionResult& Failure() const { return fFailure; }

    std::size_t Delivered() const { return static_cast<std::size_t>(fLink.ActionsAcknowledged()); }
    // The line of the oldest action the desktop has not acknowledged.
    std::optional<std::size_t> FirstWaitingLine() const {
        return Delivered() < fLines.size() ? std::optional(fLines[Delivered()]) : std::nullopt;
    }

private:
    // The stroke as a stroke in progress, one point per display frame, as a pen would draw it.
    bool SendLive(const TSceneAction& Action) {
        const std::uint32_t stroke = ++fStroke;
        auto next = TClock::now();
        for (std::uint32_t i = 0; i < Action.PointCount; ++i) {
            std::this_thread::sleep_until(next);
            next += LiveFrame;
            if (!Check(fLink.SendProgress({stroke, spPoints, i, {Action.Points[i]}})) || !Check(fLink.Poll()))
                return false;
        }
        return true;
    }

    bool Check(TSessionResult Result) {
        while (!Result.Ok()) {
            fFailure = Result;
            if (Result.Error != TSessionError::seLost)
                return false;
            const TReconnectStep step = fLink.NoteLost();
            if (step.Action == TReconnectAction::raGiveUp)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(step.WaitMs));
            Result = fLink.Reopen();
            fReconnect = Result;
        }
        return true;
    }

    TCompanionSession& fLink;
    const TSendOptions fOptions;
    std::vector<std::size_t> fLines;
    std::uint32_t fStroke = 0;
    TSessionResult fReconnect;
    TSessionResult fFailure;
};

int SendScript(TCompanionSession& Link, const TTetheringManagerInfo& Desktop, const TScript& Script,
               const TSendOptions& Options, TCastIo& Io) {
    std::size_t total = 0;
    double pausedMs = 0;
    for (const TScriptItem& item : Script.Items) {
        total += item.Kind == TScriptItemKind::Action;
        pausedMs += item.Kind == TScriptItemKind::Pause && Options.DelayFromScript ? item.PauseMs : 0;
    }
    const double seconds = (Options.Rate > 0 ? static_cast<double>(total) / Options.Rate : 0) + pausedMs / 1000;
    TProgress progress(Io.Err, total, Io.ErrIsTerminal && (total >= LongScriptActions || seconds >= LongScriptSeconds));
    TPacer pacer(Options.Rate);
    TScriptSender sender(Link, Options);
    const auto lost = [&] {
        progress.Finish();
        return Lost(Desktop, sender.Delivered(), total, sender.FirstWaitingLine(), sender.Reconnect(), sender.Failure(), Io);
    };
    for (const TScriptItem& item : Script.Items) {
        if (item.Kind == TScriptItemKind::Pause) {
            // A wait counts from the acknowledgement of the action before it.
            if (Options.DelayFromScript) {
                if (!sender.Flush())
                    return lost();
                pacer.Pause(item.PauseMs);
            }
            continue;
        }
        pacer.BeforeAction();
        if (!sender.Send(item.Action, item.Line))
            return lost();
        progress.Update(sender.Delivered());
    }
    if (!sender.Flush())
        return lost();
    progress.Update(sender.Delivered());
    progress.Finish();
    Io.Out << "Sent " << Plural(sender.Delivered(), "action") << ".\n";
    return ceOk;
}

// Standard input: each line is parsed and sent as it arrives, so that a pipe draws live.
int SendLines(TCompanionSession& Link, const TTetheringManagerInfo& Desktop, const TSendOptions& Options,
              TCastIo& Io) {
    TPacer pacer(Options.Rate);
    TScriptSender sender(Link, Options);
    const auto lost = [&] {
        return Lost(Desktop, sender.Delivered(), std::nullopt, sender.FirstWaitingLine(), sender.Reconnect(), sender.Failure(), Io);
    };
    std::size_t lineNumber = 0;
    std::string line;
    while (std::getline(Io.In, line)) {
        ++lineNumber;
        TScript parsed = ParseActionScript(line, "<stdin>");
        if (!parsed.Ok()) {
            for (TScriptError& error : parsed.Errors) {
                error.Line = lineNumber;
                Io.Err << error.ToString() << "\n";
            }
            if (!sender.Flush())
                return lost();
            const std::size_t delivered = sender.Delivered();
            return Fail("stopped at the bad line after " + Plural(delivered, "action") +
                            (delivered == 1 ? " was" : " were") + " delivered",
                        Io, ceBadInput);
        }
        for (const TScriptItem& item : parsed.Items) {
            if (item.Kind == TScriptItemKind::Pause) {
                if (Options.DelayFromScript) {
                    if (!sender.Flush())
                        return lost();
                    pacer.Pause(item.PauseMs);
                }
                continue;
            }
            if (const auto tooLarge = TooLarge(item.Action)) {
                Io.Err << "<stdin>:" << lineNumber << ": " << *tooLarge << "\n";
                if (!sender.Flush())
                    return lost();
                return Fail("stopped at the line too large to send after " + Plural(sender.Delivered(), "action") +
                                (sender.Delivered() == 1 ? " was" : " were") + " delivered",
                            Io, ceBadInput);
            }
            pacer.BeforeAction();
            if (!sender.Send(item.Action, lineNumber))
                return lost();
        }
    }
    if (!sender.Flush())
        return lost();
    if (Io.In.bad())
        return Fail("cannot read standard input after " + Plural(sender.Delivered(), "action") + " were delivered",
                    Io, ceBadInput);
    Io.Out << "Sent " << Plural(sender.Delivered(), "action") << ".\n";
    return ceOk;
}

double Percentile(std::vector<double> Sorted, double Fraction) {
    if (Sorted.empty())
        return 0;
    const auto index = static_cast<std::size_t>(std::ceil(Fraction * static_cast<double>(Sorted.size()))) - 1;
    return Sorted[std::min(index, Sorted.size() - 1)];
}

// A small zigzag of Points points, placed differently for each action so the drawing spreads out.
TSceneAction BenchStroke(std::size_t Index, std::uint32_t Points) {
    TSceneAction action;
    action.Action = saFreehand;
    action.PointCount = Points;
    const float x = static_cast<float>(std::fmod(static_cast<double>(Index) * 0.618034, 0.9)) + 0.05f;
    const float y = static_cast<float>(std::fmod(static_cast<double>(Index) * 0.381966, 0.9)) + 0.05f;
    for (std::uint32_t i = 0; i < Points; ++i)
        action.Points.push_back({x + 0.002f * static_cast<float>(i), y + (i % 2 ? 0.01f : 0.0f)});
    return action;
}

} // namespace

int RunList(const TCommand& Command, const TArgs& Args, TCastIo& Io) {
    TApplicationGuard application;
    TCompanionSession link(CastSettings(GroupOf(Args)));
    TWhere where;
    if (const auto status = ReadWhere(Command, Args, link.Manager().DiscoveryPort(), Io, where))
        return *status;
    KeepToLoopback(link, where);
    const TTetheringManagerInfoList managers = link.Manager().DiscoverManagers(where.Options);
    if (managers.IsEmpty()) {
        Io.Err << CastProgram << ": no desktop found in " << Describe(where) << "\n";
        return ceNotFound;
    }
    const TTetheringProfileInfoList profiles = link.Manager().DiscoveredProfiles();
    for (const TTetheringManagerInfo& manager : managers)
        Io.Out << ManagerLine(manager, profiles) << "\n";
    Io.Out.flush();
    return ceOk;
}

int RunSend(const TCommand& Command, const TArgs& Args, TCastIo& Io) {
    TSendOptions options;
    if (const std::string* rate = Args.Option("--rate")) {
        const auto value = ParseNumber<double>(*rate, 0.001, 1e9);
        if (!value)
            return UsageError(&Command, "--rate expects actions per second above 0, found '" + *rate + "'", Io);
        options.Rate = *value;
    }
    options.DelayFromScript = Args.Flag("--delay-from-script");
    options.Live = Args.Flag("--live");
    const std::string& path = Args.Positional[0];
    // A script file is read whole and checked before anything goes out.
    std::optional<TScript> script;
    if (path != "-") {
        script = LoadScript(path, Io, "sent");
        if (!script)
            return ceBadInput;
        bool tooLarge = false;
        for (const TScriptItem& item : script->Items) {
            if (const auto why = item.Kind == TScriptItemKind::Action ? TooLarge(item.Action) : std::nullopt) {
                Io.Err << DisplayName(path) << ":" << item.Line << ": " << *why << "\n";
                tooLarge = true;
            }
        }
        if (tooLarge)
            return Fail(DisplayName(path) + " has actions too large to send; nothing was sent", Io, ceBadInput);
    }
    TApplicationGuard application;
    TCompanionSession link(CastSettings(GroupOf(Args)));
    TTetheringManagerInfo desktop;
    if (const auto status = Open(link, Command, Args, Io, desktop))
        return *status;
    // Done: the pairing is left as it is, so the desktop keeps the drawing.
    return script ? SendScript(link, desktop, *script, options, Io) : SendLines(link, desktop, options, Io);
}

namespace {

// The desktop's drawing as its SceneSync messages build it. They arrive on the session's event thread;
// the command waits for them on its own.
class TDrawingCopy {
public:
    void Listen(TCompanionSession& Link) {
        Link.OnSceneSync = [this](const QString&, const TSceneSync& Sync) {
            std::lock_guard lock(fMutex);
            fQueue.push_back(Sync);
            fArrived.notify_all();
        };
        Link.OnDesktopSurface = [this](const QString&, const TSurfaceSize& Size) {
            std::lock_guard lock(fMutex);
            fSurface = Size;
            fArrived.notify_all();
        };
    }

    // Waits up to TimeoutMs for the next message; nothing when none came.
    std::optional<TSceneSync> Next(int TimeoutMs) {
        std::unique_lock lock(fMutex);
        if (!fArrived.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return !fQueue.empty(); }))
            return std::nullopt;
        TSceneSync sync = std::move(fQueue.front());
        fQueue.pop_front();
        return sync;
    }
    std::optional<TSurfaceSize> Surface() {
        std::lock_guard lock(fMutex);
        return fSurface;
    }

private:
    std::mutex fMutex;
    std::condition_variable fArrived;
    std::deque<TSceneSync> fQueue;
    std::optional<TSurfaceSize> fSurface;
};

// How long a connected desktop may take to send its drawing, and each part of it.
constexpr int DrawingWaitMs = 10'000;

int NoDrawing(const TTetheringManagerInfo& Desktop, TCastIo& Io) {
    return Fail("the desktop at " + Endpoint(Desktop.Address, Desktop.Port) +
                    " sent no drawing (it may be older than this zelvane-cast)",
                Io, ceLost);
}

bool StillPaired(TCompanionSession& Link, const TTetheringManagerInfo& Desktop) {
    const TTetheringManagerInfoList paired = Link.Manager().PairedManagers();
    return std::any_of(paired.begin(), paired.end(), [&](const TTetheringManagerInfo& Manager) {
        return Manager.ManagerIdentifier == Desktop.ManagerIdentifier;
    });
}

} // namespace

int RunSave(const TCommand& Command, const TArgs& Args, TCastIo& Io) {
    TApplicationGuard application;
    TCompanionSession link(CastSettings(GroupOf(Args)));
    TDrawingCopy copy;
    copy.Listen(link);
    TTetheringManagerInfo desktop;
    if (const auto status = Open(link, Command, Args, Io, desktop))
        return *status;
    TScene scene;
    for (;;) {
        std::optional<TSceneSync> sync = copy.Next(DrawingWaitMs);
        if (!sync)
            return NoDrawing(desktop, Io);
        const bool complete = sync->Complete;
        QString reason;
        if (!SceneSync::Apply(scene, std::move(*sync), reason))
            return Fail("the desktop's drawing did not add up: " + reason.toStdString(), Io, ceLost);
        if (complete)
            break;
    }
    const std::optional<TSurfaceSize> surface = copy.Surface();
    if (!surface)
        return Fail("the desktop did not say the size of its drawing surface", Io, ceLost);
    if (const int status = WritePicture(scene, int(surface->Width), int(surface->Height), Args.Positional[0], Io))
        return status;
    Io.Out << "Saved the desktop's picture (" << Plural(scene.ActionCount(), "action") << ", " << surface->Width << "x"
           << surface->Height << ").\n";
    return ceOk;
}

int RunWatch(const TCommand& Command, const TArgs& Args, TCastIo& Io) {
    std::optional<TClock::time_point> until;
    if (const std::string* value = Args.Option("--for")) {
        const auto seconds = ParseNumber<double>(*value, 0.001, 1e9);
        if (!seconds)
            return UsageError(&Command, "--for expects seconds above 0, found '" + *value + "'", Io);
        until = TClock::now() + std::chrono::milliseconds(std::llround(*seconds * 1000));
    }
    TApplicationGuard application;
    TCompanionSession link(CastSettings(GroupOf(Args)));
    TDrawingCopy copy;
    copy.Listen(link);
    TTetheringManagerInfo desktop;
    if (const auto status = Open(link, Command, Args, Io, desktop))
        return *status;
    std::optional<TAlphaColor> background;
    while (!until || TClock::now() < *until) {
        const int wait = until ? int(std::clamp<long long>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(*until - TClock::now()).count(),
                                     1, 200))
                               : 200;
        std::optional<TSceneSync> sync = copy.Next(wait);
        if (!sync) {
            if (!StillPaired(link, desktop))
                return Fail("the connection to the desktop at " + Endpoint(desktop.Address, desktop.Port) + " ended", Io,
                            ceLost);
            continue;
        }
        if (sync->Whole) {
            Io.Out << "clear\n";
            background.reset();
        }
        if (background != sync->Background) {
            Io.Out << ActionToScriptLine(MakeSceneAction(saBackColor, sync->Background)) << "\n";
            background = sync->Background;
        }
        if (!sync->Removed.empty()) {
            Io.Out << "# removed";
            for (std::uint32_t index : sync->Removed)
                Io.Out << " " << index;
            Io.Out << "\n";
        }
        for (const TSceneAction& action : sync->Appended)
            Io.Out << ActionToScriptLine(action) << "\n";
        Io.Out.flush();
    }
    return ceOk;
}

int RunClear(const TCommand& Command, const TArgs& Args, TCastIo& Io) {
    TApplicationGuard application;
    TCompanionSession link(CastSettings(GroupOf(Args)));
    TTetheringManagerInfo desktop;
    if (const auto status = Open(link, Command, Args, Io, desktop))
        return *status;
    TSessionResult sent = link.SendAction(MakeSceneAction(saClear));
    if (sent.Ok())
        sent = link.Flush();
    if (!sent.Ok())
        return Lost(desktop, 0, 1, std::nullopt, {}, sent, Io);
    Io.Out << "Sent a clear: what this run drew is gone, and what others drew stays.\n";
    return ceOk;
}

int RunUnpair(const TCommand& Command, const TArgs& Args, TCastIo& Io) {
    TApplicationGuard application;
    TCompanionSession link(CastSettings(GroupOf(Args)));
    TTetheringManagerInfo desktop;
    if (const auto status = Open(link, Command, Args, Io, desktop, false))
        return *status;
    const std::string where = Endpoint(desktop.Address, desktop.Port);
    if (!link.Manager().UnPairManager(desktop))
        return Fail("the desktop at " + where + " did not confirm the unpairing", Io, ceLost);
    Io.Out << "Unpaired from the desktop at " << where << "; it has taken away what this run drew.\n";
    return ceOk;
}

int RunBench(const TCommand& Command, const TArgs& Args, TCastIo& Io) {
    std::size_t count = 10000;
    std::uint32_t points = 4;
    std::size_t inFlight = 1;
    if (const std::string* value = Args.Option("--count")) {
        const auto parsed = ParseNumber<std::size_t>(*value, 1, 100'000'000);
        if (!parsed)
            return UsageError(&Command, "--count expects 1 to 100000000, found '" + *value + "'", Io);
        count = *parsed;
    }
    if (const std::string* value = Args.Option("--points")) {
        const auto parsed = ParseNumber<std::uint32_t>(*value, 0, 100'000);
        if (!parsed)
            return UsageError(&Command, "--points expects 0 to 100000, found '" + *value + "'", Io);
        points = *parsed;
    }
    if (const std::string* value = Args.Option("--in-flight")) {
        const auto parsed = ParseNumber<std::size_t>(*value, 1, 4096);
        if (!parsed)
            return UsageError(&Command, "--in-flight expects 1 to 4096, found '" + *value + "'", Io);
        inFlight = *parsed;
    }
    TApplicationGuard application;
    TCompanionSession link(CastSettings(GroupOf(Args)));
    TTetheringManagerInfo desktop;
    if (const auto status = Open(link, Command, Args, Io, desktop))
        return *status;
    const TTetheringProfileInfo profile = link.DesktopProfile();

    // Encoded beforehand, so that the figures are the link's and the desktop's, not the encoder's.
    std::vector<std::vector<std::uint8_t>> streams;
    streams.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        TMemoryStream stream;
        TScene::ActionToStream(BenchStroke(i, points), stream);
        streams.push_back(stream.TakeBytes());
    }

    std::vector<double> latenciesMs;
    latenciesMs.reserve(count);
    std::deque<std::pair<std::future<bool>, TClock::time_point>> pending;
    bool lost = false;
    TSessionResult failure;
    std::size_t delivered = 0;
    // Acknowledgements come in the order of the sends, so the oldest pending one is the next to come.
    const auto collect = [&] {
        bool ok = false;
        try {
            ok = pending.front().first.get();
        } catch (const ETetheringRefused& e) {
            // The desktop answered that it would not take it (its drawing is full, say).
            if (failure.Ok())
                failure = {TSessionError::seNotTaken, QString::fromUtf8(e.what())};
        } catch (const ETetheringException&) {
            // No longer connected: the connection went.
        }
        latenciesMs.push_back(std::chrono::duration<double, std::milli>(TClock::now() - pending.front().second).count());
        pending.pop_front();
        lost = lost || !ok;
        delivered += !lost;
    };
    const auto start = TClock::now();
    for (std::size_t i = 0; i < count && !lost; ++i) {
        if (pending.size() == inFlight)
            collect();
        TMemoryStream stream(streams[i]);
        const auto sent = TClock::now();
        pending.emplace_back(link.Profile().SendStreamAsync(profile, AppProtocol::SceneUpdateHint, stream), sent);
    }
    while (!pending.empty())
        collect();
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    if (lost)
        return Lost(desktop, delivered, count, std::nullopt, {}, failure, Io);

    std::sort(latenciesMs.begin(), latenciesMs.end());
    Io.Out << std::fixed << std::setprecision(0) << "bench: " << Plural(count, "freehand action") << " of "
           << Plural(points, "point") << ", " << inFlight << " in flight\n"
           << "  " << static_cast<double>(count) / seconds << " actions/s (" << std::setprecision(3) << seconds
           << " s)\n"
           << "  send to acknowledgement: p50 " << Percentile(latenciesMs, 0.50) << " ms, p99 "
           << Percentile(latenciesMs, 0.99) << " ms, max " << latenciesMs.back() << " ms\n";
    return ceOk;
}
