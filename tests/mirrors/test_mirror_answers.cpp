
// --verify with a first mirror that serves the package's tail (its central directory)
// correctly, then misbehaves on the ranges that follow: the damaged file is repaired all
// the same, from nginx behind it.
class LyingRanges : public MirrorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LyingRanges, verifyRepairsFromTheNextMirror) {
    const bool wholeBodies = GetParam(); // else altered bytes of the right length
    hovtest::TestServer hostile(Tls::Trusted);
    publishAndInstall({hostile.url("/cdn/")});
    serveTree(hostile, kGamePackage, [wholeBodies](const std::string& bytes) -> hovtest::Handler {
        return [bytes, wholeBodies](Exchange& ex) {
            unsigned long long first = 0, last = 0;
            const int fields = std::sscanf(ex.request().header("range").c_str(), "bytes=%llu-%llu", &first, &last);
            if (fields < 1) {
                ex.reply(200, bytes);
                return;
            }
            if (fields < 2 || last >= bytes.size()) last = bytes.size() - 1;
            std::string part = bytes.substr(first, last - first + 1);
            const bool tail = last == bytes.size() - 1;
            if (!tail && wholeBodies) {
                ex.reply(200, bytes);
                return;
            }
            if (!tail)
                for (char& c : part) c = static_cast<char>(c ^ 0x5a);
            ex.reply(206, part, {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                      std::to_string(bytes.size())}});
        };
    });
    const LauncherRun installed = runLauncherFresh();
    ASSERT_EQ(0, installed.status) << installed.output;
    writeFile(gameFolder() + "readme.txt", "damaged\n");

    launcherArgs = {"--verify"};
    const LauncherRun verified = runLauncherFresh();
    launcherArgs.clear();
    EXPECT_EQ(0, verified.status) << verified.output;
    EXPECT_EQ("game 1\n", readFile(gameFolder() + "readme.txt")) << verified.output;
    expectInstalled("1");
    size_t ranges = 0;
    for (const auto& r : hostile.requests()) ranges += r.path == "/cdn/" + kGamePackage && r.hasHeader("range");
    EXPECT_GE(ranges, 2u) << "the hostile mirror was not asked for the entry";
}

INSTANTIATE_TEST_SUITE_P(Mirrors, LyingRanges, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "wholeBodiesAfterTheTail" : "alteredBytesAfterTheTail");
});
