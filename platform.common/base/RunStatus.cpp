#include "RunStatus.h"

#include "Catalog.h"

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

// What a phase reads as, whole, for each component (a translation cannot be made of
// "Downloading " + "the game"); -1 and unknown components take the last column.
const char* phaseText(Phase phase, int component) {
    static const char* const texts[][4] = {
        // the launcher, the game loader, the game, none
        {N_("Checking for updates of the launcher"), N_("Checking for updates of the game loader"),
         N_("Checking for updates of the game"), N_("Checking for updates")},
        {N_("Downloading the launcher"), N_("Downloading the game loader"), N_("Downloading the game"),
         N_("Downloading an update")},
        {N_("Patching the launcher"), N_("Patching the game loader"), N_("Patching the game"), N_("Patching the files")},
        {N_("Unpacking the launcher"), N_("Unpacking the game loader"), N_("Unpacking the game"), N_("Unpacking the files")},
        {N_("Verifying the launcher"), N_("Verifying the game loader"), N_("Verifying the game"),
         N_("Verifying the download")},
    };
    size_t row = 0;
    switch (phase) {
    case Phase::CHECKING: row = 0; break;
    case Phase::DOWNLOADING: row = 1; break;
    case Phase::PATCHING: row = 2; break;
    case Phase::UNPACKING: row = 3; break;
    case Phase::VERIFYING: row = 4; break;
    default: return nullptr;
    }
    const size_t column = component == UPDATE_LAUNCHER ? 0 : component == UPDATE_APP_LOADER ? 1 : component == UPDATE_APP_GAME ? 2 : 3;
    return _(texts[row][column]);
}

// A number with one decimal in the language's way of writing it.
std::string decimal(double value) {
    std::string text = _Util::formatString("%.1f", value);
    const size_t point = text.find('.');
    if (point != std::string::npos) text.replace(point, 1, _Util::Catalog::decimalSeparator());
    return text;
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
    static const char* const units[] = {NP_("unit", "B"), NP_("unit", "KiB"), NP_("unit", "MiB"), NP_("unit", "GiB"),
                                        NP_("unit", "TiB")};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    const std::string number = unit == 0 ? std::to_string(bytes)
                               : value < 100.0 ? decimal(value)
                                               : _Util::formatString("%.0f", value);
    return _Util::Catalog::format(_("{number} {unit}"), {{"number", number}, {"unit", P_("unit", units[unit])}});
}

std::string formatDuration(int64_t seconds) {
    using _Util::Catalog::format;
    if (seconds < 0) seconds = 0;
    if (seconds < 60) return format(_("{seconds} s"), {{"seconds", std::to_string(seconds)}});
    const int64_t minutes = (seconds + 59) / 60;
    if (minutes < 60) return format(_("{minutes} min"), {{"minutes", std::to_string(minutes)}});
    return format(_("{hours} h {minutes} min"), {{"hours", std::to_string(minutes / 60)}, {"minutes", std::to_string(minutes % 60)}});
}

std::string describe(const RunStatus& status, unsigned details) {
    using _Util::Catalog::format;
    if (status.phase == Phase::NONE) return {};
    if (status.phase == Phase::STARTING) return _("Starting the game");
    std::string text = phaseText(status.phase, status.component);
    // The details follow the phase, each with its own joining punctuation.
    const bool bytes = (details & BYTES) != 0;
    if (bytes && status.total > 0)
        // TRANSLATORS: follows a phase ("Downloading the game"); byte counts such as "1.2 GiB".
        text += format(_(": {done} of {total}"), {{"done", formatBytes(status.done)}, {"total", formatBytes(status.total)}});
    else if (bytes && status.done > 0)
        text += format(_(": {done}"), {{"done", formatBytes(status.done)}});
    if ((details & SPEED) && status.bytesPerSecond > 0)
        // TRANSLATORS: a download speed after the byte counts, such as ", 12.3 MiB/s".
        text += format(_(", {speed}/s"), {{"speed", formatBytes(static_cast<int64_t>(status.bytesPerSecond))}});
    if ((details & TIME_LEFT) && status.secondsLeft >= 0)
        // TRANSLATORS: the time the rest takes, such as ", 17 min left".
        text += format(_(", {time} left"), {{"time", formatDuration(status.secondsLeft)}});
    return text;
}

} // namespace Status

} // namespace Launcher
