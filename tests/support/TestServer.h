#pragma once
// A small HTTP/1.1 server for tests: plain or TLS, on 127.0.0.1 and a free port, with
// handlers that can misbehave on purpose (stall, drip, drop, ignore ranges, endless data).
// It records every request and stops (joining all its threads) when it is destroyed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace hovtest {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // without the query
    std::string query;
    Headers headers;     // names in lower case, in arrival order
    std::string body;

    // The first value of a header (name in any case); empty when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

class Connection;

// The server side of one request; handlers answer through it.
class Exchange {
public:
    Exchange(Connection& conn, const HttpRequest& request) : m_conn(conn), m_request(request) {}

    const HttpRequest& request() const { return m_request; }
    // A whole response with Content-Length and "Connection: close".
    bool reply(int status, std::string_view body = {}, const Headers& headers = {});
    // Status line and headers only; contentLength < 0 sends no Content-Length header.
    bool sendHead(int status, int64_t contentLength, const Headers& headers = {});
    bool send(std::string_view bytes);
    // Waits; false as soon as the client hangs up or the server stops.
    bool pause(std::chrono::milliseconds duration);
    // Returns once the client hangs up or the server stops.
    void waitUntilClosed();
    // Closes the connection abruptly after the handler (no TLS close_notify).
    void dropConnection() { m_drop = true; }
    bool isDropped() const { return m_drop; }

private:
    Connection& m_conn;
    const HttpRequest& m_request;
    bool m_drop = false;
};

using Handler = std::function<void(Exchange&)>;

enum class Tls {
    None,       // plain http
    Trusted,    // https with a certificate issued by the test CA (see caFile())
    Untrusted,  // https with a self-signed certificate no store trusts
    OtherHost,  // https with a test-CA certificate naming another host only
    Expired,    // https with a test-CA certificate for 127.0.0.1 that has expired
};

class TestServer {
public:
    explicit TestServer(Tls tls = Tls::None);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string baseURL() const;
    std::string url(std::string_view path) const { return baseURL() + std::string(path); }

    // Handles requests whose path (without query) equals path; others get 404 "not found".
    void on(const std::string& path, Handler handler);

    std::vector<HttpRequest> requests() const;
    size_t requestCount() const;
    // Waits until at least count requests have arrived; false on time-out.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

    // Stops accepting, ends every connection and joins all threads. Idempotent.
    void stop();

    // PEM file of the test CA that issued the Trusted certificate; lives until exit.
    static const std::string& caFile();

private:
    void _acceptLoop();
    void _serve(std::shared_ptr<Connection> conn);
    void _record(const HttpRequest& request);
    Handler _handlerFor(const std::string& path) const;

    Tls m_tls;
    void* m_sslCtx = nullptr;  // SSL_CTX*
    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_arrived;
    std::map<std::string, Handler> m_handlers;
    std::vector<HttpRequest> m_requests;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::vector<std::thread> m_workers;
};

// Ready-made handlers for the usual cases.
namespace respond {
Handler status(int code, std::string body = {}, Headers headers = {});
Handler redirect(int code, std::string location);
// Headers announcing a body, then silence until the client hangs up.
Handler stall();
// Headers, then one byte of body per interval.
Handler drip(std::string body, std::chrono::milliseconds interval);
// Announces the whole body, sends its first bytes, then drops the connection.
Handler dropAfter(std::string body, size_t bytes);
// Honours "Range: bytes=N-" / "bytes=N-M" with 206, 416 past the end, 200 without Range.
Handler ranged(std::string body);
// As ranged, but every answer breaks off after a third of what it owes (a flaky line).
Handler rangedBreakingOff(std::string body);
// As ranged, at about bytesPerSecond: a slow but working mirror.
Handler throttled(std::string body, size_t bytesPerSecond);
// Always the whole body with 200, whatever Range asks.
Handler ignoringRange(std::string body);
// A chunked body that never ends.
Handler endless();
} // namespace respond

// A deterministic test body of the given size.
std::string makeBody(size_t size, unsigned seed = 1);

} // namespace hovtest
