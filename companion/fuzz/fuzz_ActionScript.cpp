// libFuzzer target for the action script: any text must parse without failing, and every action it
// yields must print as a line that parses back to the same scene action stream.
#include "companion/ActionScript.h"

#include <cstdlib>

namespace {

std::vector<std::uint8_t> Encode(const TSceneAction& Action) {
    TMemoryStream stream;
    TScene::ActionToStream(Action, stream);
    return stream.Bytes();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const TScript script = ParseActionScript(std::string_view(reinterpret_cast<const char*>(Data), Size), "fuzz");
    for (const TScriptItem& item : script.Items) {
        if (item.Kind != TScriptItemKind::Action)
            continue;
        const TScript again = ParseActionScript(ActionToScriptLine(item.Action), "again");
        if (!again.Ok() || again.Items.size() != 1 || Encode(again.Items[0].Action) != Encode(item.Action))
            std::abort();
    }
    return 0;
}
