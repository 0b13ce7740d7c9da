/*
 * Translates between MODE values and their names; from() builds its table through toString(), so
 * each name is spelled in one place.
 */
#include "ProxyRun.h"

#include <cstring>
#include <map>
#include <string>

namespace PROXYRUN {

const char* toString(MODE mode) {
    switch (mode) {
    case MODE_UNKNOWN: return "unknown";
    case MODE_RELAUNCH: return "relaunch";
    }
    return nullptr;
}

MODE from(const char* name) {
    static const std::map<std::string, MODE> table = {
        {toString(MODE_UNKNOWN), MODE_UNKNOWN},
        {toString(MODE_RELAUNCH), MODE_RELAUNCH},
    };
    // A std::string key cannot be made from null, so null is answered before the lookup.
    if (!name) return MODE_UNKNOWN;
    const auto found = table.find(name);
    return found == table.end() ? MODE_UNKNOWN : found->second;
}

} // namespace PROXYRUN
