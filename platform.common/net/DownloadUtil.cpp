#include "DownloadUtil.h"

#include "DownloadSink.h"
#include "LogBuilder.h"
#include "NetTrouble.h"
#include "Logger.h"
#include "RequestURL.h"
#include "Retry.h"
#include "RunContext.h"
#include "RunStatus.h"
#include "SlowMirror.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace Launcher {

using _Util::Logger;

namespace {

Retry::Next _nextMirror(RESULT_CODE result, bool cannotContinue = false) {
    return Retry::afterMirror(Retry::causeOf(result, false), cannotContinue);
}

} // namespace

RESULT_CODE DownloadUtil::_tryToDownload(URLConfig::URLs& urls, const char* path,
                                         const std::function<RESULT_CODE(const std::string& url)>& attempt) {
    if (!path || !*path) return INVALID_PARAM;
    RESULT_CODE result = FAIL_TO_DOWNLOAD;
    // Whatever happens, a list that fell back starts again from its first entry next time.
    struct Recover {
        URLConfig::URLs& urls;
        ~Recover() { urls.recover(); }
    } recover{urls};
    do {
        const std::string url = urls.resolve(path);
        if (url.empty()) {
            Logger::debug("tryToDownload empty url %s", path);
            continue;
        }
        Logger::debug("tryToDownload url : %s", url.c_str());
        result = attempt(url);
        if (_nextMirror(result) != Retry::Next::NextMirror) break;
        if (isCanceled()) {
            result = USERCANCELED;
            break;
        }
    } while (urls.setNext());
    return result;
}

RESULT_CODE DownloadUtil::downloadText(URLConfig::URLs& urls, const char* path, const TextHandler& handler, long timeout) {
    return _tryToDownload(urls, path, [&](const std::string& url) {
        std::string body;
        int result = 0, status = 0;
        bool ok = false;
        {
            CRequestURL request(RunContext::current());
            // Object stores and static servers may send documents gzip-coded whatever was
            // asked: they are asked for what libcurl decodes, and handled decoded. The size
            // cap counts decoded bytes, so a small coded bomb is stopped too.
            request.acceptContentCoding();
            // A document path that points at a package by mistake must not fill the memory.
            request.setTimeOut(timeout).setURL(url).setOutput(body).setMaxBytes(kMaxTextBytes);
            result = request.perform();
            status = request.getHttpStatusCode();
            ok = request.isSuccess(result);
            if (request.isOverLimit())
                Logger::debug("text larger than %lld bytes refused : %s", static_cast<long long>(kMaxTextBytes),
                              url.c_str());
        } // the request is gone before the handler runs
        if (ok && !body.empty()) return handler ? handler(body.c_str(), url.c_str()) : SUCCESS;
        Logger::debug("fail to download config(%d, %d) %s ", result, status, url.c_str());
        if (!isCanceled()) NetTrouble::note(result, status, url);
        return FAIL_TO_DOWNLOAD_CONFIG;
    });
}

RESULT_CODE DownloadUtil::downloadFile(const char* path, _Util::FilePtr& file, bool resume, int64_t expectedSize,
                                       const Acceptor& accept, _Util::Sha256Stream* digest, PartOrigin* origin,
                                       _Util::DownloadTap* tap) {
    return downloadFile(URLConfig::CDN(), path, file, resume, expectedSize, accept, digest, origin, tap);
}

namespace {

std::atomic<long> g_lowSpeedBytes{CURLWrapper::kLowSpeedBytesPerSecond};
std::atomic<long> g_lowSpeedSeconds{CURLWrapper::kLowSpeedSeconds};
std::atomic<int64_t> g_rateLimit{0};

// One transfer into the file from its current end, from `mirror` (the base of `url`).
struct FileAttempt {
    const std::string& url;
    const std::string& mirror;
    int64_t slowBound = 0;                  // 0: the mirror is never left for being slow
    DownloadUtil::PartOrigin* origin = nullptr;
    bool restart = false;                   // out: the file must start again from zero here
    bool slow = false;                      // out: left for being slow; what arrived is kept
};

RESULT_CODE _fileAttempt(FileAttempt& at, _Util::FilePtr& file, int64_t expectedSize, _Util::Sha256Stream* digest,
                         _Util::DownloadTap* tap) {
    const std::string& url = at.url;
    at.restart = false;
    at.slow = false;
    int64_t offset = static_cast<int64_t>(file.size());
    // The sink writes to the descriptor itself: nothing may wait in the stream's buffer.
    if (std::fflush(file.get()) != 0) {
        const int error = errno;
        Logger::debug("Fail to write the part file (%s) - %s", std::strerror(error), url.c_str());
        return error == ENOSPC || error == EDQUOT ? NOT_ENOUGH_DISK_FREE_SPACE : FAIL_TO_WRITE_FILE;
    }
    CRequestURL request(RunContext::current());
    // Ranges address the stored bytes, and the checksum is of them: no content coding.
    request.refuseContentCoding();
    if (offset != 0) {
        // A plain range, not curl's resume: a mirror that answers with the whole body (it
        // ignores ranges, or its copy is no longer the one the part came from) is taken
        // at once instead of being asked again.
        request.setRange(offset, -1);
        // Another mirror's validator says nothing about this one's copy.
        if (at.origin && at.origin->mirror == at.mirror) request.setIfRange(at.origin->validator);
    }
    // The whole item at most: a 206 is held to the rest below, a 200 may bring all of it.
    if (expectedSize > 0) request.setMaxBytes(expectedSize);
    // A cap at or below the stall limit must not turn every capped transfer into a stall.
    const int64_t cap = g_rateLimit.load();
    long lowSpeed = g_lowSpeedBytes.load();
    if (cap > 0 && cap <= lowSpeed) lowSpeed = static_cast<long>(std::max<int64_t>(1, cap / 2));
    request.setLowSpeedLimit(lowSpeed, g_lowSpeedSeconds.load());
    if (cap > 0) request.setMaxReceiveSpeed(cap);
    request.setURL(url);

    // Opened at the first byte, once the answer tells where its bytes go.
    std::optional<DownloadSink> sink;
    bool misplaced = false; // the answer does not continue the file where it ends
    int64_t total = offset;
    int64_t whole = -1; // the full size, once the answer tells it
    SlowMirror pace(at.mirror, at.slowBound);
    request.setCheckedOutput([&](char* data, size_t length) {
        // A transfer started after the pool was cancelled still stops with the run.
        if (isCanceled()) request.cancel();
        if (!sink) {
            if (offset != 0 && request.getHttpStatusCode() == 200) {
                Logger::debug("The whole file instead of its rest, starting over - %s", url.c_str());
                file.setEOF(0);
                offset = total = 0;
                if (digest) digest->reset();
            } else if (offset != 0 && request.getRangeStart() != offset) {
                misplaced = true;
                request.cancel();
                return true;
            }
            // Bytes the digest has not seen (a part kept from an earlier run) are hashed
            // once, on the sink's thread while the transfer goes on.
            const bool hashKept = digest && digest->bytes() != static_cast<uint64_t>(offset);
            if (hashKept && offset == 0) digest->reset();
            sink.emplace(fileno(file.get()), digest, hashKept && offset > 0, static_cast<uint64_t>(offset), tap);
            // From its first byte on, the file holds this mirror's version of the resource.
            if (at.origin) *at.origin = {at.mirror, request.getValidator()};
        }
        if (expectedSize > 0 && total + static_cast<int64_t>(length) > expectedSize) {
            misplaced = true; // more than the item: never written
            request.cancel();
            return true;
        }
        if (!sink->put(data, length)) return false;
        total += static_cast<int64_t>(length);
        if (whole < 0) {
            const int64_t remaining = request.getContentLength();
            whole = remaining > 0 ? offset + remaining : 0;
        }
        Status::setBytes(total, whole);
        UpdateMainProgress(whole > 0 ? static_cast<float>(static_cast<double>(total) / static_cast<double>(whole)) : 0.0f);
        return true;
    });
    request.setTick([&] {
        if (sink) sink->tick();
        if (!at.slow && pace.isSlow(total - offset)) {
            at.slow = true;
            request.cancel();
        }
    });
    const int result = request.perform();
    const int status = request.getHttpStatusCode();
    pace.finish(total - offset);
    // What arrived is written and hashed whatever the outcome: a part kept for a resume
    // holds every byte received, and the digest has seen all of them.
    if ((sink && !sink->finish()) || request.isOutputFailed()) {
        const int writeError = sink && sink->error() ? sink->error() : EIO;
        Logger::debug("Fail to write downloaded data (%s) - %s", std::strerror(writeError), url.c_str());
        // A full disk is named as such: the player can act on it, and the part is kept.
        return writeError == ENOSPC || writeError == EDQUOT ? NOT_ENOUGH_DISK_FREE_SPACE : FAIL_TO_WRITE_FILE;
    }
    if (isCanceled()) return FAIL_TO_DOWNLOAD;
    if (misplaced) {
        Logger::debug("The answer does not fit the file (HTTP %d, from %lld) - %s", status,
                      static_cast<long long>(request.getRangeStart()), url.c_str());
        return FAIL_TO_DOWNLOAD;
    }
    if (at.slow) {
        Logger::debug("Mirror slower than %lld bytes/s, trying the next - %s", static_cast<long long>(at.slowBound),
                      url.c_str());
        RUM::LogFactory::error("Request.Slow")
            .putValueString("url", url)
            ._putValue("l", "bound", static_cast<long long>(at.slowBound))
            ._putValue("l", "received", static_cast<long long>(total - offset))
            .enQueue(false);
        return FAIL_TO_DOWNLOAD;
    }
    // The mirror cannot continue the part (longer than its copy): the whole file from
    // this mirror instead.
    if (offset != 0 && status == 416) {
        at.restart = true;
        return FAIL_TO_DOWNLOAD;
    }
    // An error status with an empty body ends without a curl error: still not the file.
    if (result == CURLE_OK && CURLWrapper::isSuccessStatusCode(status)) return SUCCESS;
    Logger::debug("Fail to download result code %d statuscode %d - %s", result, status, url.c_str());
    NetTrouble::note(result, status, url);
    return FAIL_TO_DOWNLOAD;
}

} // namespace

RESULT_CODE DownloadUtil::downloadRange(const char* path, uint64_t first, uint64_t length, const RangeOutput& output,
                                        const std::set<std::string>* avoid, std::string* servedBy) {
    if (length == 0) return SUCCESS;
    URLConfig::URLs& urls = URLConfig::CDN();
    bool wholeBodies = false; // a mirror answered with the whole body
    const RESULT_CODE result = _tryToDownload(urls, path, [&](const std::string& url) {
        const std::string mirror = urls.current();
        if (avoid && avoid->count(mirror)) return FAIL_TO_DOWNLOAD;
        CRequestURL request(RunContext::current());
        request.setRange(static_cast<int64_t>(first), static_cast<int64_t>(first + length - 1));
        request.refuseContentCoding();
        request.setMaxBytes(static_cast<int64_t>(length));
        request.setLowSpeedLimit(g_lowSpeedBytes.load(), g_lowSpeedSeconds.load());
        if (const int64_t cap = g_rateLimit.load(); cap > 0) request.setMaxReceiveSpeed(cap);
        request.setURL(url);
        uint64_t at = first;
        bool ignored = false, refused = false, misplaced = false;
        request.setCheckedOutput([&](char* data, size_t size) {
            if (isCanceled()) request.cancel();
            // The whole body would be written where the range belongs.
            if (request.getHttpStatusCode() != 206) {
                ignored = true;
                return false;
            }
            // Bytes of another range would be written where this one belongs.
            if (at == first && request.getRangeStart() != static_cast<int64_t>(first)) {
                misplaced = true;
                return false;
            }
            if (!output(at, data, size)) {
                refused = true;
                return false;
            }
            at += size;
            return true;
        });
        const int result = request.perform();
        const int status = request.getHttpStatusCode();
        if (refused) return FAIL_TO_WRITE_FILE;
        if (ignored || status == 200) {
            // Another mirror may honour the range; the caller learns of it only when none does.
            Logger::debug("The server ignores ranges (HTTP %d) - %s", status, url.c_str());
            wholeBodies = true;
            return FAIL_TO_DOWNLOAD;
        }
        if (result == CURLE_OK && !misplaced && at == first + length) {
            if (servedBy) *servedBy = mirror;
            return SUCCESS;
        }
        Logger::debug("Fail to download a range result code %d statuscode %d - %s", result, status, url.c_str());
        if (!isCanceled()) NetTrouble::note(result, status, url);
        return FAIL_TO_DOWNLOAD;
    });
    return result == FAIL_TO_DOWNLOAD && wholeBodies ? FAIL_TO_RESUME_DOWNLOAD : result;
}

void DownloadUtil::setRateLimit(int64_t bytesPerSecond) { g_rateLimit.store(bytesPerSecond > 0 ? bytesPerSecond : 0); }

void DownloadUtil::setLowSpeedLimit(long bytesPerSecond, long seconds) {
    g_lowSpeedBytes.store(bytesPerSecond);
    g_lowSpeedSeconds.store(seconds);
}

void DownloadUtil::setSlowWindow(long seconds) {
    g_lowSpeedSeconds.store(seconds);
    SlowMirror::setBound(seconds, SlowMirror::kFloorBytesPerSecond);
}

RESULT_CODE DownloadUtil::downloadFile(URLConfig::URLs& urls, const char* path, _Util::FilePtr& file, bool resume,
                                       int64_t expectedSize, const Acceptor& accept, _Util::Sha256Stream* digest,
                                       PartOrigin* origin, _Util::DownloadTap* tap) {
    if (!file) return INVALID_FILE;
    // Mirrors left for being slow, in the order they were left.
    std::vector<std::string> slow;
    const auto attempt = [&](const std::string& url, const std::string& mirror, bool mayLeave) {
        // A part longer than the item can never be completed by a range request. An empty
        // file is left alone: on ext4 a truncate to zero makes the close of the rewritten
        // file flush all of it to disk (half a second for 512 MiB), which curl -o never pays.
        const int64_t held = static_cast<int64_t>(file.size());
        if (held != 0 && (!resume || (expectedSize > 0 && held > expectedSize))) file.setEOF(0);
        FileAttempt at{url, mirror, mayLeave ? SlowMirror::threshold(mirror, g_rateLimit.load()) : 0, origin};
        RESULT_CODE result = _fileAttempt(at, file, expectedSize, digest, tap);
        if (_nextMirror(result, at.restart) == Retry::Next::SameMirror && !isCanceled()) {
            file.setEOF(0);
            result = _fileAttempt(at, file, expectedSize, digest, tap);
        }
        if (at.slow) slow.push_back(mirror);
        // A mirror that ended cleanly with the wrong bytes is no better than one that failed.
        if (result == SUCCESS && accept && !accept()) {
            Logger::debug("Downloaded file refused, trying the next server - %s", url.c_str());
            file.setEOF(0);
            result = INVALID_FILE;
        }
        return result;
    };
    RESULT_CODE result = _tryToDownload(urls, path, [&](const std::string& url) {
        // Leaving makes sense only while another mirror is still to be tried.
        return attempt(url, urls.current(), !urls.queue().empty());
    });
    if (_nextMirror(result) != Retry::Next::NextMirror) return result;
    // No other mirror served: the slow ones still do, to the end this time.
    for (const std::string& mirror : slow) {
        result = attempt(mirror + path, mirror, false);
        if (_nextMirror(result) != Retry::Next::NextMirror) break;
        if (isCanceled()) return USERCANCELED;
    }
    return result;
}

} // namespace Launcher
