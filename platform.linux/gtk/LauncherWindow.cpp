// The core's headers refuse to follow a toolkit header, so they come first.
#include "Catalog.h"
#include "Logger.h"

#include "LauncherWindow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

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

// GLib calls this on the thread that runs the main loop. The box still belongs to the source, so
// it is only borrowed here and must not be deleted.
gboolean _runTask(gpointer data) {
    (*static_cast<Task*>(data))();
    // Removing the source makes the task run once; the removal is also what makes GLib call
    // _deleteTask.
    return G_SOURCE_REMOVE;
}

// GLib's destroy notification for the box. It is tied to the source and not to the run, so a task
// whose source is removed before its turn is freed as well.
void _deleteTask(gpointer data) { delete static_cast<Task*>(data); }

} // namespace

GObjectPtr<GdkPixbuf> loadPicture(const std::string& path) {
    GError* raw = nullptr;
    // The call writes `raw` on failure, so the owner of the error is made only afterwards; made
    // earlier, it would hold the null.
    GObjectPtr<GdkPixbuf> picture(gdk_pixbuf_new_from_file(path.c_str(), &raw));
    ErrorPtr error(raw);
    if (error) _Util::Logger::debug("[loadPicture] %s: %s", path.c_str(), error->message);
    return picture;
}

// The order matters: m_size is settled first because _build computes each frame from it, and
// _placeOnMonitor needs the window that _build creates. The window stays hidden until run().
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
    // The screen holds its own reference to the provider, so dropping m_css alone would leave
    // these rules in force for the rest of the process.
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(m_css.get()));
}

// Nests the widgets as window, event box, fixed container, then the picture and the controls at
// absolute positions. Each Layout frame goes through flipped() with the window's height, since
// GtkFixed counts y from the top. The frames are kept in members for the accessors.
void LauncherWindow::_build() {
    gtk_css_provider_load_from_data(m_css.get(), kStyle, -1, nullptr);
    // The provider applies to the whole screen, dialogs included, so its selectors are limited to
    // the hov- classes. Application priority ranks above the desktop theme.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(m_css.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    m_window.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = GTK_WINDOW(m_window.get());
    gtk_window_set_title(window, m_title.c_str());
    gtk_window_set_decorated(window, FALSE);
    // A window that cannot be resized takes the size its content asks for, which is the size
    // request of the fixed container below.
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

    // Added first, so that it is drawn beneath the bar, the status line and the button.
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
    // Without keyboard focus the button cannot be pressed by Space or Enter, only by the pointer.
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_tooltip_text(button, P_("button", "Close"));
    // The cross is drawn, not written as a character, so it does not depend on a font. Its handler
    // needs nothing from this object, hence the null data.
    GtkWidget* cross = gtk_drawing_area_new();
    g_signal_connect(cross, "draw", G_CALLBACK(_drawCross), nullptr);
    gtk_container_add(GTK_CONTAINER(button), cross);
    gtk_widget_set_size_request(button, m_buttonFrame.width, m_buttonFrame.height);
    g_signal_connect(button, "clicked", G_CALLBACK(_clicked), this);
    gtk_fixed_put(GTK_FIXED(fixed), button, m_buttonFrame.x, m_buttonFrame.y);
}

// Tries the primary monitor, then the first one listed, and leaves the centring to GTK when there
// is neither.
void LauncherWindow::_placeOnMonitor() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // A display can have monitors and still name none of them as primary.
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) {
        gtk_window_set_position(GTK_WINDOW(m_window.get()), GTK_WIN_POS_CENTER);
        return;
    }
    // The geometry is in desktop coordinates: a monitor to the right of a 1920 pixel wide one
    // starts at x = 1920. The origin must therefore go into windowFrame along with the size.
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const Layout::Rect frame = Layout::windowFrame(m_size, {area.x, area.y, area.width, area.height});
    // This is a request to the window manager; a Wayland compositor places the window itself and
    // ignores it.
    gtk_window_move(GTK_WINDOW(m_window.get()), frame.x, frame.y);
}

void LauncherWindow::post(std::function<void()> task) {
    // g_idle_add_full is safe from any thread; the source owns the task until it has run.
    auto boxed = std::make_unique<Task>(std::move(task));
    // release() hands the box to the source, and _deleteTask frees it. At idle priority the task
    // waits for pending input events and redraws.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, _runTask, boxed.release(), _deleteTask);
}

// Keeps the value on Layout's scale for progressValue() and converts it to the 0 to 1 that GTK
// expects: on a scale from 0 to 100, a value of 25 would become 0.25. Like the other methods that
// touch widgets, it belongs on the loop's thread; other threads go through post().
void LauncherWindow::showProgress(float fraction) {
    m_progressValue = Layout::progressValue(fraction);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_bar),
                                  (m_progressValue - Layout::kProgressMin) / (Layout::kProgressMax - Layout::kProgressMin));
}

void LauncherWindow::showStatus(const RunStatus& status) {
    showProgress(status.progress);
    std::string text = Status::describe(status);
    // Progress reports can come often with the same wording; the bar has already moved, and the
    // text needs no redraw.
    if (text == m_statusText) return;
    m_statusText = std::move(text);
    gtk_widget_queue_draw(m_status);
}

namespace {

// Markup of plain text in a span of `attributes`.
std::string markup(const std::string& text, const char* attributes) {
    // A bare ampersand or angle bracket in a path or message would make the markup invalid, so the
    // text is escaped before it enters the span. GLib allocates the result, which is freed below.
    gchar* escaped = g_markup_escape_text(text.c_str(), -1);
    std::string out = std::string("<span ") + attributes + ">" + escaped + "</span>";
    g_free(escaped);
    return out;
}

GtkWidget* wrappedLabel(const std::string& markupText, int widthChars) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(label), markupText.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    // Long paths and run identifiers have no spaces: they break anywhere.
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    // Without a limit the label would ask for the width of its longest line and stretch the
    // dialog; with it, the text wraps.
    gtk_label_set_max_width_chars(GTK_LABEL(label), widthChars);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_widget_set_halign(label, GTK_ALIGN_FILL);
    return label;
}

} // namespace

// Runs a nested main loop until the dialog is answered, so posted tasks are still carried out
// meanwhile. If one of them calls close(), run() can return only after this dialog has ended.
int LauncherWindow::_dialog(const std::string& title, const std::string& message,
                            const std::vector<std::pair<std::string, int>>& buttons, int defaultResponse) {
    // After close() the main window is hidden, so the dialog stands alone, centred on the screen.
    GtkWindow* parent = m_closed ? nullptr : GTK_WINDOW(m_window.get());
    ToplevelPtr dialog(gtk_dialog_new());
    GtkWindow* window = GTK_WINDOW(dialog.get());
    gtk_window_set_title(window, title.c_str());
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_resizable(window, FALSE);
    if (parent) gtk_window_set_transient_for(window, parent);
    gtk_window_set_position(window, parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);

    // The title heads the text too: a window manager may draw no title bar at all.
    // The player's part comes first; what follows the first blank line is for support,
    // smaller and dimmer, and can be selected to be copied.
    const size_t split = message.find("\n\n");
    // With "Disk full", a blank line and "code 28", split is 9: the player's part is the first 9
    // characters and the details start at 11, past both newlines. Without a blank line split is
    // npos, and the whole message is the player's part.
    const std::string player = message.substr(0, split);
    const std::string details = split == std::string::npos ? std::string() : message.substr(split + 2);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_container_set_border_width(GTK_CONTAINER(box), 18);
    gtk_box_pack_start(GTK_BOX(box), wrappedLabel(markup(title, "weight='bold' size='large'"), 56), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), wrappedLabel(markup(player, "size='medium'"), 56), FALSE, FALSE, 0);
    if (!details.empty()) {
        GtkWidget* label = wrappedLabel(markup(details, "size='small' alpha='70%'"), 70);
        gtk_label_set_selectable(GTK_LABEL(label), TRUE);
        gtk_widget_set_margin_top(label, 4);
        gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    }
    // The buttons sit inside the margins too (the dialog's own action area has none).
    GtkWidget* row = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(row), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(row), 8);
    gtk_widget_set_margin_top(row, 8);
    for (const auto& [word, response] : buttons) {
        // An underscore in the word marks the next letter as its Alt shortcut, also in an action
        // text passed in by a caller.
        GtkWidget* button = gtk_button_new_with_mnemonic(word.c_str());
        // The response travels with the button, so one static handler, _respond, serves them all.
        // The key must be the same in both places.
        g_object_set_data(G_OBJECT(button), "hov-response", GINT_TO_POINTER(response));
        g_signal_connect(button, "clicked", G_CALLBACK(_respond), dialog.get());
        gtk_container_add(GTK_CONTAINER(row), button);
        if (response == defaultResponse) {
            // GTK refuses a default widget that lacks this flag, so it is set first.
            gtk_widget_set_can_default(button, TRUE);
            gtk_window_set_default(window, button);
            gtk_window_set_focus(window, button);
        }
    }
    gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog.get()));
    gtk_box_pack_start(GTK_BOX(content), box, TRUE, TRUE, 0);
    gtk_widget_show_all(dialog.get());
    gtk_window_present(window);
    // Closing the dialog without a button returns GTK_RESPONSE_DELETE_EVENT, which matches none of
    // the callers' buttons. The dialog is destroyed on return, after the response has been read.
    return gtk_dialog_run(GTK_DIALOG(dialog.get()));
}

// Emptying the text makes _drawStatus paint nothing. It also lets showStatus show the same wording
// again, since that compares with m_statusText.
void LauncherWindow::_clearStatus() {
    if (m_statusText.empty()) return;
    m_statusText.clear();
    gtk_widget_queue_draw(m_status);
}

void LauncherWindow::alert(const std::string& title, const std::string& message) {
    // Kept on standard error too, for a launch from a shell or a session log.
    std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
    // What the run was doing has ended: the line behind the alert must not say otherwise.
    _clearStatus();
    _dialog(title, message, {{P_("button", "_OK"), GTK_RESPONSE_OK}}, GTK_RESPONSE_OK);
}

// Any response other than the action's button counts as a refusal, closing the dialog included.
bool LauncherWindow::confirm(const std::string& title, const std::string& question, const std::string& action) {
    // Cancel is the default: Enter alone never removes anything.
    return _dialog(title, question, {{P_("button", "_Cancel"), GTK_RESPONSE_CANCEL}, {action, GTK_RESPONSE_ACCEPT}},
                   GTK_RESPONSE_CANCEL) == GTK_RESPONSE_ACCEPT;
}

// Unlike confirm, this makes the action the default, so Enter accepts it. It also clears the
// status line, as alert does.
bool LauncherWindow::offer(const std::string& title, const std::string& question, const std::string& action) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), question.c_str());
    _clearStatus();
    return _dialog(title, question, {{P_("button", "_Close"), GTK_RESPONSE_CLOSE}, {action, GTK_RESPONSE_ACCEPT}},
                   GTK_RESPONSE_ACCEPT) == GTK_RESPONSE_ACCEPT;
}

// Can be called repeatedly. The window is only hidden, because tasks and handlers may still use
// its widgets; the destructor destroys it.
void LauncherWindow::close() {
    if (m_closed) return;
    m_closed = true;
    gtk_widget_hide(m_window.get());
    g_main_loop_quit(m_loop.get());
}

// Blocks until close() and stores both callbacks first, since the map event that leads to onShown
// arrives only inside the loop.
void LauncherWindow::run(std::function<void()> onShown, std::function<void()> onCloseRequested) {
    m_onShown = std::move(onShown);
    m_onCloseRequested = std::move(onCloseRequested);
    // Quitting a loop that has not started has no effect on a later start, so an earlier close()
    // must be caught here or the loop would never end.
    if (m_closed) return;
    gtk_widget_show_all(m_window.get());
    // Brought to the front when it appears, as an application the player just started.
    gtk_window_present(GTK_WINDOW(m_window.get()));
    g_main_loop_run(m_loop.get());
}

void LauncherWindow::_onMapped() {
    // The window can be mapped more than once, for example after being minimised, but onShown must
    // start the run a single time.
    if (m_shownPosted) return;
    m_shownPosted = true;
    // A later loop turn, once the first frame has been drawn.
    post([this] {
        if (m_onShown && !m_closed) m_onShown();
    });
}

void LauncherWindow::_onCloseClicked() {
    _Util::Logger::debug("Action_CloseBtn");
    // Only passes the request on: the window stays open until someone calls close(). The check
    // matters because calling an empty std::function throws.
    if (m_onCloseRequested) m_onCloseRequested();
}

// A close request from the desktop, unlike the button, also closes the window at once, after the
// callback has been told.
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
    // TRUE stops GTK's default handling, which would destroy the window while m_window still owns
    // it.
    return TRUE;
}

gboolean LauncherWindow::_pressEvent(GtkWidget*, GdkEventButton* event, gpointer self) {
    // A double click also sends its own event type; only a plain press of the primary button
    // starts a move.
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    auto* window = static_cast<LauncherWindow*>(self);
    // The window manager carries out the drag from here. It needs the pointer's position on the
    // whole desktop, not in the window, and the time of the press.
    gtk_window_begin_move_drag(GTK_WINDOW(window->m_window.get()), static_cast<gint>(event->button),
                               static_cast<gint>(std::lround(event->x_root)), static_cast<gint>(std::lround(event->y_root)),
                               event->time);
    return TRUE;
}

void LauncherWindow::_clicked(GtkButton*, gpointer self) { static_cast<LauncherWindow*>(self)->_onCloseClicked(); }

void LauncherWindow::_respond(GtkButton* button, gpointer dialog) {
    // Ends the gtk_dialog_run in _dialog, which returns this number.
    gtk_dialog_response(GTK_DIALOG(dialog), GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "hov-response")));
}

gboolean LauncherWindow::_drawCross(GtkWidget* widget, cairo_t* cr, gpointer) {
    const double width = gtk_widget_get_allocated_width(widget);
    const double height = gtk_widget_get_allocated_height(widget);
    // On a 20 by 20 area the inset is 6, so the strokes run between 6 and 14 on both axes.
    const double inset = std::min(width, height) * 0.3;
    GdkRGBA colour{};
    // The area inherits the button's text colour from the style sheet, so the cross follows a
    // change made there.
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
    // No text means no band either: the picture shows through. m_statusClipped keeps the value of
    // the last line drawn.
    if (text.empty()) return FALSE;
    const double width = gtk_widget_get_allocated_width(widget);
    const double height = gtk_widget_get_allocated_height(widget);

    PangoLayout* layout = gtk_widget_create_pango_layout(widget, text.c_str());
    const double padding = 8.0;
    // Pango counts in units of 1/PANGO_SCALE: an area 200 wide leaves 184 pixels between the
    // paddings, or 188416 units. This width and the ellipsis mode below must be set for the loop's
    // test to mean anything.
    pango_layout_set_width(layout, static_cast<int>((width - 2 * padding) * PANGO_SCALE));
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    // A long line (German, Russian) on a small picture takes a smaller type before it is cut.
    for (const double points : {9.0, 8.0, 7.0}) {
        PangoFontDescription* font = pango_font_description_from_string("Sans");
        pango_font_description_set_size(font, static_cast<gint>(points * PANGO_SCALE));
        // The layout keeps its own copy, so the description can be freed at once.
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        // Stops at the largest size that fits; if none does, the layout stays at 7 points with its
        // end cut.
        if (!pango_layout_is_ellipsized(layout)) break;
    }
    int textWidth = 0, textHeight = 0;
    pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
    static_cast<LauncherWindow*>(self)->m_statusClipped = pango_layout_is_ellipsized(layout);

    // The band is as wide as the text, so that most of the picture stays in view.
    const double bandWidth = std::min(width, textWidth + 2 * padding), radius = 4.0;
    // Four quarter circles, clockwise from the top right, which cairo joins with straight edges.
    // Text 120 wide gives a band of 136, never wider than the area.
    cairo_new_sub_path(cr);
    cairo_arc(cr, bandWidth - radius, radius, radius, -G_PI / 2, 0);
    cairo_arc(cr, bandWidth - radius, height - radius, radius, 0, G_PI / 2);
    cairo_arc(cr, radius, height - radius, radius, G_PI / 2, G_PI);
    cairo_arc(cr, radius, radius, radius, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 0.0, 0.0, 0.0, 0.55);
    cairo_fill(cr);

    // Centres the text vertically: a height of 20 and text 14 high give y = 3. The shadow goes
    // first, one pixel right and down, so that the light text covers it.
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
