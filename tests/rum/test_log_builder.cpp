// Records as built, before the reporter stamps them: member names, order and value types.
#include "LogBuilder.h"

#include "Util_Json.h"

#include <gtest/gtest.h>

#include <climits>

using RUM::LogBuilder;
namespace LogFactory = RUM::LogFactory;

namespace {
// Builds records through LogFactory and LogBuilder and compares their JSON text, so the order of
// members counts as much as their names and types. Payload values sit under "~", each key made of
// a type tag, "@" and the name given. The last test turns to the common values, which are shared
// by the whole process.
std::string json(const LogBuilder& record) { return _Util::stringifyA(record, false); }
} // namespace

// Comparing the whole text also shows that "~" is absent until a value is put.
TEST(RumRecord, factoriesNameClassAndEventAndAddNoPayloadOfTheirOwn) {
    EXPECT_EQ(json(LogFactory::track("launcher.start")), R"({"LogClass":"track","LogName":"launcher.start"})");
    EXPECT_EQ(json(LogFactory::error("unzip.openfail")), R"({"LogClass":"error","LogName":"unzip.openfail"})");
}

TEST(RumRecord, payloadMembersAreTaggedTypedAndKeepTheirFirstPlace) {
    struct Case {
        const char* name;
        LogBuilder record;
        const char* payload;
    };
    std::string owned = "from a string";
    // The put calls return the record by reference, so std::move is what lets each temporary move
    // into the table. 5000000000 is above 4294967295 and -5000000000 is below INT_MIN, so a value
    // squeezed into 32 bits would show.
    Case cases[] = {
        {"nullText", std::move(LogFactory::error("Request.Failed").putValueString("url", nullptr)), R"({"s@url":null})"},
        {"stdString", std::move(LogFactory::track("t").putValueString("k", owned)), R"({"s@k":"from a string"})"},
        {"secondValueAtFirstPlace",
         std::move(LogFactory::track("t").putValueString("a", "1").putValueLong("b", 2).putValueString("a", "3")),
         R"({"s@a":"3","l@b":2})"},
        {"unsignedBeyond32Bits", std::move(LogFactory::track("t").putValueLong("fnSize", 5000000000UL)),
         R"({"l@fnSize":5000000000})"},
        {"signedWidths",
         std::move(LogFactory::track("t")._putValue("l", "int", INT_MIN)._putValue("l", "ll", -5000000000LL)),
         R"({"l@int":-2147483648,"l@ll":-5000000000})"},
        {"tagsKeepSameKeysApart", std::move(LogFactory::track("t").putValueString("x", "s").putValueLong("x", 1)),
         R"({"s@x":"s","l@x":1})"},
    };
    for (auto& c : cases) {
        // rapidjson asserts when operator[] is used on a missing member, so its presence is
        // settled first.
        ASSERT_TRUE(c.record.HasMember("~")) << c.name;
        EXPECT_EQ(_Util::stringifyA(c.record["~"], false), c.payload) << c.name;
        // The payload follows the two names, whatever was put.
        auto it = c.record.MemberBegin();
        EXPECT_STREQ((it++)->name.GetString(), "LogClass") << c.name;
        EXPECT_STREQ((it++)->name.GetString(), "LogName") << c.name;
        EXPECT_STREQ((it++)->name.GetString(), "~") << c.name;
        EXPECT_EQ(it, c.record.MemberEnd()) << c.name;
    }
}

TEST(RumRecord, textsAreCopiedNotReferenced) {
    std::string text = "original";
    auto record = LogFactory::track("t");
    record.putValueString("k", text.c_str());
    text.assign("overwritten");
    EXPECT_STREQ(record["~"]["s@k"].GetString(), "original");
}

TEST(RumCommonValues, updatesInsertAndOverwriteAndLeaveOthersAlone) {
    RUM::updateCommonValues({{"BrandID", "a"}, {"ServerZone", "live"}});
    // ServerZone is in both calls and must turn from live to uat, while BrandID, named only in the
    // first, has to survive.
    RUM::updateCommonValues({{"ServerZone", "uat"}, {"OS", "LINUX"}});
    const auto values = RUM::commonValuesSnapshot();
    EXPECT_EQ(values.at("BrandID"), "a");
    EXPECT_EQ(values.at("ServerZone"), "uat");
    EXPECT_EQ(values.at("OS"), "LINUX");
    EXPECT_EQ(RUM::CommonValues(), values);
}
