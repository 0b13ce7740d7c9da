// The URL configuration as downloaded from the API service: any text is applied or
// ignored without crashing, and the lists it leaves are sound fallback lists.
#include "FuzzCommon.h"
#include "URLConfig.h"
#include "Util.h"

#include <set>

using namespace Launcher;

using Launcher::URLConfig;

namespace {

// Each input starts from the state of a fresh process.
void resetSingletons() {
    URLConfig::Brine().clear();
    URLConfig::CDN().clear();
    URLConfig::RUM().update("", "");
    URLConfig::RUM().setEnable(false);
    _Util::TSingletone<URLConfig::UpdateJSONs>::getInstance().clear();
    ::unsetenv("QB_RUM_CONFIG_JSON");
}

void checkList(const URLConfig::URLs& urls, const std::string& text) {
    std::set<std::string> seen;
    for (const std::string& url : urls.list()) {
        if (url.empty()) hovfuzz::fail("empty address kept", text);
        if (!seen.insert(url).second) hovfuzz::fail("address listed twice", url);
    }
    // Freshly loaded: nothing current, every candidate queued in file order.
    if (!urls.current().empty() || urls.queue().size() != urls.list().size()) hovfuzz::fail("list not reset", text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hovfuzz::setUpProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    resetSingletons();
    const bool accepted = URLConfig::loadJSON(text.c_str(), nullptr);
    if (accepted != !URLConfig::Brine().empty()) hovfuzz::fail("result disagrees with the API list", text);
    checkList(URLConfig::Brine(), text);
    checkList(URLConfig::CDN(), text);
    for (int type = 0; type <= 4; ++type)
        if (!URLConfig::resolveUpdateJSON(static_cast<UPDATE>(type))) hovfuzz::fail("null document path", text);
    std::string url, key;
    int revision = -1;
    URLConfig::RUM().checkUpdated(url, key, revision);
    return 0;
}
