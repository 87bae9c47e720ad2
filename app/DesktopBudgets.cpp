/*
 * Turns the settings file's numbers into limits, starting from the defaults a fresh struct carries
 * and overwriting only fields whose key holds a usable value. Each key is judged alone, so one bad
 * entry leaves the others in force.
 */
#include "app/DesktopBudgets.h"

#include <limits>

using namespace Qt::StringLiterals;

namespace {

template <typename T>
void ReadBudget(QSettings& Settings, const QString& Key, T& Field) {
    if (!Settings.contains(Key))
        return;
    bool ok = false;
    const qlonglong value = Settings.value(Key).toLongLong(&ok);
    // The ceiling follows the field's own type: 3000000000 for the int Participants parses as a
    // qlonglong but exceeds 2147483647, so it is refused here before the cast below could change
    // it. Zero and negatives are refused too.
    if (!ok || value <= 0 || value > std::numeric_limits<T>::max()) {
        qCWarning(lcTethering).noquote() << "budget" << Key << "=" << Settings.value(Key).toString()
                                         << "is not a positive whole number; the default" << Field << "stays";
        return;
    }
    Field = static_cast<T>(value);
}

} // namespace

TDesktopBudgets ReadDesktopBudgets(QSettings& Settings) {
    TDesktopBudgets desktop;
    TTetheringBudgets& budgets = desktop.Tethering;
    // Keys below resolve as Budgets/Participants and so on. The group must be closed again because
    // the QSettings object belongs to the caller.
    Settings.beginGroup(u"Budgets"_s);
    ReadBudget(Settings, u"SceneMemoryBytes"_s, desktop.SceneMemoryBytes);
    ReadBudget(Settings, u"Participants"_s, desktop.Participants);
    ReadBudget(Settings, u"LiveStrokePoints"_s, desktop.LiveStrokePoints);
    ReadBudget(Settings, u"UnhandledResourceBytes"_s, budgets.UnhandledResourceBytes);
    ReadBudget(Settings, u"ProfilesPerPeer"_s, budgets.ProfilesPerPeer);
    ReadBudget(Settings, u"CborItemsPerFrame"_s, budgets.CborItemsPerFrame);
    ReadBudget(Settings, u"CborDepthPerFrame"_s, budgets.CborDepthPerFrame);
    ReadBudget(Settings, u"ManagerIdentifierLength"_s, budgets.ManagerIdentifierLength);
    ReadBudget(Settings, u"RepeatMemoryBytes"_s, budgets.RepeatMemoryBytes);
    ReadBudget(Settings, u"UnpairedConnectionsPerAddress"_s, budgets.UnpairedConnectionsPerAddress);
    ReadBudget(Settings, u"UnpairedConnections"_s, budgets.UnpairedConnections);
    ReadBudget(Settings, u"ManagersPerDiscovery"_s, budgets.ManagersPerDiscovery);
    ReadBudget(Settings, u"ProfilesPerDiscovery"_s, budgets.ProfilesPerDiscovery);
    Settings.endGroup();
    return desktop;
}
