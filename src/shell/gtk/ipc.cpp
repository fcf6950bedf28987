// The IPC bridge: the bridge script in the shell's own script world relays the main frame's calls
// to the message handler here, which hands them to the app's command authority. Page scripts,
// and every script of a sub-frame, cannot reach that handler.
#include <jsc/jsc.h>

#include <memory>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "shell/gtk/gtk_backend.hpp"
#include "shell/invoke.hpp"
#include "shell/testing.hpp"

extern "C" const char* const kavuno_shell_bridge_js;

namespace kavuno::shell::gtk {
namespace {

constexpr const char* HANDLER = "kavunoIpc";
constexpr std::string_view KEY_PLACEHOLDER = "@KAVUNO_INVOKE_KEY@";

// Marks calls that came through the bridge script; made once per process.
const std::string& invoke_key() {
  static const std::string key = [] {
    std::random_device random;
    std::string text;
    for (int i = 0; i < 4; ++i) text += fmt::format("{:08x}", random());
    return text;
  }();
  return key;
}

// Answers the page's promise exactly once; an answer never given rejects it when dropped. A value
// is made in the message's own JavaScript context, held until the answer is given: a context of
// its own would be a whole new JavaScript VM for every call.
class Reply {
 public:
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(context ? JSC_CONTEXT(g_object_ref(context)) : nullptr) {}
  ~Reply() {
    if (!answered_) webkit_script_message_reply_return_error_message(reply_, "no answer");
    webkit_script_message_reply_unref(reply_);
    if (context_) g_object_unref(context_);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void error(const std::string& text) {
    if (std::exchange(answered_, true)) return;
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
  }
  void value(const nlohmann::json& value) {
    if (answered_) return;
    std::string json = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* js = context_ ? jsc_value_new_from_json(context_, json.c_str()) : nullptr;
    if (!js) return error("invalid answer");
    answered_ = true;
    webkit_script_message_reply_return_value(reply_, js);
    g_object_unref(js);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

// The call in a bridge message, or why it is not one.
std::expected<InvokeRequest, std::string> read_call(GtkWindowImpl* w, JSCValue* message) {
  char* text = jsc_value_to_json(message, 0);
  auto body = parse_bounded_json(text ? std::string_view(text) : std::string_view());
  g_free(text);
  if (!body || !body->is_object()) return std::unexpected("invalid call");
  auto key = body->find("key");
  if (key == body->end() || !key->is_string() || key->get_ref<const std::string&>() != invoke_key())
    return std::unexpected("invalid call");
  auto cmd = body->find("cmd");
  auto url = body->find("url");
  if (cmd == body->end() || !cmd->is_string() || url == body->end() || !url->is_string())
    return std::unexpected("invalid call");
  // The calling document's own URL, read in the shell's world: the frame that made the call.
  auto page = base::parse_url(url->get_ref<const std::string&>());
  if (!page) return std::unexpected("invalid page URL");
  auto args = body->find("args");
  return InvokeRequest{cmd->get<std::string>(),
                       args == body->end() ? nlohmann::json::object() : std::move(*args),
                       std::move(*page), w->label(), w->label()};
}

gboolean on_ipc(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                gpointer data) {
  auto answer = std::make_shared<Reply>(reply, jsc_value_get_context(message));
  // No exception may leave this callback into WebKit.
  try {
    auto* w = static_cast<GtkWindowImpl*>(data);
    auto app = w->app();
    auto call = read_call(w, message);
    if (!app || !call) {
      answer->error(call ? "invalid call" : call.error());
      return TRUE;
    }
    app->invoke(*call, [answer](const InvokeResult& result) {
      try {
        if (result)
          answer->value(*result);
        else
          answer->error(result.error());
      } catch (...) {
        answer->error("invalid answer");
      }
    });
  } catch (...) {
    answer->error("invalid call");
  }
  return TRUE;
}

}  // namespace

const char* const SHELL_WORLD = "kavuno";

std::string bridge_script() {
  std::string source = kavuno_shell_bridge_js;
  auto at = source.find(KEY_PLACEHOLDER);
  if (at != std::string::npos) source.replace(at, KEY_PLACEHOLDER.size(), invoke_key());
  return source;
}

void connect_ipc(WebKitUserContentManager* content, GtkWindowImpl* w) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER,
                                                                         SHELL_WORLD);
  g_signal_connect(content, "script-message-with-reply-received::kavunoIpc", G_CALLBACK(on_ipc), w);
}

}  // namespace kavuno::shell::gtk

namespace kavuno::shell::testing {
namespace {
std::size_t vms_made = 0;
void (*context_constructed)(GObject*) = nullptr;
// A context given no virtual machine when it is made (jsc_context_new) makes one of its own;
// WebKit's wrappers of its existing contexts are given theirs.
void count_context(GObject* context) {
  if (!jsc_context_get_virtual_machine(JSC_CONTEXT(context))) ++vms_made;
  if (context_constructed) context_constructed(context);
}
}  // namespace

std::size_t javascript_vms_made() {
  static const bool counting = [] {
    auto* context_class = G_OBJECT_CLASS(g_type_class_ref(JSC_TYPE_CONTEXT));
    context_constructed = context_class->constructed;
    context_class->constructed = count_context;
    return true;
  }();
  (void)counting;
  return vms_made;
}

}  // namespace kavuno::shell::testing
