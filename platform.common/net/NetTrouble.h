#pragma once
// What the servers did when a transfer failed, kept for the words the player reads: a
// certificate that is not trusted, a server that answered with an error or without the
// file, or no answer at all call for different advice.
#include <string>

namespace Launcher::NetTrouble {

enum class Kind {
    NONE,        // no transfer failed
    UNREACHABLE, // no answer: name, connection, time-out, dropped transfer
    HTTP_ERROR,  // the server answered with an error status other than "not found"
    MISSING,     // the server answered 404 or 410: it has no such file
    CERTIFICATE, // the server's certificate could not be verified
};

struct Cause {
    Kind kind = Kind::NONE;
    int curlCode = 0;
    int httpStatus = 0;
    std::string url;
};

// Records one failed transfer (curl's code and the HTTP status, 0 when there was none).
// The most telling cause of the run is kept: a certificate fault over a missing file,
// over an error status, over no answer. Safe from any thread.
void note(int curlCode, int httpStatus, const std::string& url);
Cause worst();
// A new run starts with nothing recorded.
void reset();

// How a curl code and HTTP status read.
Kind classify(int curlCode, int httpStatus);

} // namespace Launcher::NetTrouble
