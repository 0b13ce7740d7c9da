#pragma once
// The enumerator name of a libcurl result code, as telemetry reports it.
#include <string>

namespace _Util {

// "CURLE_OK" ... "CURLE_UNRECOVERABLE_POLL", "CURL_LAST" for 100, else "[n]".
std::string curlCodeName(int code);

} // namespace _Util
