#pragma once
// One HTTP(S) transfer over a libcurl easy handle: chained setters, perform(), results.
// The body is never buffered here; each chunk goes to an output function.
#include "CancelObj.h"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class CURLWrapper : public _Util::CCancelObj {
public:
    enum Method { GET = 0, POST = 1 };

    // Receives each chunk of a 2xx response body.
    using Output = std::function<void(char* data, size_t length)>;
    // As Output, but returns false when the chunk could not be stored whole (disk full,
    // I/O error): the transfer then stops and isOutputFailed() tells why.
    using CheckedOutput = std::function<bool(char* data, size_t length)>;

    // A transfer that moves less than this for this long fails with CURLE_OPERATION_TIMEDOUT,
    // so a silent connection never hangs a download.
    static constexpr long kLowSpeedBytesPerSecond = 1024;
    static constexpr long kLowSpeedSeconds = 30;
    static constexpr long kConnectTimeoutSeconds = 30;
    static constexpr long kMaxRedirects = 30;

    explicit CURLWrapper(Pool* pool);
    ~CURLWrapper() override;
    CURLWrapper(const CURLWrapper&) = delete;
    CURLWrapper& operator=(const CURLWrapper&) = delete;

    // libcurl's process-wide set-up; runs once, thread-safe. Every constructor calls it.
    static void globalInit();
    // The same set-up on a thread of its own, joined when the result goes away: it loads
    // the TLS library's configuration, a few milliseconds that can overlap other start-up
    // work. A transfer made meanwhile waits for it.
    class EarlyInit {
    public:
        EarlyInit();
        ~EarlyInit();
        EarlyInit(const EarlyInit&) = delete;
        EarlyInit& operator=(const EarlyInit&) = delete;

    private:
        std::thread m_thread;
    };

    CURLWrapper& setURL(const char* url);
    CURLWrapper& setURL(const std::string& url) { return setURL(url.c_str()); }
    // Limit for the whole transfer, in seconds; none by default.
    CURLWrapper& setTimeOut(long seconds);
    // Asks for the body from byte offset on (a range request); 0 asks for all of it.
    CURLWrapper& setResumeFrom(int64_t offset);
    // Asks for bytes first..last of the body (both included; last < 0: to the end). Whether
    // the server honoured it shows in the status: 206, where a server that ignores ranges
    // answers 200, and then its whole body reaches the output.
    CURLWrapper& setRange(int64_t first, int64_t last);
    // The first byte the answer's Content-Range names; -1 without one.
    int64_t getRangeStart();
    // POST (1) or GET. A POST follows no redirect, so that its headers and body (an API
    // key, records) never reach another host or plain HTTP; setFollowRedirects may be
    // called afterwards to override.
    CURLWrapper& setMethod(int method);
    // Not copied: the text must stay valid until perform() returns.
    CURLWrapper& setPostBody(const char* text);
    CURLWrapper& setUserAgent(const char* text);
    // A complete header line, e.g. "Content-Type: application/json"; null is ignored.
    CURLWrapper& addHttpHeader(const char* line);
    CURLWrapper& enableVerifySSL(bool on);
    CURLWrapper& setOutput(Output output);
    // Empties out, then appends every chunk to it.
    CURLWrapper& setOutput(std::string& out);
    CURLWrapper& setCheckedOutput(CheckedOutput output);
    // Called on the transfer's thread while it runs, often while bytes flow and about once
    // a second when none arrive (a stalled server).
    using Tick = std::function<void()>;
    CURLWrapper& setTick(Tick tick);

    // Fail when fewer than bytesPerSecond arrive over seconds; 0 for either turns it off.
    CURLWrapper& setLowSpeedLimit(long bytesPerSecond, long seconds);
    // Holds the body to this many bytes per second on average, from its first byte on; 0
    // for no cap.
    CURLWrapper& setMaxReceiveSpeed(int64_t bytesPerSecond);
    CURLWrapper& setConnectTimeOut(long seconds);
    // Stops the transfer once the body would exceed bytes (of this transfer, not counting
    // a resume offset); a larger announced length fails before any byte. 0 means no limit.
    CURLWrapper& setMaxBytes(int64_t bytes);
    // Redirects are followed by default (GET); an https:// request never follows one to
    // plain http://.
    CURLWrapper& setFollowRedirects(bool on);
    // Asks for the body in any content coding this libcurl decodes (gzip, br, zstd) and
    // hands it on decoded. Only for texts read whole: a coded body has no byte ranges of
    // the stored file.
    CURLWrapper& acceptContentCoding();
    // Asks for the stored bytes as they are (no content coding), and sends no coded body on.
    CURLWrapper& refuseContentCoding();
    // With a resume or range: the server sends the range only while the resource still has
    // this validator (an ETag or a Last-Modified date), else the whole new body with 200.
    CURLWrapper& setIfRange(const std::string& validator);

    // Runs the transfer on the calling thread; returns the CURLcode as int.
    int perform();

    // 0 when no response was received.
    int getHttpStatusCode();
    // Length of the body being received (of the remaining part when resuming); -1 when
    // the server sent none, 0 when unknown.
    int64_t getContentLength();
    // What identifies the version of the body received: its strong ETag, else its
    // Last-Modified date; empty when the answer gave neither (a weak ETag never counts).
    std::string getValidator();
    // The URL after redirects; empty when not available.
    std::string getFinalURL();
    // True when the server answered a range request with 206. A server that ignores the
    // range (200) makes perform() fail with CURLE_RANGE_ERROR (33) before any body byte
    // reaches the output, unless the resume offset already equals the whole length.
    bool isRangeHonoured();
    // The output refused a chunk (CheckedOutput returned false): the transfer failed
    // with CURLE_WRITE_ERROR because the data could not be stored.
    bool isOutputFailed() const { return m_outputFailed; }
    // The body exceeded setMaxBytes (CURLE_WRITE_ERROR or CURLE_FILESIZE_EXCEEDED).
    bool isOverLimit() const { return m_overLimit; }
    // Body bytes handed to the output during the last perform().
    int64_t getReceivedBytes() const { return m_received; }
    // libcurl's message for the last failure; empty when there is none.
    const char* getErrorText() const { return m_errorText; }

    static bool isSuccessStatusCode(int status) { return status >= 200 && status <= 299; }
    static bool isSuccessResultCode(int result) { return result == 0; }
    virtual bool isSuccess(int result);

protected:
    // Called by the pool possibly on another thread: it only relies on the atomic flag,
    // which the transfer's callbacks check (the easy handle is never touched here).
    void OnCancel() override;
    virtual void OnPerformBefore() {}
    virtual void OnPerformResult(int /*result*/) {}

private:
    static size_t _onBody(char* data, size_t size, size_t count, void* self);
    static int _onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    size_t _deliver(char* data, size_t length);
    void _holdToMaxSpeed();

    struct HandleDeleter { void operator()(CURL* h) const; };
    struct ListDeleter { void operator()(curl_slist* l) const; };

    std::unique_ptr<CURL, HandleDeleter> m_handle;
    std::unique_ptr<curl_slist, ListDeleter> m_headers;
    CheckedOutput m_output;
    Tick m_tick;
    int m_status = -1;
    int m_method = GET;
    bool m_hasPostBody = false;
    bool m_isHttps = false;
    int64_t m_maxBytes = 0;
    int64_t m_received = 0;
    int64_t m_maxSpeed = 0;
    int64_t m_paceFrom = 0;
    std::chrono::steady_clock::time_point m_paceStart{};
    bool m_outputFailed = false;
    bool m_overLimit = false;
    char m_errorText[256] = {};
};
