// Compares a screenshot of the desktop's drawing surface with a picture rendered from the same script,
// for the end-to-end tests (e2e.sh).
//
//   e2e_image compare SHOT.png REF.png [--at X,Y] [--diff DIFF.png]
//       REF against the part of SHOT that starts at (X, Y) and has REF's size. Exit 0 when they match.
//   e2e_image prefix SHOT.png SCRIPT [--at X,Y]
//       Prints the largest K for which the first K actions of SCRIPT, rendered at the size of the part
//       of SHOT from (X, Y) to its bottom-right, match it. Exit 1 when no prefix matches.
//   e2e_image changed SHOT.png BASE.png [--at X,Y] [--in X,Y,W,H]...
//       Where the part of SHOT from (X, Y) does not match BASE: prints the number of such pixels in
//       each rectangle given (in BASE's coordinates; a pixel counts for the first that holds it), then
//       the number outside them all. Exit 0 whatever the counts, so that the caller can judge them.
//
// Matching allows for antialiasing at edges and little else: where the reference is flat (a pixel and
// its eight neighbours agree) the screenshot must agree with it within a rounding step or two; at an
// edge it must lie within the colours of the reference's neighbourhood and near the reference's own
// coverage. So a wrong colour, a missing, extra or shifted stroke and a width one unit off all show,
// while coverage rounding does not.
#include "companion/ActionScript.h"
#include "platform/QtCanvas.h"
#include "scene/uScene.h"

#include <QFile>
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Screen and picture go through different pixel formats; colours blended over the background may
// round differently by a step or two.
constexpr int Tolerance = 2;
constexpr int FlatSpread = 2;
// At an edge, about a tenth of a pixel's coverage across a full-contrast edge: a stroke half a pixel
// wider or shifted moves an edge pixel's colour by half the contrast.
constexpr int EdgeTolerance = 24;
// Coverage rounding differs between the two on a few edge pixels of long diagonal strokes.
constexpr double EdgeMismatchShare = 0.002;

struct TResult {
    long Flat = 0;
    long FlatMismatches = 0;
    long Edges = 0;
    long EdgeMismatches = 0;

    bool Matches() const {
        return FlatMismatches == 0 && static_cast<double>(EdgeMismatches) <= EdgeMismatchShare * static_cast<double>(Edges);
    }
};

int Channel(QRgb Pixel, int Shift) {
    return static_cast<int>((Pixel >> Shift) & 0xFF);
}

struct TPixelMatch {
    bool Flat = true;
    bool Ok = true;
};

// The screenshot's pixel against the reference's pixel at (X, Y), judged by the reference's neighbourhood.
TPixelMatch MatchPixel(const QImage& Reference, int X, int Y, QRgb Shot) {
    const int width = Reference.width();
    const int height = Reference.height();
    const QRgb ref = Reference.pixel(X, Y);
    TPixelMatch match;
    int low[3] = {255, 255, 255};
    int high[3] = {0, 0, 0};
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const QRgb near =
                Reference.pixel(std::clamp(X + dx, 0, width - 1), std::clamp(Y + dy, 0, height - 1));
            for (int c = 0; c < 3; ++c) {
                const int value = Channel(near, c * 8);
                low[c] = std::min(low[c], value);
                high[c] = std::max(high[c], value);
                match.Flat = match.Flat && std::abs(value - Channel(ref, c * 8)) <= FlatSpread;
            }
        }
    }
    for (int c = 0; c < 3; ++c) {
        const int value = Channel(Shot, c * 8);
        const int off = std::abs(value - Channel(ref, c * 8));
        match.Ok = match.Ok && (match.Flat ? off <= Tolerance
                                           : off <= EdgeTolerance && value >= low[c] - Tolerance &&
                                                 value <= high[c] + Tolerance);
    }
    return match;
}

TResult Compare(const QImage& Shot, QPoint At, const QImage& Reference, QImage* Diff) {
    TResult result;
    const int width = Reference.width();
    const int height = Reference.height();
    if (Diff)
        *Diff = QImage(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const QRgb shot = Shot.pixel(At.x() + x, At.y() + y);
            const TPixelMatch match = MatchPixel(Reference, x, y, shot);
            (match.Flat ? result.Flat : result.Edges) += 1;
            if (!match.Ok)
                (match.Flat ? result.FlatMismatches : result.EdgeMismatches) += 1;
            if (Diff)
                Diff->setPixel(x, y,
                               match.Ok ? (qGray(shot) / 3) * 0x010101u : (match.Flat ? 0xFFFF0000u : 0xFFFFFF00u));
        }
    }
    return result;
}

// Pixels that do not match Base, counted by the first of Areas that holds them; the last count is
// of those outside every area.
std::vector<long> CountChanged(const QImage& Shot, QPoint At, const QImage& Base,
                               const std::vector<QRect>& Areas) {
    std::vector<long> counts(Areas.size() + 1, 0);
    for (int y = 0; y < Base.height(); ++y) {
        for (int x = 0; x < Base.width(); ++x) {
            if (MatchPixel(Base, x, y, Shot.pixel(At.x() + x, At.y() + y)).Ok)
                continue;
            const auto area =
                std::find_if(Areas.begin(), Areas.end(), [&](const QRect& A) { return A.contains(x, y); });
            counts[static_cast<std::size_t>(area - Areas.begin())] += 1;
        }
    }
    return counts;
}

QImage Render(const TScript& Script, std::size_t Actions, QSize Size) {
    TScene scene;
    std::size_t applied = 0;
    for (const TScriptItem& item : Script.Items) {
        if (item.Kind != TScriptItemKind::Action)
            continue;
        if (applied++ == Actions)
            break;
        scene.AddAction(item.Action);
    }
    QImage image(Size, QImage::Format_ARGB32);
    TQtCanvas canvas(image);
    scene.Render(canvas, {0.0f, 0.0f, static_cast<float>(Size.width()), static_cast<float>(Size.height())});
    return image;
}

std::optional<QPoint> ParsePoint(const char* Text) {
    int x = 0;
    int y = 0;
    if (std::sscanf(Text, "%d,%d", &x, &y) != 2 || x < 0 || y < 0)
        return std::nullopt;
    return QPoint(x, y);
}

std::optional<QRect> ParseRect(const char* Text) {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    if (std::sscanf(Text, "%d,%d,%d,%d", &x, &y, &w, &h) != 4 || w < 0 || h < 0)
        return std::nullopt;
    return QRect(x, y, w, h);
}

QImage Load(const char* Path) {
    QImage image(QString::fromLocal8Bit(Path));
    if (image.isNull())
        std::fprintf(stderr, "e2e_image: cannot read %s\n", Path);
    return image.convertToFormat(QImage::Format_ARGB32);
}

int Usage() {
    std::fprintf(stderr, "usage: e2e_image compare SHOT REF [--at X,Y] [--diff DIFF]\n"
                         "       e2e_image prefix SHOT SCRIPT [--at X,Y]\n"
                         "       e2e_image changed SHOT BASE [--at X,Y] [--in X,Y,W,H]...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return Usage();
    const std::string command = argv[1];
    QPoint at;
    const char* diffPath = nullptr;
    std::vector<QRect> areas;
    for (int i = 4; i < argc; i += 2) {
        const std::string option = argv[i];
        if (i + 1 == argc)
            return Usage();
        if (option == "--at" && ParsePoint(argv[i + 1]))
            at = *ParsePoint(argv[i + 1]);
        else if (option == "--diff")
            diffPath = argv[i + 1];
        else if (option == "--in" && command == "changed" && ParseRect(argv[i + 1]))
            areas.push_back(*ParseRect(argv[i + 1]));
        else
            return Usage();
    }
    const QImage shot = Load(argv[2]);
    if (shot.isNull())
        return 2;

    if (command == "compare" || command == "changed") {
        const QImage reference = Load(argv[3]);
        if (reference.isNull())
            return 2;
        if (!QRect(QPoint(), shot.size()).contains(QRect(at, reference.size()))) {
            std::fprintf(stderr, "e2e_image: a %dx%d reference at %d,%d does not fit in the %dx%d screenshot\n",
                         reference.width(), reference.height(), at.x(), at.y(), shot.width(), shot.height());
            return command == "compare" ? 1 : 2;
        }
        if (command == "changed") {
            const std::vector<long> counts = CountChanged(shot, at, reference, areas);
            for (std::size_t i = 0; i < counts.size(); ++i)
                std::printf(i + 1 < counts.size() ? "%ld " : "%ld\n", counts[i]);
            return 0;
        }
        QImage diff;
        const TResult result = Compare(shot, at, reference, diffPath ? &diff : nullptr);
        std::printf("%ld flat pixels, %ld differ; %ld edge pixels, %ld outside their neighbourhood\n", result.Flat,
                    result.FlatMismatches, result.Edges, result.EdgeMismatches);
        if (!result.Matches() && diffPath)
            diff.save(QString::fromLocal8Bit(diffPath), "PNG");
        return result.Matches() ? 0 : 1;
    }
    if (command == "prefix") {
        QFile file(QString::fromLocal8Bit(argv[3]));
        if (!file.open(QIODevice::ReadOnly))
            return Usage();
        const QByteArray text = file.readAll();
        const TScript script = ParseActionScript(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), argv[3]);
        if (!script.Ok())
            return Usage();
        const QSize size = shot.size() - QSize(at.x(), at.y());
        const auto actions = static_cast<std::size_t>(std::count_if(
            script.Items.begin(), script.Items.end(), [](const TScriptItem& I) { return I.Kind == TScriptItemKind::Action; }));
        std::optional<std::size_t> longest;
        for (std::size_t k = 0; k <= actions; ++k)
            if (Compare(shot, at, Render(script, k, size), nullptr).Matches())
                longest = k;
        if (!longest) {
            std::fprintf(stderr, "e2e_image: no prefix of %s matches the screenshot\n", argv[3]);
            return 1;
        }
        std::printf("%zu\n", *longest);
        return 0;
    }
    return Usage();
}
