#include "view/PictureRenderer.h"

#include <algorithm>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// How much less the worker weighs with the scheduler than the UI thread. The UI thread sleeps most of
// the time; when it wakes (a message, a repaint) it must get a core at once even while the workers
// keep both busy, or the window stalls for a scheduler time slice. Each thread has its own nice value
// on Linux.
constexpr int WorkerNice = 5;

void LowerThisThreadsPriority() {
#if defined(__linux__)
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(current + WorkerNice, 19));
#endif
}

} // namespace

TPictureRenderer::TPictureRenderer(TPolicy Policy, QObject* Parent)
    : QObject(Parent), fPolicy(Policy), fLayer(Policy.Snapshots) {
    // Started with the renderer, not on first use, so that the threads of a window do not change as it
    // is drawn on.
    fWorker = std::thread([this] { WorkerLoop(); });
}

TPictureRenderer::~TPictureRenderer() {
    {
        std::lock_guard lock(fMutex);
        fStopping = true;
        fRestart = true;
    }
    fWake.notify_all();
    fWorker.join();
}

void TPictureRenderer::Merge(TJob& Into, TEdit Edit) {
    if (!Into.HasEdit) {
        Into.Edit = std::move(Edit);
        Into.HasEdit = true;
        return;
    }
    // Two edits in a row: the second keeps Edit.Keep actions of what the first left, the first's own
    // Keep and as many of its additions as still stand.
    TEdit& first = Into.Edit;
    if (Edit.Keep <= first.Keep) {
        first = std::move(Edit);
        return;
    }
    first.Append.resize(std::min<std::size_t>(first.Append.size(), Edit.Keep - first.Keep));
    for (auto& action : Edit.Append)
        first.Append.push_back(std::move(action));
}

bool TPictureRenderer::Request(TScene& Scene, QSize Size, double Ratio) {
    std::uint32_t keep = std::min(Scene.TakeLowWater(), fSent);
    if (&Scene != fFollowed) {
        fFollowed = &Scene;
        keep = 0;
    }
    const std::uint32_t count = Scene.ActionCount();
    const bool changed = keep < fSent || count > keep;
    TEdit edit;
    edit.Keep = keep;
    std::uint64_t newPoints = 0;
    if (changed) {
        // One shared pointer per new action, whatever its points.
        edit.Append.reserve(count - keep);
        for (std::uint32_t i = keep; i < count; ++i) {
            edit.Append.push_back(Scene.SharedAction(i));
            newPoints += edit.Append.back()->PointCount;
        }
    }
    fSent = count;

    std::unique_lock lock(fMutex);
    if (changed)
        Merge(fPending, std::move(edit));
    fPending.Size = Size;
    fPending.Ratio = Ratio;
    if (fBusy && !fHasJob && !changed && Size == fBusySize && Ratio == fBusyRatio) {
        // The picture under way is of this very state (a repaint that the picture shown meanwhile
        // brought, say).
        fPending = {};
        return false;
    }
    if (fBusy || fHasJob) {
        if (changed)
            fAbortFrom = std::min(fAbortFrom.load(), fPending.Edit.Keep);
        if (Size != fBusySize || Ratio != fBusyRatio)
            fRestart = true;
        fHasJob = true;
        lock.unlock();
        fWake.notify_one();
        return false;
    }
    if (!fPending.HasEdit && !fPicture.Image.isNull() && fPicture.Size == Size && fPicture.Ratio == Ratio)
        return true;

    // The worker is idle and stays so until told; what is small is drawn here and now.
    TJob job = std::exchange(fPending, {});
    const bool tooMany = static_cast<double>(newPoints) > fPolicy.CallerWork;
    if (!tooMany) {
        // The published picture would otherwise share the layer's pixels and make the first line
        // drawn copy the whole picture.
        QImage shared = std::exchange(fPicture.Image, {});
        lock.unlock();
        shared = {};
        std::unique_lock render(fRenderMutex);
        ApplyEdit(job);
        if (fLayer.PendingWork(fCopy, fUnchanged, Size, Ratio, fPolicy.CallerWork) <= fPolicy.CallerWork) {
            Draw(Size, Ratio, {});
            Publish();
            return true;
        }
        // Too much after all: the layer still holds its last picture; show that meanwhile.
        const QImage last = fLayer.Image();
        render.unlock();
        lock.lock();
        if (fPicture.Image.isNull())
            fPicture.Image = last;
    }
    fPending = std::move(job);
    fHasJob = true;
    lock.unlock();
    fWake.notify_one();
    return false;
}

void TPictureRenderer::ApplyEdit(TJob& Job) {
    if (Job.HasEdit) {
        TEdit& edit = Job.Edit;
        if (edit.Keep == 0 && fCopy.ActionCount() > 0)
            fCopy.Clear();
        while (fCopy.ActionCount() > edit.Keep)
            fCopy.AddAction(MakeSceneAction(saUndo));
        fUnchanged = std::min(fUnchanged, fCopy.ActionCount());
        for (auto& action : edit.Append)
            fCopy.AddSharedAction(std::move(action));
        edit.Append.clear();
        Job.HasEdit = false;
    }
}

bool TPictureRenderer::Draw(QSize Size, double Ratio, const TRetainedLayer::TStopCheck& Stop) {
    const bool done = fLayer.Update(fCopy, fUnchanged, Size, Ratio, Stop);
    // Given up or not, the layer has seen every action below what it now holds as it stands.
    fUnchanged = fCopy.ActionCount();
    return done;
}

bool TPictureRenderer::TPicture::ShowsPrefixOf(const TScene& Scene) const {
    if (Count == 0)
        return true;
    return Count <= Scene.ActionCount() && Scene.SharedAction(Count - 1) == Last.lock();
}

TPictureRenderer::TPicture TPictureRenderer::TPicture::NewestPrefixOf(const TScene& Scene) const {
    if (ShowsPrefixOf(Scene)) {
        TPicture shown = *this;
        shown.Earlier.clear();
        return shown;
    }
    for (auto earlier = Earlier.rbegin(); earlier != Earlier.rend(); ++earlier)
        if (earlier->ShowsPrefixOf(Scene))
            return *earlier;
    TPicture empty;
    empty.Size = Size;
    empty.Ratio = Ratio;
    return empty;
}

void TPictureRenderer::SetBeforeJob(std::function<void()> BeforeJob) {
    std::lock_guard lock(fMutex);
    fBeforeJob = std::move(BeforeJob);
}

void TPictureRenderer::Publish() {
    const std::uint32_t count = fCopy.ActionCount();
    TPicture picture{fLayer.Image(), fLayer.Size(), fLayer.Ratio(), fLayer.Brush(), count, {}, {}};
    if (count > 0)
        picture.Last = fCopy.SharedAction(count - 1);
    // Snapshots never change once taken, so handing them over shares their pixels.
    for (const TRetainedLayer::TSnapshot& snapshot : fLayer.Snapshots())
        if (snapshot.Count > 0 && snapshot.Count < count)
            picture.Earlier.push_back({snapshot.Image, fLayer.Size(), fLayer.Ratio(), snapshot.Brush, snapshot.Count,
                                       fCopy.SharedAction(snapshot.Count - 1), {}});
    {
        std::lock_guard lock(fMutex);
        std::swap(fPicture, picture);
    }
    // The old picture goes back to the layer, to be drawn on next once the UI thread lets go of it;
    // the rest is let go here, outside the lock: the UI thread takes it to paint, and a worker that
    // loses its core while holding it keeps the UI thread waiting (see WorkerLoop).
    fLayer.Recycle(std::move(picture.Image));
}

TPictureRenderer::TPicture TPictureRenderer::Picture() const {
    std::lock_guard lock(fMutex);
    return fPicture;
}

bool TPictureRenderer::Idle() const {
    std::lock_guard lock(fMutex);
    return !fBusy && !fHasJob;
}

bool TPictureRenderer::WaitUntilIdle(int TimeoutMs) const {
    std::unique_lock lock(fMutex);
    return fIdleChanged.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return !fBusy && !fHasJob; });
}

void TPictureRenderer::WorkerLoop() {
    // The worker runs below the UI thread's priority, so on a busy machine it can lose its core for a
    // scheduler slice or more while it holds fMutex, and the UI thread then waits as long for the lock.
    // Whatever the worker does under fMutex is therefore kept to moving a few values: pictures are let
    // go, and PictureReady posted, outside it.
    LowerThisThreadsPriority();
    const TRetainedLayer::TStopCheck stop = [this](std::uint32_t Drawing) {
        return fRestart.load(std::memory_order_relaxed) || fAbortFrom.load(std::memory_order_relaxed) <= Drawing;
    };
    std::unique_lock lock(fMutex);
    for (;;) {
        fWake.wait(lock, [this] { return fStopping || fHasJob; });
        if (fStopping)
            return;
        TJob job = std::exchange(fPending, {});
        fHasJob = false;
        fBusy = true;
        fBusySize = job.Size;
        fBusyRatio = job.Ratio;
        fAbortFrom = UINT32_MAX;
        fRestart = false;
        const std::function<void()> beforeJob = fBeforeJob;
        lock.unlock();
        if (beforeJob)
            beforeJob();

        bool done = false;
        {
            std::lock_guard render(fRenderMutex);
            ApplyEdit(job);
            done = Draw(job.Size, job.Ratio, stop);
            if (done)
                Publish();
        }
        if (done) {
            // PictureReady first: the spare is for the next job, not this one's picture.
            QMetaObject::invokeMethod(this, [this] { Q_EMIT PictureReady(); }, Qt::QueuedConnection);
            std::lock_guard render(fRenderMutex);
            fLayer.PrepareSpare();
        }
        // The edit's actions go here, off the UI thread, whatever their size.
        job = {};

        lock.lock();
        fBusy = false;
        fIdleChanged.notify_all();
    }
}
