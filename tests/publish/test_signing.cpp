// Release signatures against the minisign command from Debian, both ways: keys and
// signatures of hov-publish verify with minisign -V, and the launcher's verifier accepts
// what minisign -S signed and refuses what minisign -V refuses.
#include "Minisign.h"
#include "PublishFixture.h"
#include "Trust.h"

#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>

using namespace publishtest;
namespace fs = std::filesystem;
namespace Minisign = _Util::Minisign;

namespace {

// Runs a shell command with no terminal (standard input from `input`), its output kept.
RunResult sh(const std::string& command, const std::string& input = "/dev/null") {
    // The process id in the name keeps test programs running at the same time from writing to each
    // other's output file.
    const std::string out = fs::temp_directory_path() / ("hov-signing-" + std::to_string(::getpid()) + ".out");
    // The redirections are appended to the end of the text, so the command should be a single one:
    // in a chain they would bind to its last part. Errors are joined to standard output, which
    // lets tests search one string for messages of either kind.
    const int status = std::system((command + " <'" + input + "' >'" + out + "' 2>&1").c_str());
    RunResult r;
    // The exit code exists only after a normal exit. Otherwise -1 is reported, which no exit code
    // from 0 to 255 can equal.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.output = readFile(out);
    fs::remove(out);
    return r;
}

// pub and sec are paths of key files, not key text. The empty password is a switch as well as a
// value: minisignSign() then adds -W, and release() leaves HOV_SIGN_PASSWORD unset.
struct KeyPair {
    std::string name, pub, sec, password;  // password: "" for an unencrypted secret key
};

// Prepares one small game tree, an empty CDN folder and helpers that make keys and signatures with
// either tool. Releases in a test reuse the same tree, so only the version number, the key and the
// extra options tell them apart.
class Signing : public PublishTest {
protected:
    void SetUp() override {
        PublishTest::SetUp();
        // The skip returns from SetUp at once, so nothing below is created and the test body does
        // not run. TearDown still does, and has to cope with that.
        if (sh("minisign -v").status != 0) GTEST_SKIP() << "the minisign command is not installed";
        writeFile(path("game/readme.txt"), "game 1\n");
        makeDir(path("cdn"));
        // This file becomes the standard input of minisign for encrypted keys, so its words must
        // match the password that hovKey() sets.
        writeFile(path("password"), "secret words\nsecret words\n");
    }
    // An environment variable belongs to the whole process and a failed ASSERT can end a test
    // early, so the password is cleared here as well, before the next test starts.
    void TearDown() override {
        ::unsetenv("HOV_SIGN_PASSWORD");
        PublishTest::TearDown();
    }

    // An encrypted key gets its password through HOV_SIGN_PASSWORD, set just for this one run, so
    // later commands do not inherit it by accident.
    KeyPair hovKey(const std::string& name, bool encrypted) {
        KeyPair k{name, path(name + ".pub"), path(name + ".key"), encrypted ? "secret words" : ""};
        std::vector<std::string> args{"keygen", "--public", k.pub, "--secret", k.sec};
        if (encrypted) {
            ::setenv("HOV_SIGN_PASSWORD", k.password.c_str(), 1);
            args.insert(args.end(), {"--kdf", "interactive"});
        } else {
            args.push_back("--unencrypted");
        }
        const RunResult r = runPublish(args);
        ::unsetenv("HOV_SIGN_PASSWORD");
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one. After a failure the pair still names files that may not
        // exist.
        EXPECT_EQ(0, r.status) << r.output;
        return k;
    }

    KeyPair minisignKey(const std::string& name) {
        KeyPair k{name, path(name + ".pub"), path(name + ".key"), ""};
        // -G creates the pair and -W leaves the secret key without a password, so the command asks
        // nothing.
        const RunResult r = sh("minisign -G -W -p '" + k.pub + "' -s '" + k.sec + "'");
        EXPECT_EQ(0, r.status) << r.output;
        return k;
    }

    // minisign -S over `file` with the key (legacy "Ed" format with `legacy`).
    RunResult minisignSign(const KeyPair& k, const std::string& file, bool legacy = false,
                           const std::string& sigFile = "") {
        // Without -x the signature goes to the file's name plus ".minisig", the name that
        // verification looks for by default.
        std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + k.sec + "' -m '" + file + "'";
        if (!sigFile.empty()) cmd += " -x '" + sigFile + "'";
        if (k.password.empty()) cmd += " -W";
        // An encrypted key makes minisign ask for the password, which it gets from the file; with
        // -W it asks nothing and the input can be empty.
        return sh(cmd, k.password.empty() ? "/dev/null" : path("password"));
    }

    RunResult release(const KeyPair& k, const std::string& version, std::vector<std::string> extra = {}) {
        if (!k.password.empty()) ::setenv("HOV_SIGN_PASSWORD", k.password.c_str(), 1);
        std::vector<std::string> args{"release", "--quiet", "--component", "app_game", "--version", version,
                                      "--dir", path("game"), "--cdn", path("cdn"), "--sign-key", k.sec};
        args.insert(args.end(), extra.begin(), extra.end());
        // The result is held so that the password can be removed from the environment before
        // returning.
        const RunResult r = runPublish(args);
        ::unsetenv("HOV_SIGN_PASSWORD");
        return r;
    }

    // Returns a list because that is what the verifier takes, and one key file may hold several
    // keys.
    static std::vector<Minisign::PublicKey> keysOf(const KeyPair& k) {
        std::vector<Minisign::PublicKey> keys;
        std::string why;
        EXPECT_TRUE(Minisign::parsePublicKeys(readFile(k.pub), keys, why)) << why;
        return keys;
    }

    std::string doc() const { return path("cdn/linux/app_game/update.json"); }
};

// A signed document names the game and environment it is made for, as the launchers'
// configuration names them; a release that names neither is signed, with a warning.
TEST_F(Signing, theDocumentNamesTheGameAndEnvironmentItIsFor) {
    const KeyPair k = hovKey("plain", false);
    // The two configurations differ in pathId and environment. With both present the game is p9
    // and "Test" is written as "test"; without them the game falls back to the clientId c3 and the
    // environment to live.
    writeFile(path("bound.json"), R"({"config": {"brandId": "b", "clientId": "c3", "pathId": "p9", "environment": "Test"}})");
    writeFile(path("client.json"), R"({"config": {"brandId": "b", "clientId": "c3"}})");
    // inDocument includes the line break and the eight spaces between the two members, so a change
    // in the document's layout fails these cases too.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* inDocument;  // after a successful release
        const char* inOutput;
    } cases[] = {
        {{"--game", "g1", "--environment", "UAT"}, 0, "\"game\": \"g1\",\n        \"environment\": \"uat\"", ""},
        {{"--launcher-config", path("bound.json")}, 0, "\"game\": \"p9\",\n        \"environment\": \"test\"", ""},
        {{"--launcher-config", path("client.json")}, 0, "\"game\": \"c3\",\n        \"environment\": \"live\"", ""},
        {{}, 0, "\"version\"", "warning: the signed document names no game and environment"},
        {{"--game", "g1"}, 2, "", "--game and --environment go together"},
        {{"--game", "g1", "--environment", "prod"}, 2, "", "unknown environment prod"},
        {{"--launcher-config", path("client.json"), "--game", "g1"}, 2, "", "not both"},
        {{"--launcher-config", path("missing.json")}, 2, "", "cannot read the launcher configuration"},
    };
    int version = 0;
    for (const Case& c : cases) {
        // Successful cases need a version not yet published, so the number is raised here and
        // taken back after a refusal: the first four cases use 1 to 4, and the refused ones that
        // follow all try 5.
        const RunResult r = release(k, std::to_string(++version), c.args);
        SCOPED_TRACE(r.output);
        EXPECT_EQ(c.status, r.status);
        // An empty inOutput is found at position 0, so cases that expect no particular text pass
        // this line whatever was printed.
        EXPECT_NE(std::string::npos, r.output.find(c.inOutput));
        if (c.status == 0) EXPECT_NE(std::string::npos, readFile(doc()).find(c.inDocument)) << readFile(doc());
        if (c.status != 0) --version;
    }
}

TEST_F(Signing, keysOfEitherToolSignForTheOther) {
    // The order counts: after the loop keys[0] and keys[2] are read as one key file, and the
    // document on disk then carries the signature of the last key.
    const std::vector<KeyPair> keys = {hovKey("hov-encrypted", true), hovKey("hov-plain", false),
                                       minisignKey("minisign-plain")};
    int version = 0;
    for (const KeyPair& k : keys) {
        SCOPED_TRACE(k.name);
        // hov-publish signs with the key; minisign -V verifies with its public key.
        const RunResult r = release(k, std::to_string(++version));
        ASSERT_EQ(0, r.status) << r.output;
        // No signature file is named, so minisign looks for update.json.minisig beside the
        // document, which is where the release must have put it.
        const RunResult v = sh("minisign -V -p '" + k.pub + "' -m '" + doc() + "'");
        EXPECT_EQ(0, v.status) << v.output;
        EXPECT_NE(v.output.find("Trusted comment: timestamp:"), std::string::npos) << v.output;

        // minisign -S signs, in both formats; the launcher's verifier accepts both.
        for (const bool legacy : {false, true}) {
            // Key name and format are both part of the file name, so no signature overwrites that
            // of another round.
            const std::string file = path("message-" + k.name + (legacy ? "-legacy" : ""));
            writeFile(file, "any content\n" + k.name);
            const RunResult s = minisignSign(k, file, legacy);
            ASSERT_EQ(0, s.status) << s.output;
            std::string why;
            EXPECT_EQ(Minisign::Verdict::Valid, Minisign::verify(readFile(file), readFile(file + ".minisig"), keysOf(k), why))
                << (legacy ? "legacy: " : "prehashed: ") << why;
        }
    }
    // A key file may hold several keys: the launcher picks the one the signature names.
    std::vector<Minisign::PublicKey> all;
    std::string why;
    // The signing key is placed second on purpose: a verifier that tried just the first key of the
    // file would fail here.
    ASSERT_TRUE(Minisign::parsePublicKeys(readFile(keys[0].pub) + "\n" + readFile(keys[2].pub), all, why)) << why;
    EXPECT_EQ(2u, all.size());
    // The third release was the last to write the document, so its signature is by keys[2].
    EXPECT_EQ(Minisign::Verdict::Valid, Minisign::verify(readFile(doc()), readFile(doc() + ".minisig"), all, why)) << why;
}

TEST_F(Signing, theLauncherRefusesWhatMinisignRefuses) {
    const KeyPair mine = minisignKey("mine"), other = minisignKey("other");
    const std::string file = path("update.json");
    writeFile(file, "{\"update\": {\"name\": \"app_game\", \"version\": \"2\"}}\n");
    ASSERT_EQ(0, minisignSign(mine, file).status);
    const std::string good = readFile(file + ".minisig");
    // The other key signs the same file, but into a file of its own, since the default name would
    // overwrite the good signature.
    ASSERT_EQ(0, minisignSign(other, file, false, path("other.minisig")).status);

    // Returns the good signature with line n, counted from 0, replaced. A minisign signature has
    // four lines: untrusted comment, signature, trusted comment, and the signature over the
    // trusted comment. n must therefore be 0 to 3.
    auto lines = [&](int n, const std::string& replacement) {
        std::vector<std::string> l;
        std::istringstream in(good);
        for (std::string line; std::getline(in, line);) l.push_back(line);
        l[static_cast<size_t>(n)] = replacement;
        return l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n";
    };
    // The verdicts separate three reasons. A changed message or trusted comment gives
    // BadSignature, a sound signature by a key not in the list UnknownKey, and text that cannot be
    // read as a signature Malformed. The damaged line has 3 + 97 = 100 characters without padding,
    // which makes 75 bytes where the format has 74.
    struct Case {
        const char* name;
        std::string message, signature;
        Minisign::Verdict verdict;
    } cases[] = {
        {"tampered document", readFile(file) + " ", good, Minisign::Verdict::BadSignature},
        {"tampered trusted comment", readFile(file), lines(2, "trusted comment: serial 99"), Minisign::Verdict::BadSignature},
        {"signature by another key", readFile(file), readFile(path("other.minisig")), Minisign::Verdict::UnknownKey},
        {"damaged signature line", readFile(file), lines(1, "RWQ" + std::string(97, 'A')), Minisign::Verdict::Malformed},
        {"not a signature", readFile(file), "<html>404</html>\n", Minisign::Verdict::Malformed},
        {"empty", readFile(file), "", Minisign::Verdict::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_EQ(c.verdict, Minisign::verify(c.message, c.signature, keysOf(mine), why));
        // A refusal must also come with a reason, whichever verdict it is.
        EXPECT_FALSE(why.empty());
        // minisign itself agrees that it is no valid signature.
        writeFile(path("case.json"), c.message);
        writeFile(path("case.minisig"), c.signature);
        // minisign reports no more than success or failure here, so the kind of verdict is checked
        // on the launcher's side alone.
        EXPECT_NE(0, sh("minisign -V -p '" + mine.pub + "' -x '" + path("case.minisig") + "' -m '" + path("case.json") + "'").status);
    }
}

TEST_F(Signing, releaseSetsAGrowingSerialAndAnExpiry) {
    const KeyPair k = hovKey("k", false);
    // Gives -1 when the document has no serial, which fails the comparison with the clock below
    // instead of throwing.
    auto serialOf = [&] {
        std::smatch m;
        const std::string text = readFile(doc());
        return std::regex_search(text, m, std::regex("\"serial\": (\\d+)")) ? std::stoll(m[1]) : -1LL;
    };
    ASSERT_EQ(0, release(k, "1").status);
    const long long first = serialOf();
    // The serial starts from the Unix time. The clock is read after the release has finished, so
    // the serial may lie a little behind it, up to 60 seconds.
    EXPECT_GE(first, static_cast<long long>(std::time(nullptr)) - 60);
    // Within the same second the next one still grows.
    const RunResult r = release(k, "2", {"--expires-in", "2d"});
    ASSERT_EQ(0, r.status) << r.output;
    const long long second = serialOf();
    EXPECT_GT(second, first);
    std::smatch m;
    const std::string text = readFile(doc());
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\"expires\": \"([^\"]+)\""))) << text;
    int64_t expires = 0;
    ASSERT_TRUE(Launcher::Trust::parseRFC3339(m[1], expires)) << m[1];
    // The expiry is counted from the serial and not from the clock: 2 * 86400 = 172800 seconds
    // after it. The two agree exactly even when the serial was pushed ahead to stay above the one
    // before.
    EXPECT_EQ(second + 2 * 86400, expires);
    // Verifies the finished document, so serial and expiry must have been in it before it was
    // signed.
    EXPECT_EQ(0, sh("minisign -V -q -p '" + k.pub + "' -m '" + doc() + "'").status);
}

TEST_F(Signing, aKeyThatCannotBeOpenedChangesNothing) {
    const KeyPair k = hovKey("k", true);
    ASSERT_EQ(0, release(k, "1").status);
    const std::string before = readFile(doc());
    // Copies share the key files of k and differ only in the password offered, so the same
    // encrypted key is opened in the wrong ways.
    KeyPair wrong = k;
    wrong.password = "other words";
    KeyPair noPassword = k;
    noPassword.password.clear();
    writeFile(path("junk.key"), "untrusted comment: x\nnot base64\n");
    // No public key is needed, because the secret key fails before there is a signature to verify.
    const KeyPair junk{"junk", "", path("junk.key"), ""};
    struct Case {
        // A reference, so the pairs must be declared before the table and outlive it, as the
        // locals above do.
        const KeyPair& key;
        const char* says;
    } cases[] = {{wrong, "wrong password"}, {noPassword, "HOV_SIGN_PASSWORD"}, {junk, "not a minisign secret key"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        if (!c.key.password.empty()) ::setenv("HOV_SIGN_PASSWORD", c.key.password.c_str(), 1);
        // Run through sh(), whose input is /dev/null, so that a missing password ends in the
        // message about the variable and not in a prompt that waits.
        const RunResult r = sh(std::string(HOV_PUBLISH_EXE) + " release --component app_game --version 2 --dir '" +
                               path("game") + "' --cdn '" + path("cdn") + "' --sign-key '" + c.key.sec + "'");
        ::unsetenv("HOV_SIGN_PASSWORD");
        EXPECT_EQ(1, r.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_EQ(before, readFile(doc()));
        // The three cases can all ask for version 2 because none may publish it; a folder left by
        // one would show here.
        EXPECT_FALSE(fs::exists(path("cdn/linux/app_game/2")));
    }
}

// Needs no fixture, as it tests a plain function. The accepted forms of noon on 2027-01-31 must
// give the same 1801396800: 14:00 at +02:00 is 12:00 UTC, and the fraction .250 is dropped.
// February 31 must be refused, not carried over into March, and a time without seconds or zone is
// refused too.
TEST(RFC3339, readsUtcTimesAndOffsets) {
    struct Case {
        const char* text;
        bool ok;
        int64_t seconds;
    } cases[] = {
        {"1970-01-01T00:00:00Z", true, 0},
        {"2027-01-31T12:00:00Z", true, 1801396800},
        {"2027-01-31T12:00:00.250Z", true, 1801396800},
        {"2027-01-31T14:00:00+02:00", true, 1801396800},
        {"2027-01-31t12:00:00z", true, 1801396800},
        {"2027-02-31T12:00:00Z", false, 0},
        {"2027-01-31 12:00:00Z", false, 0},
        {"2027-01-31T12:00:00", false, 0},
        {"2027-01-31T12:00Z", false, 0},
        {"tomorrow", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        // Starting from -1 keeps a parser that reports success without writing a value from
        // passing the case that expects 0.
        int64_t seconds = -1;
        EXPECT_EQ(c.ok, Launcher::Trust::parseRFC3339(c.text, seconds)) << c.text;
        // The value is compared only after success; what a failed parse leaves in it is not part
        // of the contract.
        if (c.ok) {
            EXPECT_EQ(c.seconds, seconds) << c.text;
        }
    }
}

} // namespace
