// Where the desktop's access code comes from, and what its command line accepts.
#include "app/DesktopOptions.h"

#include <QTest>

using namespace Qt::StringLiterals;

class tst_DesktopOptions : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void accessCodeAndHelp_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("environment"); // null: the variable is not set
        QTest::addColumn<QString>("settings");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("help");
        QTest::addColumn<QString>("error");
        QTest::newRow("nothing anywhere: open") << QStringList{} << QString() << QString() << QString() << false << QString();
        QTest::newRow("command line") << QStringList{u"--access-code"_s, u"4711"_s} << QString() << QString() << u"4711"_s
                                      << false << QString();
        QTest::newRow("command line, one word") << QStringList{u"--access-code=a b"_s} << QString() << QString()
                                                << u"a b"_s << false << QString();
        QTest::newRow("command line wins") << QStringList{u"--access-code"_s, u"cli"_s} << u"env"_s << u"file"_s
                                           << u"cli"_s << false << QString();
        QTest::newRow("environment wins over the file") << QStringList{} << u"env"_s << u"file"_s << u"env"_s << false
                                                        << QString();
        QTest::newRow("an empty variable opens the desktop") << QStringList{} << u""_s << u"file"_s << QString() << false
                                                             << QString();
        QTest::newRow("settings file") << QStringList{} << QString() << u"file"_s << u"file"_s << false << QString();
        QTest::newRow("toolkit options are left alone") << QStringList{u"-platform"_s, u"offscreen"_s} << QString()
                                                        << QString() << QString() << false << QString();
        QTest::newRow("help") << QStringList{u"--help"_s} << QString() << QString() << QString() << true << QString();
        QTest::newRow("code missing") << QStringList{u"--access-code"_s} << QString() << QString() << QString() << false
                                      << u"--access-code expects a code"_s;
        QTest::newRow("code empty") << QStringList{u"--access-code="_s} << QString() << QString() << QString() << false
                                    << u"--access-code expects a code"_s;
    }

    void accessCodeAndHelp() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, environment);
        QFETCH(QString, settings);
        QFETCH(QString, code);
        QFETCH(bool, help);
        QFETCH(QString, error);
        QProcessEnvironment env;
        if (!environment.isNull())
            env.insert(QLatin1StringView(DesktopOptions::AccessCodeVariable), environment);
        const TDesktopOptions options = DesktopOptions::Read(arguments, env, settings);
        QCOMPARE(options.Error, error);
        if (!error.isEmpty())
            return;
        QCOMPARE(options.AccessCode, code);
        QCOMPARE(options.ShowHelp, help);
    }

    void usageNamesEverySource() {
        const QString usage = DesktopOptions::Usage();
        for (const QString& part : {u"--access-code"_s, QString::fromLatin1(DesktopOptions::AccessCodeVariable),
                                    DesktopOptions::SettingsPath()})
            QVERIFY2(usage.contains(part), qPrintable(part));
    }
};

QTEST_GUILESS_MAIN(tst_DesktopOptions)
#include "tst_DesktopOptions.moc"
