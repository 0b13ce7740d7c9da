/*
 * Runs a private Xvfb for as long as one object lives, and plays the window manager on it through
 * an ordinary xcb connection. The server's constructor returns once the display number is known or
 * the start has failed, so ok() has to be checked before display() is handed on. The window
 * manager then connects to that display, publishes windows in root properties, and picks
 * activation requests out of its event queue.
 */
#include "XServer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace linuxtest {

XServer::XServer() {
    // The server picks a free display number itself and writes it once it accepts clients,
    // so parallel tests never race for one.
    int pipeFds[2];
    // Close-on-exec keeps both original ends out of Xvfb; only the copy made as descriptor 3
    // survives there, because dup2 clears the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    // The 3 after -displayfd must match the dup2 target below. With -noreset the server keeps its
    // state when the last client disconnects.
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Signals a test blocks for itself must still reach the server.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // Xvfb is looked up in PATH; where it is not installed this fails and ok() stays false.
    const int error = posix_spawnp(&pid, "Xvfb", &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (error != 0) {
        ::close(pipeFds[0]);
        return;
    }
    std::string number;
    pollfd readable {pipeFds[0], POLLIN, 0};
    // The number may arrive in pieces, so reading goes on to the newline. Our write end is closed
    // by now, so a server that dies early shows up as end of file instead of using up the 10
    // seconds each poll may wait.
    while (number.find('\n') == std::string::npos && ::poll(&readable, 1, 10000) > 0) {
        char buffer[32];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    // The pid is kept even when no number came, so the destructor still ends that server.
    m_pid = pid;
    if (number.find('\n') != std::string::npos) m_display = ":" + number.substr(0, number.find('\n'));
}

XServer::~XServer() {
    if (m_pid <= 0) return;
    // SIGTERM ends it cleanly (socket and lock file removed).
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
}

// The display must already accept clients, as the connection's setup data is read straight away.
FakeWindowManager::FakeWindowManager(const std::string& display) {
    m_c = xcb_connect(display.c_str(), nullptr);
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    // What a window manager does: take the root's redirect, and announce EWMH atoms.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // The X server grants the redirect to one client at a time. EWMH clients send their requests
    // to the root with these same masks, which is how they reach this connection.
    xcb_change_window_attributes(m_c, m_root, XCB_CW_EVENT_MASK, &mask);
    m_activeWindow = _atom("_NET_ACTIVE_WINDOW");
    // Zero elements: the property exists but is empty, ready for windows to be appended.
    xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_root, _atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32, 0, nullptr);
    xcb_flush(m_c);
}

FakeWindowManager::~FakeWindowManager() { xcb_disconnect(m_c); }

xcb_atom_t FakeWindowManager::_atom(const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : 0;
    std::free(reply);
    return atom;
}

// The window is never mapped; its pid property and its place in the client list are what make it
// findable. Requests are buffered, so without the flush other clients might not see them.
xcb_window_t FakeWindowManager::manageWindowOf(uint32_t pid) {
    const xcb_window_t window = xcb_generate_id(m_c);
    xcb_create_window(m_c, XCB_COPY_FROM_PARENT, window, m_root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, window, _atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_change_property(m_c, XCB_PROP_MODE_APPEND, m_root, _atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32, 1, &window);
    xcb_flush(m_c);
    return window;
}

// Requests that arrived before the call are still queued and count, one returned per call in order
// of arrival. Other events taken from the queue meanwhile are dropped.
std::optional<FakeWindowManager::Request> FakeWindowManager::waitForActivation(int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_c)) {
            std::optional<Request> request;
            // The top bit marks events sent by another client: a client message is 33 and arrives
            // as 161, and the mask brings it back to 33.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->type == m_activeWindow) request = Request {message->window, message->data.data32[0]};
            }
            std::free(event);
            if (request) return request;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

} // namespace linuxtest
