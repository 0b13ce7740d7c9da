/*
 * Sorts failed transfers into kinds and keeps the highest-ranked one, with its codes and URL, in
 * one record shared under a mutex.
 */
#include "NetTrouble.h"

#include <curl/curl.h>

#include <mutex>

namespace Launcher::NetTrouble {

namespace {

std::mutex g_lock;
Cause g_worst;

// The declaration order of Kind is the ranking, so moving an enumerator changes which failure
// wins.
int rank(Kind kind) { return static_cast<int>(kind); }

} // namespace

Kind classify(int curlCode, int httpStatus) {
    switch (curlCode) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return Kind::CERTIFICATE;
    default:
        break;
    }
    // The status is read before CURLE_OK, so a 404 that curl completed normally is still MISSING;
    // a 200 cut off midway falls through to UNREACHABLE.
    if (httpStatus == 404 || httpStatus == 410) return Kind::MISSING;
    if (httpStatus >= 400) return Kind::HTTP_ERROR;
    if (curlCode == CURLE_OK) return Kind::NONE;
    return Kind::UNREACHABLE;
}

void note(int curlCode, int httpStatus, const std::string& url) {
    const Kind kind = classify(curlCode, httpStatus);
    if (kind == Kind::NONE) return;
    std::lock_guard<std::mutex> guard(g_lock);
    // Strictly greater, so among equals the first stays.
    if (rank(kind) > rank(g_worst.kind)) g_worst = {kind, curlCode, httpStatus, url};
}

Cause worst() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_worst;
}

void reset() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_worst = {};
}

} // namespace Launcher::NetTrouble
