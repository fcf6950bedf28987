// The baseline for the start-up benchmark: a bare GTK + WebKitGTK window of the program's size
// showing the same page (served by a custom scheme from the uncompressed file). Prints
// "finished" on standard output when the first load has finished.
//   bare_window PAGE.html [SCRIPT.js [URL]]
// SCRIPT is added at document start in the main frame, as the program adds its page scripts.
// URL, if given, is fetched once with libcurl on a thread at start-up, as the program's update
// check does; only in the build with BARE_FETCH, so that the plain baseline loads no libcurl.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#ifdef BARE_FETCH
#include <curl/curl.h>

#include <thread>
#endif

static std::string g_page;

static std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

static void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(g_page.data(), gssize(g_page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, gint64(g_page.size()), "text/html");
  g_object_unref(stream);
}

static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("finished\n");
  std::fflush(stdout);
}

#ifdef BARE_FETCH
static size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

static void fetch_once(std::string url) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
}
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PAGE.html [SCRIPT.js [URL]]\n", argv[0]);
    return 2;
  }
  g_page = read_file(argv[1]);
#ifdef BARE_FETCH
  if (argc > 3) std::thread(fetch_once, std::string(argv[3])).detach();
#endif
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "kavuno", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (argc > 2) {
    WebKitUserScript* script =
        webkit_user_script_new(read_file(argv[2]).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "kavuno://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
}
