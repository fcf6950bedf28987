// The IPC bridge: a page's `window.__KAVUNO_IPC__.invoke` reaches the app's command gate here.
#include <jsc/jsc.h>

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/gtk/gtk_backend.hpp"

namespace kavuno::shell::gtk {
namespace {

gboolean on_ipc(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  auto app = w->app();
  char* text = jsc_value_to_json(message, 0);
  nlohmann::json body = nlohmann::json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  if (!app || !body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "invalid call");
    return TRUE;
  }
  // The bridge lives in the main frame only; the caller's URL is the main frame's.
  auto url = parse_uri(webkit_web_view_get_uri(w->view_));
  if (!url) {
    webkit_script_message_reply_return_error_message(reply, "invalid page URL");
    return TRUE;
  }
  InvokeRequest request{body["cmd"].get<std::string>(),
                        body.value("args", nlohmann::json::object()), *url, w->label(), true};
  webkit_script_message_reply_ref(reply);
  auto answered = std::make_shared<bool>(false);
  app->invoke(request, [reply, answered](InvokeResult result) {
    if (std::exchange(*answered, true)) return;
    if (result) {
      std::string json = result->dump();
      JSCContext* context = jsc_context_new();
      JSCValue* value = jsc_value_new_from_json(context, json.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      g_object_unref(context);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
    webkit_script_message_reply_unref(reply);
  });
  return TRUE;
}

}  // namespace

void connect_ipc(WebKitUserContentManager* content, GtkWindowImpl* w) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kavunoIpc",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kavunoIpc", G_CALLBACK(on_ipc), w);
}

}  // namespace kavuno::shell::gtk
