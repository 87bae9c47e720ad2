#pragma once

#include "scene/uScene.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// One drawing that several people make together on one scene. Each person, an author, is named by a
// key of the caller's (a companion's proven identity, a page's id) and keeps their own pen, undo and
// clear:
//
// - colour and pen width actions apply to that author's later strokes only; the background is shared;
// - an undo takes back that author's most recent stored action, whatever its kind, wherever it is in
//   the list, and the picture is then the one in which that action never came;
// - a clear, or an unpair (ClearAuthor), removes that author's actions only; when no one's work is
//   left, the scene is cleared as a whole (background included), as a clear of the scene itself does.
//
// The scene stays one list that any replay draws as it always has: one set of brushes carried from
// action to action. That holds because every run of one author's actions that follows someone else's
// begins with the author's whole pen, three brush actions tagged as that author's pen (PenTag); a run
// never depends on what came before it, so removing anyone's actions leaves every other stroke as it
// was. With a single author no pen is ever added, and the scene is exactly what AddAction alone would
// make of the same actions.
//
// Holds state only for authors with something stored, so its size follows the scene's.
class TSharedDrawing {
public:
    // Tags of the scene's slots: an author's number, with PenTag set on the pen added before a run.
    // 0 is nobody's: actions the scene stored before, or without, this drawing.
    static constexpr std::uint32_t PenTag = 0x8000'0000u;

    explicit TSharedDrawing(TScene& Scene) : fScene(Scene) {}
    TSharedDrawing(const TSharedDrawing&) = delete;
    TSharedDrawing& operator=(const TSharedDrawing&) = delete;

    // Applies Action from Author: a background for everyone; a clear or an undo of Author's own work;
    // anything else stored as Author's. Returns false, with nothing changed, only when storing it
    // (with the pen it needs) would take the scene past its store limit.
    bool Apply(const std::string& Author, TSceneAction Action);
    // Removes every action of Author, as Author's clear does (an unpair).
    void ClearAuthor(const std::string& Author);
    // Empties the scene and forgets every author.
    void ClearAll();

    // What the person at the desktop does to everyone's work.
    // Takes back the most recent action stored, whoever's it is, as its author's undo would. False
    // when nothing is stored.
    bool UndoLatest();
    // Everything stored, with whose each action is, and the background: what TakeAll takes.
    struct TTaken {
        TAlphaColor Background = TScene::DefaultClearColor;
        std::vector<std::pair<std::string, std::shared_ptr<const TSceneAction>>> Actions;
        bool Empty() const { return Actions.empty(); }
    };
    // Clears everyone's work, as ClearAll does, and hands it over for GiveBack.
    TTaken TakeAll();
    // Puts Taken back under whatever was drawn since, each action its author's again, each author's
    // pen as their own actions leave it. The background comes back unless one was set since. Nothing
    // is refused: the scene may end past its store limit, which only holds new actions back.
    void GiveBack(TTaken Taken);

    // The strokes Author has stored.
    std::uint32_t Strokes(const std::string& Author) const;

    // The brushes Author's next stroke is drawn with, and its stroke in progress.
    TSceneBrush Pen(const std::string& Author) const;
    // Authors with anything stored.
    std::size_t Authors() const { return fAuthors.size(); }
    bool Has(const std::string& Author) const { return fAuthors.contains(Author); }

private:
    struct TAuthor {
        std::uint32_t Tag = 0;
        // Actions stored as this author's, its pens included.
        std::uint32_t Stored = 0;
        std::uint32_t Strokes = 0;
        TSceneBrush Pen = TScene::StartingBrush();
    };

    bool Store(const std::string& Key, TSceneAction Action);
    void Undo(const std::string& Key);
    // Removes Indices, all of them Key's, and forgets Key when nothing of it is left.
    void Remove(const std::string& Key, TAuthor& Author, const std::vector<std::uint32_t>& Indices);
    // The pen Author's own colour and width actions leave, replayed from the scene.
    TSceneBrush PenFromScene(std::uint32_t Tag) const;
    bool HoldsWork() const;
    // The author whose tag is Tag (pen or not); empty for nobody's.
    const std::string* KeyOf(std::uint32_t Tag) const;
    std::uint32_t NewTag();

    TScene& fScene;
    std::unordered_map<std::string, TAuthor> fAuthors;
    std::uint32_t fLastTag = 0;
    bool fWrapped = false;
};
