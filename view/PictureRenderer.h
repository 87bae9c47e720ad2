#pragma once

#include "scene/uScene.h"
#include "view/RetainedLayer.h"

#include <QImage>
#include <QObject>
#include <QSize>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Keeps the retained picture of a scene up to date off the UI thread.
//
// The scene stays on the UI thread. The renderer holds a private copy of its stored actions, brought
// up to date by Request with only what changed (a count of actions kept and the actions after them;
// stored actions never change, so the copy shares them with the scene instead of copying points),
// and a worker thread draws that copy onto the retained layer. The UI thread paints whatever picture
// was finished last, scaled when it was made for another size, and repaints when PictureReady says a
// newer one is there.
//
// Small changes, a few strokes on a picture that is otherwise up to date, are drawn at once on the
// calling thread while the worker is idle: they cost less than a hand-over and show in the same
// repaint. Everything else goes to the worker, and nothing that arrives waits for it: Request only
// records what changed. Changes that come while the worker draws are merged into one pending job, so
// there is never a queue of stale renders; a change that undoes what the worker is drawing, or a new
// size, makes it give up between two segments and start on the newest state.
//
// The picture is of the stored strokes alone, on a transparent image (see TRetainedLayer): whoever
// paints it puts it over the scene's background colour as that stands, so a new background shows at
// the next repaint and costs the renderer nothing.
class TPictureRenderer : public QObject {
    Q_OBJECT

public:
    struct TPolicy {
        // Most work, in the retained layer's units, drawn on the calling thread; beyond it the worker
        // draws. Around one unit a microsecond on a current machine.
        double CallerWork = 3000;
        TSnapshotPolicy Snapshots;
    };

    // The last finished picture: its strokes, the size and pixel ratio they were drawn for, and the
    // brushes its actions leave.
    struct TPicture {
        QImage Image;
        QSize Size;
        double Ratio = 0;
        TRetainedLayer::TBrushState Brush = TRetainedLayer::StartingBrush();
        // Stored actions in it; the picture shows the scene as it was with that many.
        std::uint32_t Count = 0;
        // The last of them. Stored actions are only ever dropped from the end and never stored again,
        // so while the scene holds this very action at Count - 1 the picture's actions are still the
        // scene's first Count (see ShowsPrefixOf). Not held: an undone stroke's points go with it.
        std::weak_ptr<const TSceneAction> Last;

        // Earlier pictures of the same strokes, the retained layer's snapshots, oldest first: what
        // may show after an undo until the picture without the undone stroke is ready.
        std::vector<TPicture> Earlier;

        // Whether the picture shows Scene's first Count stored actions as they stand, so that
        // Scene's later ones may be drawn over it.
        bool ShowsPrefixOf(const TScene& Scene) const;
        // The newest of this picture and its earlier ones that shows a prefix of Scene: never one that
        // holds a stroke taken back since. An empty picture when none does.
        TPicture NewestPrefixOf(const TScene& Scene) const;
    };

    explicit TPictureRenderer(TPolicy Policy, QObject* Parent = nullptr);
    explicit TPictureRenderer(QObject* Parent = nullptr) : TPictureRenderer(TPolicy{}, Parent) {}
    ~TPictureRenderer() override;
    TPictureRenderer(const TPictureRenderer&) = delete;
    TPictureRenderer& operator=(const TPictureRenderer&) = delete;

    // UI thread. Takes what changed in Scene's stored actions since the last call (its low-water mark,
    // so one renderer per scene) and asks for a picture at Size and Ratio. Returns true when Picture()
    // is already exact for it.
    bool Request(TScene& Scene, QSize Size, double Ratio);

    // The latest finished picture; valid to paint from any thread.
    TPicture Picture() const;
    // True when the latest request is drawn: no job pending or under way.
    bool Idle() const;
    // Waits until Idle, at most TimeoutMs; for tests and measurements, which have no other way to know
    // when a picture drawn elsewhere is done. PictureReady is still posted to the UI thread.
    bool WaitUntilIdle(int TimeoutMs) const;

    TPolicy Policy() const { return fPolicy; }
    void SetCallerWork(double Work) { fPolicy.CallerWork = Work; }
    // Called by the worker, on its thread, as it takes up each job and before it draws anything; a
    // test holds the worker busy there. Set it while the renderer is idle.
    void SetBeforeJob(std::function<void()> BeforeJob);

Q_SIGNALS:
    // A newer picture is finished. Emitted on the renderer's thread, queued from the worker.
    void PictureReady();

private:
    // The change to the copy of the stored actions: keep the first Keep, then add Append. The actions
    // are the scene's own, shared: handing them over copies no point.
    struct TEdit {
        std::uint32_t Keep = 0;
        std::vector<std::shared_ptr<const TSceneAction>> Append;
    };
    struct TJob {
        TEdit Edit;
        bool HasEdit = false;
        QSize Size;
        double Ratio = 0;
    };

    static void Merge(TJob& Into, TEdit Edit);
    // With fRenderMutex held: applies the job's edit to the copy of the scene.
    void ApplyEdit(TJob& Job);
    // With fRenderMutex held: brings the layer up to date; false when given up.
    bool Draw(QSize Size, double Ratio, const TRetainedLayer::TStopCheck& Stop);
    void Publish();
    void WorkerLoop();

    TPolicy fPolicy;

    // UI thread only: the scene the copy follows and how many of its stored actions the copy holds.
    const TScene* fFollowed = nullptr;
    std::uint32_t fSent = 0;

    // The hand-over between the UI thread and the worker.
    mutable std::mutex fMutex;
    mutable std::condition_variable fWake;
    mutable std::condition_variable fIdleChanged;
    TJob fPending;
    std::function<void()> fBeforeJob;
    bool fHasJob = false;
    bool fBusy = false;
    bool fStopping = false;
    QSize fBusySize;
    double fBusyRatio = 0;
    TPicture fPicture;
    // Read by the worker between segments: the smallest Keep of the edits that came in while it draws,
    // and whether the size it draws for is already out of date.
    std::atomic<std::uint32_t> fAbortFrom{UINT32_MAX};
    std::atomic<bool> fRestart{false};

    // Held by whoever draws: the worker, or the UI thread while the worker is idle.
    std::mutex fRenderMutex;
    TScene fCopy;
    std::uint32_t fUnchanged = 0; // of fCopy, since the layer was last brought up to date
    TRetainedLayer fLayer;

    std::thread fWorker;
};
