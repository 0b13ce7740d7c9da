#pragma once
// A private X server (Xvfb) on a free display number for one test, and a stand-in window
// manager that publishes managed windows (EWMH) and catches activation requests.
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace linuxtest {

class XServer {
public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return m_pid > 0 && !m_display.empty(); }
    const std::string& display() const { return m_display; } // ":N"

private:
    pid_t m_pid = -1;
    std::string m_display;
};

class FakeWindowManager {
public:
    explicit FakeWindowManager(const std::string& display);
    ~FakeWindowManager();
    FakeWindowManager(const FakeWindowManager&) = delete;
    FakeWindowManager& operator=(const FakeWindowManager&) = delete;

    // A top-level window owned by process `pid`, listed in _NET_CLIENT_LIST.
    xcb_window_t manageWindowOf(uint32_t pid);
    struct Request {
        xcb_window_t window;
        uint32_t source;
    };
    // The next _NET_ACTIVE_WINDOW request sent to the root window, within the time-out.
    std::optional<Request> waitForActivation(int timeoutMs);

private:
    xcb_atom_t _atom(const char* name);

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = 0;
    xcb_atom_t m_activeWindow = 0;
};

} // namespace linuxtest
