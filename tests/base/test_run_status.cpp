// The run's status: bytes that never go back within a phase, speed and time left measured
// over the last seconds, and the words a player reads.
#include "RunStatus.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Launcher;
using namespace std::chrono_literals;

TEST(RunStatus, BytesNeverGoBackWithinAPhaseAndStartOverWithTheNext) {
    // The status is reached through static calls and outlives a test, so each test that changes it
    // resets it first.
    Status::reset();
    Status::setPhase(Phase::DOWNLOADING, UPDATE_APP_GAME);
    Status::setBytes(600, 1000);
    Status::setBytes(0, 1000); // a mirror that ignores ranges: the file starts over
    EXPECT_EQ(Status::snapshot().done, 600);
    // More than the total is cut to the total: 5000 of 1000 reads as 1000.
    Status::setBytes(5000, 1000);
    EXPECT_EQ(Status::snapshot().done, 1000);
    Status::setPhase(Phase::DOWNLOADING, UPDATE_APP_GAME); // the same phase: nothing changes
    EXPECT_EQ(Status::snapshot().done, 1000);

    int changes = 0;
    Status::onPhaseChange([&] { ++changes; });
    Status::setPhase(Phase::UNPACKING);
    // The callback holds a reference to the local counter, so it must be removed before the test
    // returns.
    Status::onPhaseChange(nullptr);
    const RunStatus status = Status::snapshot();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(status.phase, Phase::UNPACKING);
    // A phase set without a component keeps the one before it, while the byte counts start again
    // from 0.
    EXPECT_EQ(status.component, UPDATE_APP_GAME);
    EXPECT_EQ(status.done, 0);
    EXPECT_EQ(status.total, 0);
}

TEST(RunStatus, SpeedAndTimeLeftComeFromTheLastSeconds) {
    Status::reset();
    Status::setPhase(Phase::DOWNLOADING, UPDATE_APP_LOADER);
    const auto start = Status::Clock::now();
    Status::setBytes(1 << 20, 100 << 20);
    EXPECT_EQ(Status::snapshot().bytesPerSecond, 0.0) << "one sample tells no speed";
    EXPECT_EQ(Status::snapshot().secondsLeft, -1);
    std::this_thread::sleep_for(600ms);
    Status::setBytes(11 << 20, 100 << 20);
    const double elapsed = std::chrono::duration<double>(Status::Clock::now() - start).count();
    const RunStatus status = Status::snapshot();
    // 10 MiB arrive between the samples, so 0.6 s would give about 16.7 MiB/s. The margin of 30%
    // allows for a sleep that overruns and for clock readings that differ slightly from the
    // samples' own.
    EXPECT_NEAR(status.bytesPerSecond, (10 << 20) / elapsed, (10 << 20) / elapsed * 0.3);
    EXPECT_GT(status.secondsLeft, 0);
    // 100 MiB less the 11 MiB done leaves 89 MiB; one second of slack covers rounding to whole
    // seconds.
    EXPECT_NEAR(static_cast<double>(status.secondsLeft), (89 << 20) / status.bytesPerSecond, 1.0);
    // Silence slows the figure down rather than freezing it.
    EXPECT_LT(Status::snapshot(Status::Clock::now() + 10s).bytesPerSecond, status.bytesPerSecond / 2);
}

TEST(RunStatus, DescribesEachPhaseInPlainWords) {
    struct Case {
        RunStatus status;
        std::string expected;
    };
    // The numbers are chosen to reach each unit: 1288490188 bytes are 1.2 GiB, 1560 s are 26 min,
    // and 7500 s are 2 h 5 min. A total, speed or time that is not known drops out of the
    // sentence, and the starting phase leaves out its bytes even when they are set.
    const Case cases[] = {
        {{Phase::NONE}, ""},
        {{Phase::CHECKING, -1}, "Checking for updates"},
        {{Phase::CHECKING, UPDATE_LAUNCHER}, "Checking for updates of the launcher"},
        {{Phase::DOWNLOADING, UPDATE_APP_GAME, 1288490188, 21474836480, 12.3 * 1048576, 1560},
         "Downloading the game: 1.2 GiB of 20.0 GiB, 12.3 MiB/s, 26 min left"},
        {{Phase::DOWNLOADING, UPDATE_APP_LOADER, 512, 0}, "Downloading the game loader: 512 B"},
        {{Phase::UNPACKING, UPDATE_APP_GAME, 3 << 20, 200 << 20, 0, -1}, "Unpacking the game: 3.0 MiB of 200 MiB"},
        {{Phase::PATCHING, UPDATE_APP_GAME}, "Patching the game"},
        {{Phase::VERIFYING, UPDATE_APP_GAME}, "Verifying the game"},
        {{Phase::DOWNLOADING, UPDATE_APP_GAME, 1, 2, 1, 7500}, "Downloading the game: 1 B of 2 B, 1 B/s, 2 h 5 min left"},
        {{Phase::STARTING, UPDATE_APP_GAME, 5, 5}, "Starting the game"},
    };
    for (const Case& c : cases) EXPECT_EQ(Status::describe(c.status), c.expected);
}
