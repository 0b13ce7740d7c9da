#pragma once
// Fetches a component's update document, on a thread of its own.
#include "DownloadUtil.h"
#include "UpdateInfo.h"

#include <thread>

namespace Launcher {

class CUpdateInfoLoader {
public:
    explicit CUpdateInfoLoader(UPDATE type) : update(type) {}
    virtual ~CUpdateInfoLoader() = default;
    CUpdateInfoLoader(const CUpdateInfoLoader&) = delete;
    CUpdateInfoLoader& operator=(const CUpdateInfoLoader&) = delete;

    // The component's loader (always asynchronous), created on first use.
    static CUpdateInfoLoader& getInstance(UPDATE type);
    // Destroys every loader, each waiting for its thread first.
    static void clearInstances();

    bool start();
    RESULT_CODE wait() { return _wait(); }

    static RESULT_CODE downloadText(URLConfig::URLs& urls, const char* requestPath,
                                    const DownloadUtil::TextHandler& handler, long timeoutSeconds) {
        return DownloadUtil::downloadText(urls, requestPath, handler, timeoutSeconds);
    }

    UPDATE update;
    CUpdateINFO info;

protected:
    virtual bool _start() { return false; }
    virtual RESULT_CODE _wait() { return info.loadRemote(URLConfig::CDN(), update); }
};

namespace _UpdateLoader {

class Async : public CUpdateInfoLoader {
public:
    explicit Async(UPDATE type) : CUpdateInfoLoader(type) {}
    ~Async() override;

protected:
    bool _start() override;
    RESULT_CODE _wait() override;

private:
    URLConfig::URLs urls;
    RESULT_CODE result = NOT_COMPLETE;
    std::thread thread;
    bool started = false;
};

} // namespace _UpdateLoader

} // namespace Launcher
