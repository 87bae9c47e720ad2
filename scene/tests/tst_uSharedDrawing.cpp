// A drawing shared by several authors: each keeps their own pen, undo and clear, and what the scene
// draws is always what each author's own actions, kept in the order they came, would draw.
#include "scene/tests/RecordingCanvas.h"
#include "scene/tests/SceneTestUtil.h"
#include "scene/uSharedDrawing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>

namespace {

constexpr TAlphaColor White = 0xFFFFFFFF;
constexpr TAlphaColor Red = 0xFFFF0000;
constexpr TAlphaColor Green = 0xFF00FF00;
constexpr TAlphaColor Blue = 0xFF0000FF;
// A power of two, so that N / 128 and the way back are exact. Stroke 3 lies at 0.0234375, which
// times 128 is 3 again, and the casts to int that recover the number cannot fall one short.
constexpr int Side = 128;

// Stroke N is one segment at height N, so each line drawn says which stroke it belongs to.
TSceneAction StrokeNo(int N) {
    // N must lie between 0 and Side - 1 to stay within the picture.
    const float y = static_cast<float>(N) / Side;
    return MakeAction(saFreehand, 0, {{0.0f, y}, {0.5f, y}});
}

// What a stroke looks like on the picture: which one, its colour, its width.
struct TShown {
    int Stroke;
    TAlphaColor Color;
    float Thickness;
    // Thickness is compared exactly, so a pen that is restored only approximately counts as a
    // difference.
    friend bool operator==(const TShown&, const TShown&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The switch
// back to std::dec keeps later integers on the same stream from coming out in hexadecimal.
void PrintTo(const TShown& Shown, std::ostream* Out) {
    *Out << "{stroke " << Shown.Stroke << ", " << std::hex << Shown.Color << std::dec << ", " << Shown.Thickness << "}";
}

// Goes through a real render instead of the stored actions, so pens that the drawing adds by
// itself count only through their effect on the lines. Each test stroke has one segment and gives
// one entry, in painting order.
std::vector<TShown> Shown(TScene& Scene) {
    TRecordingCanvas canvas(Side, Side);
    Scene.Render(canvas, {0, 0, Side, Side});
    std::vector<TShown> shown;
    for (const TLine& line : canvas.Lines)
        shown.push_back({static_cast<int>(line.P1.Y), line.Color, line.Thickness});
    return shown;
}

// Used both as a step of a test script and, in the model further down, as a stored action with its
// owner.
struct TStep {
    std::string Author;
    TSceneAction Action;
};

TStep Draw(std::string Author, int N) {
    return {std::move(Author), StrokeNo(N)};
}
TStep Say(std::string Author, TSceneActionType Kind, std::uint64_t Data = 0) {
    return {std::move(Author), MakeAction(Kind, Data)};
}

// ------------------------------------------------------------------ the rules, case by case

struct RulesCase {
    std::string Name;
    std::vector<TStep> Steps;
    std::vector<TShown> Expected;
};

class SharedDrawingRules : public testing::TestWithParam<RulesCase> {};

TEST_P(SharedDrawingRules, EachAuthorKeepsTheirOwnPenUndoAndClear) {
    TScene scene;
    TSharedDrawing drawing(scene);
    // Apply must return true even when there is nothing to do, such as an undo from an author with
    // nothing left.
    for (const TStep& step : GetParam().Steps)
        EXPECT_TRUE(drawing.Apply(step.Author, step.Action));
    EXPECT_EQ(Shown(scene), GetParam().Expected);
}

// In UndoInTheMiddleLeavesLaterPensAsTheyWere a's two undos take strokes 3 and 1 but not the
// colour and width before them, so stroke 5 is still Red and 24 wide. In
// UndoPastAPenAddedForAnotherRun the second undo must take a's own Red, not a pen the drawing put
// in before stroke 2, so stroke 3 is White. In ResyncReplacesOnlyOwnWork the resent stroke 1 lands
// after b's stroke 2, and c's clear with nothing stored disturbs nobody.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedDrawingRules,
    testing::Values(
        RulesCase{"OwnPen",
                  {Say("a", saStrokeColor, Red), Say("a", saPenWidth, 24), Draw("a", 1), Draw("b", 2),
                   Say("c", saStrokeColor, Blue), Draw("c", 3), Draw("a", 4), Draw("b", 5)},
                  {{1, Red, 24}, {2, White, 1}, {3, Blue, 1}, {4, Red, 24}, {5, White, 1}}},
        RulesCase{"OwnUndoLeavesTheOthers",
                  {Draw("a", 1), Draw("b", 2), Draw("a", 3), Draw("b", 4), Say("b", saUndo), Say("b", saUndo),
                   Say("b", saUndo), Say("b", saUndo), Say("b", saUndo)},
                  {{1, White, 1}, {3, White, 1}}},
        RulesCase{"UndoInTheMiddleLeavesLaterPensAsTheyWere",
                  {Say("a", saStrokeColor, Red), Say("a", saPenWidth, 24), Draw("a", 1), Say("b", saStrokeColor, Green),
                   Draw("b", 2), Draw("a", 3), Say("a", saUndo), Say("a", saUndo), Draw("b", 4), Draw("a", 5)},
                  {{2, Green, 1}, {4, Green, 1}, {5, Red, 24}}},
        RulesCase{"UndoOfAColourBringsTheAuthorsLastOneBack",
                  {Say("a", saStrokeColor, Red), Draw("a", 1), Draw("b", 2), Say("a", saStrokeColor, Blue),
                   Say("a", saUndo), Draw("a", 3)},
                  {{1, Red, 1}, {2, White, 1}, {3, Red, 1}}},
        RulesCase{"UndoPastAPenAddedForAnotherRun",
                  {Say("a", saStrokeColor, Red), Draw("b", 1), Draw("a", 2), Say("a", saUndo), Say("a", saUndo),
                   Draw("a", 3)},
                  {{1, White, 1}, {3, White, 1}}},
        RulesCase{"OwnClearLeavesTheOthers",
                  {Say("a", saStrokeColor, Red), Draw("a", 1), Draw("b", 2), Draw("a", 3), Say("a", saClear),
                   Draw("b", 4), Draw("a", 5)},
                  {{2, White, 1}, {4, White, 1}, {5, White, 1}}},
        RulesCase{"ResyncReplacesOnlyOwnWork",
                  {Say("a", saStrokeColor, Red), Draw("a", 1), Draw("b", 2), Say("a", saClear),
                   Say("a", saStrokeColor, Red), Draw("a", 1), Say("c", saClear), Draw("c", 3)},
                  {{2, White, 1}, {1, Red, 1}, {3, White, 1}}}),
    [](const testing::TestParamInfo<RulesCase>& Info) { return Info.param.Name; });

TEST(SharedDrawing, TheBackgroundIsSharedAndStartsOverOnlyWhenNothingIsLeft) {
    TScene scene;
    TSharedDrawing drawing(scene);
    drawing.Apply("a", MakeAction(saBackColor, Red));
    drawing.Apply("a", StrokeNo(1));
    drawing.Apply("b", StrokeNo(2));
    // Takes b's only stroke. The background stays although b has nothing left, because the test is
    // whether anyone has.
    drawing.Apply("b", MakeAction(saClear));
    EXPECT_EQ(scene.ClearColor(), Red) << "a's stroke is still there";
    drawing.Apply("a", MakeAction(saClear));
    EXPECT_EQ(scene.ClearColor(), TScene::DefaultClearColor);
    EXPECT_EQ(scene.ActionCount(), 0u);
    EXPECT_EQ(drawing.Authors(), 0u) << "nothing is kept for authors with nothing stored";
}

TEST(SharedDrawing, ThePenOfAStrokeInProgressFollowsItsAuthor) {
    TScene scene;
    TSharedDrawing drawing(scene);
    drawing.Apply("a", MakeAction(saStrokeColor, Red));
    // As a float this width rounds up to 2^64, the 18446744073709551616 expected below.
    drawing.Apply("a", MakeAction(saPenWidth, 0xFFFF'FFFF'FFFF'FFFFull));
    drawing.Apply("b", MakeAction(saFillColor, Green));
    // The brush lists stroke colour, fill colour and thickness. Author a never set a fill, so Blue
    // here is the starting one, and b's Green must not reach it.
    EXPECT_EQ(drawing.Pen("a"), (TSceneBrush{Red, Blue, 18446744073709551616.0f}));
    EXPECT_EQ(drawing.Pen("b"), (TSceneBrush{White, Green, 1}));
    EXPECT_EQ(drawing.Pen("nobody"), TScene::StartingBrush());
    // Takes a's latest action, the width, although b has acted since. The colour before it stays.
    drawing.Apply("a", MakeAction(saUndo));
    EXPECT_EQ(drawing.Pen("a"), (TSceneBrush{Red, Blue, 1}));
    // The pen added for a's run after b's gives the widest width back exactly.
    drawing.Apply("a", MakeAction(saPenWidth, 0xFFFF'FFFF'FFFF'FFFFull));
    // This stroke ends a's run, so a's next stroke can only get its colour and width back from a
    // pen put in before it.
    drawing.Apply("b", StrokeNo(1));
    drawing.Apply("a", StrokeNo(2));
    EXPECT_EQ(Shown(scene), (std::vector<TShown>{{1, White, 1}, {2, Red, 18446744073709551616.0f}}));
}

// With one author the scene is what the scene alone makes of the same actions: no pen is ever added,
// an undo drops the last action whatever its kind, a clear empties everything.
TEST(SharedDrawing, OneAuthorIsTheSceneAlone) {
    // The list covers undo after a pen change, two undos in a row where the second takes the
    // unknown kind 9, a clear, and an undo with nothing left to take.
    const std::vector<TSceneAction> actions = {
        MakeAction(saBackColor, Blue), MakeAction(saStrokeColor, Red), StrokeNo(1), MakeAction(saPenWidth, 9),
        MakeAction(saUndo), MakeAction(Kind(9), 7), StrokeNo(2), MakeAction(saUndo), MakeAction(saUndo),
        MakeAction(saFillColor, Green), StrokeNo(3), MakeAction(saClear), MakeAction(saUndo), StrokeNo(4),
        MakeAction(saStrokeColor, Green), StrokeNo(5)};
    TScene alone;
    TScene shared;
    TSharedDrawing drawing(shared);
    for (std::size_t n = 0; n < actions.size(); ++n) {
        // Both scenes get each action and are compared at once, so a failure names the first
        // action after which they differ.
        alone.AddAction(actions[n]);
        drawing.Apply("only", actions[n]);
        // Must be an ASSERT, since the loop below reads both scenes by the same index.
        ASSERT_EQ(shared.ActionCount(), alone.ActionCount()) << "after action " << n;
        for (std::uint32_t i = 0; i < alone.ActionCount(); ++i) {
            EXPECT_EQ(shared.StoredAction(i).Action, alone.StoredAction(i).Action) << "after action " << n;
            EXPECT_EQ(shared.StoredAction(i).Data, alone.StoredAction(i).Data) << "after action " << n;
        }
        EXPECT_EQ(shared.ClearColor(), alone.ClearColor());
        EXPECT_EQ(Shown(shared), Shown(alone)) << "after action " << n;
    }
}

TEST(SharedDrawing, WhatDoesNotFitIsRefusedWholeWithItsPen) {
    TScene scene;
    TSharedDrawing drawing(scene);
    drawing.Apply("a", StrokeNo(1));
    // Room for b's stroke alone, not for the pen b's run needs before it.
    scene.SetStoreLimit(scene.StoredBytes() + TScene::StoredCost(2) + TScene::StoredCost(0));
    EXPECT_FALSE(drawing.Apply("b", StrokeNo(2)));
    // Nothing of the refused stroke may remain: neither a pen without its stroke nor an entry for
    // b.
    EXPECT_EQ(scene.ActionCount(), 1u);
    EXPECT_EQ(drawing.Authors(), 1u);
    EXPECT_TRUE(drawing.Apply("a", StrokeNo(3))) << "a's own run needs no pen";
    // Frees what stroke 3 took, so that the new limit is counted from a scene holding stroke 1
    // alone.
    drawing.Apply("a", MakeAction(saUndo));
    // Room for the stroke and three actions without points, one each for stroke colour, fill
    // colour and width, is enough for b's whole pen.
    scene.SetStoreLimit(scene.StoredBytes() + TScene::StoredCost(2) + 3 * TScene::StoredCost(0));
    EXPECT_TRUE(drawing.Apply("b", StrokeNo(2)));
    EXPECT_EQ(Shown(scene), (std::vector<TShown>{{1, White, 1}, {2, White, 1}}));
}

// ------------------------------------------------------------- against a model, at random

// Each author's actions in the order they came, replayed with a pen of each author's own: what a
// shared drawing means, written the slow way.
class TModel {
public:
    // The background is kept apart from the action list, so it belongs to no author and an undo
    // never takes it back.
    void Apply(const std::string& Author, const TSceneAction& Action) {
        switch (Action.Action) {
        case saBackColor:
            fBackground = static_cast<TAlphaColor>(Action.Data);
            break;
        case saClear:
            std::erase_if(fActions, [&](const TStep& Step) { return Step.Author == Author; });
            // Looks at everybody's actions, not only the caller's. A clear from an author with
            // nothing stored therefore still resets the background when the list is empty.
            if (fActions.empty())
                fBackground = TScene::DefaultClearColor;
            break;
        case saUndo:
            for (auto it = fActions.rbegin(); it != fActions.rend(); ++it) {
                if (it->Author == Author) {
                    // A reverse iterator's base() points one past its element, so the step forward
                    // is needed to erase the element itself. With five actions and a match at
                    // index 4, it.base() is index 5 and std::next(it).base() is index 4. The erase
                    // invalidates it, so the loop must stop here.
                    fActions.erase(std::next(it).base());
                    break;
                }
            }
            break;
        default:
            // Unknown kinds are stored too. They change no pen, but each takes up one undo of its
            // author.
            fActions.push_back({Author, Action});
        }
    }

    // The person at the desktop: the latest action of anyone's goes; everything is taken and given
    // back under what came since, the background too unless one was set meanwhile.
    void UndoLatest() {
        // The check is needed because pop_back on an empty vector is undefined. Without actions
        // the call does nothing, even if a background is set.
        if (!fActions.empty())
            fActions.pop_back();
    }
    void TakeAll() {
        fTaken = std::move(fActions);
        fTakenBackground = fBackground;
        // A moved-from vector is valid but its content is unspecified, so it is emptied
        // explicitly.
        fActions.clear();
        fBackground = TScene::DefaultClearColor;
    }
    void GiveBack() {
        // What was taken goes in front of what came since. An author's next undo then finds the
        // newer action first, and pens set before the taking apply again to the later strokes.
        fActions.insert(fActions.begin(), fTaken.begin(), fTaken.end());
        if (fBackground == TScene::DefaultClearColor)
            fBackground = fTakenBackground;
        fTaken.clear();
    }
    std::uint32_t Strokes(const std::string& Author) const {
        return static_cast<std::uint32_t>(std::count_if(fActions.begin(), fActions.end(), [&](const TStep& Step) {
            // Only strokes count, so an author who has merely set a pen has none.
            return Step.Author == Author && Step.Action.Action == saFreehand;
        }));
    }

    std::vector<TShown> Shown() const {
        std::map<std::string, TSceneBrush> pens;
        std::vector<TShown> shown;
        for (const TStep& step : fActions) {
            // try_emplace creates the starting pen at an author's first action and afterwards
            // returns the one already there, so changes add up for each author separately.
            TSceneBrush& pen = pens.try_emplace(step.Author, TScene::StartingBrush()).first->second;
            // The brush rules are the scene's own, so the comparison tests whose actions reach
            // which pen and in what order, not what a single action does to a brush.
            TScene::ApplyToBrush(pen, step.Action);
            if (step.Action.Action == saFreehand)
                shown.push_back({static_cast<int>(step.Action.Points[0].Y * Side), pen.StrokeColor, pen.Thickness});
        }
        return shown;
    }
    TAlphaColor Background() const { return fBackground; }
    // Replays one author's actions from the starting pen. An author without any gets the starting
    // pen itself, which is also what the drawing must report for strangers.
    TSceneBrush Pen(const std::string& Author) const {
        TSceneBrush pen = TScene::StartingBrush();
        for (const TStep& step : fActions) {
            if (step.Author == Author)
                TScene::ApplyToBrush(pen, step.Action);
        }
        return pen;
    }

private:
    std::vector<TStep> fActions;
    TAlphaColor fBackground = TScene::DefaultClearColor;
    std::vector<TStep> fTaken;
    TAlphaColor fTakenBackground = TScene::DefaultClearColor;
};

TEST(SharedDrawing, ThreeAuthorsAtRandomDrawWhatTheirOwnActionsWould) {
    const std::vector<std::string> authors = {"a", "b", "c"};
    const std::vector<TAlphaColor> colours = {White, Red, Green, Blue};
    // The fixed seed gives the same run every time, so a failing step number can be reproduced.
    // Adding or moving a call to pick changes all steps after it.
    std::mt19937 random(2026);
    // Gives 0 to N - 1, so N must be positive. The remainder is used because the standard fixes
    // the numbers of std::mt19937 but not how its distributions turn them into a range.
    const auto pick = [&](int N) { return static_cast<int>(random() % static_cast<unsigned>(N)); };
    TScene scene;
    TSharedDrawing drawing(scene);
    TModel model;
    TSharedDrawing::TTaken taken;
    for (int step = 0; step < 3000; ++step) {
        // Now and then the person at the desktop steps in.
        switch (pick(40)) {
        case 0:
            model.UndoLatest();
            drawing.UndoLatest();
            break;
        case 1:
            // Only the last clear can be given back: an earlier one is given back first.
            model.GiveBack();
            // std::exchange leaves an empty value in taken, so the same actions are not handed
            // back twice.
            drawing.GiveBack(std::exchange(taken, {}));
            model.TakeAll();
            taken = drawing.TakeAll();
            break;
        case 2:
            model.GiveBack();
            drawing.GiveBack(std::exchange(taken, {}));
            break;
        default:
            break;
        }
        const std::string& author = authors[pick(3)];
        TSceneAction action;
        // Half of the draws are strokes and three in twenty are undos, so the list keeps growing
        // between clears and the undos usually find something to take.
        switch (pick(20)) {
        case 0: action = MakeAction(saClear); break;
        case 1: action = MakeAction(saBackColor, colours[pick(4)]); break;
        case 2: case 3: case 4: action = MakeAction(saUndo); break;
        case 5: case 6: action = MakeAction(saStrokeColor, colours[pick(4)]); break;
        // Widths run from 0 to 29, so the zero width is tried as well.
        case 7: case 8: action = MakeAction(saPenWidth, pick(30)); break;
        case 9: action = MakeAction(saFillColor, colours[pick(4)]); break;
        // The stroke numbers run from 1 to 126, which leaves out the first and last heights of the
        // picture.
        default: action = StrokeNo(1 + pick(Side - 2)); break;
        }
        model.Apply(author, action);
        drawing.Apply(author, action);
        // ASSERT stops at the first difference. Both sides carry their state forward, so later
        // steps would only repeat the same failure.
        ASSERT_EQ(Shown(scene), model.Shown()) << "after step " << step;
        ASSERT_EQ(scene.ClearColor(), model.Background()) << "after step " << step;
        // Everyone's pen is checked, not just that of the author who acted, because one author's
        // undo or clear must leave the others' pens alone.
        for (const std::string& someone : authors)
            ASSERT_EQ(drawing.Pen(someone), model.Pen(someone)) << someone << " after step " << step;
        for (const std::string& someone : authors)
            ASSERT_EQ(drawing.Strokes(someone), model.Strokes(someone)) << someone << " after step " << step;
    }
}

} // namespace
