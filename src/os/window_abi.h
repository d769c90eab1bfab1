// The interface between the program and its window module (velmor-window.so,
// beside the program), which holds every layer that links a desktop toolkit:
// the setup window, the dialogs and the desktop app's shell. The module hands
// out one table of C functions; the program refuses a table of another
// version. Any change to a type or a function here raises
// VELMOR_WINDOW_ABI_VERSION. Texts passed in live for the call only; texts
// handed back go through a sink, during the call.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELMOR_WINDOW_ABI_VERSION 1
// The module's one exported function, returning its table.
#define VELMOR_WINDOW_ENTRY "velmor_window_module"

typedef void (*VelmorTextSink)(void* context, const char* text);

// --- the setup window ---

// What the owner fills in.
typedef struct {
  const char* name;
  const char* invite;
  const char* blender;
  const char* device;
  int keep_awake;
} VelmorSetupChoices;

// The program's side of the setup window. Its functions may be called from
// any thread, also after the window has closed.
typedef struct {
  void* context;
  // The render devices of this Blender, each through `sink`; or 0 and one
  // failure text through `sink`.
  int (*detect_devices)(void* context, const char* blender, VelmorTextSink sink, void* sink_context);
  // The install with these choices; its progress lines go to the log. On
  // failure 0 and the failure text through `sink`.
  int (*install)(void* context, const VelmorSetupChoices* choices, VelmorTextSink sink, void* sink_context);
  void (*add_line)(void* context, const char* line);
  // The log's lines from index `first` on, through `sink`; returns how many it holds.
  size_t (*read_lines)(void* context, size_t first, VelmorTextSink sink, void* sink_context);
  void (*open_url)(void* context, const char* url);
} VelmorSetupHost;

typedef struct {
  VelmorSetupChoices start;
  int preview;  // the Install button stays disabled
  const unsigned char* icon_png;
  size_t icon_png_size;
  const char* blender_site_host;
  const VelmorSetupHost* host;
} VelmorSetupWindow;

// --- the desktop app's shell (desktop/shell.h says what each part does) ---

typedef struct VelmorShell VelmorShell;

typedef struct {
  const char* app_id;
  const char* title;
  int width, height, min_width, min_height;
  int visible;
  const char* icon_png;
  size_t icon_png_size;
} VelmorShellWindowOptions;

typedef struct {
  const char* data_folder;
  uint32_t background_rgb;
  const char* start_url;
  const char* start_html;
  void* context;  // for the two callbacks, which run on the loop's thread
  int (*navigation_filter)(void* context, const char* url);
  void (*new_window)(void* context, const char* url);
  const char* probe_file;  // empty: none
} VelmorShellBrowserOptions;

// kind: 0 normal, 1 check, 2 separator.
typedef struct {
  int kind;
  const char* id;
  const char* text;
  int checked;
} VelmorShellMenuItem;

typedef struct {
  const char* id;
  const char* tooltip;
  const char* icon_file;
  const VelmorShellMenuItem* menu;
  size_t menu_size;
  const char* activate_id;
} VelmorShellTrayOptions;

// kind: 0 service up, 1 show window, 2 menu (id names the item), 3 close request.
typedef void (*VelmorShellHandler)(void* context, int kind, const char* id);

typedef struct {
  uint32_t abi_version;
  // A modal message dialog. style: 0 error, 1 question, 2 information.
  // Returns 0 ok, 1 yes, 2 no; -1 when no dialog can be shown.
  int (*show_message)(const char* caption, const char* text, int style);
  // Opens the setup window and runs it until it is closed. 0 and the
  // toolkit's text through `sink` when it cannot be opened.
  int (*run_setup_window)(const VelmorSetupWindow* window, VelmorTextSink sink, void* sink_context);

  // Null and the toolkit's text through `sink` when there is no display.
  VelmorShell* (*shell_create)(const VelmorShellWindowOptions* options, VelmorTextSink sink,
                               void* sink_context);
  int (*shell_create_browser)(VelmorShell* shell, const VelmorShellBrowserOptions* options);
  int (*shell_create_tray)(VelmorShell* shell, const VelmorShellTrayOptions* options, VelmorTextSink sink,
                           void* sink_context);
  // Any thread; dropped once the loop has ended.
  void (*shell_post)(VelmorShell* shell, int kind, const char* id);
  void (*shell_navigate)(VelmorShell* shell, const char* url);
  void (*shell_show)(VelmorShell* shell);
  void (*shell_hide)(VelmorShell* shell);
  int (*shell_checked)(VelmorShell* shell, const char* id);
  void (*shell_set_checked)(VelmorShell* shell, const char* id, int checked);
  void (*shell_run)(VelmorShell* shell, VelmorShellHandler handler, void* context);
  void (*shell_quit)(VelmorShell* shell);
  int (*raise_running_app)(const char* app_id);
} VelmorWindowModule;

typedef const VelmorWindowModule* (*VelmorWindowEntry)(void);

#ifdef __cplusplus
}

#include <string>

// A sink whose context is a std::string: the pieces are appended.
inline void append_text(void* text, const char* piece) { static_cast<std::string*>(text)->append(piece); }
#endif
