#pragma once
// Downloads of one server resource over a list of base URLs, falling back in turn.
#include "DownloadTap.h"
#include "Sha256.h"
#include "URLConfig.h"
#include "Util_File.h"
#include "_base.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace Launcher {

class DownloadUtil {
public:
    // Decides whether a downloaded text is accepted.
    using TextHandler = std::function<RESULT_CODE(const char* text, const char* url)>;

    // A text longer than this fails its mirror (the next one is tried).
    static constexpr int64_t kMaxTextBytes = int64_t{16} << 20;

    // Each attempt is limited to `timeout` seconds in all.
    static RESULT_CODE downloadText(URLConfig::URLs& urls, const char* path, const TextHandler& handler, long timeout);

    // Appends the resource to `file` from the CDN list, continuing what the file already
    // holds when `resume` is set. With `expectedSize` > 0 the transfer never grows the file
    // past that size, and a file already longer is started again from zero. A part the
    // mirror cannot continue (416) is started again from zero on that mirror.
    // `accept`, when given, judges each complete transfer: a file it refuses is emptied and
    // the next mirror tried (INVALID_FILE when none serves one it accepts).
    // `digest`, when given, is kept equal to the SHA-256 of the file's content as the bytes
    // arrive: what the file already holds is hashed once (a resumed part), then each chunk
    // as it is written. The file must then be readable (FMODE_APPEND_READ).
    // `origin`, when given, tells where the bytes the file holds came from, and is kept
    // up to date: a resume from that same mirror asks for the rest only while the resource
    // is still the one they belong to (If-Range), and gets it whole otherwise.
    // `tap`, when given, is handed the bytes as they reach the file, at their offset (see
    // DownloadTap: a file started again from zero, or continued, reaches it at that offset).
    // A mirror slower than SlowMirror's rule is left for the next while another is left to
    // try; when none of those serves, the slow ones finish the file, in their order.
    using Acceptor = std::function<bool()>;
    struct PartOrigin {
        std::string mirror;    // base URL of the mirror that wrote last to the file
        std::string validator; // what it named that version of the resource by; may be empty
    };
    static RESULT_CODE downloadFile(const char* path, _Util::FilePtr& file, bool resume, int64_t expectedSize = 0,
                                    const Acceptor& accept = nullptr, _Util::Sha256Stream* digest = nullptr,
                                    PartOrigin* origin = nullptr, _Util::DownloadTap* tap = nullptr);

    // The same over a given list (the CDN list in the launcher).
    static RESULT_CODE downloadFile(URLConfig::URLs& urls, const char* path, _Util::FilePtr& file, bool resume,
                                    int64_t expectedSize = 0, const Acceptor& accept = nullptr,
                                    _Util::Sha256Stream* digest = nullptr, PartOrigin* origin = nullptr,
                                    _Util::DownloadTap* tap = nullptr);

    // Bytes first..first+length-1 of the resource from the CDN list, handed to `output` as
    // they arrive (a mirror that fails midway, or answers with the whole body, is followed
    // by the next from `first` again). Mirrors in `avoid` (base URLs) are not asked;
    // `servedBy`, when given, receives the base URL of the mirror that served the range.
    // FAIL_TO_RESUME_DOWNLOAD when no mirror served it and one answered with the whole
    // body (it ignores ranges); FAIL_TO_WRITE_FILE when `output` refuses a chunk.
    using RangeOutput = std::function<bool(uint64_t offset, const char* data, size_t size)>;
    static RESULT_CODE downloadRange(const char* path, uint64_t first, uint64_t length, const RangeOutput& output,
                                     const std::set<std::string>* avoid = nullptr, std::string* servedBy = nullptr);

    // A file transfer slower than this is abandoned for the next mirror (1 KiB/s over 30 s).
    static void setLowSpeedLimit(long bytesPerSecond, long seconds);
    // How long a package or patch transfer may deliver nothing, or stay under the slow-mirror
    // floor, before its mirror is left: both windows at once (30 s each by default).
    static void setSlowWindow(long seconds);

    // The player's cap on file downloads (packages and patches), in bytes per second; 0 for
    // none. Documents and telemetry are small and never held back by it.
    static void setRateLimit(int64_t bytesPerSecond);

private:
    static RESULT_CODE _tryToDownload(URLConfig::URLs& urls, const char* path,
                                      const std::function<RESULT_CODE(const std::string& url)>& attempt);
};

} // namespace Launcher
