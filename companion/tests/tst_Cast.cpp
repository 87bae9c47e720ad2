// zelvane-cast run in-process on real files: the three commands, their streams, and the exit status
// for every way a command line or an input can be wrong.
#include "companion/cast/CastCommands.h"

#include <QImage>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct TRun {
    int Status = -1;
    std::string Out;
    std::string Err;
};

class CastTest : public testing::Test {
protected:
    void SetUp() override {
        fDir = fs::temp_directory_path() /
               ("tst_Cast-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(fDir);
    }
    void TearDown() override { fs::remove_all(fDir); }

    TRun Run(std::vector<std::string> Args, const std::string& Stdin = {}) {
        std::istringstream in(Stdin);
        std::ostringstream out;
        std::ostringstream err;
        TCastIo io{in, out, err};
        TRun run;
        run.Status = RunCast(Args, io);
        run.Out = out.str();
        run.Err = err.str();
        return run;
    }

    std::string File(const std::string& Name, const std::string& Content) {
        const fs::path path = fDir / Name;
        std::ofstream(path, std::ios::binary) << Content;
        return path.string();
    }

    std::string Path(const std::string& Name) const { return (fDir / Name).string(); }

    static std::string Read(const std::string& Path) {
        std::ifstream file(Path, std::ios::binary);
        std::ostringstream bytes;
        bytes << file.rdbuf();
        return bytes.str();
    }

    fs::path fDir;
};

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
    std::string Name;
    std::vector<std::string> Args;
    std::string Message;
};

class CastUsage : public CastTest, public testing::WithParamInterface<UsageCase> {};

TEST_P(CastUsage, ExitsWithTwoAndSaysWhy) {
    const TRun run = Run(GetParam().Args);
    EXPECT_EQ(run.Status, ceUsage);
    EXPECT_NE(run.Err.find(GetParam().Message), std::string::npos) << run.Err;
    EXPECT_TRUE(run.Out.empty());
}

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
                    UsageCase{"SizeNegative", {"render", "--size", "-5x5", "a", "b"}, "--size expects WxH"}),
    [](const testing::TestParamInfo<UsageCase>& Info) { return Info.param.Name; });

TEST_F(CastTest, HelpForTheToolAndEachCommand) {
    const TRun tool = Run({"--help"});
    EXPECT_EQ(tool.Status, ceOk);
    for (const char* command : {"render", "encode", "decode"}) {
        EXPECT_NE(tool.Out.find(command), std::string::npos) << command;
        const TRun help = Run({command, "--help"});
        EXPECT_EQ(help.Status, ceOk);
        EXPECT_EQ(help.Out.rfind(std::string("usage: zelvane-cast ") + command, 0), 0u) << help.Out;
    }
}

// ---------------------------------------------------------------- render

TEST_F(CastTest, RenderPaintsTheScriptAtTheGivenSize) {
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
    const auto argb = image.convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(argb.pixel(2, 2), 0x80102030u); // the translucent background kept exactly
    EXPECT_EQ(argb.pixel(5, 7), 0xFFFFFFFFu);
    EXPECT_EQ(argb.pixel(5, 8), 0xFFFFFFFFu);
    EXPECT_EQ(argb.pixel(16, 2), 0xFFFF0000u); // pixel column 16 lies right of x = 16: half covered
}

TEST_F(CastTest, RenderDefaultsTo640x480AndWritesStandardOutput) {
    const TRun run = Run({"render", "-", "-"}, "back #FF00FF00\n");
    ASSERT_EQ(run.Status, ceOk) << run.Err;
    QImage image;
    ASSERT_TRUE(image.loadFromData(QByteArray::fromStdString(run.Out), "PNG"));
    EXPECT_EQ(image.size(), QSize(640, 480));
    EXPECT_EQ(image.pixel(639, 479), 0xFF00FF00u);
}

TEST_F(CastTest, AScriptWithErrorsWritesNothing) {
    const std::string script = File("bad.zas", "line 0,0 1,1\nstroke red\nwidth -1\n");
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
    const TRun fromStdin = Run({"encode", "-", "-"}, "undo\nredo\n");
    EXPECT_EQ(fromStdin.Status, ceBadInput);
    EXPECT_TRUE(fromStdin.Out.empty());
    EXPECT_NE(fromStdin.Err.find("<stdin>:2: "), std::string::npos) << fromStdin.Err;
}

TEST_F(CastTest, MissingOrUnwritableFilesAreBadInput) {
    EXPECT_EQ(Run({"render", Path("none.zas"), Path("o.png")}).Status, ceBadInput);
    EXPECT_EQ(Run({"decode", Path("none.bin")}).Status, ceBadInput);
    const std::string script = File("s.zas", "undo\n");
    const TRun run = Run({"encode", script, Path("no/such/dir/o.bin")});
    EXPECT_EQ(run.Status, ceBadInput);
    EXPECT_NE(run.Err.find("cannot write"), std::string::npos) << run.Err;
}

// ---------------------------------------------------------------- encode and decode

TEST_F(CastTest, EncodeWritesEachActionsStreamInOrder) {
    const TRun run = Run({"encode", "-", "-"}, "stroke #FF0000FF\nwait 5\nline 0.25,0.5 1,0\n");
    ASSERT_EQ(run.Status, ceOk) << run.Err;
    const std::string expected("\x03\0\0\0\xFF\0\0\xFF\0\0\0\0"
                               "\x01\0\0\0\0\0\0\0\x02\0\0\0\0\0\x80\x3E\0\0\0\x3F\0\0\x80\x3F\0\0\0\0",
                               40);
    EXPECT_EQ(run.Out, expected);
}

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
    EXPECT_EQ(again.Out, Read(Path("every.bin")));
}

TEST_F(CastTest, DecodeOfAnEmptyStreamPrintsNothing) {
    const TRun run = Run({"decode", "-"}, "");
    EXPECT_EQ(run.Status, ceOk);
    EXPECT_TRUE(run.Out.empty());
}

struct TruncatedCase {
    std::string Name;
    std::string File;
    std::string Message;
};

class CastTruncated : public CastTest, public testing::WithParamInterface<TruncatedCase> {};

// Each malformed stream follows one good action, which is printed before the error.
TEST_P(CastTruncated, ReportsTheOffsetAfterPrintingWhatCameBefore) {
    const std::string bad = Read(std::string(ZELVANE_MALFORMED_DIR) + "/" + GetParam().File);
    ASSERT_FALSE(bad.empty());
    const std::string undo("\x05\0\0\0\0\0\0\0\0\0\0\0", 12);
    const std::string input = File("in.bin", undo + bad);
    const TRun run = Run({"decode", input});
    EXPECT_EQ(run.Status, ceBadInput);
    EXPECT_EQ(run.Out, "undo\n");
    EXPECT_NE(run.Err.find(input + ": truncated action at byte offset 12: " + GetParam().Message), std::string::npos)
        << run.Err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CastTruncated,
    testing::Values(TruncatedCase{"Header", "truncated-header.bin", "it needs a header of 12 bytes, only 3 left"},
                    TruncatedCase{"Point", "truncated-point.bin", "it needs 28 bytes for 2 points, only 24 left"},
                    TruncatedCase{"HugeCount", "huge-count.bin",
                                  "it needs 34359738372 bytes for 4294967295 points, only 12 left"}),
    [](const testing::TestParamInfo<TruncatedCase>& Info) { return Info.param.Name; });
