#pragma once
// The launcher's GTK 3 window: the background picture sets its size, a progress bar runs
// along the bottom and a close button sits in the top-right corner, all placed by Layout.
// Undecorated, centred on its monitor, moved by dragging the picture.
#include "Layout.h"
#include "WindowFrontEnd.h"
#include "GtkHandles.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Launcher::Gtk {

// Loads a picture; null when the file is missing or not a picture GdkPixbuf can read.
GObjectPtr<GdkPixbuf> loadPicture(const std::string& path);

class LauncherWindow final : public LoopFrontEnd {
public:
    // GTK must be initialised. Without a picture the window keeps the default size.
    // `title` names the window for the desktop (its task list, its switcher).
    explicit LauncherWindow(GObjectPtr<GdkPixbuf> picture, std::string title = "HOV launcher");
    ~LauncherWindow() override;
    LauncherWindow(const LauncherWindow&) = delete;
    LauncherWindow& operator=(const LauncherWindow&) = delete;

    void post(std::function<void()> task) override;
    void showProgress(float fraction) override;
    void showStatus(const RunStatus& status) override;
    void alert(const std::string& title, const std::string& message) override;
    bool confirm(const std::string& title, const std::string& question, const std::string& action) override;
    bool offer(const std::string& title, const std::string& question, const std::string& action) override;
    void close() override;
    void run(std::function<void()> onShown, std::function<void()> onCloseRequested) override;

    // What the window laid out, top-left frames inside the window; for tests and logs.
    Layout::Size windowSize() const { return m_size; }
    Layout::Rect progressBarFrame() const { return m_barFrame; }
    Layout::Rect closeButtonFrame() const { return m_buttonFrame; }
    double progressValue() const { return m_progressValue; }
    Layout::Rect statusLineFrame() const { return m_statusFrame; }
    const std::string& statusText() const { return m_statusText; }
    // Whether the status line, as last drawn, had to be cut to fit the window.
    bool statusClipped() const { return m_statusClipped; }

private:
    void _build();
    void _clearStatus();
    // A modal dialog over the window: the title as its heading, the message's first
    // paragraph for the player, the rest as smaller details; the response of the button.
    int _dialog(const std::string& title, const std::string& message,
                const std::vector<std::pair<std::string, int>>& buttons, int defaultResponse);
    void _placeOnMonitor();
    void _onMapped();
    void _onCloseClicked();
    void _onDeleteRequested();

    static gboolean _mapEvent(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean _deleteEvent(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean _pressEvent(GtkWidget*, GdkEventButton* event, gpointer self);
    static void _clicked(GtkButton*, gpointer self);
    static void _respond(GtkButton* button, gpointer dialog);
    static gboolean _drawCross(GtkWidget* widget, cairo_t* cr, gpointer);
    static gboolean _drawStatus(GtkWidget* widget, cairo_t* cr, gpointer self);

    GObjectPtr<GdkPixbuf> m_picture;
    GObjectPtr<GtkCssProvider> m_css;
    MainLoopPtr m_loop;
    ToplevelPtr m_window;
    GtkWidget* m_bar = nullptr;  // owned by the window
    GtkWidget* m_status = nullptr;  // owned by the window
    std::string m_title;
    std::string m_statusText;

    Layout::Size m_size{Layout::kDefaultPictureSize};
    Layout::Rect m_barFrame{};
    Layout::Rect m_buttonFrame{};
    Layout::Rect m_statusFrame{};
    double m_progressValue = Layout::kProgressMin;

    std::function<void()> m_onShown;
    std::function<void()> m_onCloseRequested;
    bool m_shownPosted = false;
    bool m_statusClipped = false;
    bool m_closed = false;
};

} // namespace Launcher::Gtk
