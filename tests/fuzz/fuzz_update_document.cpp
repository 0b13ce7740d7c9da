// Update documents as a CDN could serve them: any text loads or is refused with a code,
// and no item ever names a local file outside the temp folder.
#include "FuzzCommon.h"
#include "UpdateInfo.h"

using namespace Launcher;

namespace {

void checkItem(const Launcher::CUpdateINFO::Item& item, const std::string& text) {
    const std::string name = item.localName();
    if (name.empty()) return; // refused by the component update
    if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
        hovfuzz::fail("local name leaves the temp folder", name + "\n" + text);
    if (item.url.size() < name.size() || item.url.compare(item.url.size() - name.size(), name.size(), name) != 0)
        hovfuzz::fail("local name is not the end of the address", item.url);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hovfuzz::setUpProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Launcher::CUpdateINFO info;
    info.setJSONPath("linux/app_game/update.json");
    if (info.loadJSON(text.c_str()) != SUCCESS) return 0;
    checkItem(*info.getFullVersion(), text);
    for (const auto& [from, item] : info.items) {
        checkItem(item, text);
        if (!from.empty() && info.getItem(from) != &item) hovfuzz::fail("item not found by its version", from);
    }
    return 0;
}
