#include "RunStatus.h"

#include "Util_String.h"

#include <cmath>
#include <deque>
#include <mutex>

namespace Launcher {

const char* toString(Phase phase) {
    switch (phase) {
    case Phase::NONE: return "";
    case Phase::CHECKING: return "checking";
    case Phase::DOWNLOADING: return "downloading";
    case Phase::PATCHING: return "patching";
    case Phase::UNPACKING: return "unpacking";
    case Phase::VERIFYING: return "verifying";
    case Phase::STARTING: return "starting";
    }
    return "";
}

namespace Status {

namespace {

// Speed is measured over the last few seconds, so that it follows a change of line speed
// (a cap, a slower mirror) without jumping with every chunk.
constexpr auto kSpeedWindow = std::chrono::seconds(5);
constexpr auto kMinimumSpan = std::chrono::milliseconds(500);

struct Sample {
    Clock::time_point at;
    int64_t done;
};

struct State {
    std::mutex lock;
    Phase phase = Phase::NONE;
    int component = -1;
    int64_t done = 0;
    int64_t total = 0;
    std::deque<Sample> samples;
    std::function<void()> listener;
};

State& state() {
    static State* value = new State; // reported to by threads up to the process's end
    return *value;
}

bool enter(State& s, Phase phase, int component) {
    if (s.phase == phase && s.component == component) return false;
    s.phase = phase;
    s.component = component;
    s.done = s.total = 0;
    s.samples.clear();
    return true;
}

const char* componentName(int component) {
    switch (component) {
    case UPDATE_LAUNCHER: return "the launcher";
    case UPDATE_APP_LOADER: return "the game loader";
    case UPDATE_APP_GAME: return "the game";
    default: return nullptr;
    }
}

} // namespace

void setPhase(Phase phase, int component) {
    State& s = state();
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!enter(s, phase, component)) return;
        listener = s.listener;
    }
    if (listener) listener();
}

void setPhase(Phase phase) {
    int component = -1;
    {
        State& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        component = s.component;
    }
    setPhase(phase, component);
}

void setBytes(int64_t done, int64_t total) {
    State& s = state();
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> guard(s.lock);
    if (total > 0) s.total = total;
    if (done <= s.done) return;
    s.done = s.total > 0 && done > s.total ? s.total : done;
    s.samples.push_back({now, s.done});
    while (s.samples.size() > 2 && now - s.samples[1].at >= kSpeedWindow) s.samples.pop_front();
}

RunStatus snapshot(Clock::time_point now) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    RunStatus status;
    status.phase = s.phase;
    status.component = s.component;
    status.done = s.done;
    status.total = s.total;
    if (s.samples.size() >= 2) {
        const Sample& first = s.samples.front();
        // A transfer that has gone quiet slows the figure down rather than freezing it.
        const auto span = std::max(now, s.samples.back().at) - first.at;
        if (span >= kMinimumSpan) {
            const double seconds = std::chrono::duration<double>(span).count();
            status.bytesPerSecond = static_cast<double>(s.samples.back().done - first.done) / seconds;
        }
    }
    if (status.bytesPerSecond > 0 && status.total > status.done)
        status.secondsLeft =
            static_cast<int64_t>(std::ceil(static_cast<double>(status.total - status.done) / status.bytesPerSecond));
    return status;
}

void onPhaseChange(std::function<void()> listener) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.listener = std::move(listener);
}

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.phase = Phase::NONE;
    s.component = -1;
    s.done = s.total = 0;
    s.samples.clear();
}

std::string formatBytes(int64_t bytes) {
    if (bytes < 0) bytes = 0;
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    if (unit == 0) return _Util::formatString("%lld B", static_cast<long long>(bytes));
    return _Util::formatString(value < 100.0 ? "%.1f %s" : "%.0f %s", value, units[unit]);
}

std::string formatDuration(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 60) return _Util::formatString("%lld s", static_cast<long long>(seconds));
    const int64_t minutes = (seconds + 59) / 60;
    if (minutes < 60) return _Util::formatString("%lld min", static_cast<long long>(minutes));
    return _Util::formatString("%lld h %lld min", static_cast<long long>(minutes / 60),
                               static_cast<long long>(minutes % 60));
}

std::string describe(const RunStatus& status, unsigned details) {
    const char* what = componentName(status.component);
    std::string text;
    switch (status.phase) {
    case Phase::NONE: return {};
    case Phase::CHECKING: text = what ? std::string("Checking for updates of ") + what : "Checking for updates"; break;
    case Phase::DOWNLOADING: text = std::string("Downloading ") + (what ? what : "an update"); break;
    case Phase::PATCHING: text = std::string("Patching ") + (what ? what : "the files"); break;
    case Phase::UNPACKING: text = std::string("Unpacking ") + (what ? what : "the files"); break;
    case Phase::VERIFYING: text = std::string("Verifying ") + (what ? what : "the download"); break;
    case Phase::STARTING: return "Starting the game";
    }
    const bool bytes = (details & BYTES) != 0;
    if (bytes && status.total > 0) text += ": " + formatBytes(status.done) + " of " + formatBytes(status.total);
    else if (bytes && status.done > 0) text += ": " + formatBytes(status.done);
    if ((details & SPEED) && status.bytesPerSecond > 0)
        text += ", " + formatBytes(static_cast<int64_t>(status.bytesPerSecond)) + "/s";
    if ((details & TIME_LEFT) && status.secondsLeft >= 0) text += ", " + formatDuration(status.secondsLeft) + " left";
    return text;
}

} // namespace Status

} // namespace Launcher
