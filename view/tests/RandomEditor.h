#pragma once

// Random edits of a scene, the way a companion's actions arrive, for the tests that hold a retained
// picture to a full replay.
#include "scene/uScene.h"

#include <QSize>

#include <array>
#include <cmath>
#include <random>

// Drives a scene through random edits, the way a companion's actions arrive, with repaints
// (layer updates) in between or not.
class TRandomEditor {
public:
    // Wild edits add what a hostile or broken companion sends: translucent colours more often, pens
    // from nothing to 2^64 (a data word with bit 31 set), and points at infinity or NaN.
    explicit TRandomEditor(unsigned Seed, bool Wild = false) : fRandom(Seed), fWild(Wild) {}

    // One random edit; returns a new surface size when the edit is a resize.
    void Edit(TScene& Scene, QSize& Size, double& Ratio) {
        const int roll = Pick(0, 99);
        if (roll < 40)
            Scene.AddAction(Stroke());
        else if (roll < 52)
            Scene.AddAction(MakeSceneAction(saStrokeColor, Colour()));
        else if (roll < 62)
            Scene.AddAction(MakeSceneAction(saPenWidth, PenWidth()));
        else if (roll < 66)
            Scene.AddAction(MakeSceneAction(saFillColor, Colour()));
        else if (roll < 68)
            Scene.AddAction(MakeSceneAction(static_cast<TSceneActionType>(Pick(7, 255)), 0));
        else if (roll < 86)
            for (int n = Pick(1, 6); n > 0; --n)
                Scene.AddAction(MakeSceneAction(saUndo, 0));
        else if (roll < 89)
            Scene.AddAction(MakeSceneAction(saClear, 0));
        else if (roll < 93)
            Scene.AddAction(MakeSceneAction(saBackColor, Colour()));
        else if (roll < 97)
            Size = QSize(Pick(20, 90), Pick(15, 70));
        else
            Ratio = std::array{1.0, 1.5, 2.0}[Pick(0, 2)];
    }

    bool Chance(int Percent) { return Pick(0, 99) < Percent; }

private:
    int Pick(int Low, int High) { return std::uniform_int_distribution(Low, High)(fRandom); }

    std::uint64_t PenWidth() {
        if (fWild && Chance(30))
            return std::array<std::uint64_t, 4>{200, 100000, 1ull << 40, ~0ull}[Pick(0, 3)];
        return static_cast<std::uint64_t>(Pick(0, 14));
    }

    TAlphaColor Colour() {
        const TAlphaColor alpha = Chance(fWild ? 20 : 50) ? 0xFF000000u : static_cast<TAlphaColor>(Pick(0, 255)) << 24;
        return alpha | static_cast<TAlphaColor>(Pick(0, 0xFFFFFF));
    }

    TSceneAction Stroke() {
        TSceneAction action = MakeSceneAction(saFreehand, 0);
        std::uniform_real_distribution<float> coordinate(-0.2f, 1.2f);
        action.PointCount = static_cast<std::uint32_t>(Pick(0, 12));
        for (std::uint32_t i = 0; i < action.PointCount; ++i)
            action.Points.push_back({Coordinate(coordinate), Coordinate(coordinate)});
        return action;
    }

    float Coordinate(std::uniform_real_distribution<float>& Ordinary) {
        if (fWild && Chance(5))
            return std::array{INFINITY, -INFINITY, NAN, 1e30f, -1e30f}[Pick(0, 4)];
        return Ordinary(fRandom);
    }

    std::mt19937 fRandom;
    bool fWild;
};

