#include "UpdateInfoLoader.h"

#include <map>
#include <memory>
#include <mutex>

namespace Launcher {

namespace {
std::mutex g_loadersLock;
std::map<UPDATE, std::unique_ptr<CUpdateInfoLoader>>& loaders() {
    static std::map<UPDATE, std::unique_ptr<CUpdateInfoLoader>> instances;
    return instances;
}
} // namespace

CUpdateInfoLoader& CUpdateInfoLoader::getInstance(UPDATE type) {
    std::lock_guard<std::mutex> guard(g_loadersLock);
    auto& slot = loaders()[type];
    if (!slot) slot = std::make_unique<_UpdateLoader::Async>(type);
    return *slot;
}

void CUpdateInfoLoader::clearInstances() {
    std::map<UPDATE, std::unique_ptr<CUpdateInfoLoader>> doomed;
    {
        std::lock_guard<std::mutex> guard(g_loadersLock);
        doomed.swap(loaders());
    }
    doomed.clear(); // each destructor joins its thread, outside the lock
}

bool CUpdateInfoLoader::start() {
    if (update == UPDATE_NONE || isSkip(update)) return false;
    return _start();
}

namespace _UpdateLoader {

Async::~Async() {
    if (thread.joinable()) thread.join(); // a failed join throws and ends the process
}

bool Async::_start() {
    if (started) return true;
    started = true;
    urls = URLConfig::CDN(); // a private copy: mirror switching here disturbs nobody
    thread = std::thread([this] { result = info.loadRemote(urls, update); });
    return true;
}

RESULT_CODE Async::_wait() {
    if (thread.joinable()) thread.join();
    return result;
}

} // namespace _UpdateLoader

} // namespace Launcher
