/*
 * Runs one command line in-process. RunCast finds the first argument in the table that Commands
 * builds, SplitArgs sorts the rest into options and file arguments, and the table entry's own
 * function does the work. The render, encode and decode commands live here and move whole files
 * through ReadAll and WriteAll, where "-" means the streams in TCastIo; the network commands join
 * the same table and borrow LoadScript, WritePicture and the error helpers. Failures are printed
 * on Io.Err and travel back as an exit status. The command table and Qt's logging filter rules are
 * the state that outlives a run.
 */
#include "companion/cast/CastCommands.h"

#include "companion/cast/CastArgs.h"
#include "companion/cast/CastNetwork.h"

#include "companion/ActionScript.h"
#include "platform/Version.h"
#include "platform/QtCanvas.h"
#include "scene/uScene.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QLoggingCategory>
#include <QPainter>
#include <QSaveFile>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>

namespace {

constexpr std::string_view Program = CastProgram;
constexpr int DefaultWidth = 640;
constexpr int DefaultHeight = 480;
// Past this a side is more likely a typo than a picture, and the image would not fit in memory.
constexpr int MaxSide = 16384;
// A script with hundreds of errors is probably not a script; the first few say what is wrong.
constexpr std::size_t MaxErrorsShown = 20;

} // namespace

// A null Command means that no command was recognised yet: the usage line is left out and the hint
// points to the help of the whole tool instead of one command's.
int UsageError(const TCommand* Command, std::string_view Message, TCastIo& Io) {
    const std::string name = Command ? std::string(Program) + " " + std::string(Command->Name) : std::string(Program);
    Io.Err << name << ": " << Message << "\n";
    if (Command)
        Io.Err << "usage: " << Program << " " << Command->Usage << "\n";
    Io.Err << "Try '" << name << " --help'.\n";
    return ceUsage;
}

// Hands Status back unchanged, so a caller can print the message and leave in a single return
// statement.
int Fail(std::string_view Message, TCastIo& Io, int Status) {
    Io.Err << Program << ": " << Message << "\n";
    return Status;
}

// For messages only. ReadAll has to be given the raw path, because it recognises standard input by
// comparing with "-".
std::string DisplayName(const std::string& Path) {
    return Path == "-" ? "<stdin>" : Path;
}

namespace {

int BadInput(std::string_view Message, TCastIo& Io) {
    return Fail(Message, Io, ceBadInput);
}

// Reads a whole file, or standard input for "-".
std::optional<std::string> ReadAll(const std::string& Path, TCastIo& Io, std::string& Error) {
    if (Path == "-") {
        // Stream buffer iterators copy each byte as it is. Formatted reading would skip whitespace
        // and so damage the binary action streams that decode takes from a pipe.
        std::string bytes{std::istreambuf_iterator<char>(Io.In), std::istreambuf_iterator<char>()};
        if (Io.In.bad()) {
            Error = "cannot read standard input";
            return std::nullopt;
        }
        return bytes;
    }
    // Binary mode because decode reads action streams through here too; text mode would translate
    // line ends on Windows.
    std::ifstream file(Path, std::ios::binary);
    if (!file) {
        Error = "cannot read " + Path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream bytes;
    // An empty file makes this insertion set the fail bit of bytes, not of file. That bit is not
    // tested, so an empty file comes back as an empty string and not as an error.
    bytes << file.rdbuf();
    if (file.bad()) {
        Error = "cannot read " + Path;
        return std::nullopt;
    }
    // Calling str() on an rvalue moves the buffer out, which spares a second copy of the whole
    // file.
    return std::move(bytes).str();
}

// Writes all of Bytes to a file, or standard output for "-". A file is replaced only once every
// byte is written, so a failed run leaves what was there before.
bool WriteAll(const std::string& Path, std::string_view Bytes, TCastIo& Io, std::string& Error) {
    if (Path == "-") {
        Io.Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
        // Flushed before the stream is tested, so that an error which only shows when buffered
        // bytes go out is still reported here.
        Io.Out.flush();
        if (!Io.Out)
            Error = "cannot write standard output";
        return static_cast<bool>(Io.Out);
    }
    QSaveFile file(QString::fromLocal8Bit(Path.data(), static_cast<qsizetype>(Path.size())));
    // The order matters: commit() is what puts the finished temporary file in the place of Path,
    // so it may run only after the open and a complete write. When an earlier step fails, the
    // QSaveFile is destroyed uncommitted and discards its temporary file.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(Bytes.data(), static_cast<qint64>(Bytes.size())) != static_cast<qint64>(Bytes.size()) ||
        !file.commit()) {
        Error = "cannot write " + Path + ": " + file.errorString().toStdString();
        return false;
    }
    return true;
}

} // namespace

// Prints whatever went wrong itself, so a caller that gets nothing back returns ceBadInput without
// a message of its own. Consequence completes the sentence "nothing was ...": render and encode
// pass "written", the send command passes "sent".
std::optional<TScript> LoadScript(const std::string& Path, TCastIo& Io, std::string_view Consequence) {
    std::string error;
    const auto text = ReadAll(Path, Io, error);
    if (!text) {
        BadInput(error, Io);
        return std::nullopt;
    }
    TScript script = ParseActionScript(*text, DisplayName(Path));
    if (script.Ok())
        return script;
    // With 25 errors the loop prints the first 20 and the line after it says "... and 5 more
    // errors"; with 20 or fewer that line is left out.
    const std::size_t shown = std::min(script.Errors.size(), MaxErrorsShown);
    for (std::size_t i = 0; i < shown; ++i)
        Io.Err << script.Errors[i].ToString() << "\n";
    if (shown < script.Errors.size())
        Io.Err << "... and " << script.Errors.size() - shown << " more errors\n";
    Io.Err << Program << ": " << DisplayName(Path) << " has errors; nothing was " << Consequence << "\n";
    return std::nullopt;
}

namespace {

// from_chars takes no leading space or plus sign and stops at the first character that is no
// digit, so comparing end with the end of Text is what refuses "640px". "-5" does parse and is
// then refused by the lower bound, and a number too big for an int is refused through ec.
std::optional<int> ParseSide(std::string_view Text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
    if (Text.empty() || ec != std::errc{} || end != Text.data() + Text.size() || value < 1 || value > MaxSide)
        return std::nullopt;
    return value;
}

} // namespace

// Drawing is the size the scene was drawn for. Without it, or when it equals the picture's size,
// the scene is painted straight onto the image; otherwise it goes through a second image that is
// scaled into place. The PNG is encoded in memory first, so a failed encoding leaves the output
// file untouched.
int WritePicture(TScene& Scene, int Width, int Height, const std::string& Path, TCastIo& Io,
                 std::optional<std::pair<int, int>> Drawing) {
    // Not premultiplied: a translucent background reaches the PNG exactly as the scene holds it.
    QImage image(Width, Height, QImage::Format_ARGB32);
    // Sizes from the command line have passed ParseSide, but the save command hands over the
    // surface size the desktop reported. A size that is not positive or cannot be allocated gives
    // a null image and ends here.
    if (image.isNull())
        return BadInput("cannot make a " + std::to_string(Width) + "x" + std::to_string(Height) + " image", Io);
    if (!Drawing || (Drawing->first == Width && Drawing->second == Height)) {
        TQtCanvas canvas(image);
        Scene.Render(canvas, {0.0f, 0.0f, static_cast<float>(Width), static_cast<float>(Height)});
    } else {
        // As the desktop shows a drawing on a surface of another size: drawn at its own size in device
        // pixels of the scale it is shown at, placed whole and centred, the margins around it.
        const auto [drawingWidth, drawingHeight] = *Drawing;
        const TRectF place = DrawingPlace(Width, Height, drawingWidth, drawingHeight);
        // Taken from the width alone, since the drawing is scaled uniformly. For a 320x240 drawing
        // whose place is 640 wide the scale is 2, and picture becomes 640x480 pixels.
        const double scale = double(place.Right - place.Left) / drawingWidth;
        // Rounded up so that a partly covered last column or row still has pixels: 101 units at
        // scale 1.5 are 151.5 pixels, and picture gets 152.
        QImage picture(int(std::ceil(drawingWidth * scale)), int(std::ceil(drawingHeight * scale)),
                       TQtCanvas::PreferredImageFormat);
        // With this ratio painting on picture is measured in the drawing's units but done at the
        // final resolution, so lines are drawn at their shown width and not enlarged from a
        // smaller raster.
        picture.setDevicePixelRatio(scale);
        // A new QImage has undefined pixels; without this, whatever the scene leaves unpainted
        // would show noise.
        picture.fill(Qt::transparent);
        {
            // The inner scope destroys the canvas before picture serves as the source of drawImage
            // below.
            TQtCanvas canvas(picture);
            Scene.Render(canvas, {0.0f, 0.0f, static_cast<float>(drawingWidth), static_cast<float>(drawingHeight)});
        }
        // Fills the whole image, not just the margins. The picture is then blended over it, so a
        // translucent background shows this colour through, whereas the direct branch keeps the
        // translucency in the PNG.
        image.fill(QColor::fromRgba(DrawingMarginColor));
        QPainter painter(&image);
        const TRectF pixels = DrawingPixels(place);
        // Must be set before translate and scale: a clip rectangle is read in the coordinates in
        // force at that moment, and this one is in image pixels.
        painter.setClipRect(QRectF(QPointF(pixels.Left, pixels.Top), QPointF(pixels.Right, pixels.Bottom)));
        painter.translate(place.Left, place.Top);
        // drawImage divides the size of picture by its device pixel ratio, and this scale
        // multiplies it back. In the example above 640 pixels count as 320 units and cover 640
        // pixels again, so nothing is resampled to another size.
        painter.scale(scale, scale);
        painter.drawImage(QPointF(0, 0), picture);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return BadInput("cannot encode the picture as PNG", Io);

    std::string error;
    if (!WriteAll(Path, std::string_view(png.constData(), static_cast<std::size_t>(png.size())), Io, error))
        return BadInput(error, Io);
    return ceOk;
}

namespace {

// RunCast has checked that there are exactly two file arguments, so both are indexed without a
// test. A bad --size is reported before the script is read, a bad --drawing only once the script
// has loaded.
int RunRender(const TCommand& Command, const TArgs& Args, TCastIo& Io) {
    int width = DefaultWidth;
    int height = DefaultHeight;
    if (const std::string* size = Args.Option("--size")) {
        // Splits at the first lowercase x: "800x600" gives "800" and "600". Without an x both
        // halves are empty and refused, and "1x2x3" fails because ParseSide does not accept "2x3".
        const auto x = size->find('x');
        const auto w = x == std::string::npos ? std::nullopt : ParseSide(std::string_view(*size).substr(0, x));
        const auto h = x == std::string::npos ? std::nullopt : ParseSide(std::string_view(*size).substr(x + 1));
        if (!w || !h)
            return UsageError(&Command,
                              "--size expects WxH, each from 1 to " + std::to_string(MaxSide) + ", found '" + *size + "'",
                              Io);
        width = *w;
        height = *h;
    }
    const auto script = LoadScript(Args.Positional[0], Io, "written");
    if (!script)
        return ceBadInput;

    std::optional<std::pair<int, int>> drawing;
    if (const std::string* size = Args.Option("--drawing")) {
        const auto x = size->find('x');
        const auto w = x == std::string::npos ? std::nullopt : ParseSide(std::string_view(*size).substr(0, x));
        const auto h = x == std::string::npos ? std::nullopt : ParseSide(std::string_view(*size).substr(x + 1));
        if (!w || !h)
            return UsageError(&Command,
                              "--drawing expects WxH, each from 1 to " + std::to_string(MaxSide) + ", found '" + *size +
                                  "'",
                              Io);
        drawing = std::pair(*w, *h);
    }

    TScene scene;
    for (const TScriptItem& item : script->Items)
        if (item.Kind == TScriptItemKind::Action)
            scene.AddAction(item.Action);
    return WritePicture(scene, width, height, Args.Positional[1], Io, drawing);
}

// Collects all actions in memory and writes them in one go, so a script with errors never touches
// the output. A script with nothing but pauses gives an empty stream, which RunDecode takes as
// zero actions and a success.
int RunEncode(const TCommand&, const TArgs& Args, TCastIo& Io) {
    const std::string& path = Args.Positional[0];
    const auto script = LoadScript(path, Io, "written");
    if (!script)
        return ceBadInput;
    TMemoryStream stream;
    for (const TScriptItem& item : script->Items) {
        if (item.Kind != TScriptItemKind::Action)
            continue;
        const std::uint64_t data = item.Action.Data;
        // What a reader gets back: the low 32 bits, sign-extended. 0xFFFFFFFF becomes -1 as a
        // 32-bit integer and then 0xFFFFFFFFFFFFFFFF.
        const auto travels = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(data)));
        // Data whose upper half is zero passes without a warning, and so does a sign-extended
        // negative number, which comes back whole. 0x100000005 is warned about, because it reads
        // back as 5.
        if (data >> 32 != 0 && data != travels)
            Io.Err << DisplayName(path) << ":" << item.Line
                   << ": warning: only the low 32 bits of the data travel in the stream; it will read back as "
                   << travels << "\n";
        TScene::ActionToStream(item.Action, stream);
    }
    const auto& bytes = stream.Bytes();
    std::string error;
    if (!WriteAll(Args.Positional[1],
                  std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), Io, error))
        return BadInput(error, Io);
    return ceOk;
}

// Reads the whole input first but prints action by action, so the lines before a truncated action
// are already out when the error is reported.
int RunDecode(const TCommand&, const TArgs& Args, TCastIo& Io) {
    const std::string& path = Args.Positional[0];
    std::string error;
    const auto bytes = ReadAll(path, Io, error);
    if (!bytes)
        return BadInput(error, Io);

    TMemoryStream stream(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    TSceneAction action;
    while (stream.Remaining() > 0) {
        // Position and remainder are noted before the read, because the message has to name where
        // the action starts, whatever a failed read does to the position.
        const std::int64_t offset = stream.Position();
        const std::int64_t left = stream.Remaining();
        if (!TScene::ActionFromStream(action, stream)) {
            // Pushes the decoded lines out before the error is printed, so the two keep their
            // order when both streams end in the same terminal.
            Io.Out.flush();
            std::string need = "a header of " + std::to_string(TScene::HeaderSize) + " bytes";
            // Only with a complete header can the point count be read to say how many bytes the
            // action needs. With less than that, the bytes read below could lie past the end of
            // the input, so the message asks for the header alone.
            if (left >= TScene::HeaderSize) {
                const auto* header = reinterpret_cast<const std::uint8_t*>(bytes->data()) + offset;
                // The point count sits in header bytes 8 to 11, lowest byte first: 00 01 00 00 is
                // 256. Working in 64 bits keeps the size computed from a huge count from wrapping
                // around.
                const std::uint64_t count = std::uint64_t{header[8]} | std::uint64_t{header[9]} << 8 |
                                            std::uint64_t{header[10]} << 16 | std::uint64_t{header[11]} << 24;
                need = std::to_string(TScene::HeaderSize + TScene::PointSize * count) + " bytes for " +
                       std::to_string(count) + " points";
            }
            return BadInput(DisplayName(path) + ": truncated action at byte offset " + std::to_string(offset) +
                                ": it needs " + need + ", only " + std::to_string(left) + " left",
                            Io);
        }
        Io.Out << ActionToScriptLine(action) << "\n";
    }
    Io.Out.flush();
    // Tested after the flush, so output that could not be written, on a full disk for instance,
    // does not end as a success.
    return Io.Out ? ceOk : BadInput("cannot write standard output", Io);
}

const std::vector<TCommand>& Commands() {
    // Built on the first call and kept, so references to entries stay valid for the whole run. In
    // each entry the first list holds the options that take a value, the second those that take
    // none, and the number after them is the exact count of file arguments. SplitArgs goes by
    // these lists, so an option missing from them is refused before the command runs.
    static const std::vector<TCommand> commands = {
        {"render", "render [--size WxH] [--drawing WxH] SCRIPT OUT.png", "paint a script to a PNG picture",
         "Applies every action of SCRIPT to a new scene, in order, and paints the scene on a WxH picture\n"
         "(default 640x480), the way the desktop paints its window. Pauses are ignored. With --drawing,\n"
         "the drawing has that size of its own, as the desktop's has the size its surface had first: it is\n"
         "shown whole on the picture, scaled uniformly with its line widths and centred, with dark grey\n"
         "(#FF303030) margins, as the desktop shows it on a window of another shape.\n",
         {"--size", "--drawing"}, {}, 2, RunRender},
        {"encode", "encode SCRIPT OUT.bin", "write a script as scene action streams",
         "Writes the scene action stream of each action of SCRIPT, one after another, to OUT.bin.\n"
         "Pauses are ignored. Only the low 32 bits of an action's data travel in a stream.\n",
         {}, {}, 2, RunEncode},
        {"decode", "decode IN.bin", "print scene action streams as a script",
         "Reads scene action streams one after another until the end of IN.bin and prints them as a\n"
         "script on standard output. A truncated last action is an error, reported with its byte offset\n"
         "after the actions before it have been printed.\n",
         {}, {}, 1, RunDecode},
        // The network commands: their options and what they print are in CastNetwork.cpp.
        {"list", "list [--timeout S] [--host HOST[:PORT]]... [--group G] [--text T]", "find desktops on the network",
         ListDetails, DiscoveryOptions, {}, 0, RunList},
        {"send",
         "send [--to NAME|ID|HOST] [--access-code CODE] [--rate N] [--delay-from-script] [--live] [discovery options] "
         "SCRIPT",
         "draw a script on a desktop", SendDetails, SendOptions, SendFlags, 1, RunSend},
        {"clear", "clear [--to NAME|ID|HOST] [--access-code CODE] [discovery options]", "send a clear, which takes back only this run's own work",
         ClearDetails, ConnectOptions, {}, 0, RunClear},
        {"unpair", "unpair [--to NAME|ID|HOST] [--access-code CODE] [discovery options]",
         "pair and end the pairing, which takes this run's work away", UnpairDetails, ConnectOptions, {}, 0, RunUnpair},
        {"save", "save [--to NAME|ID|HOST] [--access-code CODE] [discovery options] OUT.png",
         "write the desktop's current picture", SaveDetails, ConnectOptions, {}, 1, RunSave},
        {"watch", "watch [--to NAME|ID|HOST] [--access-code CODE] [--for S] [discovery options]",
         "print each change of the desktop's drawing as it happens", WatchDetails, WatchOptions, {}, 0, RunWatch},
        {"bench", "bench [--to NAME|ID|HOST] [--count N] [--points P] [--in-flight K] [discovery options]",
         "measure actions per second and latency", BenchDetails, BenchOptions, {}, 0, RunBench},
    };
    return commands;
}

void PrintToolHelp(std::ostream& Out) {
    Out << "usage: " << Program << " COMMAND [ARGS]\n\n"
        << "The Zelvane companion on the command line.\n\nCommands:\n";
    // A command name may have at most 10 characters: the subtraction is unsigned, and a longer
    // name would ask for an enormous string of spaces. "render" gets 4, "list" gets 6.
    for (const TCommand& command : Commands())
        Out << "  " << command.Name << std::string(10 - command.Name.size(), ' ') << command.Summary << "\n";
    Out << "\nA file name of - means standard input or output.\n"
        << "Run '" << Program << " COMMAND --help' for a command's arguments, '" << Program
        << " --version' for the version.\n\n"
        << "--verbose, which every command takes, also prints the libraries' log (Qt logging categories\n"
        << "zelvane.*: why a connection ended, say) on standard error; without it they print nothing, unless\n"
        << "QT_LOGGING_RULES turns some on (QT_LOGGING_RULES=zelvane.tethering.info=true, say).\n\n"
        << "Exit status: 0 on success, 1 on bad input, 2 on a wrong command line, 3 when no desktop was found,\n"
        << "4 when the desktop refused to pair or to take the connection, 5 when the connection failed or was\n"
        << "lost.\n";
}

// Looks through the options with a value only; one listed under FlagOptions is not found here.
bool Takes(const TCommand& Command, std::string_view Option) {
    return std::find(Command.ValueOptions.begin(), Command.ValueOptions.end(), Option) != Command.ValueOptions.end();
}

void PrintCommandHelp(const TCommand& Command, std::ostream& Out) {
    Out << "usage: " << Program << " " << Command.Usage << "\n\n" << Command.Details;
    // The option lists decide which shared help texts are added, so a command that gains --host or
    // --to in the table gets the matching help with it.
    if (Takes(Command, "--host"))
        Out << DiscoveryHelp;
    if (Takes(Command, "--to"))
        Out << ConnectHelp;
    // --verbose stands in no option list, as SplitArgs handles it for every command, so its help
    // is added here. The empty line is needed only when no discovery help came before.
    Out << (Takes(Command, "--host") ? "" : "\n")
        << "  --verbose          also print the libraries' log (Qt logging categories zelvane.*) on standard\n"
        << "                     error; without it only QT_LOGGING_RULES turns any on\n";
    if (Command.Positional > 0)
        Out << "\nA file name of - means standard input or output.\n";
}

// The option an argument's name stands for: itself, or the one an older spelling names.
std::string_view Canonical(std::string_view Name) {
    // A name without an alias comes back as it was, a view of the caller's own text, so the result
    // must not outlive Name; SplitArgs copies it into a string at once. Unknown names pass through
    // too and are refused there.
    for (const auto& [alias, option] : OptionAliases)
        if (Name == alias)
            return option;
    return Name;
}

// Splits a command's arguments into options and positional arguments. Returns an error message.
std::optional<std::string> SplitArgs(const TCommand& Command, std::span<const std::string> Raw, TArgs& Args) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < Raw.size(); ++i) {
        const std::string& arg = Raw[i];
        // A lone "-" is a file argument, as it stands for a standard stream. After "--" everything
        // is one, so a file called -x can be given as "-- -x".
        if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
            Args.Positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after --help, so a wrong option later on the line still ends in a
            // usage error and not in the help text.
            Args.Help = true;
            continue;
        }
        if (arg == "--verbose") {
            Args.Verbose = true;
            continue;
        }
        // Splits at the first equals sign, so a value may contain more of them; without one,
        // substr takes the whole argument. typed keeps the user's spelling for the messages, while
        // name is the canonical one that is matched and stored.
        const auto equals = arg.find('=');
        const std::string typed = arg.substr(0, equals);
        const std::string name(Canonical(typed));
        if (std::find(Command.FlagOptions.begin(), Command.FlagOptions.end(), name) != Command.FlagOptions.end()) {
            if (equals != std::string::npos)
                return "option '" + typed + "' takes no value";
            // Flags go into the same list as options with values, with an empty string as their
            // value.
            Args.Options.emplace_back(name, std::string());
            continue;
        }
        if (std::find(Command.ValueOptions.begin(), Command.ValueOptions.end(), name) == Command.ValueOptions.end())
            return "unknown option '" + typed + "'";
        // Both "--size=800x600" and "--size 800x600" work. In the second form the next argument is
        // taken as the value whatever it looks like, even when it starts with a dash, and ++i
        // keeps it from being parsed again. A repeated option is appended, not replaced, which
        // lets --host be given several times.
        if (equals != std::string::npos)
            Args.Options.emplace_back(name, arg.substr(equals + 1));
        else if (i + 1 < Raw.size())
            Args.Options.emplace_back(name, Raw[++i]);
        else
            return "option '" + typed + "' needs a value";
    }
    return std::nullopt;
}

} // namespace

// Stages run in a fixed order: tool-wide help and version, command lookup, option parsing, log
// rules, command help, file count, and at last the command. A wrong command line is thus refused
// before any file is opened or any desktop is looked for.
int RunCast(const std::vector<std::string>& Args, TCastIo& Io) {
    if (Args.empty())
        return UsageError(nullptr, "expected a command", Io);
    const std::string& name = Args[0];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintToolHelp(Io.Out);
        return ceOk;
    }
    if (name == "--version") {
        Io.Out << Program << " " << ZelvaneVersion << "\n";
        return ceOk;
    }
    const auto& commands = Commands();
    const auto command = std::find_if(commands.begin(), commands.end(), [&](const TCommand& C) { return C.Name == name; });
    if (command == commands.end())
        return UsageError(nullptr, "unknown command '" + name + "'", Io);

    TArgs args;
    if (const auto error = SplitArgs(*command, std::span(Args).subspan(1), args))
        return UsageError(&*command, *error, Io);
    // The libraries' lines would come before this program's own message and bury it.
    QLoggingCategory::setFilterRules(args.Verbose ? QString() : QString::fromLatin1(QuietLibraryRules));
    // Comes before the count of file arguments, so that "render --help" works without naming any
    // files.
    if (args.Help) {
        PrintCommandHelp(*command, Io.Out);
        return ceOk;
    }
    // The commands index Positional without checking, so the count has to match exactly before one
    // of them is called.
    if (args.Positional.size() != command->Positional)
        return UsageError(&*command,
                          "expected " + std::to_string(command->Positional) + " file arguments, found " +
                              std::to_string(args.Positional.size()),
                          Io);
    // The entry is passed to its own function, so that the command can show its own usage line
    // through UsageError.
    return command->Run(*command, args, Io);
}
