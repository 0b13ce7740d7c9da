/*
 * Times a download with the steady clock and queues one telemetry error when it fails.
 * OnPerformBefore() sets the process-wide user agent and the start time, OnPerformResult() the end
 * time, and latencyMS() subtracts the two, so it has a meaning only after both hooks ran.
 */
#include "RequestURL.h"

#include "CurlCodeNames.h"
#include "LogBuilder.h"
#include "Util_SysInfo.h"

namespace Launcher {

namespace {
std::string& userAgent() {
    static std::string text;
    return text;
}
} // namespace

CRequestURL::CRequestURL(Pool* pool) : CURLWrapper(pool) {}

// The call sits here because a hook run from the base destructor would no longer reach this
// class's overrides.
CRequestURL::~CRequestURL() { leavePool(); }

long long CRequestURL::latencyMS() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_end - m_start).count();
}

void CRequestURL::setDefaultUserAgent(const char* product, const char* version) {
    userAgent() = "Mozilla/5.0 (" + _Util::getOSFullname() + "; " + _Util::getOSVersion() + "; " +
                  _Util::getArchitecture() + ") " + (product ? product : "") + "/" + (version ? version : "");
}

const std::string& CRequestURL::defaultUserAgent() { return userAgent(); }

void CRequestURL::OnPerformBefore() {
    if (!userAgent().empty()) setUserAgent(userAgent().c_str());
    m_start = std::chrono::steady_clock::now();
}

void CRequestURL::OnPerformResult(int result) {
    // Taken before the early returns, so latencyMS() also holds for successful and unreported
    // requests.
    m_end = std::chrono::steady_clock::now();
    // A refused error body leaves the request cancelled: that is not reported either.
    if (!m_rumLog || isCanceled()) return;
    const int status = getHttpStatusCode();
    if (isSuccessResultCode(result) && isSuccessStatusCode(status)) return;
    RUM::LogFactory::error("Request.Failed")
        .putValueString("url", getFinalURL())
        .putValueString("result", _Util::curlCodeName(result))
        ._putValue("l", "statusCode", status)
        ._putValue("l", "latency", latencyMS())
        .enQueue(false);
}

} // namespace Launcher
