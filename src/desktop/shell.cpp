/*
 * Forwards each Shell call to the window module through its table of C functions, turning strings,
 * paths and callbacks into plain pointers on the way. Callbacks come back through captureless
 * functions that receive the ModuleShell as their context and call the std::function it stores.
 * Shell::create() must succeed first, as it loads the module and obtains the handle that the other
 * calls pass along.
 */
#include "desktop/shell.h"

#include "os/window_module.h"

namespace {

// The shell of the window module, through its table. The module's shell
// lives for the process, so a proxy may post from any thread at any time.
class ModuleShell final : public Shell {
 public:
  ModuleShell(const VelmorWindowModule& module, VelmorShell* shell) : module_(module), shell_(shell) {}

  bool create_browser(const ShellBrowserOptions& options) override {
    // Stored before the module is called, since its callbacks look them up through this object and
    // may run as soon as a page loads.
    navigation_filter_ = options.navigation_filter;
    new_window_ = options.new_window;
    // Path strings are temporaries, so they are kept in named locals: the pointers in the struct
    // below must stay valid until the call returns.
    std::string data_folder = options.data_folder.string();
    std::string probe_file = options.probe_file.string();
    VelmorShellBrowserOptions given{
        .data_folder = data_folder.c_str(),
        .background_rgb = options.background_rgb,
        .start_url = options.start_url.c_str(),
        .start_html = options.start_html.c_str(),
        .context = this,
        .navigation_filter =
            [](void* self, const char* url) {
              auto& filter = static_cast<ModuleShell*>(self)->navigation_filter_;
              // With no filter set, every navigation is allowed.
              return !filter || filter(url) ? 1 : 0;
            },
        .new_window =
            [](void* self, const char* url) {
              if (auto& opened = static_cast<ModuleShell*>(self)->new_window_) opened(url);
            },
        .probe_file = probe_file.c_str(),
    };
    return module_.shell_create_browser(shell_, &given) != 0;
  }

  Status create_tray(const ShellTrayOptions& options) override {
    std::vector<VelmorShellMenuItem> menu;
    for (const ShellMenuItem& item : options.menu) {
      // The entries borrow the text of options.menu, so they hold only as long as the caller's
      // options do.
      menu.push_back({static_cast<int>(item.kind), item.id.c_str(), item.text.c_str(), item.checked});
    }
    std::string icon_file = options.icon_file.string();
    VelmorShellTrayOptions given{options.id.c_str(), options.tooltip.c_str(),
                                 icon_file.c_str(),  menu.data(),
                                 menu.size(),        options.activate_id.c_str()};
    std::string failure;
    // append_text receives the error text as a C callback and puts it into failure, so no
    // std::string has to cross the table.
    if (!module_.shell_create_tray(shell_, &given, append_text, &failure)) return fail(failure);
    return {};
  }

  DesktopProxy proxy() override {
    // Captures the table and the handle rather than this, so a proxy held by another thread does
    // not depend on the ModuleShell object.
    return [module = &module_, shell = shell_](DesktopEvent event) {
      module->shell_post(shell, static_cast<int>(event.kind), event.id.c_str());
    };
  }

  void navigate(const std::string& url) override { module_.shell_navigate(shell_, url.c_str()); }
  void show() override { module_.shell_show(shell_); }
  void hide() override { module_.shell_hide(shell_); }
  bool checked(const std::string& id) override { return module_.shell_checked(shell_, id.c_str()) != 0; }
  void set_checked(const std::string& id, bool checked) override {
    module_.shell_set_checked(shell_, id.c_str(), checked);
  }

  void run(std::function<void(const DesktopEvent&)> handler) override {
    // Kept in a member because the C callback cannot capture; it finds the handler through the
    // context pointer.
    handler_ = std::move(handler);
    module_.shell_run(
        shell_,
        [](void* self, int kind, const char* id) {
          // The number becomes the enum by a plain cast, which is why the values of
          // DesktopEventKind must match on both sides.
          static_cast<ModuleShell*>(self)->handler_({static_cast<DesktopEventKind>(kind), id});
        },
        this);
  }

  void quit() override { module_.shell_quit(shell_); }

 private:
  const VelmorWindowModule& module_;
  // Not owned: there is no destructor that releases it.
  VelmorShell* shell_;
  std::function<bool(const std::string&)> navigation_filter_;
  std::function<void(const std::string&)> new_window_;
  std::function<void(const DesktopEvent&)> handler_;
};

}  // namespace

bool raise_running_app(const std::string& app_id) {
  auto module = window_module();
  // A module that cannot be loaded gives the same false as an app that could not be reached.
  return module && (*module)->raise_running_app(app_id.c_str()) != 0;
}

Result<std::unique_ptr<Shell>> Shell::create(const ShellWindowOptions& options) {
  auto module = window_module();
  if (!module) return std::move(module).take_error();
  // The icon goes over as pointer and length because PNG data contains zero bytes, at which a C
  // string would end.
  VelmorShellWindowOptions given{options.app_id.c_str(), options.title.c_str(),   options.width,
                                 options.height,         options.min_width,       options.min_height,
                                 options.visible,        options.icon_png.data(), options.icon_png.size()};
  std::string failure;
  VelmorShell* shell = (*module)->shell_create(&given, append_text, &failure);
  if (!shell) return fail(failure);
  return std::unique_ptr<Shell>(new ModuleShell(**module, shell));
}
