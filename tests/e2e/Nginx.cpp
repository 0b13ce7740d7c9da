/*
 * Runs a private nginx as a child process, with its configuration, logs and temporary files all
 * under m_dir. start picks a free port, fills in the server template, spawns nginx and waits until
 * the port answers, with a new port for each further try. m_pid is the state start and stop share:
 * above zero it names a child not yet reaped. A few helpers for ports, shell commands and test
 * certificates stand beside it.
 */
#include "Nginx.h"

#include "TestFiles.h"
#include "TestPki.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

std::string readAll(const std::string& path) { return hovtest::readFile(path); }

// The search goes on behind the inserted text, so a value that contains its own placeholder can't
// loop. `from` must not be empty, as an empty string is found everywhere.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
}

// Only a TCP connection, with no TLS handshake: it shows that something listens, not that it
// serves.
bool connectable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A port the system just handed out; nothing listens on it once this returns.
int freePort() {
    // The port in addr stays 0, which asks the system to choose one; getsockname then tells which.
    // If a step fails the result is 0.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

} // namespace

int closedPort() { return freePort(); }

// "exit 3" gives 3; -1 means the shell could not be run or was ended by a signal.
int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Nginx::start(const std::string& serverTemplate, const std::map<std::string, std::string>& vars,
                  std::string& why) {
    stop();
    const std::string conf = m_dir + "/nginx.conf";
    std::filesystem::create_directories(m_dir + "/tmp");
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int port = freePort();
        std::string server = serverTemplate;
        replaceAll(server, "{{port}}", std::to_string(port));
        replaceAll(server, "{{dir}}", m_dir);
        // The braces belong to the match, so {{cdn}} doesn't touch {{cdnDirectives}}. Port and dir
        // are already filled in, so those two placeholders inside a value would stay as they are.
        for (const auto& [key, value] : vars) replaceAll(server, "{{" + key + "}}", value);
        // "daemon off" keeps nginx our direct child, so the spawned pid is the one to signal and
        // reap. As root, the workers would otherwise switch to an unprivileged user, who can't
        // enter a folder made by mkdtemp. The temporary paths replace system folders that an
        // ordinary user may not write.
        std::ofstream(conf, std::ios::trunc)
            << (::getuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\ndaemon off;\npid " << m_dir
            << "/nginx.pid;\nerror_log " << m_dir << "/error.log warn;\nevents { worker_connections 128; }\n"
            << "http {\n  client_body_temp_path " << m_dir << "/tmp/body;\n  proxy_temp_path " << m_dir
            << "/tmp/proxy;\n  fastcgi_temp_path " << m_dir << "/tmp/fastcgi;\n  uwsgi_temp_path " << m_dir
            << "/tmp/uwsgi;\n  scgi_temp_path " << m_dir << "/tmp/scgi;\n"
            << "  default_type application/octet-stream;\n"
            << "  log_format cdn '$request_method $uri $status $body_bytes_sent \"$http_range\"';\n"
            << "  log_format rum escape=json '{\"key\":\"$http_x_api_key\",\"body\":\"$request_body\"}';\n"
            << server << "\n}\n";
        const std::string errorLog = m_dir + "/error.log";
        std::string argv0 = "nginx", e = "-e", c = "-c";
        std::string errorArg = errorLog, confArg = conf;
        char* argv[] = {argv0.data(), e.data(), errorArg.data(), c.data(), confArg.data(), nullptr};
        pid_t pid = -1;
        // Ends the tries at once, since another port would not help when the program can't be run.
        if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, argv, environ) != 0) {
            why = "cannot start nginx (is it installed?)";
            return false;
        }
        m_pid = pid;
        // Up to 100 looks 50 ms apart, about five seconds for each try.
        for (int i = 0; i < 100; ++i) {
            if (connectable(port)) {
                m_port = port;
                return true;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // Already reaped, so the pid may be given to another process; clearing it makes
                // the stop below do nothing.
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();  // the port was taken meanwhile, or nginx is slow: try again
        why = "nginx did not start: " + readAll(errorLog);
    }
    return false;
}

// Asks with SIGTERM, waits about two seconds (100 times 20 ms), then kills. Either way the child
// is reaped and m_pid cleared, so a second call returns at once.
void Nginx::stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

std::string Nginx::log(const std::string& name) const { return readAll(m_dir + "/" + name); }

bool makeTestCA(const std::string& dir, std::string& why) {
    return hovtest::TestPki::instance().writeServerFiles(dir, why);
}

} // namespace e2e
