// zelvane-cast run in-process on real files and real loopback sockets: every command, its output, and
// the exit status for every way a command line, an input or a desktop can go wrong.
#include "companion/cast/CastCommands.h"

#include "companion/ActionScript.h"
#include "platform/Version.h"
#include "tethering/TetheringMessages.h"
#include "tethering/tests/TetheringTestUtil.h"

#include <QCoreApplication>
#include <QImage>
#include <QNetworkDatagram>
#include <QProcess>
#include <QUdpSocket>
#include <QUuid>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// What one run of the tool leaves behind. The two output streams are kept apart so that a test can
// assert that a failing run put nothing on standard output, where a caller would take it for data.
struct TRun {
    int Status = -1;
    std::string Out;
    std::string Err;
};

// Runs the tool against a scratch directory that belongs to one test. SetUp creates it, File fills
// it, Path names places in it and TearDown deletes it with whatever the run wrote there.
class CastTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps two processes running this binary at once out of each other's
        // directory, and the test name separates the tests inside one process.
        fDir = fs::temp_directory_path() /
               ("tst_Cast-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        // A parameterized test has a slash in its name, such as
        // "PairsOnlyWithTheRightAccessCode/Wrong", so the path can be two levels deep. That is why
        // this creates parents too.
        fs::create_directories(fDir);
    }
    void TearDown() override { fs::remove_all(fDir); }

    // Calls the command entry point with string streams in place of the real ones. Args starts
    // with the command, without a program name. ErrIsTerminal is passed in as a plain flag, so a
    // test can have terminal behaviour without a terminal.
    TRun Run(std::vector<std::string> Args, const std::string& Stdin = {}, bool ErrIsTerminal = false) {
        std::istringstream in(Stdin);
        std::ostringstream out;
        std::ostringstream err;
        TCastIo io{in, out, err, ErrIsTerminal};
        TRun run;
        run.Status = RunCast(Args, io);
        run.Out = out.str();
        run.Err = err.str();
        return run;
    }

    // Writes a file into the scratch directory and returns its full path, ready to be used as an
    // argument. Binary mode keeps line ends and NUL bytes as given. The temporary stream closes at
    // the end of its statement, so the content is on disk before the path is handed out.
    std::string File(const std::string& Name, const std::string& Content) {
        const fs::path path = fDir / Name;
        std::ofstream(path, std::ios::binary) << Content;
        return path.string();
    }

    // Names a file without creating it, for outputs the tool is to write and for inputs that must
    // not exist.
    std::string Path(const std::string& Name) const { return (fDir / Name).string(); }

    // Returns the bytes of a file unchanged. A file that cannot be opened gives an empty string,
    // not an error, so a caller for whom the difference matters has to check for it.
    static std::string Read(const std::string& Path) {
        std::ifstream file(Path, std::ios::binary);
        std::ostringstream bytes;
        bytes << file.rdbuf();
        return bytes.str();
    }

    fs::path fDir;
};

// Ten lines holding nine actions and one wait. The finite coordinates, such as 0.25 and 0.5, are
// exact in a 32-bit float, so they print back as they were typed. The raw line adds an unnamed
// action kind, NaN, an infinity and a negative zero.
const std::string EveryAction = "back #80112233\n"
                                "stroke #FFFF0000\n"
                                "fill #FF00FF00\n"
                                "width 7\n"
                                "line 0.25,0.5 1,0\n"
                                "line\n"
                                "wait 100\n"
                                "undo\n"
                                "clear\n"
                                "raw 200 0x1234 nan,-inf 0.5,-0\n";

} // namespace

// ---------------------------------------------------------------- command lines

struct UsageCase {
    // Becomes the suffix of the test's name, so it has to be unique within the suite and made of
    // letters and digits.
    std::string Name;
    std::vector<std::string> Args;
    // A part of the expected standard error, not the whole of it.
    std::string Message;
};

class CastUsage : public CastTest, public testing::WithParamInterface<UsageCase> {};

// The files named in these cases do not exist, and a missing file ends with ceBadInput. Getting
// ceUsage therefore also shows that the command line is judged before any file is opened.
TEST_P(CastUsage, ExitsWithTwoAndSaysWhy) {
    const TRun run = Run(GetParam().Args);
    EXPECT_EQ(run.Status, ceUsage);
    EXPECT_NE(run.Err.find(GetParam().Message), std::string::npos) << run.Err;
    EXPECT_TRUE(run.Out.empty());
}

// Limits are tried just outside their range where that is cheap: 65536 is one above the highest
// port. "0x480" is a width of 0 and a height of 480, not a hexadecimal number. "-5x5" must be
// taken as the value of --size although it starts with a dash.
INSTANTIATE_TEST_SUITE_P(
    Cases, CastUsage,
    testing::Values(UsageCase{"NoCommand", {}, "zelvane-cast: expected a command"},
                    UsageCase{"UnknownCommand", {"paint"}, "unknown command 'paint'"},
                    UsageCase{"MissingOutput", {"render", "a.zas"}, "expected 2 file arguments, found 1"},
                    UsageCase{"ExtraArgument", {"decode", "a.bin", "b.bin"}, "expected 1 file arguments, found 2"},
                    UsageCase{"UnknownOption", {"encode", "--fast", "a", "b"}, "unknown option '--fast'"},
                    UsageCase{"SizeOnAnotherCommand", {"encode", "--size", "2x2", "a", "b"}, "unknown option '--size'"},
                    UsageCase{"SizeWithoutValue", {"render", "a", "b", "--size"}, "option '--size' needs a value"},
                    UsageCase{"SizeNotWxH", {"render", "--size", "640", "a", "b"}, "--size expects WxH"},
                    UsageCase{"SizeZero", {"render", "--size=0x480", "a", "b"}, "found '0x480'"},
                    UsageCase{"SizeTooLarge", {"render", "--size", "100000x10", "a", "b"}, "from 1 to 16384"},
                    UsageCase{"SizeNegative", {"render", "--size", "-5x5", "a", "b"}, "--size expects WxH"},
                    UsageCase{"SendWithoutScript", {"send"}, "expected 1 file arguments, found 0"},
                    UsageCase{"ListWithAFile", {"list", "a.zas"}, "expected 0 file arguments, found 1"},
                    UsageCase{"RateZero", {"send", "--rate", "0", "a"}, "--rate expects actions per second above 0"},
                    UsageCase{"RateOnList", {"list", "--rate", "5"}, "unknown option '--rate'"},
                    UsageCase{"FlagWithValue", {"send", "--delay-from-script=1", "a"}, "takes no value"},
                    UsageCase{"TimeoutNotANumber", {"list", "--timeout", "soon"}, "--timeout expects seconds"},
                    UsageCase{"HostPortTooLarge", {"list", "--host", "127.0.0.1:65536"}, "port from 1 to 65535"},
                    UsageCase{"HostBracketUnclosed", {"list", "--host", "[::1:5"}, "expected [ADDRESS]:PORT"},
                    UsageCase{"CountZero", {"bench", "--count", "0"}, "--count expects 1 to"},
                    UsageCase{"InFlightTooMany", {"bench", "--in-flight", "5000"}, "--in-flight expects 1 to 4096"},
                    // The older spelling of --access-code is said as typed, and only where the code is taken.
                    UsageCase{"OlderNameWithoutAValue", {"clear", "--password"}, "option '--password' needs a value"},
                    UsageCase{"OlderNameOnRender", {"render", "--password", "x", "a", "b"}, "unknown option '--password'"},
                    UsageCase{"VerboseTakesNoValue", {"list", "--verbose=yes"}, "unknown option '--verbose'"}),
    [](const testing::TestParamInfo<UsageCase>& Info) { return Info.param.Name; });

TEST_F(CastTest, HelpForTheToolAndEachCommand) {
    const TRun tool = Run({"--help"});
    EXPECT_EQ(tool.Status, ceOk);
    const TRun version = Run({"--version"});
    EXPECT_EQ(version.Status, ceOk);
    EXPECT_EQ(version.Out, std::string("zelvane-cast ") + ZelvaneVersion + "\n");
    // Each command has to be mentioned in the tool's help and also have a help text of its own. A
    // new command belongs in this list.
    for (const char* command : {"render", "encode", "decode", "list", "send", "clear", "unpair", "bench"}) {
        EXPECT_NE(tool.Out.find(command), std::string::npos) << command;
        const TRun help = Run({command, "--help"});
        EXPECT_EQ(help.Status, ceOk);
        // Searching backwards from position 0 can match at the very start or not at all, so this
        // is a "starts with" test: the usage line must come first.
        EXPECT_EQ(help.Out.rfind(std::string("usage: zelvane-cast ") + command, 0), 0u) << help.Out;
        EXPECT_NE(help.Out.find("  --verbose "), std::string::npos) << help.Out;
    }
}

// ---------------------------------------------------------------- render

TEST_F(CastTest, RenderPaintsTheScriptAtTheGivenSize) {
    // Coordinates are fractions of the picture. At 32x16 the first line runs at y = 0.5 * 16 = 8,
    // and a pen 2 wide covers y from 7 to 9, which is pixel rows 7 and 8. No stroke colour is set
    // before it, so it also pins the default pen as white.
    const std::string script = File("s.zas", "back #80102030\n"
                                             "width 2\n"
                                             "line 0,0.5 1,0.5\n"
                                             "wait 10\n"
                                             "stroke #FFFF0000\n"
                                             "line 0.5,0 0.5,0.25\n");
    const TRun run = Run({"render", "--size", "32x16", script, Path("out.png")});
    ASSERT_EQ(run.Status, ceOk) << run.Err;
    QImage image;
    ASSERT_TRUE(image.load(QString::fromStdString(Path("out.png")), "PNG"));
    ASSERT_EQ(image.size(), QSize(32, 16));
    // Brings the picture to one known layout, whatever format the PNG loader chose, so the pixels
    // compare as 0xAARRGGBB, the order in which scripts write colours.
    const auto argb = image.convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(argb.pixel(2, 2), 0x80102030u); // the translucent background kept exactly
    EXPECT_EQ(argb.pixel(5, 7), 0xFFFFFFFFu);
    EXPECT_EQ(argb.pixel(5, 8), 0xFFFFFFFFu);
    EXPECT_EQ(argb.pixel(16, 2), 0xFFFF0000u); // pixel column 16 lies right of x = 16: half covered
}

// The first "-" reads the script from standard input and the second writes the picture to standard
// output. Loading the output as a PNG would fail if a message had been mixed in before it.
TEST_F(CastTest, RenderDefaultsTo640x480AndWritesStandardOutput) {
    const TRun run = Run({"render", "-", "-"}, "back #FF00FF00\n");
    ASSERT_EQ(run.Status, ceOk) << run.Err;
    QImage image;
    ASSERT_TRUE(image.loadFromData(QByteArray::fromStdString(run.Out), "PNG"));
    EXPECT_EQ(image.size(), QSize(640, 480));
    // The bottom right pixel of a 640x480 picture, so the background has to reach the last column
    // and the last row.
    EXPECT_EQ(image.pixel(639, 479), 0xFF00FF00u);
}

TEST_F(CastTest, AScriptWithErrorsWritesNothing) {
    const std::string script = File("bad.zas", "line 0,0 1,1\nstroke red\nwidth -1\n");
    // An output file that already exists must survive a bad script. Opening it for writing before
    // the script is parsed would truncate it and fail the comparison below.
    const std::string existing = File("out.png", "keep me");
    for (const char* command : {"render", "encode"}) {
        const TRun run = Run({command, script, existing});
        EXPECT_EQ(run.Status, ceBadInput) << command;
        EXPECT_NE(run.Err.find(script + ":2: expected a colour #AARRGGBB"), std::string::npos) << run.Err;
        EXPECT_NE(run.Err.find(script + ":3: expected a pen width"), std::string::npos) << run.Err;
        EXPECT_EQ(Read(existing), "keep me");
        EXPECT_FALSE(fs::exists(Path("new.bin")));
        EXPECT_EQ(Run({command, script, Path("new.bin")}).Status, ceBadInput);
        EXPECT_FALSE(fs::exists(Path("new.bin")));
    }
    // The good first line is not written to standard output either: encode gives the whole stream
    // or nothing. Errors name the input "<stdin>" in place of a path.
    const TRun fromStdin = Run({"encode", "-", "-"}, "undo\nredo\n");
    EXPECT_EQ(fromStdin.Status, ceBadInput);
    EXPECT_TRUE(fromStdin.Out.empty());
    EXPECT_NE(fromStdin.Err.find("<stdin>:2: "), std::string::npos) << fromStdin.Err;
}

TEST_F(CastTest, MissingOrUnwritableFilesAreBadInput) {
    EXPECT_EQ(Run({"render", Path("none.zas"), Path("o.png")}).Status, ceBadInput);
    EXPECT_EQ(Run({"decode", Path("none.bin")}).Status, ceBadInput);
    const std::string script = File("s.zas", "undo\n");
    // The parent directory does not exist, so opening the file fails whatever rights the user
    // running the tests has. A read-only file would not stop a superuser.
    const TRun run = Run({"encode", script, Path("no/such/dir/o.bin")});
    EXPECT_EQ(run.Status, ceBadInput);
    EXPECT_NE(run.Err.find("cannot write"), std::string::npos) << run.Err;
}

// ---------------------------------------------------------------- encode and decode

TEST_F(CastTest, EncodeWritesEachActionsStreamInOrder) {
    const TRun run = Run({"encode", "-", "-"}, "stroke #FF0000FF\nwait 5\nline 0.25,0.5 1,0\n");
    ASSERT_EQ(run.Status, ceOk) << run.Err;
    // The length is given because the literal is full of NUL bytes; without it the string would
    // end after the first byte.
    const std::string expected("\x03\0\0\0\xFF\0\0\xFF\0\0\0\0"
                               "\x01\0\0\0\0\0\0\0\x02\0\0\0\0\0\x80\x3E\0\0\0\x3F\0\0\x80\x3F\0\0\0\0",
                               40);
    EXPECT_EQ(run.Out, expected);
}

// 4294967296 is 2 to the power of 32, one more than the 32-bit data field can hold, and its low 32
// bits are 0. The stream is still written and the status stays ceOk, so the warning with its line
// number is the one sign of the loss.
TEST_F(CastTest, EncodeWarnsWhenDataDoesNotFitTheStream) {
    const TRun run = Run({"encode", "-", Path("o.bin")}, "width 5\nwidth 4294967296\n");
    EXPECT_EQ(run.Status, ceOk);
    EXPECT_NE(run.Err.find("<stdin>:2: warning: only the low 32 bits"), std::string::npos) << run.Err;
}

TEST_F(CastTest, DecodeAfterEncodeGivesBackTheSameActions) {
    const std::string script = File("every.zas", EveryAction);
    ASSERT_EQ(Run({"encode", script, Path("every.bin")}).Status, ceOk);
    const TRun decoded = Run({"decode", Path("every.bin")});
    ASSERT_EQ(decoded.Status, ceOk) << decoded.Err;
    // The script comes back in the same spelling and order, less "wait 100": a wait is not an
    // action and leaves no trace in the stream.
    EXPECT_EQ(decoded.Out, "back #80112233\n"
                           "stroke #FFFF0000\n"
                           "fill #FF00FF00\n"
                           "width 7\n"
                           "line 0.25,0.5 1,0\n"
                           "line\n"
                           "undo\n"
                           "clear\n"
                           "raw 200 0x1234 nan,-inf 0.5,-0\n");

    // And the printed script encodes to the very same bytes.
    const TRun again = Run({"encode", "-", "-"}, decoded.Out);
    ASSERT_EQ(again.Status, ceOk);
    // Bytes are compared because values would not do here: NaN is not equal to itself, and -0 is
    // equal to 0.
    EXPECT_EQ(again.Out, Read(Path("every.bin")));
}

// The stream has no header of its own, just one action after another, so zero bytes are a valid
// stream of zero actions and not a truncated one.
TEST_F(CastTest, DecodeOfAnEmptyStreamPrintsNothing) {
    const TRun run = Run({"decode", "-"}, "");
    EXPECT_EQ(run.Status, ceOk);
    EXPECT_TRUE(run.Out.empty());
}

// One malformed sample. File is a name inside ZELVANE_MALFORMED_DIR, which the build defines, and
// Message is the text expected after the byte offset.
struct TruncatedCase {
    std::string Name;
    std::string File;
    std::string Message;
};

class CastTruncated : public CastTest, public testing::WithParamInterface<TruncatedCase> {};

// Each malformed stream follows one good action, which is printed before the error.
TEST_P(CastTruncated, ReportsTheOffsetAfterPrintingWhatCameBefore) {
    const std::string bad = Read(std::string(ZELVANE_MALFORMED_DIR) + "/" + GetParam().File);
    // Read gives an empty string for a missing file, and the input would then be one good action
    // that decodes without an error. Stopping here tells a misplaced sample from a decoder that
    // misses the damage.
    ASSERT_FALSE(bad.empty());
    // A complete undo action: kind 5, no data and no points, which makes exactly one 12-byte
    // header. The damaged action therefore starts at offset 12, the number expected in the
    // message.
    const std::string undo("\x05\0\0\0\0\0\0\0\0\0\0\0", 12);
    const std::string input = File("in.bin", undo + bad);
    const TRun run = Run({"decode", input});
    EXPECT_EQ(run.Status, ceBadInput);
    EXPECT_EQ(run.Out, "undo\n");
    EXPECT_NE(run.Err.find(input + ": truncated action at byte offset 12: " + GetParam().Message), std::string::npos)
        << run.Err;
}

// The sizes are 12 bytes of header and 8 for each point: 12 + 2 * 8 = 28, and 12 + 4294967295 * 8
// = 34359738372. The huge count guards the width of that sum: in 32 bits it would wrap round to 4,
// which seems to fit in the 12 bytes left.
INSTANTIATE_TEST_SUITE_P(
    Cases, CastTruncated,
    testing::Values(TruncatedCase{"Header", "truncated-header.bin", "it needs a header of 12 bytes, only 3 left"},
                    TruncatedCase{"Point", "truncated-point.bin", "it needs 28 bytes for 2 points, only 24 left"},
                    TruncatedCase{"HugeCount", "huge-count.bin",
                                  "it needs 34359738372 bytes for 4294967295 points, only 12 left"}),
    [](const testing::TestParamInfo<TruncatedCase>& Info) { return Info.param.Name; });

// ---------------------------------------------------------------- on the network

namespace {

using namespace std::chrono_literals;

// Polls a condition that another thread will make true and reports whether it came in time. The
// condition is tested before the clock, so one that already holds returns at once even with a zero
// timeout. The steady clock keeps a change of the system time from cutting the wait short.
bool WaitUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The scene action stream of each action of a script, in order: what the desktop must receive.
std::vector<QByteArray> Streams(const std::string& Script) {
    // The expected bytes come from the same parser and serializer that the tool builds on, so
    // comparing with them checks delivery and order. The byte layout itself is pinned by the
    // encode test with its literal bytes.
    std::vector<QByteArray> streams;
    for (const TScriptItem& item : ParseActionScript(Script, "expected").Items) {
        // Waits are items of a script but are not sent, so they have no entry in the result.
        if (item.Kind != TScriptItemKind::Action)
            continue;
        TMemoryStream stream;
        TScene::ActionToStream(item.Action, stream);
        // QByteArray copies the bytes here, which it must, as the stream they lie in ends with
        // this turn of the loop.
        streams.emplace_back(reinterpret_cast<const char*>(stream.Bytes().data()), qsizetype(stream.Bytes().size()));
    }
    return streams;
}

// Standard input that a test writes to while the command reads: a read waits for the next line.
class TLiveInput : public std::streambuf {
public:
    // May be called before the reader asks for anything. Text adds up in fPending until the next
    // underflow takes the whole of it, so a single read can receive several calls' worth.
    void Feed(const std::string& Text) {
        std::lock_guard lock(fMutex);
        fPending += Text;
        fChanged.notify_all();
    }
    // Ends the input. Text fed before this is still delivered, since underflow looks at the
    // pending text first and reports the end when none is left.
    void Close() {
        std::lock_guard lock(fMutex);
        fClosed = true;
        fChanged.notify_all();
    }

protected:
    // The stream calls this when it has used up the characters it holds. It blocks until there is
    // more text or the input is closed, which makes the command under test wait as it would for a
    // person typing.
    int_type underflow() override {
        std::unique_lock lock(fMutex);
        fChanged.wait(lock, [this] { return !fPending.empty() || fClosed; });
        if (fPending.empty())
            return traits_type::eof();
        // The read pointers point into fCurrent, and the reading thread alone touches it. Feed can
        // thus grow fPending, and move its storage, without pulling characters away from under the
        // reader.
        fCurrent = std::exchange(fPending, {});
        setg(fCurrent.data(), fCurrent.data(), fCurrent.data() + fCurrent.size());
        // The conversion keeps a byte of 0xFF from being mistaken for the end-of-file value.
        return traits_type::to_int_type(fCurrent.front());
    }

private:
    // Guards fPending and fClosed, which the test thread writes and the command's thread reads.
    std::mutex fMutex;
    std::condition_variable fChanged;
    std::string fPending;
    std::string fCurrent;
    bool fClosed = false;
};

// A desktop's tethering components on loopback, at a private discovery port that --host names.
class CastNetworkTest : public CastTest {
protected:
    void SetUp() override {
        // The scratch directory comes first, then the desktop. TearDown undoes them in the
        // opposite order.
        CastTest::SetUp();
        fDesktop.Start(DesktopPassword());
    }
    void TearDown() override {
        // A test may have stopped the desktop already, as the one for a lost connection does, so
        // Stop has to bear being called twice.
        fDesktop.Stop();
        CastTest::TearDown();
    }
    // The access code the desktop asks for; empty means that it pairs with anyone. SetUp calls
    // this after construction is complete, so an override in a derived fixture takes effect.
    virtual QString DesktopPassword() const { return {}; }

    // Gives the discovery port, the one --host expects. The TCP port for the connection itself is
    // another number, which the tool learns from the desktop's answer.
    static std::string HostOf(TDesktopSide& Desktop) { return "127.0.0.1:" + std::to_string(Desktop.DiscoveryPort()); }
    std::string Host() { return HostOf(fDesktop); }

    // Returns the bytes of what the desktop received, in order of arrival, and checks on the way
    // that each message is a SceneUpdate stream. The lock is needed because the desktop's own
    // threads fill the list while the test reads it.
    std::vector<QByteArray> ReceivedStreams(TDesktopSide& Desktop) {
        std::lock_guard lock(Desktop.Mutex);
        std::vector<QByteArray> streams;
        for (const TReceived& received : Desktop.Received) {
            EXPECT_EQ(received.Hint, QStringLiteral("SceneUpdate"));
            EXPECT_EQ(received.Type, rtStream);
            streams.push_back(received.Bytes);
        }
        return streams;
    }

    TDesktopSide fDesktop;
};

// Eight lines but seven actions, as the wait is not sent. Tests using this script expect the
// number 7, so adding or removing an action here means changing them too.
const std::string Drawing = "back #FF101040\n"
                            "stroke #FFFF8000\n"
                            "width 12\n"
                            "line 0.1,0.2 0.9,0.8\n"
                            "wait 10\n"
                            "undo\n"
                            "raw 200 0x1234 nan,-inf\n"
                            "clear\n";

} // namespace

TEST_F(CastNetworkTest, SendDeliversEachActionAsOneSceneUpdateAndPrintsTheDesktopName) {
    const TRun run = Run({"send", "--host", Host(), File("d.zas", Drawing)});
    ASSERT_EQ(run.Status, ceOk) << run.Err;
    // --host named the discovery port, yet the TCP port is printed: the message reports the
    // connection actually made, not the argument.
    EXPECT_EQ(run.Out, "Connected to desktop \"TestDesktop\" at 127.0.0.1:" + std::to_string(fDesktop.TcpPort()) +
                           ".\nSent 7 actions.\n");
    EXPECT_EQ(ReceivedStreams(fDesktop), Streams(Drawing));
    // Done without unpairing: the desktop keeps the drawing.
    EXPECT_EQ(fDesktop.UnPairCount(), 0u);
}

TEST_F(CastNetworkTest, StandardInputSendsEachActionAsItsLineArrives) {
    TLiveInput live;
    std::istream in(&live);
    std::ostringstream out;
    std::ostringstream err;
    TCastIo io{in, out, err};
    // The command runs on its own thread because it blocks on the live input. Until Close is
    // called, checks have to be EXPECT and not ASSERT: returning early would leave the input open,
    // and the destructor of this future would wait for ever for the command to end.
    auto status = std::async(std::launch::async, [&] { return RunCast({"send", "--host", Host(), "-"}, io); });

    live.Feed("stroke #FFFF0000\n# a comment\n");
    EXPECT_TRUE(WaitUntil([&] { return fDesktop.ReceivedCount() == 1; })) << err.str();
    live.Feed("line 0,0 ");
    // Absence cannot be waited for, so this gives an action sent too early some time to arrive
    // before the count is checked.
    std::this_thread::sleep_for(50ms);
    // Half a line is not an action yet.
    EXPECT_EQ(fDesktop.ReceivedCount(), 1u);
    live.Feed("1,1\nundo\n");
    EXPECT_TRUE(WaitUntil([&] { return fDesktop.ReceivedCount() == 3; }));
    live.Close();
    // Waiting for the status also ends the command's thread, after which its output can be read
    // without a race.
    ASSERT_EQ(status.get(), ceOk) << err.str();
    EXPECT_EQ(ReceivedStreams(fDesktop), Streams("stroke #FFFF0000\nline 0,0 1,1\nundo\n"));
    EXPECT_NE(out.str().find("Sent 3 actions."), std::string::npos) << out.str();
}

TEST_F(CastNetworkTest, ABadLineOnStandardInputStopsAfterTheActionsBeforeIt) {
    const TRun run = Run({"send", "--host", Host(), "-"}, "undo\nclear\nwidth wide\nundo\n");
    EXPECT_EQ(run.Status, ceBadInput);
    EXPECT_NE(run.Err.find("<stdin>:3: expected a pen width"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("stopped at the bad line after 2 actions were delivered"), std::string::npos) << run.Err;
    EXPECT_EQ(fDesktop.ReceivedCount(), 2u);
}

// A script in a file is parsed whole before the network is used. One bad line therefore means no
// action and not even a connection, unlike standard input, where earlier lines have already gone
// out.
TEST_F(CastNetworkTest, AScriptWithErrorsSendsNothingAndDoesNotPair) {
    const TRun run = Run({"send", "--host", Host(), File("bad.zas", "undo\nstroke red\n")});
    EXPECT_EQ(run.Status, ceBadInput);
    EXPECT_NE(run.Err.find("bad.zas:2: expected a colour"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("has errors; nothing was sent"), std::string::npos) << run.Err;
    EXPECT_TRUE(run.Out.empty());
    EXPECT_EQ(fDesktop.ReceivedCount(), 0u);
    EXPECT_EQ(fDesktop.ConnectCount(), 0u);
}

TEST_F(CastNetworkTest, ClearSendsAClearAndUnpairEndsThePairing) {
    const TRun clear = Run({"clear", "--host", Host()});
    ASSERT_EQ(clear.Status, ceOk) << clear.Err;
    EXPECT_EQ(ReceivedStreams(fDesktop), Streams("clear\n"));
    EXPECT_EQ(fDesktop.UnPairCount(), 0u);

    const TRun unpair = Run({"unpair", "--host", Host()});
    ASSERT_EQ(unpair.Status, ceOk) << unpair.Err;
    EXPECT_NE(unpair.Out.find("Unpaired from the desktop at 127.0.0.1:"), std::string::npos) << unpair.Out;
    // The desktop hears of the unpair on its own event thread, a moment after the companion is done.
    EXPECT_TRUE(WaitUntil([&] { return fDesktop.UnPairCount() == 1; }));
    // Still the one clear from before: unpairing sends no scene action, so the drawing is left
    // alone.
    EXPECT_EQ(fDesktop.ReceivedCount(), 1u);
}

TEST_F(CastNetworkTest, ALostConnectionSaysHowManyActionsWereDelivered) {
    std::string script;
    // One action a line, so action n stands on line n; the check of the line number at the end
    // relies on that. At 100 actions a second the 200 take about two seconds, which leaves time to
    // stop the desktop in the middle.
    for (int i = 0; i < 200; ++i)
        script += "line 0," + std::to_string(i) + "e-3 1,0.5\n";
    const std::string path = File("long.zas", script);
    auto run = std::async(std::launch::async, [&] { return Run({"send", "--rate", "100", "--host", Host(), path}); });
    ASSERT_TRUE(WaitUntil([&] { return fDesktop.ReceivedCount() >= 5; }));
    fDesktop.Stop();
    const TRun lost = run.get();
    EXPECT_EQ(lost.Status, ceLost);
    std::size_t delivered = 0;
    const auto at = lost.Err.find("was lost after ");
    ASSERT_NE(at, std::string::npos) << lost.Err;
    // Skips the 15 characters of "was lost after " to reach the number; stoul then stops at the
    // first character that is not a digit.
    delivered = std::stoul(lost.Err.substr(at + 15));
    EXPECT_GE(delivered, 5u);
    // An upper bound and not an equality: the desktop may have taken an action whose
    // acknowledgement never got back, and the tool counts acknowledged actions.
    EXPECT_LE(delivered, fDesktop.Received.size());
    EXPECT_NE(lost.Err.find(" of 200 actions were delivered (the action on line " + std::to_string(delivered + 1) +
                            " was not acknowledged)"),
              std::string::npos)
        << lost.Err;
}

TEST_F(CastNetworkTest, NoDesktopAtTheHostSaysWhatWasTried) {
    // A port where nobody listens: a desktop on another port does not answer.
    const std::string host = "127.0.0.1:" + std::to_string(fDesktop.TcpPort());
    const TRun run = Run({"send", "--timeout", "0.3", "--host", host, File("d.zas", Drawing)});
    EXPECT_EQ(run.Status, ceNotFound);
    // The line has to end right after the host, so the message also shows that no other address
    // was probed.
    EXPECT_NE(run.Err.find("no desktop found in 0.3 s, group \"Zelvane\"; probed " + host + "\n"), std::string::npos)
        << run.Err;
    EXPECT_EQ(fDesktop.ReceivedCount(), 0u);
}

TEST_F(CastNetworkTest, ListPrintsEachDesktopAndItsProfiles) {
    TDesktopSide other;
    // Both desktops keep the default name, so their lines differ in port, identifier and profile
    // text. The distinct text "Easel" is what the --text filter below picks out.
    other.Start({}, QStringLiteral("Easel"), QStringLiteral("Zelvane"));
    const TRun run = Run({"list", "--timeout", "0.3", "--host", Host(), "--host", HostOf(other)});
    ASSERT_EQ(run.Status, ceOk) << run.Err;
    for (TDesktopSide* desktop : {&fDesktop, &other}) {
        const std::string line = "TestDesktop  127.0.0.1:" + std::to_string(desktop->TcpPort()) + "  " +
                                 desktop->Manager->Identifier().toStdString() + "  " +
                                 desktop->Profile->Text().toStdString() + " (group Zelvane)\n";
        EXPECT_NE(run.Out.find(line), std::string::npos) << run.Out;
    }
    const TRun texts = Run({"list", "--timeout", "0.3", "--text", "Easel", "--host", Host(), "--host", HostOf(other)});
    EXPECT_EQ(texts.Status, ceOk);
    EXPECT_EQ(texts.Out.find(fDesktop.Manager->Identifier().toStdString()), std::string::npos) << texts.Out;
    EXPECT_NE(texts.Out.find(other.Manager->Identifier().toStdString()), std::string::npos) << texts.Out;

    // The desktop is running and reachable but offers its profile in another group, which has to
    // count as not found.
    const TRun group = Run({"list", "--timeout", "0.3", "--group", "Other", "--host", Host()});
    EXPECT_EQ(group.Status, ceNotFound);
    EXPECT_NE(group.Err.find("no desktop found in 0.3 s, group \"Other\""), std::string::npos) << group.Err;
}

TEST_F(CastNetworkTest, ToChoosesOneOfSeveralDesktops) {
    TDesktopSide other;
    other.Start();
    const std::vector<std::string> hosts = {"--timeout", "0.3", "--host", Host(), "--host", HostOf(other)};
    // Runs clear against both desktops, with the given --to arguments added at the end. Clear is a
    // handy probe here: a successful run adds exactly one received action to the chosen desktop.
    const auto clear = [&](std::vector<std::string> To) {
        std::vector<std::string> args = {"clear"};
        args.insert(args.end(), hosts.begin(), hosts.end());
        args.insert(args.end(), To.begin(), To.end());
        return Run(args);
    };

    // With two desktops answering and no --to the tool must not pick one by itself, since that
    // could wipe the wrong drawing.
    const TRun ambiguous = clear({});
    EXPECT_EQ(ambiguous.Status, ceNotFound);
    EXPECT_NE(ambiguous.Err.find("2 desktops answered; choose one with --to"), std::string::npos) << ambiguous.Err;

    const TRun none = clear({"--to", "Nobody"});
    EXPECT_EQ(none.Status, ceNotFound);
    EXPECT_NE(none.Err.find("no desktop matches --to Nobody"), std::string::npos) << none.Err;
    // Each found desktop once, with its profile once, however many rounds of probes heard it.
    EXPECT_NE(none.Err.find("127.0.0.1:" + std::to_string(fDesktop.TcpPort()) + "  " +
                            fDesktop.Manager->Identifier().toStdString() + "  TetheringAppProfile (group Zelvane)\n"),
              std::string::npos)
        << none.Err;
    EXPECT_EQ(none.Err.find(", TetheringAppProfile"), std::string::npos) << none.Err;
    // Digits are the start of an identifier, not an address.
    EXPECT_NE(clear({"--to", "1234"}).Err.find("no desktop matches --to 1234"), std::string::npos);
    // None of the attempts that failed to choose a desktop may have sent anything to either of
    // them.
    EXPECT_EQ(fDesktop.ReceivedCount() + other.ReceivedCount(), 0u);

    EXPECT_EQ(clear({"--to", other.Manager->Identifier().toStdString()}).Status, ceOk);
    EXPECT_EQ(other.ReceivedCount(), 1u);
    // The first eight characters of the identifier are enough, as long as they fit just one of the
    // desktops found.
    EXPECT_EQ(clear({"--to", fDesktop.Manager->Identifier().left(8).toStdString()}).Status, ceOk);
    EXPECT_EQ(fDesktop.ReceivedCount(), 1u);
    // An address is probed directly, whatever the other hosts.
    EXPECT_EQ(Run({"clear", "--to", HostOf(other)}).Status, ceOk);
    EXPECT_EQ(other.ReceivedCount(), 2u);
}

// An access code says which desktop the user means: one that pairs without checking it gets nothing.
TEST_F(CastNetworkTest, AccessCodeForAnOpenDesktopSendsNothing) {
    const TRun run = Run({"send", "--host", Host(), "--access-code", "hunter2", File("d.zas", Drawing)});
    // Here it is the tool that turns the desktop down, not the reverse: the desktop would have
    // paired, but it cannot show that it knows the code the user typed.
    EXPECT_EQ(run.Status, cePairing);
    EXPECT_NE(run.Err.find("did not prove that it knows the access code"), std::string::npos) << run.Err;
    EXPECT_EQ(fDesktop.ReceivedCount(), 0u);
}

// --to by the name a desktop announces when it is found: exactly, else the start of just one name in any
// case; a start that several names share, or none, chooses nobody.
TEST_F(CastNetworkTest, ToChoosesADesktopByItsName) {
    TDesktopSide meeting;
    TDesktopSide meeting2;
    TDesktopSide studio;
    // The names are set before the desktops are started, so they are in place when the first probe
    // is answered.
    meeting.DesktopName = QStringLiteral("Meeting room");
    meeting2.DesktopName = QStringLiteral("Meeting room 2");
    studio.DesktopName = QStringLiteral("Studio");
    for (TDesktopSide* desktop : {&meeting, &meeting2, &studio})
        desktop->Start();
    struct TCase {
        std::string To;
        TDesktopSide* Chosen; // nullptr: none
        std::string Message;
    };
    // "Meeting room" is also the start of "Meeting room 2", so the exact match has to win.
    // "meeting room 2" differs in case and is chosen as the start of one name. "meet" begins two
    // names and so chooses none.
    const TCase cases[] = {
        {"Meeting room", &meeting, ""},
        {"meeting room 2", &meeting2, ""},
        {"stu", &studio, ""},
        {"meet", nullptr, "2 desktops answered to --to meet; choose one with --to ID"},
        {"Nobody", nullptr, "no desktop matches --to Nobody"},
    };
    for (const TCase& c : cases) {
        // The desktops live through all the cases and their counts add up, so each case compares
        // with the counts from just before its own run.
        std::vector<std::size_t> before;
        for (TDesktopSide* desktop : {&meeting, &meeting2, &studio})
            before.push_back(desktop->ReceivedCount());
        const TRun run = Run({"clear", "--timeout", "0.3", "--to", c.To, "--host", HostOf(meeting), "--host",
                              HostOf(meeting2), "--host", HostOf(studio)});
        EXPECT_EQ(run.Status, c.Chosen ? ceOk : ceNotFound) << c.To << ": " << run.Err;
        if (!c.Message.empty()) {
            EXPECT_NE(run.Err.find(c.Message), std::string::npos) << c.To << ": " << run.Err;
        }
        std::size_t i = 0;
        // Looks at all three desktops, so a clear that reached the wrong one is noticed as well as
        // one that did not arrive. The order must be the one in which the counts were taken.
        for (TDesktopSide* desktop : {&meeting, &meeting2, &studio})
            EXPECT_EQ(desktop->ReceivedCount(), before[i++] + (desktop == c.Chosen ? 1u : 0u)) << c.To;
    }
}

TEST_F(CastNetworkTest, WaitsAndRatePaceTheActions) {
    struct TCase {
        std::vector<std::string> Options;
        std::string Script;
        // The lower limit shows that the pacing happened, the upper one that nothing was waited
        // for needlessly. The upper limit is generous, so a slow machine does not fail the test,
        // yet still far below the 60 seconds of the skipped wait.
        std::chrono::milliseconds AtLeast;
        std::chrono::milliseconds Below;
    };
    const TCase cases[] = {
        // Without --delay-from-script a pause is skipped: this one would take over a minute.
        {{}, "undo\nwait 60000\nundo\n", 0ms, 30s},
        {{"--delay-from-script"}, "undo\nwait 400\nundo\n", 400ms, 30s},
        // Five actions at 10 a second: four periods between the first and the last.
        {{"--rate", "10"}, "undo\nundo\nundo\nundo\nundo\n", 400ms, 30s},
    };
    for (const TCase& c : cases) {
        std::vector<std::string> args = {"send", "--host", Host()};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        args.push_back(File("paced.zas", c.Script));
        auto run = std::async(std::launch::async, [&] { return Run(args); });
        // Timed from the first action's arrival, so discovery and pairing do not count.
        const std::size_t before = fDesktop.ReceivedCount();
        ASSERT_TRUE(WaitUntil([&] { return fDesktop.ReceivedCount() > before; }));
        const auto first = std::chrono::steady_clock::now();
        // Returns as soon as the run ends, so the 30 seconds are spent only when something hangs.
        ASSERT_EQ(run.wait_for(c.Below), std::future_status::ready) << c.Script;
        const auto took = std::chrono::steady_clock::now() - first;
        EXPECT_EQ(run.get().Status, ceOk);
        // The slack covers the polling: the first arrival is noticed up to a few milliseconds
        // late, so the measured time can come out a little shorter than the real one.
        EXPECT_GE(took, c.AtLeast - 20ms) << c.Script;
    }
}

TEST_F(CastNetworkTest, AProgressBarOnlyOnATerminalAndForALongScript) {
    std::string script;
    for (int i = 0; i < 120; ++i)
        script += "undo\n";
    const std::string path = File("long.zas", script);
    const TRun terminal = Run({"send", "--host", Host(), path}, {}, true);
    ASSERT_EQ(terminal.Status, ceOk) << terminal.Err;
    // The last state of the bar must be the full count, so the final update may not be dropped.
    EXPECT_NE(terminal.Err.find("] 100% 120/120"), std::string::npos) << terminal.Err;
    // The bar is taken off the line at the end.
    EXPECT_EQ(terminal.Err.back(), '\r');

    // The same long script without a terminal leaves standard error completely empty, and so does
    // a short script with one. Both conditions are needed for the bar.
    EXPECT_EQ(Run({"send", "--host", Host(), path}, {}, false).Err, "");
    EXPECT_EQ(Run({"send", "--host", Host(), File("short.zas", "undo\n")}, {}, true).Err, "");
}

// What a desktop says of itself reaches the user's terminal only as plain text, a line at most.
TEST_F(CastNetworkTest, RemoteTextCannotSteerTheTerminal) {
    TDesktopSide hostile;
    // The name holds a sequence that sets a terminal's title, one that clears the screen, and
    // about a million letters. The literal is split after \x07 because the "De" of "Desk" would
    // otherwise be read as more hexadecimal digits.
    hostile.DesktopName = QStringLiteral("\x1b]0;pwned\x07" "Desk\x1b[2J") + QString(1 << 20, QLatin1Char('x'));
    // The profile text tries a colour change and U+202E, which reverses the direction of the text
    // after it. The latter is no control byte, so filtering for those alone would let it through.
    hostile.Start({}, QStringLiteral("Pro\x1b[31mfile\u202E"));
    const std::vector<TRun> runs = {Run({"send", "--host", HostOf(hostile), File("u.zas", "undo\n")}),
                                    Run({"list", "--timeout", "0.3", "--host", HostOf(hostile)})};
    for (const TRun& run : runs) {
        ASSERT_EQ(run.Status, ceOk) << run.Err;
        EXPECT_EQ(run.Out.find('\x1b'), std::string::npos) << run.Out;
        EXPECT_EQ(run.Out.find('\x07'), std::string::npos) << run.Out;
        EXPECT_EQ(run.Out.find("\u202E"), std::string::npos) << run.Out;
        // A small bound compared with the million letters sent: the name has to be cut, not just
        // cleaned.
        EXPECT_LT(run.Out.size(), 400u);
    }
    // The escape character is replaced by U+FFFD while the harmless "[2J" after it stays readable,
    // so the user can still see that something odd was there.
    EXPECT_NE(runs[0].Out.find("Desk\uFFFD[2Jxxxx"), std::string::npos) << runs[0].Out;
    EXPECT_NE(runs[1].Out.find("Pro\uFFFD[31mfile\uFFFD (group Zelvane)"), std::string::npos) << runs[1].Out;
}

// A flood of valid answers, each from a manager of its own: list prints no more than a search's budget
// of desktops and ends on its deadline.
TEST_F(CastNetworkTest, AFloodOfAnswersListsWithinTheBudget) {
    QUdpSocket flood;
    // Port 0 lets the system pick a free port, which is then passed to the tool as the host.
    ASSERT_TRUE(flood.bind(QHostAddress::LocalHost, 0));
    // The limit is taken from the library's defaults, so the test follows if the budget is
    // changed.
    const int managers = TTetheringBudgets().ManagersPerDiscovery;
    std::atomic<bool> done{false};
    std::thread answering([&] {
        while (!done) {
            // Waits at most 20 ms at a time, so the thread soon notices that done has been set.
            if (!flood.waitForReadyRead(20))
                continue;
            while (flood.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = flood.receiveDatagram();
                const auto probe = TetheringProtocol::DecodeProbe(datagram.data());
                if (!probe)
                    continue;
                // One probe already brings 100 more answers than the budget allows. Each has a
                // fresh identifier, so they count as different desktops and cannot be merged as
                // repeats.
                for (int i = 0; i < managers + 100; ++i) {
                    TetheringProtocol::TProbeReply reply;
                    // The identifier of the probe is echoed so that the answer belongs to this
                    // search.
                    reply.ProbeIdentifier = probe->ProbeIdentifier;
                    reply.ManagerIdentifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
                    reply.ManagerText = QStringLiteral("Flood");
                    reply.Port = 9;
                    TTetheringProfileInfo profile;
                    profile.ProfileIdentifier = QStringLiteral("p");
                    // The group searched for by default; an answer offering another group would be
                    // filtered out and never test the budget.
                    profile.ProfileGroup = QStringLiteral("Zelvane");
                    reply.Profiles.append(profile);
                    flood.writeDatagram(TetheringProtocol::EncodeReply(reply, datagram.data().size()),
                                        datagram.senderAddress(), datagram.senderPort());
                }
            }
        }
    });
    const TRun run = Run({"list", "--timeout", "1", "--host", "127.0.0.1:" + std::to_string(flood.localPort())});
    done = true;
    // The thread is joined before any check, because destroying a thread that is still joinable
    // would end the whole test program.
    answering.join();
    EXPECT_EQ(run.Status, ceOk) << run.Err;
    const auto lines = std::count(run.Out.begin(), run.Out.end(), '\n');
    // One line a desktop. The count is bounded and not exact, since datagrams may be dropped in
    // such a flood.
    EXPECT_GT(lines, 0);
    EXPECT_LE(lines, managers);
}

struct AccessCodeCase {
    std::string Name;
    // The option as typed, in one or two arguments; empty when no access code is given.
    std::vector<std::string> AccessCode;
    int Status;
    // Looked for in standard error. An empty message is found in any text, so the successful cases
    // check nothing there.
    std::string Message;
};

class CastAccessCode : public CastNetworkTest, public testing::WithParamInterface<AccessCodeCase> {
protected:
    QString DesktopPassword() const override { return QStringLiteral("secret"); }
};

// --access-code, and --password as the older spelling of it, in either form an option takes.
TEST_P(CastAccessCode, PairsOnlyWithTheRightAccessCode) {
    std::vector<std::string> args = {"send", "--host", Host()};
    args.insert(args.end(), GetParam().AccessCode.begin(), GetParam().AccessCode.end());
    args.push_back(File("d.zas", Drawing));
    const TRun run = Run(args);
    EXPECT_EQ(run.Status, GetParam().Status);
    EXPECT_NE(run.Err.find(GetParam().Message), std::string::npos) << run.Err;
    // Either all seven actions of the drawing arrive or none: a failed pairing must not let the
    // first ones through.
    EXPECT_EQ(fDesktop.ReceivedCount(), GetParam().Status == ceOk ? 7u : 0u);
}

// "Secret" differs from the right code in one capital letter, so the wrong cases also show that
// the comparison minds case.
INSTANTIATE_TEST_SUITE_P(
    Cases, CastAccessCode,
    testing::Values(
        AccessCodeCase{"Right", {"--access-code", "secret"}, ceOk, ""},
        AccessCodeCase{"RightAfterAnEqualsSign", {"--access-code=secret"}, ceOk, ""},
        AccessCodeCase{"RightByTheOlderName", {"--password", "secret"}, ceOk, ""},
        AccessCodeCase{"RightByTheOlderNameAfterAnEqualsSign", {"--password=secret"}, ceOk, ""},
        AccessCodeCase{"Missing", {}, cePairing, "asks for an access code: give it with --access-code"},
        AccessCodeCase{"Wrong", {"--access-code", "Secret"}, cePairing, "wrong access code for the desktop at 127.0.0.1:"},
        AccessCodeCase{"WrongByTheOlderName", {"--password", "Secret"}, cePairing,
                       "wrong access code for the desktop at 127.0.0.1:"}),
    [](const testing::TestParamInfo<AccessCodeCase>& Info) { return Info.param.Name; });

// What the desktop refuses, it refuses with a reason for people, and zelvane-cast prints that reason:
// a connection the desktop will not take (a full room) ends the run with status 4 before anything is
// sent; an action it will not take (its drawing paused) ends it with status 5, whichever command sent
// it.
struct RefusalCase {
    std::string Name;
    std::vector<std::string> Command; // the arguments before --host and the script
    QString ConnectionRefusal;        // empty: the connection is taken
    QString ActionRefusal;            // empty: every action is taken
    int Status;
    std::string Message;
};

class CastRefusal : public CastNetworkTest, public testing::WithParamInterface<RefusalCase> {
protected:
    // The refusal of actions is set before the desktop starts, so its threads never see the fields
    // change. Connections are refused through a call on the running desktop, and an empty reason
    // leaves them accepted.
    void SetUp() override {
        if (!GetParam().ActionRefusal.isEmpty()) {
            fDesktop.RefuseHint = QStringLiteral("SceneUpdate");
            fDesktop.RefuseReason = GetParam().ActionRefusal;
        }
        CastNetworkTest::SetUp();
        fDesktop.RefuseConnections(GetParam().ConnectionRefusal);
    }
};

TEST_P(CastRefusal, PrintsTheDesktopsReason) {
    std::vector<std::string> args = GetParam().Command;
    args.insert(args.end(), {"--host", Host()});
    // Clear takes no file argument, so a script is added for send alone. It has two actions, which
    // lets the test show that the run stops at the first refusal.
    if (args.front() == "send")
        args.push_back(File("d.zas", "undo\nundo\n"));
    const TRun run = Run(args);
    EXPECT_EQ(run.Status, GetParam().Status);
    // Standard error is compared as a whole, so any extra line, such as a second error for the
    // same refusal, fails the test.
    EXPECT_EQ(run.Err, "zelvane-cast: the desktop at 127.0.0.1:" + std::to_string(fDesktop.TcpPort()) + " " +
                           GetParam().Message + "\n");
    EXPECT_EQ(fDesktop.ReceivedCount(), 0u);
}

// The expected messages below repeat these words literally, so the two have to be changed
// together.
const QString FullRoom = QStringLiteral("This desktop is full: 64 people are drawing");
const QString Paused = QStringLiteral("drawing is paused");

// A refusal of send names the script line, while clear has no script and so no line to name. The
// count is 0 because the very first action is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, CastRefusal,
    testing::Values(
        RefusalCase{"SendToAFullRoom", {"send"}, FullRoom, {}, cePairing,
                    "refused the connection: This desktop is full: 64 people are drawing"},
        RefusalCase{"ClearInAFullRoom", {"clear"}, FullRoom, {}, cePairing,
                    "refused the connection: This desktop is full: 64 people are drawing"},
        // Hostile words reach the terminal as plain text.
        RefusalCase{"ReasonWithAnEscape", {"clear"}, QStringLiteral("Full\x1b[2J"), {}, cePairing,
                    "refused the connection: Full\uFFFD[2J"},
        RefusalCase{"SendWhilePaused", {"send"}, {}, Paused, ceLost,
                    "did not take the action on line 1 (drawing is paused) after 0 actions were delivered"},
        RefusalCase{"ClearWhilePaused", {"clear"}, {}, Paused, ceLost,
                    "did not take the action (drawing is paused) after 0 actions were delivered"},
        RefusalCase{"SendToAFullDrawing", {"send"}, {}, QStringLiteral("the drawing is full: undo or clear to draw on"),
                    ceLost,
                    "did not take the action on line 1 (the drawing is full: undo or clear to draw on) after 0 "
                    "actions were delivered"}),
    [](const testing::TestParamInfo<RefusalCase>& Info) { return Info.param.Name; });

// The zelvane-cast program prints its own messages only: what the libraries log (here the tethering
// library's word on a pairing proof that does not hold, as the access code is wrong) reaches standard
// error with --verbose, or where QT_LOGGING_RULES turns it on, and not otherwise.
struct LoggingCase {
    std::string Name;
    QStringList Options;
    QString Rules; // QT_LOGGING_RULES, empty: unset
    bool Logged;
};

class CastLogging : public CastNetworkTest, public testing::WithParamInterface<LoggingCase> {
protected:
    QString DesktopPassword() const override { return QStringLiteral("secret"); }
};

// Starts the real program, unlike the other tests: Qt reads its logging variables from the
// environment of the process and writes log lines to the real standard error, which the string
// streams of Run would not catch.
TEST_P(CastLogging, LibraryLinesOnlyWhenAskedFor) {
    QProcess cast;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Both variables are removed so that the settings of whoever runs the tests do not matter.
    // Logging rules would change which lines appear, and a message pattern would change the prefix
    // the test searches for.
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    environment.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    if (!GetParam().Rules.isEmpty())
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), GetParam().Rules);
    cast.setProcessEnvironment(environment);
    QStringList args = {QStringLiteral("send"), QStringLiteral("--host"), QString::fromStdString(Host()),
                        QStringLiteral("--access-code"), QStringLiteral("guess")};
    args += GetParam().Options;
    args.append(QString::fromStdString(File("d.zas", "undo\n")));
    cast.start(QStringLiteral(ZELVANE_CAST_BINARY), args);
    // Also fails when the program could not be started at all, before its exit code is looked at.
    ASSERT_TRUE(cast.waitForFinished(60'000));
    EXPECT_EQ(cast.exitCode(), cePairing);
    const QStringList lines = QString::fromUtf8(cast.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
    const std::string own = "zelvane-cast: wrong access code for the desktop at 127.0.0.1:" +
                            std::to_string(fDesktop.TcpPort());
    ASSERT_FALSE(lines.isEmpty());
    // The tool's own message comes last, after whatever the library logged, so it is the line a
    // user is left with.
    EXPECT_EQ(lines.last().toStdString(), own);
    const auto fromLibrary = std::count_if(lines.begin(), lines.end(), [](const QString& Line) {
        return Line.startsWith(QStringLiteral("zelvane.tethering: the pairing proof of"));
    });
    // With logging on, other library lines are allowed too, so at least one matching line is
    // enough. With it off, the tool's own message must be the sole line.
    if (GetParam().Logged)
        EXPECT_GE(fromLibrary, 1) << lines.join(u'\n').toStdString();
    else
        EXPECT_EQ(lines.size(), 1) << lines.join(u'\n').toStdString();
}

// The last case combines --verbose with a rule that turns the categories off: the environment has
// to win over the option.
INSTANTIATE_TEST_SUITE_P(
    Cases, CastLogging,
    testing::Values(LoggingCase{"Quiet", {}, {}, false},
                    LoggingCase{"Verbose", {QStringLiteral("--verbose")}, {}, true},
                    LoggingCase{"RulesFromTheEnvironment", {}, QStringLiteral("zelvane.tethering.info=true"), true},
                    // The user's rules may turn categories on, and off too.
                    LoggingCase{"VerboseLessTheUsersRules", {QStringLiteral("--verbose")},
                                QStringLiteral("zelvane.*=false"), false}),
    [](const testing::TestParamInfo<LoggingCase>& Info) { return Info.param.Name; });

int main(int argc, char** argv) {
    // The tethering threads run event loops, which need an application object.
    QCoreApplication application(argc, argv);
    // Takes the test framework's own options out of argv, and has to run before the tests are
    // started. The application object above stays alive until they have finished.
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
