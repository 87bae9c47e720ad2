// Feeds arbitrary bytes to the scene action stream reader. Whatever it accepts must hold exactly
// PointCount points, re-encode to the bytes it came from (bytes 1 to 3 of the action word aside) and,
// added to a scene, be stored as it was read.
#include "scene/uScene.h"

#include <cstdlib>
#include <cstring>

namespace {

bool SamePoints(const TSceneAction& A, const TSceneAction& B) {
    return A.PointCount == B.PointCount && A.Points.size() == B.Points.size() &&
           (A.Points.empty() || std::memcmp(A.Points.data(), B.Points.data(), A.Points.size() * sizeof(TPointF)) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    TMemoryStream in(std::span<const std::uint8_t>(Data, Size));
    TSceneAction action;
    const bool complete = TScene::ActionFromStream(action, in);
    if (action.Points.size() != action.PointCount)
        std::abort();
    if (!complete)
        return 0;

    TMemoryStream out;
    TScene::ActionToStream(action, out);
    const auto& bytes = out.Bytes();
    if (static_cast<std::int64_t>(bytes.size()) != in.Position() || bytes[0] != Data[0] ||
        std::memcmp(bytes.data() + 4, Data + 4, bytes.size() - 4) != 0)
        std::abort();

    // One scene for the whole run, emptied before each input: a fresh scene's 512 slots would cost
    // more than the reader under the sanitizers. Clear keeps its first block of slots, as a long
    // drawing would.
    static TScene scene;
    scene.Clear();
    scene.AddAction(action);
    const bool stored = action.Action != saBackColor && action.Action != saClear && action.Action != saUndo;
    if (scene.ActionCount() != (stored ? 1u : 0u))
        std::abort();
    if (stored) {
        const TSceneAction& kept = scene.StoredAction(0);
        if (kept.Action != action.Action || kept.Data != action.Data || !SamePoints(kept, action))
            std::abort();
    }
    return 0;
}
