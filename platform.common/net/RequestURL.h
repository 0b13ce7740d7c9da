#pragma once
// The launcher's download request: its user agent, a measured duration, and a telemetry
// record for a failed transfer.
#include "CURLWrapper.h"

#include <chrono>
#include <string>

namespace Launcher {

class CRequestURL : public CURLWrapper {
public:
    explicit CRequestURL(Pool* pool);
    ~CRequestURL() override;

    // Failed downloads are reported by default, so operators learn about failing mirrors.
    CRequestURL& enableRUMLog(bool on) {
        m_rumLog = on;
        return *this;
    }
    long long latencyMS() const;

    static void setDefaultUserAgent(const char* product, const char* version);
    static const std::string& defaultUserAgent();

protected:
    void OnPerformBefore() override;
    void OnPerformResult(int result) override;

private:
    std::chrono::steady_clock::time_point m_start{};
    std::chrono::steady_clock::time_point m_end{};
    bool m_rumLog = true;
};

} // namespace Launcher
