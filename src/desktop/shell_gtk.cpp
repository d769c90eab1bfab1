/*
 * Builds the window, the WebKit view and the tray menu on the GTK main thread and turns what
 * happens to them into DesktopEvents. Signal callbacks and other threads alike put events into the
 * GLib main loop through post_event(), and deliver() hands them to the handler that run()
 * installed. The shared Queue outlives whoever posts, and its ended flag turns late events away.
 * Navigation is the exception: decide() calls the filter directly, because WebKit needs the answer
 * at once. GTK must be initialised before a GtkShell is made, which create_gtk_shell() sees to.
 */
#include "desktop/shell_gtk.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>


namespace {

// Watches the page for the tests: state changes, policy violations and
// script errors, posted to the probe handler as JSON text.
constexpr const char* probe_script = R"JS((() => {
  const post = (m) => { try { window.webkit.messageHandlers.velmorProbe.postMessage(JSON.stringify(m)); } catch (e) {} };
  document.addEventListener('securitypolicyviolation',
    (e) => post({ csp: e.violatedDirective, blocked: e.blockedURI, url: location.href }));
  window.addEventListener('error', (e) => post({ error: String(e.message), url: location.href }));
  let last = '';
  const report = () => {
    const body = document.body;
    const greet = document.getElementById('greet');
    const state = JSON.stringify({ url: location.href, title: document.title,
      page: body ? (body.dataset.page || '') : '', greet: greet ? greet.textContent : '',
      text: body ? body.innerText.slice(0, 80) : '' });
    if (state !== last) { last = state; post(JSON.parse(state)); }
  };
  setInterval(report, 50);
})();)JS";

// What the loop's queue carries: the shell stays alive for the process, so
// the proxy only has to stop once the loop ended.
struct Queue {
  std::mutex lock;
  std::function<void(const DesktopEvent&)> handler;  // main thread only
  // Atomic because posting threads read it while the main thread sets it.
  std::atomic<bool> ended{false};
};

// One event on its way through the main loop. It is allocated by post_event() and freed by
// deliver(), and its shared pointer keeps the queue alive in between.
struct Posted {
  std::shared_ptr<Queue> queue;
  DesktopEvent event;
};

// Runs on the main thread. It takes ownership of the event, so it is freed on every path, and
// looks at ended again because the loop may have stopped since the event was posted. Returning
// G_SOURCE_REMOVE makes the source fire only once.
gboolean deliver(gpointer data) {
  std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
  if (!posted->queue->ended && posted->queue->handler) posted->queue->handler(posted->event);
  return G_SOURCE_REMOVE;
}

void post_event(const std::shared_ptr<Queue>& queue, DesktopEvent event) {
  if (queue->ended) return;
  // g_idle_add_full may be called from any thread. The default priority is higher than that of
  // ordinary idle work and of GTK's redraws, so events do not wait behind painting.
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver, new Posted{queue, std::move(event)}, nullptr);
}

class GtkShell final : public Shell {
 public:
  explicit GtkShell(const ShellWindowOptions& options) : queue_(std::make_shared<Queue>()) {
    app_ = g_application_new(options.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    // A second start activates the registered application over the session bus; this turns that
    // into show_window.
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->send({DesktopEventKind::show_window, ""});
                     }),
                     this);
    // Without a session bus the app still runs; it only cannot be raised.
    GError* error = nullptr;
    if (g_application_register(app_, nullptr, &error)) g_application_hold(app_);
    if (error) g_error_free(error);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    // Only the minimum size is read from the geometry, as the mask says; the other fields stay
    // zero and unused.
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (!options.icon_png.empty()) set_icon(options.icon_png);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->send({DesktopEventKind::close_request, ""});
                       // TRUE stops GTK from destroying the window, which would otherwise follow.
                       // The handler decides what closing means.
                       return TRUE;
                     }),
                     this);
    // The window is not shown yet: create_browser() does that at its end, so it does not appear
    // before it has a page.
    visible_at_start_ = options.visible;
  }

  bool create_browser(const ShellBrowserOptions& options) override {
    navigation_filter_ = options.navigation_filter;
    new_window_ = options.new_window;
    std::string data = (options.data_folder / "data").string();
    std::string cache = (options.data_folder / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    if (!manager) return false;
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
    std::string cookie_file = (options.data_folder / "cookies.sqlite").string();
    // WebKit keeps cookies in memory unless told otherwise, so a login held in a cookie would not
    // last past the process without this.
    webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager; this gives up ours.
    g_object_unref(manager);
    if (!context) return false;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!options.probe_file.empty()) {
      // Append mode adds to what the file already holds. If it cannot be opened, the descriptor is
      // -1 and probe() ignores each message.
      probe_fd_ = ::open(options.probe_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      // Connected before the handler is registered, so that no message can arrive without a
      // receiver.
      g_signal_connect(content, "script-message-received::velmorProbe",
                       G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                         static_cast<GtkShell*>(self)->probe(result);
                       }),
                       this);
      webkit_user_content_manager_register_script_message_handler(content, "velmorProbe");
      // Injected at document start, so its listeners are in place before the page's own scripts
      // run and can fail.
      WebKitUserScript* script = webkit_user_script_new(probe_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }

    // Both properties can be set only while the view is being constructed, hence g_object_new with
    // all of them at once.
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    if (!view) return false;
    view_ = WEBKIT_WEB_VIEW(view);
    // Splits 0xRRGGBB into fractions from 0 to 1: 0x0b0d10 gives 11/255, 13/255 and 16/255, about
    // 0.043, 0.051 and 0.063. Painted behind the page, it avoids a white flash in a dark window.
    GdkRGBA background{((options.background_rgb >> 16) & 0xff) / 255.0, ((options.background_rgb >> 8) & 0xff) / 255.0,
                       (options.background_rgb & 0xff) / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &background);
    // A page may ask for new windows as it likes: each request reaches
    // new_window and is refused there.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_), TRUE);
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                       return static_cast<GtkShell*>(self)->decide(decision, type);
                     }),
                     this);
    // A new window is refused in decide-policy; nothing else may make one.
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window_), view);
    gtk_widget_show(view);
    if (!options.start_url.empty()) {
      webkit_web_view_load_uri(view_, options.start_url.c_str());
    } else {
      // Without a base address the page counts as about:blank, so a navigation filter has to let
      // about: through for it to appear.
      webkit_web_view_load_html(view_, options.start_html.c_str(), nullptr);
    }
    if (visible_at_start_) show();
    return true;
  }

  Status create_tray(const ShellTrayOptions& options) override {
    GtkWidget* menu = gtk_menu_new();
    for (const ShellMenuItem& item : options.menu) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case ShellMenuItem::Kind::separator:
          widget = gtk_separator_menu_item_new();
          break;
        case ShellMenuItem::Kind::check:
          widget = gtk_check_menu_item_new_with_label(item.text.c_str());
          // Set before the signal is connected below, so the initial mark is not reported as a
          // choice.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          break;
        case ShellMenuItem::Kind::normal:
          widget = gtk_menu_item_new_with_label(item.text.c_str());
          break;
      }
      if (item.kind != ShellMenuItem::Kind::separator) {
        // The item gets its own copy of the id, freed with the widget, because the options are
        // gone by the time the user clicks.
        g_object_set_data_full(G_OBJECT(widget), "velmor-id", g_strdup(item.id.c_str()), g_free);
        gulong handler = g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer self) {
                                            auto* id = static_cast<const char*>(
                                                g_object_get_data(G_OBJECT(chosen), "velmor-id"));
                                            static_cast<GtkShell*>(self)->send({DesktopEventKind::menu, id});
                                          }),
                                          this);
        // The handler number is kept so that set_checked() can silence it. If two items share an
        // id, the later one is the one found here.
        items_[item.id] = {widget, handler};
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    // Menu items start hidden, so without this the tray would open an empty menu.
    gtk_widget_show_all(menu);

    // The image by its full path, not by a name in an icon-theme folder: the
    // library's stand-in tray (used when no tray host runs) reads past the end
    // of the theme's folder list when it looks a name up.
    std::string icon = options.icon_file.string();
    indicator_ = app_indicator_new(options.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return fail("cannot make the tray icon");
    app_indicator_set_title(indicator_, options.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // The secondary activation is usually a middle click on the icon. An id that matches no item
    // leaves it without an action.
    if (auto found = items_.find(options.activate_id); found != items_.end()) {
      app_indicator_set_secondary_activate_target(indicator_, found->second.widget);
    }
    // A new indicator is passive, which hosts do not show, until its status is set.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  DesktopProxy proxy() override {
    // Holds the queue and not the shell, so a thread may keep the proxy and post at any time.
    return [queue = queue_](DesktopEvent event) { post_event(queue, std::move(event)); };
  }

  void navigate(const std::string& url) override {
    // Does nothing until create_browser() has made the view.
    if (view_) webkit_web_view_load_uri(view_, url.c_str());
  }

  void show() override {
    // Each step covers another state: hidden, minimised, or behind other windows. The focus then
    // goes to the page so that keys reach it.
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
    if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  void hide() override { gtk_widget_hide(window_); }

  bool checked(const std::string& id) override {
    auto found = items_.find(id);
    // An unknown id and an item without a mark both give false.
    return found != items_.end() && GTK_IS_CHECK_MENU_ITEM(found->second.widget) &&
           gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(found->second.widget));
  }

  void set_checked(const std::string& id, bool checked) override {
    auto found = items_.find(id);
    if (found == items_.end() || !GTK_IS_CHECK_MENU_ITEM(found->second.widget)) return;
    // Changing the mark emits "activate", just as a click does. Blocking the handler keeps this
    // change from coming back as a menu event, which would make the caller act on its own
    // correction.
    g_signal_handler_block(found->second.widget, found->second.handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(found->second.widget), checked);
    g_signal_handler_unblock(found->second.widget, found->second.handler);
  }

  void run(std::function<void(const DesktopEvent&)> handler) override {
    // Installed before the loop starts, so events posted earlier and still waiting find a handler.
    queue_->handler = std::move(handler);
    gtk_main();
    // Reached only after quit(). From here post_event() drops new events, and deliver() drops
    // those still queued.
    queue_->ended = true;
  }

  // Valid only while gtk_main runs; it makes run() return once control is back in the loop.
  void quit() override { gtk_main_quit(); }

 private:
  struct Item {
    // Borrowed: the widget belongs to the menu it was appended to.
    GtkWidget* widget;
    gulong handler;
  };

  // Callbacks on the main thread also go through the queue, so the handler runs after the GTK
  // signal has finished and may hide the window or quit without disturbing it.
  void send(DesktopEvent event) { post_event(queue_, std::move(event)); }

  void set_icon(const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    // Close comes first in the test because a loader must be closed even after a failed write. Bad
    // image data leaves the window without an icon and is no error.
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
      if (GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window_), image);
    }
    // The image belongs to the loader, and the window took its own reference, so the loader can go
    // now.
    g_object_unref(loader);
  }

  // Answers WebKit's question about a navigation or a new window. TRUE means the decision was made
  // here; FALSE leaves it to WebKit's default, which lets an allowed navigation go ahead.
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Other decisions, such as those about a response, are not navigation decisions, and the cast
    // below would be wrong for them.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The callback only learns of the address; the request is refused whatever it does.
      if (new_window_) new_window_(url);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (navigation_filter_ && !navigation_filter_(url)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  void probe(WebKitJavascriptResult* result) {
    if (probe_fd_ < 0) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The injected script posts text made by JSON.stringify; other values are skipped.
    if (!value || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string line = std::string(text) + "\n";
    g_free(text);
    (void)!::write(probe_fd_, line.data(), line.size());
  }

  std::shared_ptr<Queue> queue_;
  GApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, Item> items_;
  std::function<bool(const std::string&)> navigation_filter_;
  std::function<void(const std::string&)> new_window_;
  bool visible_at_start_ = true;
  int probe_fd_ = -1;
};

}  // namespace

bool raise_gtk_app(const std::string& app_id) {
  // As a launcher this process does not try to become the primary instance, so asking cannot take
  // the name from the app or leave a second one behind.
  GApplication* app = g_application_new(app_id.c_str(), G_APPLICATION_IS_LAUNCHER);
  GError* error = nullptr;
  bool sent = false;
  if (g_application_register(app, nullptr, &error) && g_application_get_is_remote(app)) {
    g_application_activate(app);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app)) {
      // Activation is only queued on the connection, and the caller may exit right after. Flushing
      // waits until the message has been sent, so true means it went out, not that the window is
      // already visible.
      sent = g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
  }
  if (error) g_error_free(error);
  g_object_unref(app);
  return sent;
}

Result<std::unique_ptr<Shell>> create_gtk_shell(const ShellWindowOptions& options) {
  // Unlike gtk_init, this returns false when no display can be opened instead of ending the
  // process, so the caller gets an error text.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  return std::unique_ptr<Shell>(new GtkShell(options));
}
