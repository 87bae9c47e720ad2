// The budgets a desktop's settings file sets (the drawing's memory and the tethering ones): each key its field, anything that is not a
// positive whole number leaves the default.
#include "app/DesktopBudgets.h"

#include <QTemporaryDir>
#include <QTest>

#include <map>

using namespace Qt::StringLiterals;

// Checks how settings text turns into budget numbers, one key at a time. The data function lists
// rows of key, text and expected number, and the test body runs once for each row. The body writes
// the text under the Budgets group of a fresh INI file, reads the budgets back through the same
// QSettings object, and looks up the field belonging to the key. Rows share no state, so their
// order does not matter.
class tst_DesktopBudgets : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void budgetsFromTheSettingsFile_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value"); // null: the key is absent
        QTest::addColumn<qint64>("expected");
        const TTetheringBudgets defaults;
        QTest::newRow("scene memory absent") << u"SceneMemoryBytes"_s << QString()
                                             << qint64(TDesktopBudgets().SceneMemoryBytes);
        QTest::newRow("scene memory") << u"SceneMemoryBytes"_s << u"1048576"_s << qint64(1048576);
        QTest::newRow("points in progress") << u"LiveStrokePoints"_s << u"1000000"_s << qint64(1000000);
        // The 64 is written out here, so changing the default room size fails this row; the other
        // absent rows take their expectation from a default-constructed struct and follow a
        // change.
        QTest::newRow("room for a class") << u"Participants"_s << QString() << qint64(64);
        QTest::newRow("room for two classes") << u"Participants"_s << u"128"_s << qint64(128);
        QTest::newRow("absent") << u"ProfilesPerPeer"_s << QString() << qint64(defaults.ProfilesPerPeer);
        QTest::newRow("profiles") << u"ProfilesPerPeer"_s << u"8"_s << qint64(8);
        // 3221225472 is 3 * 2^30, above the signed 32-bit maximum of 2147483647, so a narrower
        // signed type on the way would fail this row.
        QTest::newRow("bytes past 2 GiB") << u"UnhandledResourceBytes"_s << u"3221225472"_s << qint64(3221225472);
        QTest::newRow("unpaired in all") << u"UnpairedConnections"_s << u"40"_s << qint64(40);
        QTest::newRow("zero keeps the default") << u"UnpairedConnectionsPerAddress"_s << u"0"_s
                                                << qint64(defaults.UnpairedConnectionsPerAddress);
        QTest::newRow("negative keeps the default") << u"CborItemsPerFrame"_s << u"-5"_s
                                                    << qint64(defaults.CborItemsPerFrame);
        QTest::newRow("words keep the default") << u"ManagersPerDiscovery"_s << u"many"_s
                                                << qint64(defaults.ManagersPerDiscovery);
        // 4294967296 is 2^32: cut to 32 bits it would become 0, but the row expects the default.
        QTest::newRow("too large for the field") << u"CborDepthPerFrame"_s << u"4294967296"_s
                                                 << qint64(defaults.CborDepthPerFrame);
    }

    void budgetsFromTheSettingsFile() {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(qint64, expected);
        QTemporaryDir dir;
        // Declared after dir, so it is destroyed first and can still write its pending changes
        // while the folder exists.
        QSettings settings(dir.filePath(u"desktop.ini"_s), QSettings::IniFormat);
        if (!value.isNull())
            settings.setValue(u"Budgets/"_s + key, value);
        const TDesktopBudgets desktop = ReadDesktopBudgets(settings);
        const TTetheringBudgets& budgets = desktop.Tethering;
        // The fields are widened to qint64 so that one expected column serves them all.
        const std::map<QString, qint64> got{
            {u"SceneMemoryBytes"_s, desktop.SceneMemoryBytes},
            {u"Participants"_s, desktop.Participants},
            {u"LiveStrokePoints"_s, desktop.LiveStrokePoints},
            {u"UnhandledResourceBytes"_s, budgets.UnhandledResourceBytes},
            {u"ProfilesPerPeer"_s, budgets.ProfilesPerPeer},
            {u"CborItemsPerFrame"_s, budgets.CborItemsPerFrame},
            {u"CborDepthPerFrame"_s, budgets.CborDepthPerFrame},
            {u"ManagerIdentifierLength"_s, budgets.ManagerIdentifierLength},
            {u"RepeatMemoryBytes"_s, budgets.RepeatMemoryBytes},
            {u"UnpairedConnectionsPerAddress"_s, budgets.UnpairedConnectionsPerAddress},
            {u"UnpairedConnections"_s, budgets.UnpairedConnections},
            {u"ManagersPerDiscovery"_s, budgets.ManagersPerDiscovery},
            {u"ProfilesPerDiscovery"_s, budgets.ProfilesPerDiscovery},
        };
        // A row whose key has no entry in the map makes at() throw std::out_of_range, so a new key
        // needs an entry above.
        QCOMPARE(got.at(key), expected);
    }
};

QTEST_GUILESS_MAIN(tst_DesktopBudgets)
#include "tst_DesktopBudgets.moc"
