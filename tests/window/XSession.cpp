/*
 * Runs programs on a private X display and examines them from outside. XSession starts Xvfb,
 * learns the display number through a pipe and opens its own connection; environment() then holds
 * what a Child needs to appear on that display. The waiting methods poll the server until a
 * condition holds or time runs out, and the window ids they find go into title(), geometry() and
 * requestClose(). Screen content is copied by grabScreen(), and savePng() writes a region of it to
 * a file.
 */
#include "XSession.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hovtest {

namespace {

using namespace std::chrono_literals;

Display* dpy(void* x) { return static_cast<Display*>(x); }

// Windows come and go while the tests look at them; a vanished one is simply skipped.
int _ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// Memory handed out by Xlib has to go back through XFree(), not delete.
struct XFreeDeleter {
    void operator()(void* p) const {
        if (p) XFree(p);
    }
};
// XDestroyImage() releases the pixel data together with the structure.
struct ImageDeleter {
    void operator()(XImage* image) const {
        if (image) XDestroyImage(image);
    }
};

// Starts a program found through PATH and returns its pid, which the caller must later reap with
// waitpid(). Throws when the start fails.
pid_t _spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& output,
             int keepFd = -1) {
    std::vector<char*> args;
    // The arrays only borrow the characters of argv and env, which outlive the call. The cast is
    // needed because posix_spawnp() takes char* although it does not change the strings.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string sink = output.empty() ? "/dev/null" : output;
    posix_spawn_file_actions_addopen(&actions, 1, sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they were added: descriptor 1 is opened first, then 2 becomes a
    // copy of it, so both streams share one file and one position.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    (void)keepFd;  // inherited as it is: created without close-on-exec
    pid_t pid = -1;
    // The error number is the return value here; errno is not the place to look.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::to_string(rc));
    return pid;
}

std::map<std::string, std::string> _ownEnvironment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        // The split is at the first '=', so a value may contain more of them.
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

std::vector<std::string> _envList(const std::map<std::string, std::string>& env) {
    std::vector<std::string> list;
    for (const auto& [k, v] : env) list.push_back(k + "=" + v);
    return list;
}

std::string _windowTitle(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    // The length is counted in units of 4 bytes, so 1024 allows a title of up to 4096 bytes. A
    // window without a UTF-8 title yields empty text.
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &raw) == Success && raw) {
        std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
        return std::string(reinterpret_cast<char*>(raw), count);
    }
    return {};
}

long _windowPid(Display* d, Window w) {
    Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &raw) != Success || !raw)
        return -1;
    std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
    // Xlib delivers 32-bit properties as an array of long, which takes 8 bytes per item on 64-bit
    // Linux, so reading it as a 32-bit type would be wrong. The -1 for a missing property matches
    // no real process.
    return count == 1 ? static_cast<long>(*reinterpret_cast<unsigned long*>(raw)) : -1;
}

// Looks at direct children of the root only and returns the topmost viewable one that matches, or
// 0.
template <typename Match>
Window _findViewable(Display* d, Match match) {
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
    std::unique_ptr<Window, XFreeDeleter> owned(children);
    for (unsigned int i = n; i-- > 0;) {  // top of the stacking order first
        XWindowAttributes attrs{};
        // The window may have been destroyed since the tree was read, in which case the call fails
        // and the window is passed over.
        if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
        if (match(children[i])) return children[i];
    }
    return 0;
}

template <typename Find>
Window _waitFor(Display* d, std::chrono::milliseconds timeout, Find find) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested at least once, even with a timeout of 0. Any result other than 0
    // ends the wait, and 0 means that time ran out.
    do {
        XSync(d, False);
        if (Window w = find()) return w;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    (void)d;
    return 0;
}

} // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& outputFile)
    : m_pid(_spawn(argv, _envList(env), outputFile)) {}

// After waitExit() has collected the status, the pid may already belong to another process, so
// only an uncollected child is killed. The waitpid() then keeps it from staying behind as a
// zombie.
Child::~Child() {
    if (m_pid > 0 && !m_status) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

// The system hands out an exit status once, so it is kept in m_status and later calls return it at
// once. Death by a signal becomes 128 plus its number, for example 137 for SIGKILL (9). An empty
// result means that the child is still running.
std::optional<int> Child::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_status) {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // The deadline is checked after waitpid(), so a timeout of 0 still polls once, which
        // running() relies on.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(20ms);
    }
    return m_status;
}

bool Child::running() { return !waitExit(0ms); }

XSession::XSession() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Xvfb picks a free display number itself and writes it to the descriptor when ready.
    try {
        m_server = _spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                           std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24", "-nolisten", "tcp"},
                          _envList(_ownEnvironment()), "", fds[1]);
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    // The parent's copy of the write end must be closed, or read() would never report the end of
    // the pipe if Xvfb exits without writing.
    close(fds[1]);
    std::string number;
    // The number arrives as text and is read byte by byte up to the line end, so "99\n" becomes
    // display ":99". A wait of 15 seconds without data, or the end of the pipe, stops the loop.
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 15000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    // A constructor that throws gets no destructor call, so the server has to be ended and reaped
    // here, and likewise below when the display cannot be opened.
    if (number.empty()) {
        kill(m_server, SIGTERM);
        waitpid(m_server, nullptr, 0);
        throw std::runtime_error("Xvfb did not start");
    }
    m_display = ":" + number;
    // By default Xlib ends the process on an error such as a request for a destroyed window. The
    // handler applies to the whole process, not just this connection.
    XSetErrorHandler(_ignoreXErrors);
    m_x = XOpenDisplay(m_display.c_str());
    if (!m_x) {
        kill(m_server, SIGTERM);
        waitpid(m_server, nullptr, 0);
        throw std::runtime_error("cannot open " + m_display);
    }
}

XSession::~XSession() {
    // The connection is closed before the server goes, since Xlib treats a broken connection as
    // fatal.
    if (m_x) XCloseDisplay(dpy(m_x));
    kill(m_server, SIGTERM);
    waitpid(m_server, nullptr, 0);
}

// Starts from the tests' own environment and changes what decides the display. Without the Wayland
// name and with the x11 backend, GTK goes to Xvfb, and a scale of 1 keeps its units equal to
// pixels.
std::map<std::string, std::string> XSession::environment() const {
    auto env = _ownEnvironment();
    env.erase("WAYLAND_DISPLAY");
    env["DISPLAY"] = m_display;
    env["GDK_BACKEND"] = "x11";
    env["GDK_SCALE"] = "1";
    env["NO_AT_BRIDGE"] = "1";  // no accessibility bus on a test display
    return env;
}

unsigned long XSession::waitForWindowOfPid(pid_t pid, std::chrono::milliseconds timeout) const {
    Display* d = dpy(m_x);
    // This depends on the program setting _NET_WM_PID. A window of a process it started itself has
    // another pid and is not found.
    return _waitFor(d, timeout, [&] { return _findViewable(d, [&](Window w) { return _windowPid(d, w) == pid; }); });
}

unsigned long XSession::waitForWindowNamed(const std::string& title, std::chrono::milliseconds timeout) const {
    Display* d = dpy(m_x);
    return _waitFor(d, timeout, [&] { return _findViewable(d, [&](Window w) { return _windowTitle(d, w) == title; }); });
}

bool XSession::waitUntilGone(unsigned long window, std::chrono::milliseconds timeout) const {
    Display* d = dpy(m_x);
    // The 1 is no window id, only a value other than 0 that ends the wait. A window that still
    // exists but is no longer viewable counts as gone.
    const Window gone = _waitFor(d, timeout, [&]() -> Window {
        XWindowAttributes attrs{};
        return (!XGetWindowAttributes(d, window, &attrs) || attrs.map_state != IsViewable) ? 1 : 0;
    });
    return gone != 0;
}

std::string XSession::title(unsigned long window) const { return _windowTitle(dpy(m_x), window); }

// The focus may lie on an inner window of the program, so its ancestors are compared too. None and
// PointerRoot are not windows and stop the walk.
bool XSession::waitForFocusIn(unsigned long window, std::chrono::milliseconds timeout) const {
    Display* d = dpy(m_x);
    const Window found = _waitFor(d, timeout, [&]() -> Window {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        // Walk up from the focus window to a child of the root.
        while (focus != 0 && focus != PointerRoot && focus != window) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned int n = 0;
            if (!XQueryTree(d, focus, &root, &parent, &children, &n)) return 0;
            if (children) XFree(children);
            // The walk has reached a top-level window that is not the wanted one; going on would
            // only lead to the root.
            if (parent == root) break;
            focus = parent;
        }
        return focus == window ? window : 0;
    });
    return found != 0;
}

Geometry XSession::geometry(unsigned long window) const {
    Display* d = dpy(m_x);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, window, &attrs)) return {};
    int x = 0, y = 0;
    Window child = 0;
    // The x and y in the attributes are relative to the parent, so the window's own corner (0, 0)
    // is translated to root coordinates instead.
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return {x, y, attrs.width, attrs.height};
}

std::vector<Rgb> XSession::grabScreen() const {
    Display* d = dpy(m_x);
    XSync(d, False);
    std::unique_ptr<XImage, ImageDeleter> image(
        XGetImage(d, DefaultRootWindow(d), 0, 0, kScreenWidth, kScreenHeight, AllPlanes, ZPixmap));
    if (!image) return {};
    // The distance to the mask's lowest set bit is the shift: mask 0xFF0000 gives 16, and pixel
    // 0x123456 then yields 0x12. Cutting to 8 bits fits the depth of 24 requested from Xvfb.
    auto channel = [](unsigned long pixel, unsigned long mask) {
        int shift = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        return static_cast<uint8_t>((pixel >> shift) & 0xFF);
    };
    std::vector<Rgb> pixels(size_t(kScreenWidth) * kScreenHeight);
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x) {
            const unsigned long p = XGetPixel(image.get(), x, y);
            pixels[size_t(y) * kScreenWidth + x] = {channel(p, image->red_mask), channel(p, image->green_mask),
                                                    channel(p, image->blue_mask)};
        }
    return pixels;
}

// The region may reach beyond the screen; pixels outside get the default Rgb value. An empty
// screen, which is what a failed grabScreen() returns, gives false.
bool XSession::savePng(const std::vector<Rgb>& screen, const Geometry& region, const std::string& path) {
    if (screen.empty() || region.width <= 0 || region.height <= 0) return false;
    std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> pixbuf(
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, region.width, region.height), g_object_unref);
    if (!pixbuf) return false;
    guchar* out = gdk_pixbuf_get_pixels(pixbuf.get());
    // Rows may be padded, so the next row starts a stride further on and not at width * 3.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    for (int y = 0; y < region.height; ++y)
        for (int x = 0; x < region.width; ++x) {
            const int sx = region.x + x, sy = region.y + y;
            const bool inside = sx >= 0 && sy >= 0 && sx < kScreenWidth && sy < kScreenHeight;
            const Rgb p = inside ? at(screen, sx, sy) : Rgb{};
            guchar* o = out + y * stride + x * 3;
            o[0] = p.r;
            o[1] = p.g;
            o[2] = p.b;
        }
    GError* error = nullptr;
    // The last nullptr ends the list of save options.
    const bool ok = gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr);
    if (error) g_error_free(error);
    return ok;
}

// Sends the message a window manager sends when the user closes a window, so the program can run
// its own closing steps, which a kill would prevent.
void XSession::requestClose(unsigned long window) const {
    Display* d = dpy(m_x);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &event);
    // Xlib buffers requests; without the flush the event could wait until some later call.
    XFlush(d);
}

int XSession::xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, environment(), "");
    // After 10 seconds without an exit the result is -1, and the destructor of child kills the
    // process.
    return child.waitExit(10s).value_or(-1);
}

void writeBmp(const std::string& path, int width, int height, Rgb fill, Rgb mark, int markSize) {
    // BMP rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes, and (15 + 3) & ~3
    // gives 16.
    const int rowSize = (width * 3 + 3) & ~3;
    std::vector<uint8_t> b;
    auto put16 = [&](uint32_t v) { b.push_back(v & 0xFF), b.push_back((v >> 8) & 0xFF); };
    // Writes the low half first, which gives the little-endian order that BMP requires.
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    b.push_back('B'), b.push_back('M');
    // The pixels start at byte 54, after a file header of 14 bytes and an info header of 40.
    put32(54 + rowSize * height), put32(0), put32(54), put32(40), put32(width), put32(height);
    put16(1), put16(24), put32(0), put32(rowSize * height), put32(2835), put32(2835), put32(0), put32(0);
    for (int row = height - 1; row >= 0; --row) {  // stored bottom-up, BGR
        for (int x = 0; x < width; ++x) {
            // Here row counts from the top although the file starts with the last row, so the mark
            // ends up in the upper left corner.
            const Rgb p = (x < markSize && row < markSize) ? mark : fill;
            b.push_back(p.b), b.push_back(p.g), b.push_back(p.r);
        }
        for (int pad = width * 3; pad < rowSize; ++pad) b.push_back(0);
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hov-window-XXXXXX").string();
    // mkdtemp() fills in the X characters inside pattern, so the real name is known only after the
    // call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    // A destructor must not throw, so a failed removal is dropped.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace hovtest
