#include "DownloadUtil.h"

#include "DownloadSink.h"
#include "Logger.h"
#include "RequestURL.h"
#include "RunContext.h"
#include "RunStatus.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace Launcher {

using _Util::Logger;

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
        // A local failure (disk) or an unresumable range is not cured by another server.
        if (result == SUCCESS || result == FAIL_TO_RESUME_DOWNLOAD || result == FAIL_TO_WRITE_FILE ||
            result == NOT_ENOUGH_DISK_FREE_SPACE)
            break;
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
        return FAIL_TO_DOWNLOAD_CONFIG;
    });
}

RESULT_CODE DownloadUtil::downloadFile(const char* path, _Util::FilePtr& file, bool resume, int64_t expectedSize,
                                       const Acceptor& accept, _Util::Sha256Stream* digest) {
    return downloadFile(URLConfig::CDN(), path, file, resume, expectedSize, accept, digest);
}

namespace {

std::atomic<long> g_lowSpeedBytes{CURLWrapper::kLowSpeedBytesPerSecond};
std::atomic<long> g_lowSpeedSeconds{CURLWrapper::kLowSpeedSeconds};
std::atomic<int64_t> g_rateLimit{0};

// One transfer into the file from its current end.
RESULT_CODE _fileAttempt(const std::string& url, _Util::FilePtr& file, int64_t expectedSize, bool& restart,
                         _Util::Sha256Stream* digest) {
    restart = false;
    const int64_t offset = static_cast<int64_t>(file.size());
    // The sink writes to the descriptor itself: nothing may wait in the stream's buffer.
    if (std::fflush(file.get()) != 0) {
        const int error = errno;
        Logger::debug("Fail to write the part file (%s) - %s", std::strerror(error), url.c_str());
        return error == ENOSPC || error == EDQUOT ? NOT_ENOUGH_DISK_FREE_SPACE : FAIL_TO_WRITE_FILE;
    }
    // Bytes the digest has not seen (a part kept from an earlier run) are hashed once, on
    // the sink's thread while the transfer goes on.
    const bool hashKept = digest && digest->bytes() != static_cast<uint64_t>(offset);
    if (hashKept && offset == 0) digest->reset();
    DownloadSink sink(fileno(file.get()), digest, hashKept && offset > 0, static_cast<uint64_t>(offset));
    CRequestURL request(RunContext::current());
    if (offset != 0) request.setResumeFrom(offset);
    if (expectedSize > 0) request.setMaxBytes(expectedSize - offset);
    // A cap at or below the stall limit must not turn every capped transfer into a stall.
    const int64_t cap = g_rateLimit.load();
    long lowSpeed = g_lowSpeedBytes.load();
    if (cap > 0 && cap <= lowSpeed) lowSpeed = static_cast<long>(std::max<int64_t>(1, cap / 2));
    request.setLowSpeedLimit(lowSpeed, g_lowSpeedSeconds.load());
    if (cap > 0) request.setMaxReceiveSpeed(cap);
    request.setURL(url);

    int64_t total = offset;
    int64_t whole = -1; // the full size, once the answer tells it
    Status::setPhase(Phase::DOWNLOADING);
    request.setCheckedOutput([&](char* data, size_t length) {
        // A transfer started after the pool was cancelled still stops with the run.
        if (isCanceled()) request.cancel();
        if (!sink.put(data, length)) return false;
        total += static_cast<int64_t>(length);
        if (whole < 0) {
            const int64_t remaining = request.getContentLength();
            whole = remaining > 0 ? offset + remaining : 0;
        }
        Status::setBytes(total, whole);
        UpdateMainProgress(whole > 0 ? static_cast<float>(static_cast<double>(total) / static_cast<double>(whole)) : 0.0f);
        return true;
    });
    request.setTick([&] { sink.tick(); });
    const int result = request.perform();
    const int status = request.getHttpStatusCode();
    // What arrived is written and hashed whatever the outcome: a part kept for a resume
    // holds every byte received, and the digest has seen all of them.
    if (!sink.finish() || request.isOutputFailed()) {
        const int writeError = sink.error() ? sink.error() : EIO;
        Logger::debug("Fail to write downloaded data (%s) - %s", std::strerror(writeError), url.c_str());
        // A full disk is named as such: the player can act on it, and the part is kept.
        return writeError == ENOSPC || writeError == EDQUOT ? NOT_ENOUGH_DISK_FREE_SPACE : FAIL_TO_WRITE_FILE;
    }
    if (status == 416) return FAIL_TO_RESUME_DOWNLOAD;
    // The server ignores ranges: take the whole file from this server instead. Its whole
    // length can also be over what is left to fetch, which curl reports first.
    if (offset != 0 && (result == CURLE_RANGE_ERROR || (result == CURLE_FILESIZE_EXCEEDED && status == 200))) {
        restart = true;
        return FAIL_TO_DOWNLOAD;
    }
    if (result == CURLE_OK) return SUCCESS;
    Logger::debug("Fail to download result code %d statuscode %d - %s", result, status, url.c_str());
    return FAIL_TO_DOWNLOAD;
}

} // namespace

RESULT_CODE DownloadUtil::downloadRange(const char* path, uint64_t first, uint64_t length, const RangeOutput& output) {
    if (length == 0) return SUCCESS;
    return _tryToDownload(URLConfig::CDN(), path, [&](const std::string& url) {
        CRequestURL request(RunContext::current());
        request.setRange(static_cast<int64_t>(first), static_cast<int64_t>(first + length - 1));
        request.setMaxBytes(static_cast<int64_t>(length));
        request.setLowSpeedLimit(g_lowSpeedBytes.load(), g_lowSpeedSeconds.load());
        if (const int64_t cap = g_rateLimit.load(); cap > 0) request.setMaxReceiveSpeed(cap);
        request.setURL(url);
        uint64_t at = first;
        bool ignored = false, refused = false;
        request.setCheckedOutput([&](char* data, size_t size) {
            if (isCanceled()) request.cancel();
            // The whole body would be written where the range belongs.
            if (request.getHttpStatusCode() != 206) {
                ignored = true;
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
            Logger::debug("The server ignores ranges (HTTP %d) - %s", status, url.c_str());
            return FAIL_TO_RESUME_DOWNLOAD;
        }
        if (result == CURLE_OK && at == first + length) return SUCCESS;
        Logger::debug("Fail to download a range result code %d statuscode %d - %s", result, status, url.c_str());
        return FAIL_TO_DOWNLOAD;
    });
}

void DownloadUtil::setRateLimit(int64_t bytesPerSecond) { g_rateLimit.store(bytesPerSecond > 0 ? bytesPerSecond : 0); }

void DownloadUtil::setLowSpeedLimit(long bytesPerSecond, long seconds) {
    g_lowSpeedBytes.store(bytesPerSecond);
    g_lowSpeedSeconds.store(seconds);
}

RESULT_CODE DownloadUtil::downloadFile(URLConfig::URLs& urls, const char* path, _Util::FilePtr& file, bool resume,
                                       int64_t expectedSize, const Acceptor& accept, _Util::Sha256Stream* digest) {
    if (!file) return INVALID_FILE;
    return _tryToDownload(urls, path, [&](const std::string& url) {
        // A part longer than the item can never be completed by a range request. An empty
        // file is left alone: on ext4 a truncate to zero makes the close of the rewritten
        // file flush all of it to disk (half a second for 512 MiB), which curl -o never pays.
        const int64_t held = static_cast<int64_t>(file.size());
        if (held != 0 && (!resume || (expectedSize > 0 && held > expectedSize))) file.setEOF(0);
        bool restart = false;
        RESULT_CODE result = _fileAttempt(url, file, expectedSize, restart, digest);
        if (restart && !isCanceled()) {
            file.setEOF(0);
            result = _fileAttempt(url, file, expectedSize, restart, digest);
        }
        // A mirror that ended cleanly with the wrong bytes is no better than one that failed.
        if (result == SUCCESS && accept) Status::setPhase(Phase::VERIFYING);
        if (result == SUCCESS && accept && !accept()) {
            Logger::debug("Downloaded file refused, trying the next server - %s", url.c_str());
            file.setEOF(0);
            result = INVALID_FILE;
        }
        return result;
    });
}

} // namespace Launcher
