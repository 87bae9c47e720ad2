// Where the desktop's access code comes from, and what its command line accepts.
#include "app/DesktopOptions.h"

#include <QFile>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

// Checks the DesktopOptions functions by calling them directly, without starting the desktop. Only
// the token test writes the settings file, which initTestCase has first moved into a temporary
// folder. The parsing tests hand DesktopOptions::Read their own arguments, environment and
// settings value, so they depend neither on the machine nor on the saved token. Two of them are
// table driven: Qt Test runs the function once for each row its _data partner adds.
class tst_DesktopOptions : public QObject {
    Q_OBJECT

    QTemporaryDir fConfig;

private Q_SLOTS:
    // The settings file goes to a folder of the test's own: QSettings reads XDG_CONFIG_HOME the first
    // time it looks for the file.
    void initTestCase() {
        // When a check in initTestCase fails, Qt Test runs none of the test functions, so the
        // token test cannot write to a settings file outside this folder.
        QVERIFY(fConfig.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(fConfig.path()));
        QVERIFY(DesktopOptions::SettingsPath().startsWith(fConfig.path()));
    }

    // The token opens the drawing page: it is kept for the next start, in a file only its owner reads.
    void webTokenIsKeptOwnerOnly() {
        // Holds only while the file is fresh: a test that saves a token has to come after this
        // one, as Qt Test runs the slots in the order they are declared.
        QCOMPARE(DesktopOptions::SettingsWebToken(), QByteArray());
        const QByteArray token = "abcdefghijklmnopqrstuvwx";
        DesktopOptions::SaveWebToken(token);
        QCOMPARE(DesktopOptions::SettingsWebToken(), token);
        const QFile::Permissions permissions = QFile::permissions(DesktopOptions::SettingsPath());
        // Qt reports the current user's rights beside the owner's, so the user bits are masked out
        // first. The rest must match exactly: mode 0600 leaves owner read and write and passes,
        // while 0644 also leaves group and other read and fails.
        QCOMPARE(permissions & ~(QFile::ReadUser | QFile::WriteUser), QFile::ReadOwner | QFile::WriteOwner);
    }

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
        // The empty string is not null, so the variable is set. It still outranks the file: the
        // expected code is empty, not "file".
        QTest::newRow("an empty variable opens the desktop") << QStringList{} << u""_s << u"file"_s << QString() << false
                                                             << QString();
        QTest::newRow("settings file") << QStringList{} << QString() << u"file"_s << u"file"_s << false << QString();
        // Arguments meant for Qt itself must not be reported as errors.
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
        // The environment starts out empty, so a variable set in the developer's shell cannot
        // change a result. Null and empty rows part here: only a null one leaves the variable out.
        if (!environment.isNull())
            env.insert(QLatin1StringView(DesktopOptions::AccessCodeVariable), environment);
        const TDesktopOptions options = DesktopOptions::Read(arguments, env, settings);
        QCOMPARE(options.Error, error);
        // For an error row only the message counts; its code and help columns are never compared.
        if (!error.isEmpty())
            return;
        QCOMPARE(options.AccessCode, code);
        QCOMPARE(options.ShowHelp, help);
    }

    // --version says the program and the project's version, the one About shows too.
    void version() {
        // Another option stands in front, so --version has to be found beyond the first argument.
        const TDesktopOptions options = DesktopOptions::Read({u"--web-port=1"_s, u"--version"_s}, {}, {});
        QVERIFY(options.ShowVersion);
        QVERIFY(options.Error.isEmpty());
        QVERIFY(QRegularExpression(u"^ZelvaneDesktop \\d+\\.\\d+\\.\\d+\n$"_s).match(DesktopOptions::VersionLine()).hasMatch());
        QVERIFY(!DesktopOptions::Read({}, {}, {}).ShowVersion);
    }

    void webPort_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("error");
        // The cast is needed because the value's type must match the int column exactly.
        QTest::newRow("default") << QStringList{} << int(DesktopOptions::DefaultWebPort) << false;
        QTest::newRow("chosen") << QStringList{u"--web-port"_s, u"9000"_s} << 9000 << false;
        QTest::newRow("one word") << QStringList{u"--web-port=9001"_s} << 9001 << false;
        // Zero is a valid choice and gives no error, unlike the empty value below.
        QTest::newRow("off") << QStringList{u"--web-port"_s, u"0"_s} << 0 << false;
        QTest::newRow("highest") << QStringList{u"--web-port=65535"_s} << 65535 << false;
        QTest::newRow("last wins") << QStringList{u"--web-port=1"_s, u"--web-port"_s, u"2"_s} << 2 << false;
        QTest::newRow("beside the code") << QStringList{u"--access-code"_s, u"x"_s, u"--web-port"_s, u"3"_s} << 3 << false;
        // One above the largest 16-bit port: it must be refused, not wrapped round to 0.
        QTest::newRow("too high") << QStringList{u"--web-port"_s, u"65536"_s} << 0 << true;
        QTest::newRow("negative") << QStringList{u"--web-port=-1"_s} << 0 << true;
        QTest::newRow("not a number") << QStringList{u"--web-port"_s, u"http"_s} << 0 << true;
        QTest::newRow("empty") << QStringList{u"--web-port="_s} << 0 << true;
        QTest::newRow("missing") << QStringList{u"--web-port"_s} << 0 << true;
    }
    void webPort() {
        QFETCH(QStringList, arguments);
        QFETCH(int, port);
        QFETCH(bool, error);
        const TDesktopOptions options = DesktopOptions::Read(arguments, QProcessEnvironment(), QString());
        // Only the presence of an error is compared, so its wording may change freely here.
        QCOMPARE(!options.Error.isEmpty(), error);
        if (!error)
            QCOMPARE(int(options.WebPort), port);
    }

    // The usage text must contain the real settings path, here the one in the temporary folder. A
    // failure prints the part that is absent.
    void usageNamesEverySource() {
        const QString usage = DesktopOptions::Usage();
        for (const QString& part : {u"--access-code"_s, u"--web-port"_s, QString::fromLatin1(DesktopOptions::AccessCodeVariable),
                                    DesktopOptions::SettingsPath()})
            QVERIFY2(usage.contains(part), qPrintable(part));
    }
};

// Creates a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(tst_DesktopOptions)
#include "tst_DesktopOptions.moc"
