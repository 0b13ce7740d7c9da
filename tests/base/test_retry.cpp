// The one table of what a failure means and what follows it.
#include "Retry.h"

#include <gtest/gtest.h>

namespace Launcher::Retry {
namespace {

struct Row {
    RESULT_CODE result;
    bool verified;
    Cause cause;
    Next atMirror;     // after one mirror's transfer
    Next patch;        // after a patch's first try
    Next package;      // after a package's first try
    Next packageAgain; // after its second
    bool keeps;        // the file stays
};

constexpr Next D = Next::Done, S = Next::Stop, M = Next::NextMirror, F = Next::FullPackage, A = Next::FetchAgain,
               R = Next::Resume;

const Row kTable[] = {
    {SUCCESS, true, Cause::None, D, D, D, D, true},
    {USERCANCELED, false, Cause::Stopped, S, S, S, S, true},
    // Dropped, stalled or refused: the part is good, so it is continued, never refetched.
    {FAIL_TO_DOWNLOAD, false, Cause::Transfer, M, S, R, S, true},
    {FAIL_TO_RESUME_DOWNLOAD, false, Cause::Transfer, M, S, R, S, true},
    {FAIL_TO_DOWNLOAD_CONFIG, false, Cause::Transfer, M, S, R, S, true},
    // Not the published bytes: another mirror, the full package, or once more from zero.
    {INVALID_FILE, false, Cause::Damaged, M, F, A, S, false},
    {FAIL_TO_UNZIP, false, Cause::Damaged, M, F, A, S, false},
    {FAIL_TO_READ_ZIP_ITEM, false, Cause::Damaged, M, F, A, S, false},
    // The published bytes themselves do not unpack or apply: fetching them again cannot help.
    {FAIL_TO_UNZIP, true, Cause::Unusable, M, F, S, S, false},
    {FAIL_TO_OPEN_ZIP_FILE, true, Cause::Unusable, M, F, S, S, false},
    {FAIL_TO_APPLY_RTP, true, Cause::Unusable, M, F, S, S, false},
    {FAIL_TO_OPEN_RTP_STREAM, false, Cause::Unusable, M, F, S, S, false},
    {INVALID_ITEM, false, Cause::Unusable, M, F, S, S, false},
    {INVALID_SIGNATURE, false, Cause::Unusable, M, F, S, S, false},
    {INVALID_LAUNCHER_BUNDLE, true, Cause::Unusable, M, F, S, S, false},
    // This machine failed: no server cures it, and the bytes stay for the next run.
    {NOT_ENOUGH_DISK_FREE_SPACE, true, Cause::Local, S, S, S, S, true},
    {FAIL_TO_WRITE_FILE, true, Cause::Local, S, S, S, S, true},
    {FAIL_TO_REPLACE_FILE, true, Cause::Local, S, S, S, S, true},
    {FAIL_TO_REMOVE_DIRECTORY, true, Cause::Local, S, S, S, S, true},
};

TEST(Retry, eachFailureIsAnsweredByTheTable) {
    for (const Row& row : kTable) {
        SCOPED_TRACE(std::string(toString(row.result)) + (row.verified ? " verified" : " unverified"));
        const Cause cause = causeOf(row.result, row.verified);
        EXPECT_EQ(toString(cause), std::string(toString(row.cause)));
        EXPECT_EQ(toString(afterMirror(cause, false)), std::string(toString(row.atMirror)));
        EXPECT_EQ(toString(afterItem(Item::Patch, cause, 1)), std::string(toString(row.patch)));
        EXPECT_EQ(toString(afterItem(Item::Package, cause, 1)), std::string(toString(row.package)));
        EXPECT_EQ(toString(afterItem(Item::Package, cause, 2)), std::string(toString(row.packageAgain)));
        EXPECT_EQ(keepsFile(cause), row.keeps);
    }
}

TEST(Retry, aMirrorThatCannotContinueThePartIsAskedOnceMoreFromZero) {
    EXPECT_EQ(afterMirror(Cause::Transfer, true), Next::SameMirror);
    // Only a transfer failure says anything about the part.
    EXPECT_EQ(afterMirror(Cause::Local, true), Next::Stop);
    EXPECT_EQ(afterMirror(Cause::Damaged, true), Next::NextMirror);
}

} // namespace
} // namespace Launcher::Retry
