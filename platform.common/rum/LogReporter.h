#pragma once
// The process-wide queue and sender of RUM records: any thread enqueues, one worker thread
// posts the queued records as one JSON array to the telemetry endpoint.
#include "NoUIToolkit.h"

#include "CancelObj.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace RUM {

class LogBuilder;

class LogReporter {
public:
    // Fills url and key and brings revision up to date, returning true, only when the
    // endpoint changed since revision; otherwise returns false and leaves all three alone.
    using APIProvider = std::function<bool(std::string& url, std::string& key, int& revision)>;

    static constexpr std::chrono::milliseconds kPollPeriod{400};
    static constexpr std::chrono::milliseconds kSendCycle{30000};
    static constexpr long kTransferTimeOutSeconds = 30;

    LogReporter();
    // Stops a worker that is still running, without a final send.
    ~LogReporter();
    LogReporter(const LogReporter&) = delete;
    LogReporter& operator=(const LogReporter&) = delete;

    // Fixes the client identifiers and starts the worker; does nothing while it runs.
    void init(APIProvider apiProvider);
    // Stamps, serialises and queues the record; flush asks the worker to send at once.
    // Any thread, also before init.
    void enQueue(LogBuilder& record, bool flush);
    // Wakes the worker, lets it send one final batch and waits for the thread to end.
    void onExiting();

    // Records go out only over TLS, or over plain http when the host is the loopback
    // interface itself (nothing then leaves the machine).
    static bool isAllowedEndpoint(const std::string& url);
    // An answer that calls the batch itself bad (4xx but 408 and 429): it is dropped, not
    // sent again.
    static bool isRefusedBatch(int status);

    // Tests only: shorter poll period and send cycle. Call before init.
    void setTimingForTest(std::chrono::milliseconds pollPeriod, std::chrono::milliseconds sendCycle);

private:
    friend class _LogWorker;

    void _workerMain();
    // Asks the worker to run a cycle at its next check, waking it now.
    void _wake(bool exiting);
    static int64_t _nowMs();

    std::deque<std::string> m_queue;
    std::mutex m_queueLock;

    // Guards m_worker and m_apiProvider against init/onExiting/destructor racing.
    std::mutex m_threadLock;
    std::thread m_worker;
    APIProvider m_apiProvider;

    std::atomic<bool> m_exiting{false};
    // Set by the destructor: leave without the final send, and stop a transfer in flight.
    std::atomic<bool> m_abandon{false};
    // No send planned; also marks a cycle in progress, so that a flush arriving meanwhile
    // (which stores 0) is not overwritten when the cycle ends.
    static constexpr int64_t kUnscheduled = INT64_MAX;
    // Steady-clock milliseconds of the next send; 0 means at the next check.
    std::atomic<int64_t> m_nextSendTime{kUnscheduled};
    std::mutex m_wakeLock;
    std::condition_variable m_wakeUp;

    std::atomic<int64_t> m_pollPeriodMs{kPollPeriod.count()};
    std::atomic<int64_t> m_sendCycleMs{kSendCycle.count()};

    // The worker's transfers register here, so that the destructor can stop one in flight.
    _Util::CCancelObj::Pool m_transfers;
};

} // namespace RUM
