// The asset scheme: the program's built-in pages, decoded off the main thread.
#include <string>
#include <utility>

#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/runtime.hpp"

namespace kavuno::shell::gtk {

void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  if (!g_state) return;
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // The request is referenced so it stays alive across both threads; the main-thread task releases
  // it after finishing.
  g_object_ref(request);
  // The app is captured by value, so the worker never reads g_state.
  auto app = g_state->app;
  // Decoded on the async runtime; answered on the main thread.
  runtime::spawn([app, uri, request] {
    AssetResponse response = serve_asset(app.context().assets, uri);
    (void)app.run_on_main_thread([request, response = std::move(response)] {
      // g_bytes_new copies the body, so the stream does not depend on the response's storage.
      GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* answer =
          webkit_uri_scheme_response_new(stream, gint64(response.body.size()));
      webkit_uri_scheme_response_set_status(answer, guint(response.status), nullptr);
      webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
      // Replacing the header after the copied ones makes response.content_type the only
      // content-type sent, even if response.headers carries its own.
      soup_message_headers_replace(headers, "content-type", response.content_type.c_str());
      webkit_uri_scheme_response_set_http_headers(answer, headers);
      webkit_uri_scheme_request_finish_with_response(request, answer);
      g_object_unref(answer);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      g_object_unref(request);
    });
  });
}

}  // namespace kavuno::shell::gtk
