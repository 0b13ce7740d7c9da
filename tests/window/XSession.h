#pragma once
// A private X server for window tests: Xvfb on a free display number (1440 x 900), child
// processes started with DISPLAY pointing at it, and read-back of windows and pixels.
#include "TestFiles.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

namespace hovtest {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "rgb(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;  // on the root window
};

// A child process; killed and reaped when the object ends.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& outputFile);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    // The exit status, or nullopt when it is still running after the time-out.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    bool running();

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

class XSession {
public:
    static constexpr int kScreenWidth = 1440;
    static constexpr int kScreenHeight = 900;

    XSession();  // throws std::runtime_error when Xvfb cannot start
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    const std::string& display() const { return m_display; }

    // The environment for a child on this display: the test's own plus DISPLAY.
    std::map<std::string, std::string> environment() const;

    // A mapped top-level window owned by the process, or by title; 0 after the time-out.
    unsigned long waitForWindowOfPid(pid_t pid, std::chrono::milliseconds timeout) const;
    unsigned long waitForWindowNamed(const std::string& title, std::chrono::milliseconds timeout) const;
    bool waitUntilGone(unsigned long window, std::chrono::milliseconds timeout) const;
    Geometry geometry(unsigned long window) const;
    // The window's title (_NET_WM_NAME); empty when it has none.
    std::string title(unsigned long window) const;
    // Whether the keyboard focus is in `window` (on it or one of its descendants) within
    // the time-out.
    bool waitForFocusIn(unsigned long window, std::chrono::milliseconds timeout) const;

    // The screen's pixels, row by row from the top-left.
    std::vector<Rgb> grabScreen() const;
    static Rgb at(const std::vector<Rgb>& screen, int x, int y) { return screen[size_t(y) * kScreenWidth + x]; }
    // Writes a region of a grab as PNG.
    static bool savePng(const std::vector<Rgb>& screen, const Geometry& region, const std::string& path);

    // Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
    void requestClose(unsigned long window) const;

    // Runs xdotool with the given arguments on this display; its exit status.
    int xdotool(const std::vector<std::string>& args) const;

private:
    pid_t m_server = -1;
    std::string m_display;
    void* m_x = nullptr;  // Display*
};

// Writes a 24-bit BMP: `fill` everywhere, with a `mark` square of side markSize at the top-left.
void writeBmp(const std::string& path, int width, int height, Rgb fill, Rgb mark, int markSize);

// A fresh folder under the system's temporary folder, removed with everything inside.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

} // namespace hovtest
