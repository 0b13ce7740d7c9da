// The core's headers refuse to follow a toolkit header, so they come first.
#include "Logger.h"

#include "LauncherWindow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

namespace Launcher::Gtk {

namespace {

// Fixed colours so the bar and the button look the same on a light or a dark desktop
// theme; every theme property that could change their size is reset too.
constexpr const char* kStyle = R"css(
progressbar.hov-progress, progressbar.hov-progress trough, progressbar.hov-progress progress {
  min-width: 0; min-height: 10px; margin: 0; padding: 0; border: none;
  box-shadow: none; background-image: none; outline-width: 0;
}
progressbar.hov-progress trough { background-color: #ecedf0; border-radius: 5px; }
progressbar.hov-progress progress { background-color: #3b8ee8; border-radius: 5px; }
progressbar.hov-progress text { min-height: 0; font-size: 0; }
button.hov-close {
  min-width: 0; min-height: 0; margin: 0; padding: 0; border: none; border-radius: 4px;
  box-shadow: none; background-image: none; outline-width: 0; text-shadow: none;
  background-color: rgba(0, 0, 0, 0.40); color: #f4f4f4;
}
button.hov-close:hover { background-color: rgba(0, 0, 0, 0.60); }
button.hov-close:active { background-color: rgba(0, 0, 0, 0.75); }
)css";

using Task = std::function<void()>;

gboolean _runTask(gpointer data) {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}

void _deleteTask(gpointer data) { delete static_cast<Task*>(data); }

} // namespace

GObjectPtr<GdkPixbuf> loadPicture(const std::string& path) {
    GError* raw = nullptr;
    GObjectPtr<GdkPixbuf> picture(gdk_pixbuf_new_from_file(path.c_str(), &raw));
    ErrorPtr error(raw);
    if (error) _Util::Logger::debug("[loadPicture] %s: %s", path.c_str(), error->message);
    return picture;
}

LauncherWindow::LauncherWindow(GObjectPtr<GdkPixbuf> picture, std::string title)
    : m_picture(std::move(picture)), m_css(gtk_css_provider_new()), m_loop(g_main_loop_new(nullptr, FALSE)),
      m_title(std::move(title)) {
    if (m_picture) m_size = {gdk_pixbuf_get_width(m_picture.get()), gdk_pixbuf_get_height(m_picture.get())};
    _build();
    _placeOnMonitor();
}

LauncherWindow::~LauncherWindow() {
    // Handlers point at this object; the window must not outlive it.
    m_window.reset();
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(m_css.get()));
}

void LauncherWindow::_build() {
    gtk_css_provider_load_from_data(m_css.get(), kStyle, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(m_css.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    m_window.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = GTK_WINDOW(m_window.get());
    gtk_window_set_title(window, m_title.c_str());
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    g_signal_connect(m_window.get(), "map-event", G_CALLBACK(_mapEvent), this);
    g_signal_connect(m_window.get(), "delete-event", G_CALLBACK(_deleteEvent), this);

    // Presses that no control takes fall through to the event box and move the window.
    GtkWidget* background = gtk_event_box_new();
    gtk_widget_add_events(background, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(background, "button-press-event", G_CALLBACK(_pressEvent), this);
    gtk_container_add(GTK_CONTAINER(window), background);

    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, m_size.width, m_size.height);
    gtk_container_add(GTK_CONTAINER(background), fixed);

    if (m_picture) gtk_fixed_put(GTK_FIXED(fixed), gtk_image_new_from_pixbuf(m_picture.get()), 0, 0);

    m_barFrame = Layout::flipped(Layout::progressBarFrame(m_size, Layout::kProgressBarHeight), m_size.height);
    m_bar = gtk_progress_bar_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(m_bar), "hov-progress");
    gtk_widget_set_size_request(m_bar, m_barFrame.width, m_barFrame.height);
    gtk_fixed_put(GTK_FIXED(fixed), m_bar, m_barFrame.x, m_barFrame.y);

    // The status line over the picture: drawn by hand on a translucent band, with a
    // shadow under the text, so that it reads on a light or a dark picture alike.
    m_statusFrame = Layout::flipped(Layout::statusLineFrame(m_size, Layout::kProgressBarHeight), m_size.height);
    m_status = gtk_drawing_area_new();
    gtk_widget_set_size_request(m_status, m_statusFrame.width, m_statusFrame.height);
    g_signal_connect(m_status, "draw", G_CALLBACK(_drawStatus), this);
    gtk_fixed_put(GTK_FIXED(fixed), m_status, m_statusFrame.x, m_statusFrame.y);

    m_buttonFrame = Layout::flipped(Layout::closeButtonFrame(m_size, Layout::kCloseButtonSize), m_size.height);
    GtkWidget* button = gtk_button_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(button), "hov-close");
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_tooltip_text(button, "Close");
    GtkWidget* cross = gtk_drawing_area_new();
    g_signal_connect(cross, "draw", G_CALLBACK(_drawCross), nullptr);
    gtk_container_add(GTK_CONTAINER(button), cross);
    gtk_widget_set_size_request(button, m_buttonFrame.width, m_buttonFrame.height);
    g_signal_connect(button, "clicked", G_CALLBACK(_clicked), this);
    gtk_fixed_put(GTK_FIXED(fixed), button, m_buttonFrame.x, m_buttonFrame.y);
}

void LauncherWindow::_placeOnMonitor() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) {
        gtk_window_set_position(GTK_WINDOW(m_window.get()), GTK_WIN_POS_CENTER);
        return;
    }
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const Layout::Rect frame = Layout::windowFrame(m_size, {area.x, area.y, area.width, area.height});
    gtk_window_move(GTK_WINDOW(m_window.get()), frame.x, frame.y);
}

void LauncherWindow::post(std::function<void()> task) {
    // g_idle_add_full is safe from any thread; the source owns the task until it has run.
    auto boxed = std::make_unique<Task>(std::move(task));
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, _runTask, boxed.release(), _deleteTask);
}

void LauncherWindow::showProgress(float fraction) {
    m_progressValue = Layout::progressValue(fraction);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_bar),
                                  (m_progressValue - Layout::kProgressMin) / (Layout::kProgressMax - Layout::kProgressMin));
}

void LauncherWindow::showStatus(const RunStatus& status) {
    showProgress(status.progress);
    std::string text = Status::describe(status);
    if (text == m_statusText) return;
    m_statusText = std::move(text);
    gtk_widget_queue_draw(m_status);
}

void LauncherWindow::alert(const std::string& title, const std::string& message) {
    // Kept on standard error too, for a launch from a shell or a session log.
    std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
    GtkWindow* parent = m_closed ? nullptr : GTK_WINDOW(m_window.get());
    ToplevelPtr dialog(gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s",
                                              message.c_str()));
    gtk_window_set_title(GTK_WINDOW(dialog.get()), title.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), GTK_RESPONSE_OK);
    gtk_window_present(GTK_WINDOW(dialog.get()));
    gtk_dialog_run(GTK_DIALOG(dialog.get()));
}

bool LauncherWindow::confirm(const std::string& title, const std::string& question, const std::string& action) {
    GtkWindow* parent = m_closed ? nullptr : GTK_WINDOW(m_window.get());
    ToplevelPtr dialog(gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                              question.c_str()));
    gtk_dialog_add_buttons(GTK_DIALOG(dialog.get()), "_Cancel", GTK_RESPONSE_CANCEL, action.c_str(), GTK_RESPONSE_ACCEPT,
                           nullptr);
    // Cancel is the default: Enter alone never removes anything.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), GTK_RESPONSE_CANCEL);
    gtk_window_set_title(GTK_WINDOW(dialog.get()), title.c_str());
    gtk_window_present(GTK_WINDOW(dialog.get()));
    return gtk_dialog_run(GTK_DIALOG(dialog.get())) == GTK_RESPONSE_ACCEPT;
}

void LauncherWindow::close() {
    if (m_closed) return;
    m_closed = true;
    gtk_widget_hide(m_window.get());
    g_main_loop_quit(m_loop.get());
}

void LauncherWindow::run(std::function<void()> onShown, std::function<void()> onCloseRequested) {
    m_onShown = std::move(onShown);
    m_onCloseRequested = std::move(onCloseRequested);
    if (m_closed) return;
    gtk_widget_show_all(m_window.get());
    // Brought to the front when it appears, as an application the player just started.
    gtk_window_present(GTK_WINDOW(m_window.get()));
    g_main_loop_run(m_loop.get());
}

void LauncherWindow::_onMapped() {
    if (m_shownPosted) return;
    m_shownPosted = true;
    // A later loop turn, once the first frame has been drawn.
    post([this] {
        if (m_onShown && !m_closed) m_onShown();
    });
}

void LauncherWindow::_onCloseClicked() {
    _Util::Logger::debug("Action_CloseBtn");
    if (m_onCloseRequested) m_onCloseRequested();
}

void LauncherWindow::_onDeleteRequested() {
    if (m_onCloseRequested) m_onCloseRequested();
    close();
}

gboolean LauncherWindow::_mapEvent(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<LauncherWindow*>(self)->_onMapped();
    return FALSE;
}

gboolean LauncherWindow::_deleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<LauncherWindow*>(self)->_onDeleteRequested();
    return TRUE;
}

gboolean LauncherWindow::_pressEvent(GtkWidget*, GdkEventButton* event, gpointer self) {
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    auto* window = static_cast<LauncherWindow*>(self);
    gtk_window_begin_move_drag(GTK_WINDOW(window->m_window.get()), static_cast<gint>(event->button),
                               static_cast<gint>(std::lround(event->x_root)), static_cast<gint>(std::lround(event->y_root)),
                               event->time);
    return TRUE;
}

void LauncherWindow::_clicked(GtkButton*, gpointer self) { static_cast<LauncherWindow*>(self)->_onCloseClicked(); }

gboolean LauncherWindow::_drawCross(GtkWidget* widget, cairo_t* cr, gpointer) {
    const double width = gtk_widget_get_allocated_width(widget);
    const double height = gtk_widget_get_allocated_height(widget);
    const double inset = std::min(width, height) * 0.3;
    GdkRGBA colour{};
    gtk_style_context_get_color(gtk_widget_get_style_context(widget), gtk_widget_get_state_flags(widget), &colour);
    gdk_cairo_set_source_rgba(cr, &colour);
    cairo_set_line_width(cr, 1.6);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, inset, inset);
    cairo_line_to(cr, width - inset, height - inset);
    cairo_move_to(cr, width - inset, inset);
    cairo_line_to(cr, inset, height - inset);
    cairo_stroke(cr);
    return FALSE;
}

gboolean LauncherWindow::_drawStatus(GtkWidget* widget, cairo_t* cr, gpointer self) {
    const std::string& text = static_cast<LauncherWindow*>(self)->m_statusText;
    if (text.empty()) return FALSE;
    const double width = gtk_widget_get_allocated_width(widget);
    const double height = gtk_widget_get_allocated_height(widget);

    PangoLayout* layout = gtk_widget_create_pango_layout(widget, text.c_str());
    PangoFontDescription* font = pango_font_description_from_string("Sans 9");
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    const double padding = 8.0;
    pango_layout_set_width(layout, static_cast<int>((width - 2 * padding) * PANGO_SCALE));
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    int textWidth = 0, textHeight = 0;
    pango_layout_get_pixel_size(layout, &textWidth, &textHeight);

    // The band is as wide as the text, so that most of the picture stays in view.
    const double bandWidth = std::min(width, textWidth + 2 * padding), radius = 4.0;
    cairo_new_sub_path(cr);
    cairo_arc(cr, bandWidth - radius, radius, radius, -G_PI / 2, 0);
    cairo_arc(cr, bandWidth - radius, height - radius, radius, 0, G_PI / 2);
    cairo_arc(cr, radius, height - radius, radius, G_PI / 2, G_PI);
    cairo_arc(cr, radius, radius, radius, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 0.0, 0.0, 0.0, 0.55);
    cairo_fill(cr);

    const double y = (height - textHeight) / 2.0;
    cairo_set_source_rgba(cr, 0.0, 0.0, 0.0, 0.85);
    cairo_move_to(cr, padding + 1.0, y + 1.0);
    pango_cairo_show_layout(cr, layout);
    cairo_set_source_rgb(cr, 0.96, 0.96, 0.96);
    cairo_move_to(cr, padding, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    return FALSE;
}

} // namespace Launcher::Gtk
