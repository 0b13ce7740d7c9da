/*
 * Serves scripted HTTP/1.1 answers, over TLS if asked, on a loopback port the system picks. One
 * thread accepts; every connection gets a worker that reads a single request, records it, runs the
 * handler set for its path and closes. Handlers write through an Exchange, and the functions in
 * respond build ready-made ones, from plain replies to stalls and broken transfers. One lock
 * guards the handlers, requests, connections and workers. A pipe wakes waiting threads at the
 * stop, which must be over before the listening socket and the TLS context go.
 */
#include "TestServer.h"

#include "TestPki.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace hovtest {

namespace {

std::string _lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view _trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

const char* _reason(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// HTTP gives these answers no body, so sendHead leaves out Content-Length and reply sends nothing
// after the head.
bool _hasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

// Checked before each read, so the buffer may pass this limit by one chunk of 16 KB before the
// request is refused.
constexpr size_t kMaxHead = 64 * 1024;

} // namespace

// One accepted socket, shared by its worker thread and stop().
class Connection {
public:
    // The connection owns fd and ssl, and close() releases both. The wake descriptor stays with
    // the server.
    Connection(int fd, SSL* ssl, int wakeFd) : m_fd(fd), m_ssl(ssl), m_wakeFd(wakeFd) {}
    ~Connection() { close(false); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool handshake() { return !m_ssl || SSL_accept(m_ssl) == 1; }

    // > 0 bytes read, 0 end of stream, < 0 error.
    long readSome(char* buf, size_t size) {
        if (m_ssl) {
            const int n = SSL_read(m_ssl, buf, static_cast<int>(std::min<size_t>(size, 1 << 20)));
            if (n > 0) return n;
            // Only a proper close_notify counts as the end of the stream; a TLS connection cut
            // without one is an error.
            return SSL_get_error(m_ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        for (;;) {
            const ssize_t n = ::recv(m_fd, buf, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return static_cast<long>(n);
        }
    }

    bool writeAll(std::string_view data) {
        // One call may take only part of the data, so the view shrinks by what went out until
        // nothing is left.
        while (!data.empty()) {
            long n;
            if (m_ssl) {
                n = SSL_write(m_ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
            } else {
                // MSG_NOSIGNAL turns a client that hung up into an error instead of a SIGPIPE.
                // SSL_write has no such flag, which is why _serve blocks the signal for its
                // thread.
                n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
            }
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // 1: time passed; 0: the client sent something or hung up; -1: the server stops.
    int wait(int ms) {
        pollfd fds[2] = {{m_fd, POLLIN | POLLRDHUP, 0}, {m_wakeFd, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 2, ms);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 1;
            // The wake pipe is looked at first, so a stop wins over client input that arrives at
            // the same moment.
            if (fds[1].revents) return -1;
            return 0;
        }
    }

    void shutdownSocket() {
        // stop() calls this while the worker may be closing. The lock keeps the descriptor from
        // being closed between the test and the shutdown, when the system could already have given
        // its number to something else.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
    }

    // Graceful: TLS close_notify, end of our side, then let the client read to the end
    // before the socket goes (closing with unread input would reset the connection).
    void close(bool graceful) {
        // The destructor calls close again after _serve has done so; the second call ends here.
        if (m_fd < 0) return;
        if (graceful) {
            if (m_ssl) SSL_shutdown(m_ssl);
            ::shutdown(m_fd, SHUT_WR);
            char buf[4096];
            // Ends once the client is quiet for 100 ms, has closed, the server stops or 20 reads
            // are done, so a client that keeps sending holds the worker for two seconds at most.
            for (int i = 0; i < 20 && wait(100) == 0; ++i)
                if (::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
        }
        // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and it
        // is closed separately below.
        if (m_ssl) SSL_free(m_ssl);
        m_ssl = nullptr;
        std::lock_guard<std::mutex> guard(m_lock);
        ::close(m_fd);
        m_fd = -1;
    }

private:
    std::mutex m_lock;
    int m_fd;
    SSL* m_ssl;
    int m_wakeFd;
};

std::string HttpRequest::header(std::string_view name) const {
    // _readRequest stores names in lower case, so lowering the wanted name is enough. Of repeated
    // headers the first wins; a missing one gives "" just like an empty one, and hasHeader tells
    // them apart.
    const std::string key = _lower(name);
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
    const std::string key = _lower(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
}

bool Exchange::sendHead(int status, int64_t contentLength, const Headers& headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + _reason(status) + "\r\n";
    // A negative length leaves the header out, for a body whose size is not known beforehand, as
    // in endless().
    if (contentLength >= 0 && !_hasNoBody(status)) head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    // A connection carries one request only, so the client must not try to reuse it.
    head += "Connection: close\r\n\r\n";
    return m_conn.writeAll(head);
}

bool Exchange::reply(int status, std::string_view body, const Headers& headers) {
    if (!sendHead(status, static_cast<int64_t>(body.size()), headers)) return false;
    return _hasNoBody(status) || send(body);
}

bool Exchange::send(std::string_view bytes) { return m_conn.writeAll(bytes); }

bool Exchange::pause(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        // Anything the client sends ends the pause just as a hang-up does, since no second request
        // is read from a connection.
        if (m_conn.wait(static_cast<int>(left.count())) != 1) return false;
    }
}

void Exchange::waitUntilClosed() {
    // The second is only the length of one round: the loop ends when the client sends something or
    // hangs up, or when the server stops.
    while (m_conn.wait(1000) == 1) {
    }
}

TestServer::TestServer(Tls tls) : m_tls(tls) {
    // Made before any thread starts, because the accept loop and the connections wait on its read
    // end. Close-on-exec here and on the sockets keeps programs a test starts from inheriting them
    // and holding connections open.
    if (::pipe2(m_wakeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    if (m_tls != Tls::None) {
        const TestPki& pki = TestPki::instance();
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx) throw std::runtime_error("SSL_CTX_new");
        m_sslCtx = ctx;
        X509* cert = m_tls == Tls::Trusted     ? pki.trustedCert()
                     : m_tls == Tls::OtherHost ? pki.otherHostCert()
                     : m_tls == Tls::Expired   ? pki.expiredCert()
                                               : pki.untrustedCert();
        // The test certificates share one server key, so the same key fits whichever was chosen.
        if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, pki.serverKey()) != 1)
            throw std::runtime_error("loading the test certificate");
    }
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so servers can run side by side; getsockname then
    // fills in the number.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, 64) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("binding 127.0.0.1");
    m_port = ntohs(addr.sin_port);
    // Started last: the thread reads the listening socket and the TLS context without a lock, so
    // they must be final by now.
    m_acceptThread = std::thread([this] { _acceptLoop(); });
}

TestServer::~TestServer() {
    // Joins the threads first, as they still poll these descriptors and use the TLS context.
    stop();
    if (m_listenFd >= 0) ::close(m_listenFd);
    for (int fd : m_wakeFds)
        if (fd >= 0) ::close(fd);
    if (m_sslCtx) SSL_CTX_free(static_cast<SSL_CTX*>(m_sslCtx));
}

std::string TestServer::baseURL() const {
    return std::string(m_tls == Tls::None ? "http" : "https") + "://127.0.0.1:" + std::to_string(m_port);
}

void TestServer::on(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Replaces an earlier handler for the path. A request already being answered goes on with the
    // copy it got from _handlerFor.
    m_handlers[path] = std::move(handler);
}

std::vector<HttpRequest> TestServer::requests() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

size_t TestServer::requestCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests.size();
}

bool TestServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(m_lock);
    // The count is tested before the first wait, so requests that came earlier are included; false
    // means the time ran out.
    return m_arrived.wait_for(guard, timeout, [&] { return m_requests.size() >= count; });
}

void TestServer::stop() {
    // Makes a repeated call harmless, such as the destructor's after an explicit stop.
    if (!m_acceptThread.joinable()) return;
    m_stopping = true;
    const char byte = 1;
    // The pipe is never drained: it stays readable and wakes every waiter.
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFds[1], &byte, 1);
    // Once the accept thread has ended, nothing adds connections or workers, so the lists taken
    // below are complete.
    m_acceptThread.join();
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<std::thread> workers;
    {
        // The lists are taken under the lock but the workers joined without it: a worker needs
        // this lock in _record and _handlerFor, and joining while holding it could wait forever.
        std::lock_guard<std::mutex> guard(m_lock);
        connections.swap(m_connections);
        workers.swap(m_workers);
    }
    // Reads and writes under way do not watch the wake pipe, so only shutting their sockets makes
    // them return.
    for (auto& conn : connections) conn->shutdownSocket();
    for (auto& worker : workers) worker.join();
}

const std::string& TestServer::caFile() { return TestPki::instance().caFile(); }

void TestServer::_acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents || m_stopping) return;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // A client can give up before it is accepted; that costs this round only.
        if (fd < 0) continue;
        SSL* ssl = nullptr;
        if (m_sslCtx) {
            ssl = SSL_new(static_cast<SSL_CTX*>(m_sslCtx));
            if (!ssl) {
                ::close(fd);
                continue;
            }
            SSL_set_fd(ssl, fd);
        }
        auto conn = std::make_shared<Connection>(fd, ssl, m_wakeFds[0]);
        std::lock_guard<std::mutex> guard(m_lock);
        m_connections.push_back(conn);
        // The worker shares ownership with m_connections, so stop() can still reach the object
        // after the worker is done. Finished threads stay in m_workers until they are joined
        // there.
        m_workers.emplace_back([this, conn] { _serve(conn); });
    }
}

namespace {

// Reads one request; false when the client went away or sent something unreadable.
bool _readRequest(Connection& conn, HttpRequest& req) {
    std::string buf;
    size_t headEnd;
    char chunk[16384];
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead) return false;
        const long n = conn.readSome(chunk, sizeof chunk);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
    }
    std::string_view head(buf.data(), headEnd);
    const size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.rfind(' ');
    // The first and last space enclose the target: "GET /a?x=1 HTTP/1.1" gives the target
    // "/a?x=1", path "/a" and query "x=1". With no space, or only one, there is no target to take.
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);

    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        const size_t end = rest.find("\r\n");
        std::string_view h = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(_lower(_trim(h.substr(0, colon))), std::string(_trim(h.substr(colon + 1))));
    }

    const std::string length = req.header("content-length");
    const size_t want = length.empty() ? 0 : static_cast<size_t>(std::stoull(length));
    // A client that sent this header may hold its body back until the interim answer comes, so it
    // must go out before the body is read.
    if (want > 0 && _lower(req.header("expect")) == "100-continue" && !conn.writeAll("HTTP/1.1 100 Continue\r\n\r\n"))
        return false;
    // The reads above may have taken in the start of the body; the 4 skips the blank line that
    // ends the head.
    req.body = buf.substr(headEnd + 4);
    while (req.body.size() < want) {
        const long n = conn.readSome(chunk, sizeof chunk);
        if (n <= 0) return false;
        req.body.append(chunk, static_cast<size_t>(n));
    }
    // Bytes past Content-Length are cut off, and without that header the body is empty.
    req.body.resize(std::min(req.body.size(), want));
    return true;
}

} // namespace

void TestServer::_serve(std::shared_ptr<Connection> conn) {
    // A client that hangs up mid-response must fail our write, not kill the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    HttpRequest req;
    if (!conn->handshake() || !_readRequest(*conn, req)) {
        ERR_clear_error();
        conn->close(false);
        return;
    }
    // Recorded before the handler runs, so waitForRequests can return while the answer is still
    // stalled or dripping.
    _record(req);
    Exchange exchange(*conn, req);
    try {
        // The handler is a copy and runs without the lock, so a slow one does not hold up other
        // requests or calls to on().
        _handlerFor(req.path)(exchange);
    } catch (const std::exception& e) {
        // An exception that left the thread would end the whole test process; here the client just
        // gets whatever was sent so far.
        std::fprintf(stderr, "test server handler for %s threw: %s\n", req.path.c_str(), e.what());
    }
    // A dropped exchange skips the TLS goodbye and the reading to the end, so the client sees the
    // connection break off.
    conn->close(!exchange.isDropped());
    ERR_clear_error();
}

void TestServer::_record(const HttpRequest& request) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_requests.push_back(request);
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    m_arrived.notify_all();
}

Handler TestServer::_handlerFor(const std::string& path) const {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_handlers.find(path);
    if (it != m_handlers.end()) return it->second;
    return respond::status(404, "not found");
}

std::string makeBody(size_t size, unsigned seed) {
    std::string body(size, '\0');
    // The same size and seed give the same bytes, so a test can build the body again to compare
    // it.
    uint32_t x = 2463534242u ^ seed;
    for (auto& c : body) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return body;
}

namespace respond {

Handler status(int code, std::string body, Headers headers) {
    // Captured by value, because the handler outlives this call and may answer several requests.
    return [=](Exchange& ex) { ex.reply(code, body, headers); };
}

Handler redirect(int code, std::string location) {
    return [=](Exchange& ex) { ex.reply(code, "moved", {{"Location", location}}); };
}

Handler stall() {
    return [](Exchange& ex) {
        // Announces 1 MiB and sends none of it, so the client waits for data after a good head.
        if (ex.sendHead(200, 1 << 20)) ex.waitUntilClosed();
    };
}

Handler drip(std::string body, std::chrono::milliseconds interval) {
    return [=](Exchange& ex) {
        if (!ex.sendHead(200, static_cast<int64_t>(body.size()))) return;
        for (char c : body)
            if (!ex.pause(interval) || !ex.send(std::string_view(&c, 1))) return;
    };
}

Handler dropAfter(std::string body, size_t bytes) {
    return [=](Exchange& ex) {
        // The head promises the whole body, so the client can tell that what it got is short.
        if (ex.sendHead(200, static_cast<int64_t>(body.size())))
            ex.send(std::string_view(body).substr(0, std::min(bytes, body.size())));
        ex.dropConnection();
    };
}

Handler ranged(std::string body) {
    return [=](Exchange& ex) {
        const std::string range = ex.request().header("range");
        unsigned long long first = 0, last = 0;
        int fields = 0;
        if (range.rfind("bytes=", 0) == 0) {
            // "bytes=100-" fills one field and "bytes=100-199" two; without a Range header the
            // count stays 0 and the whole body goes out with 200.
            fields = std::sscanf(range.c_str() + 6, "%llu-%llu", &first, &last);
        }
        if (fields < 1) {
            ex.reply(200, body, {{"Accept-Ranges", "bytes"}});
            return;
        }
        const std::string total = std::to_string(body.size());
        if (first >= body.size()) {
            ex.reply(416, "range not satisfiable", {{"Content-Range", "bytes */" + total}});
            return;
        }
        // An open or too distant end becomes the last byte: for 1000 bytes, "bytes=900-" and
        // "bytes=900-5000" both give "bytes 900-999/1000" and 100 bytes.
        if (fields < 2 || last >= body.size()) last = body.size() - 1;
        const std::string part = body.substr(first, last - first + 1);
        ex.reply(206, part, {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total}});
    };
}

Handler rangedBreakingOff(std::string body) {
    return [=](Exchange& ex) {
        unsigned long long from = 0;
        const std::string range = ex.request().header("range");
        if (range.rfind("bytes=", 0) == 0) std::sscanf(range.c_str() + 6, "%llu", &from);
        // Clamped because substr throws when it starts past the end.
        const std::string_view rest = std::string_view(body).substr(std::min<size_t>(from, body.size()));
        Headers headers;
        if (from != 0)
            headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
        // Sends a third of what is left, at least one byte if there is one. Of 900 bytes the first
        // request gets 300, and a resume from 300 gets 200 of the remaining 600, so every resume
        // gains something but needs another.
        if (ex.sendHead(from != 0 ? 206 : 200, static_cast<int64_t>(rest.size()), headers))
            ex.send(rest.substr(0, std::max<size_t>(rest.size() / 3, 1)));
        ex.dropConnection();
    };
}

Handler throttled(std::string body, size_t bytesPerSecond) {
    return [=](Exchange& ex) {
        unsigned long long from = 0;
        const std::string range = ex.request().header("range");
        if (range.rfind("bytes=", 0) == 0) std::sscanf(range.c_str() + 6, "%llu", &from);
        // The second test lets an empty body asked for from zero through as a plain 200. After
        // this check `from` is within the body, as substr requires.
        if (from >= body.size() && from != 0) {
            ex.reply(416, "", {{"Content-Range", "bytes */" + std::to_string(body.size())}});
            return;
        }
        const std::string_view rest = std::string_view(body).substr(from);
        Headers headers;
        if (from != 0)
            headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
        if (!ex.sendHead(from != 0 ? 206 : 200, static_cast<int64_t>(rest.size()), headers)) return;
        // Ten slices a second.
        const size_t slice = std::max<size_t>(bytesPerSecond / 10, 1);
        // At 50000 bytes a second a slice is 5000 bytes, followed by 100 ms of pause. Sending time
        // comes on top, so the true rate is slightly lower; below 10 the slice stays at one byte.
        for (size_t at = 0; at < rest.size(); at += slice) {
            if (!ex.send(rest.substr(at, slice)) || !ex.pause(std::chrono::milliseconds(100))) return;
        }
    };
}

Handler ignoringRange(std::string body) {
    // The 200 tells a client that asked to resume that this is the whole body, to be taken from
    // the start and not appended.
    return [=](Exchange& ex) { ex.reply(200, body); };
}

Handler endless() {
    return [](Exchange& ex) {
        if (!ex.sendHead(200, -1, {{"Transfer-Encoding", "chunked"}})) return;
        const std::string data = makeBody(16384, 7);
        char size[32];
        // A chunk begins with its size in hexadecimal: 16384 bytes give "4000".
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        const std::string chunk = std::string(size) + data + "\r\n";
        // The zero-size chunk that would end the body is not sent, so this runs until a send
        // fails, because the client hung up or stop() shut the socket.
        while (ex.send(chunk)) {
        }
    };
}

} // namespace respond

} // namespace hovtest
