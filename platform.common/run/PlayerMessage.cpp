/*
 * Turns a result code and the run's network failure into translated text for the player.
 * playerMessage() picks the words by code and passes download failures to downloadMessage(), which
 * picks them by cause. Three further functions give fuller messages for an unchecked game, a game
 * not installed and a verify without documents; a caller puts such a message into
 * FailureFacts::words. fatalErrorText() joins the chosen words with the support details. Nothing
 * is stored between calls.
 */
#include "PlayerMessage.h"

#include "Catalog.h"

namespace Launcher {

using _Util::Catalog::format;

namespace {

// These constants hold the untranslated text, which N_ only marks for the catalogue. Each use must
// wrap them in _(), or the player sees them untranslated.
constexpr const char* kNetworkHint = N_(
    "Check your internet connection (and any proxy or firewall), then start the launcher again. "
    "If it keeps failing, the update servers may be busy: try again later.");
constexpr const char* kDiskHint = N_(
    "Make sure the disk holding the game's folder has room and that you can write to it, then start the launcher "
    "again.");
constexpr const char* kDamagedHint = N_(
    "Start the launcher again: it fetches the files anew. If it keeps failing, the update on the server may be "
    "broken: try again later.");
constexpr const char* kReinstallHint = N_(
    "Download the launcher again from the game's website and start the new copy.");

// Tells a missing update document from missing update files; downloadMessage() words the two
// differently.
bool isDocument(RESULT_CODE code) { return code == FAIL_TO_DOWNLOAD_CONFIG || code == FAIL_TO_LOAD_REMOTE_VERSION; }

// The cause decides the message, and the code only refines it. With status 404 and Kind::MISSING,
// FAIL_TO_LOAD_REMOTE_VERSION says the update information is missing (HTTP 404), while
// FAIL_TO_DOWNLOAD says the same of the update's files.
PlayerMessage downloadMessage(RESULT_CODE code, const NetTrouble::Cause& network) {
    const std::string status = std::to_string(network.httpStatus);
    switch (network.kind) {
    case NetTrouble::Kind::CERTIFICATE:
        return {_("The update servers could not be trusted: their certificate could not be verified, so nothing was "
                  "downloaded."),
                _("Check that your computer's date and time are right. Networks that inspect secure connections (at "
                  "work, school or public hotspots) and some security programs cause this: try another network.")};
    case NetTrouble::Kind::MISSING:
        // Whole sentences are chosen rather than a noun put into one, so each can be translated as
        // a unit. {status} must stay in both, as format() fills it by name.
        return {format(isDocument(code) ? _("The update servers answered, but the game's update information is missing "
                                            "from them (HTTP {status}).")
                                        : _("The update servers answered, but the update's files are missing from them "
                                            "(HTTP {status})."),
                       {{"status", status}}),
                _("This is a fault of the release on the publisher's side, not of your computer: start the launcher "
                  "again later.")};
    case NetTrouble::Kind::HTTP_ERROR:
        return {format(isDocument(code) ? _("The update servers answered with an error (HTTP {status}) instead of the "
                                            "game's update information.")
                                        : _("The update servers answered with an error (HTTP {status}) instead of the "
                                            "update's files."),
                       {{"status", status}}),
                _("The servers may be busy or under maintenance: start the launcher again later.")};
    // Kind::NONE ends up here as well, so a download code without a recorded cause reads as no
    // server having answered.
    default:
        return {_("The update could not be downloaded: no update server answered."), _(kNetworkHint)};
    }
}

} // namespace

// Only the download codes look at `network`; for the others it has no effect.
PlayerMessage playerMessage(RESULT_CODE code, const NetTrouble::Cause& network) {
    switch (code) {
    case NOT_ENOUGH_DISK_FREE_SPACE:
        return {_("There is not enough free disk space for the update."),
                _("Free some space on that disk, then start the launcher again.")};
    case FAIL_TO_DOWNLOAD:
    case FAIL_TO_DOWNLOAD_CONFIG:
    case FAIL_TO_LOAD_REMOTE_VERSION:
    case FAIL_TO_RESUME_DOWNLOAD:
        return downloadMessage(code, network);
    // What these share is the advice: fetching the files again may help. A package that arrived
    // intact but is broken at the source has its own case below, since a new download would bring
    // the same one.
    case INVALID_FILE:
    case INVALID_ITEM:
    case INVALID_FORMAT:
    case FAIL_TO_PARSE_JSON:
    case MISMATCH_VERSION_NAME:
    case FAIL_TO_APPLY_RTP:
    case FAIL_TO_OPEN_ZIP_FILE:
    case FAIL_TO_UNZIP:
    case FAIL_TO_OPEN_ZIP_ITEM:
    case FAIL_TO_READ_ZIP_ITEM:
    case FAIL_TO_OPEN_RTP_STREAM:
    case FAIL_TO_OPEN_RTP_CHANNEL:
        return {_("A downloaded update was damaged or could not be installed."), _(kDamagedHint)};
    // Concerns the launcher's own folder, where moving the launcher can help; failures on the
    // game's files follow in the next group.
    case FAIL_TO_INIT_STORAGE:
    case FAIL_TO_KEEP_LAUNCHER_STORAGE:
        return {_("The launcher cannot write its own files next to itself."),
                _("Move the launcher to a folder you can write to (for example your home folder), or check that "
                "the disk is not full or read-only, then start it again.")};
    case FAIL_TO_REMOVE_DIRECTORY:
    case FAIL_TO_CREATE_DIRECTORY:
    case FAIL_TO_OPEN_FILE:
    case FAIL_TO_WRITE_FILE:
    case FAIL_TO_GET_WRITE_FILE:
    case FAIL_TO_RENAME_FILE:
    case FAIL_TO_RENAME_NOT_EXIST_SRC_FILE:
    case FAIL_TO_RENAME_INVALID_DST_PATH:
    case FAIL_TO_RENAME_DST:
    case FAIL_TO_REPLACE_FILE:
    case FAIL_TO_DEL_RESERVE:
    case FAIL_TO_DEL_RENAME:
        return {_("The update could not write the game's files to the disk."), _(kDiskHint)};
    // NOT_EXISTS_RUN_FILE gets the advice to download the launcher again here. Where the game was
    // simply never installed, notInstalledMessage() has the fitting words.
    case FAIL_TO_LOAD_URL_CONFIG:
    case INVALID_BRAND:
    case INVALID_ENVIRONMENT:
    case FAIL_TO_LOAD:
    case NOT_EXISTS_RUN_FILE:
        return {_("The launcher's own files are missing or damaged."), _(kReinstallHint)};
    case FAIL_TO_RUN_PROCESS:
        return {_("The game could not be started."),
                _("Start the launcher again; if the game still does not start, restart your computer and try once "
                "more.")};
    case FAIL_TO_RUN_PROXYRUN:
        return {_("The launcher updated itself but could not start its new version."),
                _("Start the launcher again by hand.")};
    case FAIL_TO_FOREGROUND_GAME:
        return {_("The game is already running, but its window could not be brought to the front."),
                _("Switch to the game's window yourself, or close the game and start the launcher again.")};
    // Documents refused by their signature, serial, expiry or origin. The advice is to wait or
    // change network, not to look at the disk or the installed files.
    case INVALID_SIGNATURE:
    case INVALID_SERIAL:
    case EXPIRED_DOCUMENT:
    case FOREIGN_DOCUMENT:
        return {_("No update server offered an update signed by the game's publisher, so nothing was installed."),
                _("Start the launcher again later. If it keeps failing, something between you and the update "
                "servers may be altering them: try another network.")};
    case NOT_COMPLETE:
        return {_("Some of the game's files could not be verified or repaired."),
                _("Check your internet connection and the free disk space, then verify the game files again. "
                "If the game is not installed or out of date, start the launcher normally first.")};
    case INVALID_PUBLISHED_PACKAGE:
        return {_("The update on the server is broken: its package arrived intact but cannot be unpacked, so nothing "
                "was changed."),
                _("Start the launcher again later, once the publisher has fixed the release.")};
    case INVALID_LAUNCHER_BUNDLE:
        return {_("The new version of the launcher is broken, so the installed one was kept."),
                _("Start the launcher again later, once the publisher has fixed the release.")};
    // A code without a case of its own gets these general words, so a new code should be added to
    // a group above if the player can do something specific about it.
    default:
        return {_("The update stopped because of an unexpected error."), _("Start the launcher again.")};
    }
}

// Only the question; uncheckedGameMessage() has the words for a player who did not choose to play,
// and names --offline as the way to do so later.
std::string uncheckedGameQuestion() {
    return _("The update servers could not be reached, so the game could not be checked for updates. The game is "
             "installed: you can play the installed version now, or close and try again later.");
}

PlayerMessage uncheckedGameMessage() {
    return {_("The game is installed, but the update servers could not be reached to check it for updates."),
            _("Start the launcher again once you are online, or play the installed version now: start the launcher "
              "with --offline.")};
}

PlayerMessage notInstalledMessage(RESULT_CODE code, const NetTrouble::Cause& network) {
    // True when no transfer failed and only the game's run file is absent, so the hint is to start
    // without --offline. Otherwise the hint comes from the download messages: a certificate
    // failure, for example, brings the advice on date, time and network.
    const bool reached = network.kind == NetTrouble::Kind::NONE && code == NOT_EXISTS_RUN_FILE;
    return {_("The game is not installed yet: the launcher needs the update servers once, to download it."),
            reached ? std::string(_("Start the launcher without --offline while you are online."))
                    : playerMessage(FAIL_TO_DOWNLOAD_CONFIG, network).hint};
}

PlayerMessage unverifiedMessage(RESULT_CODE code, const NetTrouble::Cause& network) {
    // Keeps the hint that fits the code and cause, and replaces only the sentence on what failed.
    PlayerMessage words = playerMessage(code, network);
    // A status of 0 or less means there is none to show. With 503 the sentence contains "(HTTP
    // 503)"; without a status that part is left out.
    words.what = network.httpStatus > 0
                     ? format(_("The game's files could not be verified, because their list could not be downloaded "
                                "from the update servers (HTTP {status}). Nothing was changed."),
                              {{"status", std::to_string(network.httpStatus)}})
                     : _("The game's files could not be verified, because their list could not be downloaded from the "
                         "update servers. Nothing was changed.");
    return words;
}

std::string fatalErrorText(const FailureFacts& facts) {
    // Special words replace the code's sentences only; the code's name still appears in the
    // details below.
    const PlayerMessage words = facts.words ? *facts.words : playerMessage(facts.code, facts.network);
    // The empty line separates the player's part from the support details, which follow one to a
    // line: code, detail, PID, log.
    std::string text = words.what + "\n" + words.hint + "\n\n" + format(_("Fatal error {code}"), {{"code", toString(facts.code)}});
    if (!facts.detail.empty()) text += "\n" + facts.detail;
    // TRANSLATORS: the run's identifier, which support asks for.
    if (!facts.puid.empty()) text += "\n" + format(_("PID: {id}"), {{"id", facts.puid}});
    // At most one log line is added, and the order of the tests matters. An active log is named
    // first, then the automatic log of the next run, and last the --log option. That option is
    // offered only outside a window start, so a menu start with neither of the first two gets no
    // log line, as does an empty path.
    if (!facts.logFile.empty()) {
        if (facts.logging) text += "\n" + format(_("Log: {file}"), {{"file", facts.logFile}});
        else if (facts.logsNextRun)
            text += "\n" + format(_("The next start writes a log for support to {file}."), {{"file", facts.logFile}});
        else if (!facts.window)
            text += "\n" + format(_("For a log of the next run, start the launcher with --log (it is written to {file})."),
                                  {{"file", facts.logFile}});
    }
    return text;
}

} // namespace Launcher
