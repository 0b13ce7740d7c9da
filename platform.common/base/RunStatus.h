#pragma once
// What the run is doing, beside the bar's progress value: the phase, the component it works
// on, bytes done and total, speed and time left. Components report from any thread; a front
// end takes a snapshot when it draws. Within one phase of one component the bytes never go
// backwards (a download that starts over from zero shows its old count until it passes it).
#include "_base.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace Launcher {

enum class Phase : int { NONE = 0, CHECKING, DOWNLOADING, PATCHING, UNPACKING, VERIFYING, STARTING };

// "checking", "downloading", ...; "" for NONE.
const char* toString(Phase phase);

struct RunStatus {
    Phase phase = Phase::NONE;
    int component = -1;       // an UPDATE value, -1 for none
    int64_t done = 0;         // bytes
    int64_t total = 0;        // bytes; 0 when unknown
    double bytesPerSecond = 0; // 0 until measured
    int64_t secondsLeft = -1; // -1 when unknown
    float progress = 0.0f;    // the bar's value, 0 to 1
};

namespace Status {

using Clock = std::chrono::steady_clock;

// Starts a phase for a component (an UPDATE value, or -1): bytes and speed start over.
// Setting the phase it already has changes nothing.
void setPhase(Phase phase, int component);
void setPhase(Phase phase);  // keeps the component
// Bytes of the current phase; `total` 0 when unknown.
void setBytes(int64_t done, int64_t total);
// What the run is doing now; `progress` is left at 0 for the caller to fill.
RunStatus snapshot(Clock::time_point now = Clock::now());
// Called after every phase change (from the reporting thread); set once, before the run.
void onPhaseChange(std::function<void()> listener);
// Forgets everything (tests).
void reset();

// "1.5 MiB", "812 KiB", "20.0 GiB".
std::string formatBytes(int64_t bytes);
// "2 h 5 min", "12 min", "40 s".
std::string formatDuration(int64_t seconds);
// The parts of describe()'s line after the phase; a narrow terminal leaves some out.
enum Detail : unsigned { BYTES = 1, SPEED = 2, TIME_LEFT = 4, ALL_DETAILS = BYTES | SPEED | TIME_LEFT };
// One line for a person: "Downloading the game: 1.2 of 20.0 GiB, 12.3 MiB/s, 25 min left",
// with only the `details` asked for.
std::string describe(const RunStatus& status, unsigned details = ALL_DETAILS);

} // namespace Status

} // namespace Launcher
