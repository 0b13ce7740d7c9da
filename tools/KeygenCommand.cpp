// hov-publish keygen: a release signing key pair in minisign's formats.
#include "Command.h"
#include "PublishFiles.h"
#include "Signing.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

namespace hovpublish {
namespace {

namespace fs = std::filesystem;

// Turns the keygen arguments into two files, a secret key and a public key. runKeygen first
// settles whatever can be refused early (options, existing targets, the password), then has
// generateKeyPair make both texts in memory, and touches the disk only at the end, secret key
// first. Bad input ends with kUsage and work that went wrong with kFailed. The registration at the
// bottom ties runKeygen and the usage text to the command name.
const char kUsageText[] =
    "usage: hov-publish keygen --public FILE --secret FILE [--unencrypted] [--kdf sensitive|interactive]\n"
    "                          [--force]\n"
    "\n"
    "Makes a key pair for signing releases: the public key FILE (put it in the launcher with\n"
    "hov-publish bundle --keys FILE) and the secret key FILE (give it to hov-publish release\n"
    "--sign-key FILE). Both are minisign files: minisign -S signs with the secret key and\n"
    "minisign -V verifies with the public key.\n"
    "\n"
    "The secret key is encrypted with a password: HOV_SIGN_PASSWORD when set, else asked on\n"
    "the terminal.\n"
    "\n"
    "  --unencrypted  leave the secret key unencrypted (keep it somewhere safe)\n"
    "  --kdf COST     the password's key derivation: sensitive (minisign's own, 1 GiB of\n"
    "                 memory, the default) or interactive (16 MiB, for signing machines)\n"
    "  --force        replace existing files\n"
    "\n"
    "The secret key file is written with mode 0600. Exit status: 0 done, 1 failed,\n"
    "2 bad arguments.\n";

int runKeygen(const std::vector<std::string>& args) {
    std::string publicPath, secretPath, kdf = "sensitive";
    bool unencrypted = false, force = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--unencrypted" || a == "--force") {
            (a == "--force" ? force : unencrypted) = true;
            continue;
        }
        // Picks the string that a value option fills; null means the argument is not known. A
        // repeated option overwrites the earlier value.
        std::string* text = a == "--public" ? &publicPath : a == "--secret" ? &secretPath : a == "--kdf" ? &kdf : nullptr;
        if (!text) {
            printError("keygen", "unknown option or argument " + a + "\n\n" + kUsageText);
            return kUsage;
        }
        if (i + 1 >= args.size()) {
            printError("keygen", a + " needs a value");
            return kUsage;
        }
        *text = args[++i];
    }
    if (publicPath.empty() || secretPath.empty()) {
        printError("keygen", std::string("missing ") + (publicPath.empty() ? "--public" : "--secret") + "\n\n" + kUsageText);
        return kUsage;
    }
    if (kdf != "sensitive" && kdf != "interactive") {
        printError("keygen", "unknown --kdf " + kdf + " (sensitive or interactive)");
        return kUsage;
    }
    // symlink_status looks at the link itself, so a dangling link also counts as existing. Both
    // targets are checked before the user is asked for a password.
    for (const std::string& path : {publicPath, secretPath})
        if (!force && fs::exists(fs::symlink_status(path))) {
            printError("keygen", path + " exists (use --force to replace it)");
            return kUsage;
        }
    std::string password, why;
    if (!unencrypted) {
        if (!readPassword("Password for the new secret key", true, password, why)) {
            printError("keygen", why);
            return kFailed;
        }
        // Past this check an empty password can only come from --unencrypted, and that is how
        // generateKeyPair receives it.
        if (password.empty()) {
            printError("keygen", "an empty password (use --unencrypted for a key without one)");
            return kUsage;
        }
    }
    std::string publicText, secretText;
    if (!generateKeyPair(password, kdf == "sensitive" ? KdfCost::Sensitive : KdfCost::Interactive, publicText,
                         secretText, why)) {
        printError("keygen", why);
        return kFailed;
    }
    // writeFileAtomic creates its file with 0644; the mask 077 turns that into 0600 from the
    // moment the file exists. The old mask is restored before the public key is written, so that
    // file is not narrowed by it.
    const mode_t oldMask = ::umask(077);
    const bool written = writeFileAtomic(secretPath, secretText, why);
    ::umask(oldMask);
    // A failed secret key write short-circuits here, so the public key is not written without its
    // secret half.
    if (!written || !writeFileAtomic(publicPath, publicText, why)) {
        printError("keygen", why);
        return kFailed;
    }
    std::printf("public key %s\nsecret key %s%s\n", publicPath.c_str(), secretPath.c_str(),
                unencrypted ? " (unencrypted)" : "");
    return kOk;
}

} // namespace

HOV_PUBLISH_COMMAND(g_keygen, "keygen", "make a key pair for signing releases (minisign format)", kUsageText,
                    runKeygen);

} // namespace hovpublish
