#include "LogReporter.h"

#include "IDFactory.h"
#include "LogBuilder.h"

#include "CURLWrapper.h"
#include "Logger.h"
#include "Util.h"
#include "Util_Json.h"
#include "Util_String.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

using _Util::Logger;

namespace RUM {

namespace {

// Process-wide, so that numbers stay unique across every record of the run.
std::atomic<int32_t> s_logSeq{0};

struct _CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct _CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using _CurlText = std::unique_ptr<char, _CurlTextDeleter>;

_CurlText _urlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return _CurlText();
    return _CurlText(text);
}

bool _isLoopbackIPv4(const std::string& host) {
    int parts = 0;
    int first = -1;
    size_t i = 0;
    while (i <= host.size()) {
        size_t end = host.find('.', i);
        if (end == std::string::npos) end = host.size();
        const std::string part = host.substr(i, end - i);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const int value = std::atoi(part.c_str());
        if (value > 255) return false;
        if (parts == 0) first = value;
        ++parts;
        i = end + 1;
    }
    return parts == 4 && first == 127;
}

bool _isLoopbackHost(const std::string& host) {
    return _Util::stricmp(host.c_str(), "localhost") == 0 || host == "[::1]" || _isLoopbackIPv4(host);
}

} // namespace

// The worker thread's own state: the pending body, the endpoint and its key.
class _LogWorker {
public:
    _LogWorker(LogReporter& reporter, LogReporter::APIProvider provider)
        : m_reporter(reporter), m_provider(std::move(provider)) {}

    // One send cycle: pick up a changed endpoint, move the queue into the body, post it.
    void exec() {
        _updateAPI();
        _deQueue();
        std::deque<std::string> failed;
        while (!m_urls.empty()) {
            if (_exec(m_urls.front())) break;
            failed.push_back(std::move(m_urls.front()));
            m_urls.pop_front();
            if (m_reporter.m_abandon) break;
        }
        // A URL that worked stays first; when all failed the order is unchanged.
        for (auto& url : failed) m_urls.push_back(std::move(url));
    }

private:
    void _updateAPI() {
        if (!m_provider) return;
        std::string url = m_url;
        std::string key = m_key;
        int revision = m_revision;
        if (!m_provider(url, key, revision)) return;
        m_url = url;
        m_key = key;
        m_revision = revision;

        m_urls.clear();
        if (url.empty()) return;
        // Neither the key nor the records may cross the network in clear text; a refused
        // endpoint leaves the records queued until a usable one is configured.
        if (!LogReporter::isAllowedEndpoint(url)) {
            Logger::debug("- refused rum endpoint (https or a loopback host required) : %s", url.c_str());
            if (!m_refusalSaid) {
                // Otherwise telemetry would go nowhere without a word to whoever runs the launcher.
                m_refusalSaid = true;
                const std::string text = _Util::formatString(
                    "Telemetry is not sent: its endpoint %s is neither https nor on this machine.", url.c_str());
                std::fprintf(stderr, "%s\n", text.c_str());
                Logger::error("%s", text.c_str());
            }
            return;
        }
        m_apiKeyHeader = "x-api-key: " + key;
        m_urls.push_back(url);
    }

    void _deQueue() {
        if (m_urls.empty()) return;
        std::lock_guard<std::mutex> guard(m_reporter.m_queueLock);
        auto& queue = m_reporter.m_queue;
        if (queue.empty()) return;
        // A batch that failed before is reopened, so newer records join the same array.
        if (!m_body.empty() && m_body.back() == ']') m_body.pop_back();
        for (auto& record : queue) {
            m_body += m_body.empty() ? "[" : ",";
            m_body += record;
        }
        queue.clear();
        if (!m_body.empty()) m_body += "]";
    }

    bool _exec(const std::string& url) {
        if (m_body.empty()) return true;
        if (url.empty()) return false;

        CURLWrapper request(&m_reporter.m_transfers);
        // Checked after registering, so a destructor that cancels meanwhile is never missed.
        if (m_reporter.m_abandon) return false;
        request.addHttpHeader("Content-Type: application/json");
        if (!m_apiKeyHeader.empty()) request.addHttpHeader(m_apiKeyHeader.c_str());
        // The key must never follow a redirect to another place.
        request.setMethod(CURLWrapper::POST).setFollowRedirects(false);
        request.setTimeOut(LogReporter::kTransferTimeOutSeconds);
        request.setURL(url).setPostBody(m_body.c_str());
        // The answer's body carries nothing we use; accept it so a 2xx with a body counts.
        request.setOutput([](char*, size_t) {});

        const int result = request.perform();
        if (!request.isSuccess(result)) {
            const int status = request.getHttpStatusCode();
            if (!m_reporter.m_abandon)
                Logger::debug("- failed to perform rum : curl result/status code  %d/%d", result, status);
            if (LogReporter::isRefusedBatch(status)) {
                // Sending the same bytes again would be refused again, and would hold back
                // every later record (launcher.exit included) with them.
                Logger::error("- rum batch refused (status %d), %zu bytes dropped", status, m_body.size());
                m_body.clear();
                return true;
            }
            return false;
        }
        Logger::debug("- success to perform rum : %s", url.c_str());
        m_body.clear();
        return true;
    }

    LogReporter& m_reporter;
    LogReporter::APIProvider m_provider;
    std::string m_body;
    std::deque<std::string> m_urls;
    std::string m_apiKeyHeader;
    int m_revision = 0;
    std::string m_url;
    std::string m_key;
    bool m_refusalSaid = false;
};

LogReporter::LogReporter() {
    // The worker logs until it ends; the logger must therefore be destroyed after us.
    _Util::TSingletone<Logger>::getInstance();
}

LogReporter::~LogReporter() {
    std::lock_guard<std::mutex> guard(m_threadLock);
    if (!m_worker.joinable()) return;
    m_abandon = true;
    _wake(true);
    m_transfers.cancelAll();
    m_worker.join();
}

void LogReporter::init(APIProvider apiProvider) {
    std::lock_guard<std::mutex> guard(m_threadLock);
    if (m_worker.joinable()) return;
    _Util::TSingletone<IDFactory>::getInstance().init();
    m_apiProvider = std::move(apiProvider);
    m_exiting = false;
    m_worker = std::thread(&LogReporter::_workerMain, this);
}

void LogReporter::enQueue(LogBuilder& record, bool flush) {
    Logger::debug("LogReporter::enQueue\r\n%s", _Util::stringifyA(record, true).c_str());

    auto& allocator = record.GetAllocator();
    rapidjson::Value version(3);
    record._setRootMember("LogVersion", version);
    const std::string now = _Util::getTimeString();
    rapidjson::Value time(now.c_str(), static_cast<rapidjson::SizeType>(now.size()), allocator);
    record._setRootMember("LogTime", time);
    // Its place now; the number is drawn under the queue lock so the queue is in order.
    rapidjson::Value seqPlace(0);
    record._setRootMember("LogSeq", seqPlace);
    for (const auto& [name, common] : commonValuesSnapshot()) {
        const std::string text = _Util::toValidUtf8(common, LogBuilder::kMaxTextBytes);
        rapidjson::Value value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
        record._setRootMember(name.c_str(), value);
    }

    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        record.FindMember("LogSeq")->value.SetInt(s_logSeq.fetch_add(1) + 1);
        m_queue.push_back(_Util::stringifyA(record, false));
    }
    if (flush) _wake(false);
}

void LogReporter::onExiting() {
    std::lock_guard<std::mutex> guard(m_threadLock);
    if (!m_worker.joinable()) return;
    _wake(true);
    m_worker.join();
    m_nextSendTime = kUnscheduled;
}

bool LogReporter::isRefusedBatch(int status) {
    return status >= 400 && status <= 499 && status != 408 && status != 429;
}

bool LogReporter::isAllowedEndpoint(const std::string& url) {
    // Parsed by libcurl itself, so the host judged here is the host it would connect to.
    std::unique_ptr<CURLU, _CurlUrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    const _CurlText scheme = _urlPart(parsed.get(), CURLUPART_SCHEME);
    const _CurlText host = _urlPart(parsed.get(), CURLUPART_HOST);
    if (!scheme || !host) return false;
    if (_Util::stricmp(scheme.get(), "https") == 0) return true;
    return _Util::stricmp(scheme.get(), "http") == 0 && _isLoopbackHost(host.get());
}

void LogReporter::setTimingForTest(std::chrono::milliseconds pollPeriod, std::chrono::milliseconds sendCycle) {
    m_pollPeriodMs = pollPeriod.count();
    m_sendCycleMs = sendCycle.count();
}

void LogReporter::_wake(bool exiting) {
    {
        // Under the lock, so the worker cannot miss it between its check and its wait.
        std::lock_guard<std::mutex> guard(m_wakeLock);
        if (exiting) m_exiting = true;
        m_nextSendTime = 0;
    }
    m_wakeUp.notify_all();
}

int64_t LogReporter::_nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void LogReporter::_workerMain() {
    _LogWorker worker(*this, m_apiProvider);
    // A flush from before init (0) stays pending; otherwise the first batch waits a cycle.
    int64_t unscheduled = kUnscheduled;
    m_nextSendTime.compare_exchange_strong(unscheduled, _nowMs() + m_sendCycleMs);

    while (!m_exiting) {
        int64_t next = m_nextSendTime;
        if (_nowMs() >= next) {
            m_nextSendTime.compare_exchange_strong(next, kUnscheduled);
            worker.exec();
            int64_t inCycle = kUnscheduled;
            m_nextSendTime.compare_exchange_strong(inCycle, _nowMs() + m_sendCycleMs);
        }
        std::unique_lock<std::mutex> lock(m_wakeLock);
        m_wakeUp.wait_for(lock, std::chrono::milliseconds(m_pollPeriodMs.load()),
                          [this] { return m_exiting || m_nextSendTime == 0; });
    }
    if (!m_abandon) worker.exec();
}

} // namespace RUM
