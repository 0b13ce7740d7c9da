#include "CURLWrapper.h"

#include <algorithm>

#include "CaStore.h"
#include "Logger.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

using _Util::Logger;

namespace {

bool _isHttpsURL(const char* url) { return url && strncasecmp(url, "https://", 8) == 0; }

} // namespace

namespace {

// The last finished handle of this thread, kept with its open connection: the next
// transfer of the thread to the same server (a signature after its document, the next
// range of a repair, a resumed download) reuses that connection instead of connecting
// again, and over TLS skips a whole handshake, as the curl tool does for the URLs of one
// command. A handle never passes between threads, which libcurl does not allow for
// connections in use.
struct IdleHandle {
    CURL* handle = nullptr;
    ~IdleHandle() {
        if (handle) curl_easy_cleanup(handle);
    }
};
thread_local IdleHandle t_idle;

CURL* _takeHandle() {
    if (CURL* h = std::exchange(t_idle.handle, nullptr)) return h;
    return curl_easy_init();
}

} // namespace

void CURLWrapper::HandleDeleter::operator()(CURL* h) const {
    if (t_idle.handle) {
        curl_easy_cleanup(h);
        return;
    }
    // Back to its defaults, so that the kept handle points at nothing of the finished
    // transfer (its error buffer, callbacks, headers); connections and caches stay.
    curl_easy_reset(h);
    t_idle.handle = h;
}
void CURLWrapper::ListDeleter::operator()(curl_slist* l) const { curl_slist_free_all(l); }

void CURLWrapper::globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The system takes the process's memory back at exit; OpenSSL's own clean-up at
        // exit only added about a millisecond to every run. Asked first, before libcurl
        // starts the TLS library, since only the first set-up decides it.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK) Logger::debug("curl_global_init failed (%d)", static_cast<int>(rc));
    });
}

CURLWrapper::EarlyInit::EarlyInit() {
    try {
        m_thread = std::thread(&CURLWrapper::globalInit);
    } catch (const std::system_error&) {
        // No thread to spare: the first transfer does the set-up itself.
    }
}

CURLWrapper::EarlyInit::~EarlyInit() {
    if (m_thread.joinable()) m_thread.join();
}

CURLWrapper::CURLWrapper(Pool* pool) : CCancelObj(pool) {
    globalInit();
    m_handle.reset(_takeHandle());
    CURL* h = m_handle.get();
    if (!h) {
        Logger::debug("curl_easy_init failed");
        return;
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_errorText);
    // Transfers run on several threads; libcurl must not use signals for its time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Named explicitly: the TLS library inside the shipped launcher knows no place of its own.
    const _Util::CaStore::Location& store = _Util::CaStore::system();
    if (!store.file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, store.file.c_str());
    if (!store.dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, store.dir.c_str());
    // Receive in 128 KiB reads, near the curl tool's 100 KiB, not libcurl's default 16 KiB:
    // eight times fewer reads and write callbacks on a large download.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L * 1024);
    // The progress callback is how a cancel from another thread reaches a transfer that
    // receives nothing: it runs about once a second even on a silent connection.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CURLWrapper::_onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
}

CURLWrapper::~CURLWrapper() {
    // First out of the pool, so that no cancel runs while the handle goes away.
    leavePool();
}

CURLWrapper& CURLWrapper::setURL(const char* url) {
    m_isHttps = _isHttpsURL(url);
    if (m_handle) curl_easy_setopt(m_handle.get(), CURLOPT_URL, url);
    return *this;
}

CURLWrapper& CURLWrapper::setTimeOut(long seconds) {
    if (m_handle) curl_easy_setopt(m_handle.get(), CURLOPT_TIMEOUT, seconds);
    return *this;
}

CURLWrapper& CURLWrapper::setConnectTimeOut(long seconds) {
    if (m_handle) curl_easy_setopt(m_handle.get(), CURLOPT_CONNECTTIMEOUT, seconds);
    return *this;
}

CURLWrapper& CURLWrapper::setResumeFrom(int64_t offset) {
    if (m_handle)
        curl_easy_setopt(m_handle.get(), CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
    return *this;
}

CURLWrapper& CURLWrapper::setRange(int64_t first, int64_t last) {
    if (m_handle) {
        const std::string range = std::to_string(first) + "-" + (last < 0 ? std::string() : std::to_string(last));
        curl_easy_setopt(m_handle.get(), CURLOPT_RANGE, range.c_str()); // libcurl copies it
    }
    return *this;
}

CURLWrapper& CURLWrapper::setMethod(int method) {
    m_method = method == POST ? POST : GET;
    if (!m_handle) return *this;
    if (m_method == POST) {
        curl_easy_setopt(m_handle.get(), CURLOPT_POST, 1L);
        setFollowRedirects(false);
    } else {
        curl_easy_setopt(m_handle.get(), CURLOPT_HTTPGET, 1L);
    }
    return *this;
}

CURLWrapper& CURLWrapper::setPostBody(const char* text) {
    m_hasPostBody = text != nullptr;
    if (m_handle) curl_easy_setopt(m_handle.get(), CURLOPT_POSTFIELDS, text);
    return *this;
}

CURLWrapper& CURLWrapper::setUserAgent(const char* text) {
    if (m_handle) curl_easy_setopt(m_handle.get(), CURLOPT_USERAGENT, text);
    return *this;
}

CURLWrapper& CURLWrapper::addHttpHeader(const char* line) {
    if (!line || !m_handle) return *this;
    curl_slist* list = curl_slist_append(m_headers.get(), line);
    if (!list) {
        Logger::debug("curl_slist_append failed for a header");
        return *this;
    }
    (void)m_headers.release();
    m_headers.reset(list);
    curl_easy_setopt(m_handle.get(), CURLOPT_HTTPHEADER, list);
    return *this;
}

CURLWrapper& CURLWrapper::enableVerifySSL(bool on) {
    if (!m_handle) return *this;
    curl_easy_setopt(m_handle.get(), CURLOPT_SSL_VERIFYPEER, on ? 1L : 0L);
    curl_easy_setopt(m_handle.get(), CURLOPT_SSL_VERIFYHOST, on ? 2L : 0L);
    return *this;
}

CURLWrapper& CURLWrapper::setOutput(Output output) {
    if (!output) return setCheckedOutput(nullptr);
    return setCheckedOutput([output = std::move(output)](char* data, size_t length) {
        output(data, length);
        return true;
    });
}

CURLWrapper& CURLWrapper::setOutput(std::string& out) {
    out.clear();
    return setOutput([&out](char* data, size_t length) { out.append(data, length); });
}

CURLWrapper& CURLWrapper::setCheckedOutput(CheckedOutput output) {
    m_output = std::move(output);
    if (!m_handle) return *this;
    curl_easy_setopt(m_handle.get(), CURLOPT_WRITEFUNCTION, &CURLWrapper::_onBody);
    curl_easy_setopt(m_handle.get(), CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_handle.get(), CURLOPT_NOBODY, 0L);
    return *this;
}

CURLWrapper& CURLWrapper::setTick(Tick tick) {
    m_tick = std::move(tick);
    return *this;
}

CURLWrapper& CURLWrapper::setMaxReceiveSpeed(int64_t bytesPerSecond) {
    if (!m_handle) return *this;
    m_maxSpeed = bytesPerSecond > 0 ? bytesPerSecond : 0;
    return *this;
}

CURLWrapper& CURLWrapper::setLowSpeedLimit(long bytesPerSecond, long seconds) {
    if (!m_handle) return *this;
    curl_easy_setopt(m_handle.get(), CURLOPT_LOW_SPEED_LIMIT, bytesPerSecond);
    curl_easy_setopt(m_handle.get(), CURLOPT_LOW_SPEED_TIME, seconds);
    return *this;
}

CURLWrapper& CURLWrapper::setMaxBytes(int64_t bytes) {
    m_maxBytes = bytes > 0 ? bytes : 0;
    if (m_handle)
        curl_easy_setopt(m_handle.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_maxBytes));
    return *this;
}

CURLWrapper& CURLWrapper::setFollowRedirects(bool on) {
    if (m_handle) curl_easy_setopt(m_handle.get(), CURLOPT_FOLLOWLOCATION, on ? 1L : 0L);
    return *this;
}

CURLWrapper& CURLWrapper::acceptContentCoding() {
    if (m_handle) curl_easy_setopt(m_handle.get(), CURLOPT_ACCEPT_ENCODING, "");
    return *this;
}

CURLWrapper& CURLWrapper::refuseContentCoding() {
    // The header alone, without CURLOPT_ACCEPT_ENCODING: libcurl then decodes nothing, so a
    // server that codes the body anyway delivers bytes the size and checksum refuse.
    return addHttpHeader("Accept-Encoding: identity");
}

CURLWrapper& CURLWrapper::setIfRange(const std::string& validator) {
    if (validator.empty() || validator.find_first_of("\r\n") != std::string::npos) return *this;
    return addHttpHeader(("If-Range: " + validator).c_str());
}

int CURLWrapper::perform() {
    m_status = -1;
    m_received = 0;
    m_paceStart = {};
    m_outputFailed = false;
    m_overLimit = false;
    m_errorText[0] = '\0';
    OnPerformBefore();

    CURLcode result = CURLE_FAILED_INIT;
    if (m_handle) {
        CURL* h = m_handle.get();
        // Without a body libcurl would read the POST data from standard input.
        if (m_method == POST && !m_hasPostBody) curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        // A redirect never downgrades a secure request to plain http.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, m_isHttps ? "https" : "http,https");
        if (isCanceled()) {
            result = CURLE_ABORTED_BY_CALLBACK;
        } else if (m_isHttps && !_Util::CaStore::system().found()) {
            // Verification never turns itself off: with nothing to trust, nothing is.
            result = CURLE_SSL_CACERT_BADFILE;
            std::snprintf(m_errorText, sizeof m_errorText, "no CA certificates on this system");
        } else
            result = curl_easy_perform(h);
        if (result == CURLE_FILESIZE_EXCEEDED) m_overLimit = true;
        if (result != CURLE_OK) {
            Logger::debug("transfer failed (%d %s) status %d: %s", static_cast<int>(result),
                          curl_easy_strerror(result), getHttpStatusCode(), m_errorText);
        }
    }
    OnPerformResult(static_cast<int>(result));
    return static_cast<int>(result);
}

int CURLWrapper::getHttpStatusCode() {
    if (m_status == -1) {
        long code = 0;
        if (!m_handle || curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
            code = 0;
        m_status = static_cast<int>(code);
    }
    return m_status;
}

int64_t CURLWrapper::getContentLength() {
    curl_off_t length = 0;
    if (!m_handle ||
        curl_easy_getinfo(m_handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        return 0;
    return static_cast<int64_t>(length);
}

int64_t CURLWrapper::getRangeStart() {
    curl_header* header = nullptr;
    if (!m_handle || curl_easy_header(m_handle.get(), "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        !header || !header->value)
        return -1;
    unsigned long long first = 0;
    if (std::sscanf(header->value, "bytes %llu-", &first) != 1) return -1;
    return static_cast<int64_t>(first);
}

std::string CURLWrapper::getValidator() {
    if (!m_handle) return {};
    const auto value = [this](const char* name) -> std::string {
        curl_header* header = nullptr;
        if (curl_easy_header(m_handle.get(), name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header ||
            !header->value)
            return {};
        return header->value;
    };
    const std::string etag = value("ETag");
    if (!etag.empty() && etag.rfind("W/", 0) != 0) return etag;
    return value("Last-Modified");
}

std::string CURLWrapper::getFinalURL() {
    char* url = nullptr;
    if (!m_handle || curl_easy_getinfo(m_handle.get(), CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url)
        return {};
    return url;
}

bool CURLWrapper::isRangeHonoured() { return getHttpStatusCode() == 206; }

bool CURLWrapper::isSuccess(int result) {
    return isSuccessResultCode(result) && isSuccessStatusCode(getHttpStatusCode());
}

void CURLWrapper::OnCancel() {
    // Nothing to do here: the body callback refuses the next chunk and the progress
    // callback aborts within about a second, both on the transfer's own thread.
}

size_t CURLWrapper::_onBody(char* data, size_t size, size_t count, void* self) {
    auto* wrapper = static_cast<CURLWrapper*>(self);
    if (!wrapper || wrapper->isCanceled()) return 0;
    return wrapper->_deliver(data, size * count);
}

int CURLWrapper::_onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* wrapper = static_cast<CURLWrapper*>(self);
    if (!wrapper) return 0;
    if (wrapper->m_tick) wrapper->m_tick();
    return wrapper->isCanceled() ? 1 : 0;
}

size_t CURLWrapper::_deliver(char* data, size_t length) {
    if (m_status == -1) {
        long code = 0;
        curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &code);
        m_status = static_cast<int>(code);
    }
    // An error page never reaches the output: the transfer fails with a write error.
    if (!isSuccessStatusCode(m_status) || !m_output) {
        cancel();
        return 0;
    }
    if (m_maxBytes > 0 && m_received + static_cast<int64_t>(length) > m_maxBytes) {
        m_overLimit = true;
        return 0;
    }
    if (data && length != 0) {
        if (!m_output(data, length)) {
            m_outputFailed = true;
            return 0;
        }
        m_received += static_cast<int64_t>(length);
        if (m_maxSpeed > 0) _holdToMaxSpeed();
    }
    return length;
}

// Paced against a schedule fixed at the first byte, so that a late wake-up on a busy
// machine is made up by the next chunk instead of lost. (libcurl's own cap restarts its
// average every few seconds and, measured here, fell 20-25 % short on a loaded machine.)
// The wait ends early when the transfer is cancelled.
void CURLWrapper::_holdToMaxSpeed() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (m_paceStart == Clock::time_point {}) {
        m_paceStart = now;
        m_paceFrom = m_received;
        return;
    }
    const double seconds = static_cast<double>(m_received - m_paceFrom) / static_cast<double>(m_maxSpeed);
    const Clock::time_point due = m_paceStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!isCanceled()) {
        const Clock::time_point at = Clock::now();
        if (at >= due) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(due - at, std::chrono::milliseconds(50)));
    }
}
