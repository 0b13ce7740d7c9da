#pragma once
// Which update documents the launcher believes: those signed by one of the release keys
// its bundle carries (Contents/Resources/release_keys.pub, minisign public keys), not older
// than the newest it has accepted, and not expired. Without that file every document is
// believed, as before signing existed, and the run says so once.
#include "_base.h"

#include <cstdint>
#include <string>

namespace Launcher {
namespace Trust {

// The bundle's key file name, in its resources.
extern const char* const kKeyFileName;
// Appended to a document's path to name its signature.
extern const char* const kSignatureSuffix;

// Whether the bundle has a key file (then every document must be signed). The first call
// loads it; later calls reuse what it found.
bool isEnabled();
// The key file's trouble, when it is there but holds no usable key ("" otherwise). Such
// a launcher believes no document at all.
const std::string& keyFileProblem();

// The signature's URL for a document fetched from `documentURL` (query kept after it).
std::string signatureURL(const std::string& documentURL);

// SUCCESS when `signature` (a .minisig text) is a valid signature of `document` by a
// trusted key; INVALID_SIGNATURE with `why` otherwise.
RESULT_CODE checkSignature(const std::string& document, const std::string& signature, std::string& why);

// SUCCESS when a document of `type` with this serial (-1: none given) and "expires" text
// ("" : none) may be believed now: INVALID_SERIAL below the highest accepted one (or when
// none is given), EXPIRED_DOCUMENT past its expiry (or with an unreadable one).
RESULT_CODE checkFreshness(UPDATE type, int64_t serial, const std::string& expires, std::string& why);

// SUCCESS when a document of `type` made for `game` and `environment` ("" and "": a
// document made before documents were bound) may serve this launcher, whose configuration
// names its game (pathId, else clientId) and environment. FOREIGN_DOCUMENT, with `why`,
// for a document made for another game or environment, and, with release keys, for an
// unbound document once a bound one was accepted for `type` (no way back to unbound).
RESULT_CODE checkBinding(UPDATE type, const std::string& game, const std::string& environment, std::string& why);
// Records that a bound document of `type` was accepted (kept beside the serials).
void rememberBinding(UPDATE type);

// The highest serial accepted for `type` (-1: none yet), and recording a new one. The
// record is a small JSON file in the launcher storage, written atomically.
int64_t acceptedSerial(UPDATE type);
void rememberSerial(UPDATE type, int64_t serial);

// Seconds since the epoch of an RFC 3339 time ("2027-01-31T12:00:00Z", fractions and
// numeric offsets allowed); false when the text is not one.
bool parseRFC3339(const std::string& text, int64_t& seconds);

} // namespace Trust
} // namespace Launcher
