/*
 * Performs one HTTP GET with libcurl and feeds the caller through two callbacks: on_response gets
 * the final status and Content-Length once, before the first body chunk, and on_body gets each
 * chunk; either returning false stops the transfer. read_header follows the status and headers of
 * every response curl reads, redirects included, in a Transfer that both curl callbacks share, and
 * take_body reports the response once before passing bytes on. http_get sets the options, headers
 * and proxy, runs the transfer, and then sorts its end into an HttpResult: ClientFailed,
 * BodyFailed, Stopped, Complete or SendFailed.
 */
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "plugins/updater/internal.hpp"

namespace kavuno::plugins::updater::detail {
namespace {

// ASCII letter case is ignored; different lengths compare unequal at once.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Spaces and tabs go from both ends, CR and LF from the end only, since curl hands header lines
// over with their line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// An unset variable and an empty one both give nullptr, so an empty setting counts as absent.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Lives on http_get's stack for one transfer; curl hands its address back to both callbacks.
struct Transfer {
  const ResponseFn* on_response = nullptr;
  const BodyFn* on_body = nullptr;
  // The response whose headers are being read or were read last.
  long status = 0;
  // Set at the blank line that ends a header block whose status is 200 or more, so an interim 1xx
  // block never counts as the final one.
  bool headers_done = false;
  bool has_location = false;
  std::optional<std::uint64_t> content_length;
  bool response_reported = false;
  bool stopped = false;
  // An exception a callback threw, held until curl_easy_perform has returned.
  std::exception_ptr failure;

  // Calls on_response at most once per transfer; a refusal sets `stopped` and returns false so the
  // caller returns 0 to curl.
  bool report_response() {
    if (response_reported) return true;
    response_reported = true;
    if (!(*on_response)(status, content_length)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// No C++ exception may unwind through libcurl's C frames: a callback's exception stops the
// transfer (0 is an error for both callbacks) and is reported once curl_easy_perform returns.
template <class F>
size_t guarded(void* user, F&& body) noexcept {
  auto* t = static_cast<Transfer*>(user);
  try {
    return body(t);
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
}

size_t read_header(Transfer* t, char* data, size_t size, size_t count) {
  std::string_view line(data, size * count);
  // Each status line starts a new response, such as after a redirect or a 100 Continue, so the
  // state of the previous one is cleared.
  if (line.starts_with("HTTP/")) {
    t->headers_done = false;
    t->has_location = false;
    t->content_length.reset();
    // "HTTP/1.1 200 OK" or "HTTP/2 200"
    auto sp = line.find(' ');
    long code = 0;
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      // At most the three digits after the first space are read: "HTTP/1.1 200 OK" gives 200, and
      // a line with no space or digits gives 0.
      std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
    }
    t->status = code;
    return size * count;
  }
  auto trimmed = trim(line);
  // A blank line ends a header block.
  if (trimmed.empty()) {
    if (t->status >= 200) t->headers_done = true;
    return size * count;
  }
  auto colon = trimmed.find(':');
  // Lines without a colon are skipped.
  if (colon == std::string_view::npos) return size * count;
  auto name = trimmed.substr(0, colon);
  auto value = trim(trimmed.substr(colon + 1));
  if (iequals(name, "content-length")) {
    std::uint64_t n = 0;
    // Only all digits that parse fully into 64 bits count as a length: "12a", "-1" or
    // "18446744073709551616" (out of range) make the length unknown.
    bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (digits && ec == std::errc() && end == value.data() + value.size())
      t->content_length = n;
    else
      t->content_length.reset();
  } else if (iequals(name, "location")) {
    // Lets the end of the transfer tell a 3xx still waiting to be followed from a finished
    // response.
    t->has_location = true;
  }
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  return guarded(user, [&](Transfer* t) { return read_header(t, data, size, count); });
}

size_t take_body(Transfer* t, char* data, size_t size, size_t count) {
  if (!t->report_response()) return 0;
  std::span<const std::byte> chunk(reinterpret_cast<const std::byte*>(data), size * count);
  if (chunk.empty()) return 0;  // nothing to take; 0 is the full count here
  if (!(*t->on_body)(chunk)) {
    t->stopped = true;
    return 0;
  }
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  return guarded(user, [&](Transfer* t) { return take_body(t, data, size, count); });
}

// The text of an exception a callback threw.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// libcurl's own sockets lack close-on-exec; WebKit's child processes would inherit them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Header names match without regard to ASCII letter case.
bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

HttpResult http_get(const std::string& url, const HttpOptions& options,
                    const ResponseFn& on_response, const BodyFn& on_body) {
  // curl_global_init runs once per process; call_once makes that hold when several threads call
  // http_get.
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  HttpResult result;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.outcome = HttpResult::Outcome::ClientFailed;
    result.error = "error building the HTTP client";
    return result;
  }
  CURL* c = curl.get();
  // Zeroed so that errbuf[0] later tells whether curl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.on_response = &on_response;
  t.on_body = &on_body;

  std::string agent = user_agent();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, so it can run off the main thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  // Only the web's schemes: a manifest must not make the client read a local file.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                   options.https_only_redirects ? "https" : "http,https");
  // A proxy's answer to CONNECT is not the endpoint's: its "200 Connection established" must not
  // end the header block, nor its 502 pass for the endpoint's status.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // At most 10 redirects; one more ends in CURLE_TOO_MANY_REDIRECTS, reported as SendFailed.
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, options.accept_invalid_certs ? 0L : 1L);
  // 2 makes curl check that the certificate names the host; 0 turns that off.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, options.accept_invalid_hostnames ? 0L : 2L);
  // The system trust store, where OpenSSL's own variables may point elsewhere.
  if (const char* file = env("SSL_CERT_FILE")) curl_easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = env("SSL_CERT_DIR")) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  if (options.timeout) {
    // The count is handed to curl as milliseconds for the whole transfer.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
  }
  if (options.proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, options.proxy->c_str());
  } else if (url.starts_with("http:") && !env("http_proxy") && env("HTTP_PROXY") &&
             !env("REQUEST_METHOD")) {
    // libcurl reads only the lower-case http_proxy; the upper-case form counts too, except
    // under CGI where a client can set it through a request header.
    curl_easy_setopt(c, CURLOPT_PROXY, env("HTTP_PROXY"));
    // The lower-case no_proxy wins over NO_PROXY when both are set.
    const char* no_proxy = env("no_proxy") ? env("no_proxy") : env("NO_PROXY");
    if (no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy);
  }

  std::unique_ptr<curl_slist, SlistDeleter> list;
  // Each header becomes "Name: value", or "Name;" when the value is empty.
  for (const auto& [name, value] : options.headers) {
    // "Name;" is how libcurl sends a header with an empty value.
    std::string line = name;
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) {
      result.outcome = HttpResult::Outcome::ClientFailed;
      result.error = "error building the HTTP client";
      return result;
    }
    (void)list.release();  // now owned by `next`
    list.reset(next);
  }
  // The list stays alive until http_get returns, past curl_easy_perform.
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode code = curl_easy_perform(c);
  // The status of the last response curl read, which after redirects is the final one.
  result.status = t.status;
  // An empty body calls no write callback, so the response may not be reported yet.
  if (code == CURLE_OK && !t.failure)
    (void)guarded(&t, [](Transfer* done) { return size_t{done->report_response()}; });
  // A callback's exception comes first, then a stop the caller asked for, then success.
  if (t.failure) {
    result.outcome = HttpResult::Outcome::BodyFailed;
    result.error = describe(t.failure);
    return result;
  }
  if (t.stopped) {
    result.outcome = HttpResult::Outcome::Stopped;
    return result;
  }
  if (code == CURLE_OK) {
    result.outcome = HttpResult::Outcome::Complete;
    return result;
  }
  // curl's own buffer holds a more specific message than the generic text for the code, when it
  // was filled.
  std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  // Once the final response's headers are in, an error is a body failure; a 3xx with Location
  // still to follow, or too many redirects, counts as a send failure. For example a timeout midway
  // through a 200 body is BodyFailed, while a refused connection is SendFailed with the URL in its
  // text.
  bool redirect_pending = t.status >= 300 && t.status < 400 && t.has_location;
  if (t.headers_done && !redirect_pending && code != CURLE_TOO_MANY_REDIRECTS) {
    result.outcome = HttpResult::Outcome::BodyFailed;
    result.error = why;
  } else {
    result.outcome = HttpResult::Outcome::SendFailed;
    result.error = "error sending request for url (" + url + "): " + why;
  }
  return result;
}

// Gives the standard phrase for each listed code and an empty view for any other, which callers
// replace with their own text.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace kavuno::plugins::updater::detail
