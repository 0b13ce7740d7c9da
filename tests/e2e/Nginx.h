#pragma once
// nginx as the stand-in for a real CDN in tests: started from a configuration template on
// a free 127.0.0.1 port, in a folder of its own (logs, pid, temp files), stopped by its
// owner (at the latest when destroyed).
#include <sys/types.h>

#include <map>
#include <string>

namespace e2e {

class Nginx {
public:
    // `dir` holds the configuration, logs and temp folders; it must exist.
    explicit Nginx(std::string dir) : m_dir(std::move(dir)) {}
    ~Nginx() { stop(); }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // The template is the "server" block's inside, or more: every "{{port}}" and "{{dir}}"
    // and each key of `vars` in double braces is replaced. It goes inside "http { }", after
    // log formats "cdn" (method, uri, status, bytes sent, Range header) and "rum" (the API
    // key header and the request body). Tries a few ports; false with `why` set on failure.
    bool start(const std::string& serverTemplate, const std::map<std::string, std::string>& vars, std::string& why);
    void stop();

    int port() const { return m_port; }
    const std::string& dir() const { return m_dir; }
    // The text of a log file in the folder ("access.log" unless a template names another).
    std::string log(const std::string& name = "access.log") const;

private:
    std::string m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

// A port on 127.0.0.1 that refuses connections at the moment of the call.
int closedPort();

// Writes the tests' CA and a server certificate for 127.0.0.1 into `dir` (ca.pem, server.pem,
// server.key): the same CA our own test server's certificates come from.
bool makeTestCA(const std::string& dir, std::string& why);

// Runs a command through /bin/sh; its exit status, or -1.
int shell(const std::string& command);

} // namespace e2e
