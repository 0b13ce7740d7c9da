// Machine and run identifiers: what the records carry and what the environment keeps.
#include "IDFactory.h"
#include "LogBuilder.h"

#include "TextShape.h"

#include "Util_SysInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>

// Checks that IDFactory::init gives the machine's id and a fresh run id, and that the environment
// variables and the common values agree with them.
TEST(RumIdentity, runsOnOneMachineShareTheMachineIdButNotTheRunId) {
    RUM::IDFactory first, second;
    first.init();
    second.init();
    EXPECT_EQ(first.getUUID(), _Util::getOSUUID());
    EXPECT_EQ(second.getUUID(), first.getUUID());
    EXPECT_NE(second.getPUID(), first.getPUID());
    EXPECT_TRUE(rumtest::hasShape(first.getPUID(), "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX")) << first.getPUID();
}

TEST(RumIdentity, inheritedEnvironmentStaysWhileRecordsCarryThisRunsIds) {
    // One variable is planted and the other cleared to cover both paths: a value already set is
    // left alone even though it differs from this run's id, and an absent one is filled in.
    setenv("QB_RUM_PUID", "inherited-run", 1);
    unsetenv("QB_RUM_UUID");
    RUM::IDFactory ids;
    ids.init();
    const std::string puid = ids.getPUID();

    EXPECT_STREQ(_Util::getEnvVar("QB_RUM_PUID"), "inherited-run");
    ASSERT_NE(_Util::getEnvVar("QB_RUM_UUID"), nullptr);
    EXPECT_EQ(std::string(_Util::getEnvVar("QB_RUM_UUID")), ids.getUUID());
    EXPECT_NE(puid, "inherited-run");
    const auto common = RUM::commonValuesSnapshot();
    EXPECT_EQ(common.at("$PUID"), puid);
    EXPECT_EQ(common.at("$UUID"), ids.getUUID());

    ids.init(); // a second start keeps this run's id
    EXPECT_EQ(ids.getPUID(), puid);
}
