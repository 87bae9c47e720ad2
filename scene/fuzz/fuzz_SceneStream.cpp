// Feeds arbitrary bytes to the scene action stream reader. Whatever it accepts must hold exactly
// PointCount points and re-encode to the bytes it came from (bytes 1 to 3 of the action word aside).
#include "scene/uScene.h"

#include <cstdlib>
#include <cstring>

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

    TScene scene;
    scene.AddAction(action);
    return 0;
}
