/*
 * Turns script text into a list of scene actions and pauses, and turns single actions and pauses
 * back into script lines. Reading peels off one line at a time, splits it into blank-separated
 * tokens and picks the action by the first word; small parsers for numbers, coordinates, points
 * and colours each return nothing on bad input, and the line parser words the error. A bad line
 * adds an error and reading goes on, so one pass collects the mistakes of the whole text. Writing
 * picks a named form only if it loses nothing and falls back to "raw" otherwise. Both directions
 * share the NaN constants and must change together, or written lines stop reading back unchanged.
 */
#include "companion/ActionScript.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>

namespace {

// The carriage return counts as a blank, so text with CRLF line ends parses like text with LF
// alone. The line feed is absent because lines are already split at it.
constexpr std::string_view Blanks = " \t\r\v\f";
constexpr std::string_view PointSyntax = "a point X,Y (decimal floats; nan, inf and -inf allowed)";
constexpr std::string_view IntegerSyntax = "(decimal or 0x hex)";

// Float bits of the NaN that a plain "nan" stands for: quiet, no payload.
constexpr std::uint32_t QuietNanMantissa = 0x400000;
constexpr std::uint32_t MantissaMask = 0x7FFFFF;
constexpr std::uint32_t ExponentMask = 0x7F800000;
constexpr std::uint32_t SignBit = 0x80000000;

// The second search cannot fail: once a first non-blank is found, a last one exists too, possibly
// the same character.
std::string_view Trim(std::string_view S) {
    const auto first = S.find_first_not_of(Blanks);
    if (first == std::string_view::npos)
        return {};
    return S.substr(first, S.find_last_not_of(Blanks) - first + 1);
}

// The tokens are views into Line, so they hold only as long as the text behind it does.
std::vector<std::string_view> Tokens(std::string_view Line) {
    std::vector<std::string_view> tokens;
    std::size_t at = 0;
    while ((at = Line.find_first_not_of(Blanks, at)) != std::string_view::npos) {
        // For the last token no blank follows and the search gives npos; the minimum turns that
        // into the end of the line, where the next search finds nothing and the loop ends.
        const auto end = std::min(Line.find_first_of(Blanks, at), Line.size());
        tokens.push_back(Line.substr(at, end - at));
        at = end;
    }
    return tokens;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool EqualsNoCase(std::string_view A, std::string_view B) {
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return (X >= 'A' && X <= 'Z' ? X - 'A' + 'a' : X) == (Y >= 'A' && Y <= 'Z' ? Y - 'A' + 'a' : Y);
           });
}

bool StartsWithNoCase(std::string_view S, std::string_view Prefix) {
    return S.size() >= Prefix.size() && EqualsNoCase(S.substr(0, Prefix.size()), Prefix);
}

// Whole token, no sign: decimal digits, or 0x and hex digits. Anything above Max is refused.
std::optional<std::uint64_t> ParseUnsigned(std::string_view Token, std::uint64_t Max) {
    int base = 10;
    // from_chars does not accept the 0x prefix itself, so it is cut off here. A bare "0x" leaves
    // nothing and is refused below.
    if (StartsWithNoCase(Token, "0x")) {
        base = 16;
        Token.remove_prefix(2);
    }
    if (Token.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(Token.data(), Token.data() + Token.size(), value, base);
    // Three ways to fail: no digits or a value past 64 bits (ec), trailing characters such as the
    // "z" of "12z" (end), and a value over the caller's limit.
    if (ec != std::errc{} || end != Token.data() + Token.size() || value > Max)
        return std::nullopt;
    return value;
}

// The sign is taken off first and put back at the end, so that it works alike for numbers,
// infinities and NaNs.
std::optional<float> ParseCoordinate(std::string_view Token) {
    bool negative = false;
    std::string_view body = Token;
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // NaN is read here rather than by from_chars so that a payload, nan(0xMANTISSA), comes back
    // exactly: decode prints every NaN it meets in a form that encodes to the same bits.
    if (StartsWithNoCase(body, "nan")) {
        body.remove_prefix(3);
        std::uint32_t mantissa = QuietNanMantissa;
        if (!body.empty()) {
            // The shortest payload form is "(1)", three characters. This also keeps the substr
            // below from being asked for an empty or negative length.
            if (body.size() < 3 || body.front() != '(' || body.back() != ')')
                return std::nullopt;
            // A zero mantissa under a full exponent would be infinity, not NaN, so a zero payload
            // is refused. Example: "-nan(0x1)" gives 0x80000000 | 0x7F800000 | 1 = 0xFF800001.
            const auto payload = ParseUnsigned(body.substr(1, body.size() - 2), MantissaMask);
            if (!payload || *payload == 0)
                return std::nullopt;
            mantissa = static_cast<std::uint32_t>(*payload);
        }
        return std::bit_cast<float>((negative ? SignBit : 0u) | ExponentMask | mantissa);
    }
    // from_chars takes "inf" and "infinity" but no sign of its own on them, nor hex floats here.
    if (body.empty() || body.front() == '-' || body.front() == '+')
        return std::nullopt;
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec != std::errc{} || end != body.data() + body.size())
        return std::nullopt;
    // Negating, rather than subtracting from zero, keeps the sign of "-0".
    return negative ? -value : value;
}

// Splits at the first comma only: in "1,2,3" the second half is "2,3", which ParseCoordinate
// refuses because it does not end after the number. A blank after the comma splits the point into
// two tokens, and both fail.
std::optional<TPointF> ParsePoint(std::string_view Token) {
    const auto comma = Token.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    const auto x = ParseCoordinate(Token.substr(0, comma));
    const auto y = ParseCoordinate(Token.substr(comma + 1));
    if (!x || !y)
        return std::nullopt;
    return TPointF{*x, *y};
}

std::optional<TAlphaColor> ParseColor(std::string_view Token) {
    // The exact length makes the alpha digits compulsory: "#FF8000" is refused, "#FFFF8000" is
    // taken.
    if (Token.size() != 9 || Token.front() != '#')
        return std::nullopt;
    TAlphaColor color = 0;
    const auto [end, ec] = std::from_chars(Token.data() + 1, Token.data() + Token.size(), color, 16);
    if (ec != std::errc{} || end != Token.data() + Token.size())
        return std::nullopt;
    return color;
}

std::string Quoted(std::string_view Token) {
    return "'" + std::string(Token) + "'";
}

// Parses one line that is neither blank nor a comment. Returns the error message on failure.
std::optional<std::string> ParseLine(std::string_view Line, TScriptItem& Item) {
    const auto tokens = Tokens(Line);
    // Needs at least one token, which the caller ensures by skipping blank lines.
    const std::string_view word = tokens.front();
    const std::span<const std::string_view> args(tokens.begin() + 1, tokens.end());

    // Reports surplus arguments only. Too few pass silently, so each command checks for its
    // missing arguments first, with a message of its own.
    const auto expectCount = [&](std::size_t Count) -> std::optional<std::string> {
        if (args.size() < Count)
            return std::nullopt;
        if (args.size() > Count)
            return "unexpected " + Quoted(args[Count]) + " after '" + std::string(word) + "': expected the end of the line";
        return std::nullopt;
    };
    // Points read before a bad one stay in Out; callers return the error at once and drop the
    // list.
    const auto points = [&](std::span<const std::string_view> List, std::vector<TPointF>& Out)
        -> std::optional<std::string> {
        for (const std::string_view token : List) {
            const auto point = ParsePoint(token);
            if (!point)
                return "expected " + std::string(PointSyntax) + ", found " + Quoted(token);
            Out.push_back(*point);
        }
        return std::nullopt;
    };

    static constexpr std::pair<std::string_view, TSceneActionType> colorWords[] = {
        {"back", saBackColor}, {"stroke", saStrokeColor}, {"fill", saFillColor}};
    // Command words match case-sensitively, unlike "0x" and "nan".
    for (const auto& [name, kind] : colorWords) {
        if (word != name)
            continue;
        const std::string expected = "expected a colour #AARRGGBB (8 hex digits) after '" + std::string(name) + "'";
        if (args.empty())
            return expected;
        const auto color = ParseColor(args[0]);
        if (!color)
            return expected + ", found " + Quoted(args[0]);
        if (auto error = expectCount(1))
            return error;
        // Item.Kind is left alone here and in the other action commands, since it starts out as
        // Action; only "wait" changes it.
        Item.Action = MakeSceneAction(kind, *color);
        return std::nullopt;
    }
    if (word == "width") {
        const std::string expected =
            "expected a pen width, an unsigned 64-bit integer " + std::string(IntegerSyntax) + ", after 'width'";
        if (args.empty())
            return expected;
        const auto width = ParseUnsigned(args[0], UINT64_MAX);
        if (!width)
            return expected + ", found " + Quoted(args[0]);
        if (auto error = expectCount(1))
            return error;
        Item.Action = MakeSceneAction(saPenWidth, *width);
        return std::nullopt;
    }
    if (word == "line") {
        // No points at all is accepted: a bare "line" makes a freehand action with an empty
        // stroke, which is also how such an action is written out.
        std::vector<TPointF> stroke;
        if (auto error = points(args, stroke))
            return error;
        Item.Action = MakeSceneAction(saFreehand, 0, std::move(stroke));
        return std::nullopt;
    }
    if (word == "undo" || word == "clear") {
        if (auto error = expectCount(0))
            return error;
        Item.Action = MakeSceneAction(word == "undo" ? saUndo : saClear, 0);
        return std::nullopt;
    }
    if (word == "raw") {
        const std::string expectedKind = "expected a kind byte 0-255 " + std::string(IntegerSyntax) + " after 'raw'";
        if (args.empty())
            return expectedKind;
        const auto kind = ParseUnsigned(args[0], 255);
        if (!kind)
            return expectedKind + ", found " + Quoted(args[0]);
        const std::string expectedData = "expected 64-bit data " + std::string(IntegerSyntax) + " after the kind";
        if (args.size() < 2)
            return expectedData;
        const auto data = ParseUnsigned(args[1], UINT64_MAX);
        if (!data)
            return expectedData + ", found " + Quoted(args[1]);
        std::vector<TPointF> stroke;
        if (auto error = points(args.subspan(2), stroke))
            return error;
        // The kind is not checked against the named ones, so an action of an unknown kind can
        // still be carried through a script.
        Item.Action = MakeSceneAction(static_cast<TSceneActionType>(*kind), *data, std::move(stroke));
        return std::nullopt;
    }
    if (word == "wait") {
        const std::string expected = "expected a pause in milliseconds, 0 to 4294967295, after 'wait'";
        if (args.empty())
            return expected;
        const auto ms = ParseUnsigned(args[0], UINT32_MAX);
        if (!ms)
            return expected + ", found " + Quoted(args[0]);
        if (auto error = expectCount(1))
            return error;
        Item.Kind = TScriptItemKind::Pause;
        Item.PauseMs = static_cast<std::uint32_t>(*ms);
        return std::nullopt;
    }
    return "expected back, stroke, fill, width, line, undo, clear, raw or wait, found " + Quoted(word);
}

std::string Hex(std::uint64_t Value, int MinDigits) {
    // Sixteen digits are the most a 64-bit value needs, and to_chars writes no terminator.
    char digits[17];
    const auto end = std::to_chars(digits, digits + sizeof digits, Value, 16).ptr;
    std::string out(digits, end);
    std::transform(out.begin(), out.end(), out.begin(), [](char C) { return C >= 'a' && C <= 'f' ? C - 'a' + 'A' : C; });
    // Pads but never cuts: 0xAB with a minimum of 8 becomes "000000AB".
    if (static_cast<int>(out.size()) < MinDigits)
        out.insert(0, static_cast<std::size_t>(MinDigits) - out.size(), '0');
    return out;
}

void AppendCoordinate(std::string& Out, float Value) {
    if (std::isnan(Value)) {
        const auto bits = std::bit_cast<std::uint32_t>(Value);
        if (bits & SignBit)
            Out += '-';
        Out += "nan";
        // The payload is written only when it differs from what a plain "nan" reads back as: bits
        // 0xFFC00000 give "-nan", 0x7F800001 gives "nan(0x1)".
        if ((bits & MantissaMask) != QuietNanMantissa)
            Out += "(0x" + Hex(bits & MantissaMask, 1) + ")";
        return;
    }
    // The shortest text that reads back as the same float.
    char text[32];
    Out.append(text, std::to_chars(text, text + sizeof text, Value).ptr);
}

void AppendPoints(std::string& Out, const TSceneAction& Action) {
    // The smaller of the two counts keeps the loop inside Points when PointCount claims more than
    // is there.
    const auto count = std::min<std::size_t>(Action.PointCount, Action.Points.size());
    for (std::size_t i = 0; i < count; ++i) {
        Out += ' ';
        AppendCoordinate(Out, Action.Points[i].X);
        Out += ',';
        AppendCoordinate(Out, Action.Points[i].Y);
    }
}

} // namespace

std::string TScriptError::ToString() const {
    return File + ":" + std::to_string(Line) + ": " + Message;
}

TScript ParseActionScript(std::string_view Text, std::string_view FileName) {
    TScript script;
    if (Text.starts_with("\xEF\xBB\xBF"))
        Text.remove_prefix(3);
    std::size_t lineNumber = 0;
    while (!Text.empty()) {
        const auto end = std::min(Text.find('\n'), Text.size());
        const std::string_view line = Trim(Text.substr(0, end));
        // Skips the line feed too, if there is one; the minimum covers a last line without it.
        // Text ending in a line feed yields no extra empty line.
        Text.remove_prefix(std::min(end + 1, Text.size()));
        ++lineNumber;
        // "#" starts a comment only as the first non-blank of a line. After a command it is an
        // ordinary token, so "undo # x" is an error. Skipped lines are still counted, which keeps
        // the reported numbers right.
        if (line.empty() || line.front() == '#')
            continue;
        TScriptItem item;
        item.Line = lineNumber;
        if (auto error = ParseLine(line, item))
            script.Errors.push_back({std::string(FileName), lineNumber, std::move(*error)});
        else
            script.Items.push_back(std::move(item));
    }
    return script;
}

std::string ActionToScriptLine(const TSceneAction& Action) {
    const bool noPoints = Action.PointCount == 0;
    const auto low = static_cast<std::uint32_t>(Action.Data);
    // The stream reader copies bit 31 into the high half, so a colour read back from a stream has
    // either half; both travel as the same bytes and draw the same.
    const bool colorOnly = (Action.Data >> 32) == 0 ||
                           Action.Data == static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(low)));
    std::string line;
    // Each case returns the named form only if parsing it would rebuild the action; a break leads
    // to the "raw" form at the end.
    switch (Action.Action) {
    case saBackColor:
    case saFillColor:
    case saStrokeColor:
        if (noPoints && colorOnly) {
            line = Action.Action == saBackColor ? "back" : Action.Action == saFillColor ? "fill" : "stroke";
            // Writes the low half alone. Data 0xFFFFFFFF80FF0000 passes the test above, as its
            // high half repeats bit 31, and becomes "#80FF0000".
            return line + " #" + Hex(low, 8);
        }
        break;
    case saPenWidth:
        if (noPoints)
            return "width " + std::to_string(Action.Data);
        break;
    case saFreehand:
        // "line" has no place for data and parses to zero, so a stroke with other data must go out
        // as "raw".
        if (Action.Data == 0) {
            line = "line";
            AppendPoints(line, Action);
            return line;
        }
        break;
    case saClear:
    case saUndo:
        if (noPoints && Action.Data == 0)
            return Action.Action == saClear ? "clear" : "undo";
        break;
    default:
        break;
    }
    // The kind goes out in decimal and the data in hex; ParseUnsigned reads both.
    line = "raw " + std::to_string(static_cast<unsigned>(Action.Action)) + " 0x" + Hex(Action.Data, 1);
    AppendPoints(line, Action);
    return line;
}

std::string PauseToScriptLine(std::uint32_t Milliseconds) {
    return "wait " + std::to_string(Milliseconds);
}
