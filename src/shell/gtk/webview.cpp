// The web view: scripts, navigation and new-window decisions, page loads, and the page's URL.
#include <jsc/jsc.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_backend.hpp"
#include "shell/testing.hpp"

// Script text defined elsewhere with C linkage; make_webview injects the drag and IPC scripts as
// user scripts.
extern "C" const char* const kavuno_shell_ipc_js;
extern "C" const char* const kavuno_shell_bridge_js;
extern "C" const char* const kavuno_shell_drag_js;

namespace kavuno::shell::gtk {
namespace {

// Each 0–255 channel is scaled to GDK's 0.0–1.0 range, alpha included; for example a = 51 gives
// 0.2.
GdkRGBA to_rgba(Color c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// Records the latest button press in screen coordinates so start_dragging can begin a window move
// from it. Returning FALSE lets the page still receive the press.
gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  w->press_button_ = int(event->button);
  w->press_x_ = int(event->x_root);
  w->press_y_ = int(event->y_root);
  w->press_time_ = event->time;
  return FALSE;
}

// Asks the new-window handler; true when the request may go on.
bool ask_new_window(GtkWindowImpl* w, const char* uri) {
  // With no handler installed, every new window is allowed.
  if (!w->on_new_window_) return true;
  // A null or empty URI is asked about as about:blank.
  auto url = parse_uri(uri && *uri ? uri : "about:blank");
  if (!url) return false;  // refused without asking
  auto answer = w->on_new_window_(*url, NewWindowFeatures{});
  // Any answer other than Deny counts as allowed.
  return answer.kind != NewWindowResponse::Kind::Deny;
}

// "attachment" as the disposition type of a Content-Disposition header (RFC 6266: a token,
// any case, before the first ';').
bool is_attachment(const char* disposition) {
  // No Content-Disposition header means no attachment.
  if (!disposition) return false;
  std::string_view text = disposition;
  // find returns npos when there is no ';', and substr then keeps the whole text. For example, "
  // Attachment ; filename=a" becomes " Attachment ", is trimmed to "Attachment", and matches
  // regardless of case.
  text = text.substr(0, text.find(';'));
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // A std::string copy is needed because a string_view need not end in a NUL.
  return g_ascii_strcasecmp(std::string(text).c_str(), "attachment") == 0;
}

// A response the web view would turn into a download is refused: the program saves nothing, so
// the frame keeps its page.
gboolean decide_response(WebKitPolicyDecision* decision) {
  // Returns TRUE only after ignoring the response; FALSE leaves the decision to the engine's
  // default handling.
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  // A response without HTTP headers skips the attachment test, so only the MIME check applies.
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  bool attachment =
      headers && is_attachment(soup_message_headers_get_one(headers, "Content-Disposition"));
  if (attachment || !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Response decisions go to decide_response, new-window actions go to the new-window handler, and
// every other navigation goes to on_navigation_. TRUE means this code decided; FALSE leaves it to
// the engine.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  // Only navigation and new-window decisions carry a navigation action, so response decisions must
  // branch off before the cast below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decide_response(decision);
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A link with target="_blank" (window.open goes to the create signal instead).
    if (ask_new_window(w, uri)) {
      // Marks the request as already approved, so on_create, which follows for the same link, does
      // not ask the handler a second time.
      w->allow_next_create_ = true;
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  // Navigation: every frame alike, the first load included; unparsable URLs go ahead unasked.
  auto url = parse_uri(uri);
  // With no handler or an unparsable URL, returning FALSE leaves the decision to the engine.
  if (!url || !w->on_navigation_) return FALSE;
  if (w->on_navigation_(*url)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Reached for window.open and for approved target="_blank" links; returning nullptr refuses the
// new window.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // std::exchange clears the flag on every path, so one approval from decide-policy serves at most
  // one window. When the flag is set, the short-circuit skips a second ask.
  bool allowed = std::exchange(w->allow_next_create_, false) || ask_new_window(w, uri);
  if (!allowed) return nullptr;
  // Allowed: the web view opens its own plain window.
  GtkWidget* child = webkit_web_view_new_with_related_view(view);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), child);
  // The window is shown only once the engine signals ready-to-show. The page's close destroys the
  // whole top-level; the swapped connect passes the window as the callback's argument.
  g_signal_connect_swapped(child, "ready-to-show", G_CALLBACK(gtk_widget_show_all), window);
  g_signal_connect_swapped(child, "close", G_CALLBACK(gtk_widget_destroy), window);
  return child;
}

// A failed load leaves the page as it was: no error page of the engine's own (it has no band and
// no way back), whatever failed: a refused connection, a name that does not resolve, a cancelled
// navigation, a response refused above. Returning TRUE keeps the engine from loading its page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError*, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  // Before commit nothing changed: the load's end is no page load of its own.
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) w->load_failed_early_ = true;
  return TRUE;
}

// A certificate that does not verify ends the load the same way: nothing is shown.
gboolean on_tls_errors(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags,
                       gpointer data) {
  // Flags the load as failed early, so on_load_changed drops the FINISHED event that follows.
  static_cast<GtkWindowImpl*>(data)->load_failed_early_ = true;
  return TRUE;
}

// Reports COMMITTED as a Started page load and FINISHED as Finished, once per load, to the
// page-load handler and to the testing observer.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  // Each new load starts with the flag clear, so a failure from an earlier load cannot swallow
  // this load's FINISHED.
  if (event == WEBKIT_LOAD_STARTED) w->load_failed_early_ = false;
  // A load that fails before commit still ends with FINISHED. Here std::exchange both clears the
  // flag and skips that event, so the handler never sees Finished without Started. For example:
  // STARTED, then load-failed with STARTED sets the flag, then FINISHED is consumed silently.
  if (event == WEBKIT_LOAD_FINISHED && std::exchange(w->load_failed_early_, false)) return;
  // STARTED and REDIRECTED themselves are never reported.
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  bool started = event == WEBKIT_LOAD_COMMITTED;
  // An unparsable URI skips the handler, but the observer below still hears of the load, with ""
  // standing for a null URI.
  if (auto url = parse_uri(uri); url && w->on_page_load_) {
    // shared_from_this needs w to be owned by a shared_ptr, which create_window provides through
    // make_shared.
    w->on_page_load_(
        Window(w->shared_from_this()),
        PageLoadEvent{started ? PageLoadEvent::Kind::Started : PageLoadEvent::Kind::Finished,
                      *url});
  }
  if (auto* obs = testing::observer(); obs && obs->on_load)
    obs->on_load(w->label(), started ? "started" : "finished", uri ? uri : "");
}

// Title changes reach only the testing observer; a null title is reported as "".
void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (auto* obs = testing::observer(); obs && obs->on_title)
    obs->on_title(w->label(), title ? title : "");
}

// Gives stable text names for the observer's menu report. NO_ACTION is how separators report
// themselves, and any unlisted action, custom items included, becomes "other".
const char* action_name(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:
      return "separator";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
      return "open-link";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      return "open-link-in-new-window";
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
      return "download-link";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      return "copy-link";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      return "open-image-in-new-window";
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
      return "download-image";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
      return "copy-image";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
      return "copy-image-url";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
      return "open-frame-in-new-window";
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      return "back";
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      return "forward";
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      return "stop";
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      return "reload";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return "paste";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      return "delete";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return "select-all";
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return "inspect-element";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
      return "open-video-in-new-window";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
      return "open-audio-in-new-window";
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
      return "download-video";
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
      return "download-audio";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return "paste-as-plain-text";
    default:
      return "other";
  }
}

// Items that download or navigate: the program saves nothing, opens no window of the engine's,
// and reloads only through its menu (which goes through the offline page).
bool navigates_or_downloads(WebKitContextMenuAction action) {
  // Any action not listed here, such as copy, paste or select-all, stays in the menu.
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
      return true;
    default:
      return false;
  }
}

bool is_separator(WebKitContextMenuItem* item) {
  return webkit_context_menu_item_is_separator(item);
}

// The engine's menu less its navigation and download items, with no separator left at either
// end or next to another; an empty menu is not shown.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  // Works on a copy because removing items changes the menu's own list while it is being walked.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  // Starting as true drops leading separators.
  bool last_kept_separator = true;  // nothing kept yet counts as a separator
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    bool separator = is_separator(item);
    // Removed items leave last_kept_separator untouched, so separators around removed runs
    // collapse. For example, [Back, sep, Copy, sep, sep, Reload, sep] keeps only Copy and the
    // first sep after it, and the line below removes that trailing sep, leaving [Copy].
    if ((separator && last_kept_separator) ||
        navigates_or_downloads(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    last_kept_separator = separator;
  }
  g_list_free(items);
  // The loop can leave one trailing separator when every item after it was removed.
  if (WebKitContextMenuItem* last = webkit_context_menu_last(menu); last && is_separator(last))
    webkit_context_menu_remove(menu, last);

  if (auto* obs = testing::observer(); obs && obs->on_context_menu) {
    std::vector<std::string> names;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      names.emplace_back(action_name(
          webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(l->data))));
    }
    obs->on_context_menu(w->label(), names);
  }
  // Returning TRUE from context-menu suppresses the menu, so a menu emptied by the filter is never
  // shown.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

// A view with no URI yet and a URI that base::parse_url rejects both become errors.
std::expected<base::Url, ShellError> GtkWindowImpl::url() {
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri) return std::unexpected(webview_error("the web view has no URL"));
  auto parsed = base::parse_url(uri);
  if (!parsed) return std::unexpected(webview_error(std::string(base::message(parsed.error()))));
  return *parsed;
}
Expected GtkWindowImpl::navigate(const base::Url& url) {
  // Loading is asynchronous, so the result is always success; the outcome arrives through the
  // load-changed and load-failed handlers above.
  webkit_web_view_load_uri(view_, url.href().c_str());
  return {};
}
Expected GtkWindowImpl::reload() {
  webkit_web_view_reload(view_);
  return {};
}
// Reports the script's result as JSON text, or the engine's error message. The callback is moved
// to the heap because the C callback only receives a gpointer, and the unique_ptr below frees it
// after its single call.
void GtkWindowImpl::evaluate_script(
    std::string script, std::function<void(std::expected<std::string, std::string>)> done) {
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  auto* holder = new Done(std::move(done));
  // The nullptr arguments are the world name, so the script runs in the page's own world, then the
  // source URI and the cancellable.
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error ? error->message : "evaluation failed";
          if (error) g_error_free(error);
          (*done)(std::unexpected(text));
          return;
        }
        // undefined has no JSON form, so it reports as "null", the same as a JS null or a value
        // jsc_value_to_json cannot convert.
        std::string json = "null";
        if (!jsc_value_is_undefined(value)) {
          // An indent of 0 gives compact JSON.
          char* text = jsc_value_to_json(value, 0);
          if (text) {
            json = text;
            g_free(text);
          }
        }
        g_object_unref(value);
        (*done)(json);
      },
      holder);
}

// Builds the content manager and its scripts, creates the view on the shared web context with that
// manager, sets view_, and connects every handler with w as user data. The scripts are added
// before the view exists, so they apply from the very first load.
WebKitWebView* make_webview(GtkWindowImpl* w, std::optional<Color> background,
                            const std::vector<InitScript>& scripts,
                            const std::vector<InitScript>& plugin_scripts) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Every script is injected at document start. A non-null world runs the script in that isolated
  // world; nullptr runs it in the page's own world.
  auto add_script = [&](const std::string& source, bool main_only, const char* world) {
    auto frames =
        main_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES;
    WebKitUserScript* script =
        world
            ? webkit_user_script_new_for_world(source.c_str(), frames,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), frames,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The manager keeps its own reference, so the local one is dropped here.
    webkit_user_script_unref(script);
  };
  // The shell's world gets main-frame scripts only: a sub-frame never has the bridge.
  add_script(bridge_script(), true, SHELL_WORLD);
  add_script(kavuno_shell_drag_js, true, SHELL_WORLD);
  // The IPC script runs in the page's world, unlike the two shell scripts above.
  add_script(kavuno_shell_ipc_js, true, nullptr);
  // Application scripts come before plugin scripts, and both follow the shell's own.
  for (const auto& s : scripts) add_script(s.source, s.main_frame_only, nullptr);
  for (const auto& s : plugin_scripts) add_script(s.source, s.main_frame_only, nullptr);
  connect_ipc(content, w);

  WebKitWebView* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_state->web_context,
                                   "user-content-manager", content, nullptr));
  // The view holds its own reference to the manager, so dropping this one leaves the view as
  // owner.
  g_object_unref(content);
  w->view_ = view;
  if (background) {
    GdkRGBA rgba = to_rgba(*background);
    webkit_web_view_set_background_color(view, &rgba);
  }
  // Lets the engine ask the new-window handler for every window.open, gesture or not; the
  // handler still decides.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view),
                                                                TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), w);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), w);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), w);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), w);
  // Feeds on_press, which start_dragging relies on.
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), w);
  return view;
}

}  // namespace kavuno::shell::gtk
