// A panel that cannot be shown: a failed top-level load (no network, no
// answer, a certificate that is not trusted) or a server error with nothing in
// it. The shell shows its problem page in place of the engine's text and loads
// the failed address again: at once when the network comes back, otherwise
// after a delay that grows from a few seconds to a minute. A certificate that
// is not trusted is never accepted anyway.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "webshell/recovery/page_keeper.h"

namespace webshell::detail {

namespace {

constexpr unsigned kFirstDelaySeconds = 3;
constexpr unsigned kLongestDelaySeconds = 60;

unsigned retry_delay(unsigned failures) {
  unsigned delay = kFirstDelaySeconds;
  for (unsigned i = 1; i < failures && delay < kLongestDelaySeconds; ++i) delay *= 2;
  return std::min(delay, kLongestDelaySeconds);
}

bool retries_by_itself(Problem problem) {
  return problem != Problem::NotSecure && problem != Problem::Stopped;
}

void cancel_retry(PageKeeper& keeper) {
  if (keeper.retry_timer) {
    g_source_remove(keeper.retry_timer);
    keeper.retry_timer = 0;
  }
}

void retry_now(PageKeeper& keeper) {
  if (keeper.failed.empty()) return;
  if (keeper.problem == Problem::Stopped) forget_process_ends(keeper);
  keeper.retrying = true;
  load_own(keeper, keeper.failed);
}

void schedule_retry(PageKeeper& keeper, unsigned seconds) {
  cancel_retry(keeper);
  GSourceFunc fire = [](gpointer data) -> gboolean {
    auto& keeper = *static_cast<PageKeeper*>(data);
    keeper.retry_timer = 0;
    retry_now(keeper);
    return G_SOURCE_REMOVE;
  };
  // Whole-second timers may wait for the next second; "now" should not.
  keeper.retry_timer =
      seconds ? g_timeout_add_seconds(seconds, fire, &keeper) : g_timeout_add(0, fire, &keeper);
}

bool is_web_address(const std::string& address) {
  const char* scheme = g_uri_peek_scheme(address.c_str());
  return scheme && (std::string_view(scheme) == "https" || std::string_view(scheme) == "http");
}

// Failures that are no failure to reach a server: a load replaced by another,
// a navigation refused by policy, a download, a load that a plug-in takes, an
// address of a scheme that no server serves.
bool is_problem(const std::string& failed, const GError* error) {
  if (!is_web_address(failed)) return false;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL))
    return false;
  if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR ||
      error->domain == WEBKIT_PLUGIN_ERROR)
    return false;
  return true;
}

Problem classify(const GError* error) {
  // A connection closed early is no verdict on the certificate.
  if (error->domain == G_TLS_ERROR && error->code != G_TLS_ERROR_EOF &&
      error->code != G_TLS_ERROR_MISC)
    return Problem::NotSecure;
  if (!g_network_monitor_get_network_available(g_network_monitor_get_default()))
    return Problem::Offline;
  return Problem::Unreachable;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* failing_uri, GError* error,
                        gpointer data) {
  auto& keeper = *static_cast<PageKeeper*>(data);
  std::string failed = failing_uri ? failing_uri : "";
  if (!is_problem(failed, error)) return FALSE;
  show_problem(keeper, classify(error), failed);
  return TRUE;
}

gboolean on_tls_errors(WebKitWebView*, const char* failing_uri, GTlsCertificate*,
                       GTlsCertificateFlags, gpointer data) {
  auto& keeper = *static_cast<PageKeeper*>(data);
  show_problem(keeper, Problem::NotSecure, failing_uri ? failing_uri : "");
  return TRUE;
}

// A gateway that could not reach the server answers 502 or 504 itself.
Problem server_problem(unsigned status) {
  return status == 502 || status == 504 ? Problem::Unreachable : Problem::ServerError;
}

// A server error with an empty body leaves an empty window; one with content
// shows that content. Only the body tells them apart when its length was not
// announced.
struct BodyCheck {
  WebKitWebView* web_view;
  std::string address;
  unsigned status;
};

void on_body(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BodyCheck> check(static_cast<BodyCheck*>(data));
  gsize length = 0;
  GError* error = nullptr;
  guchar* body =
      webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, &error);
  // The engine hands an empty body over as one NUL byte; white space shows nothing either.
  bool blank = std::all_of(body, body + (body ? length : 0),
                           [](guchar c) { return c == '\0' || g_ascii_isspace(c); });
  g_free(body);
  if (error) g_error_free(error);
  // The window may have gone on to another page meanwhile.
  PageKeeper* keeper = page_keeper(check->web_view);
  if (keeper && keeper->committed == check->address) {
    if (blank)
      show_problem(*keeper, server_problem(check->status), check->address, check->status);
    else
      keeper->failures = 0;
  }
  g_object_unref(check->web_view);
}

// A server error for the window's document that the engine would not show at
// all (nothing in it, or nothing it can display, which it would save as a
// download) is answered with the problem page before it loads.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  unsigned status = webkit_uri_response_get_status_code(response);
  if (status < 500 || status > 599) return FALSE;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  bool empty = headers &&
               soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
               soup_message_headers_get_content_length(headers) == 0;
  if (!empty && webkit_response_policy_decision_is_mime_type_supported(response_decision))
    return FALSE;
  const char* uri = webkit_uri_response_get_uri(response);
  std::string failed = uri ? uri : "";
  if (!is_web_address(failed)) return FALSE;
  webkit_policy_decision_ignore(decision);
  auto& keeper = *static_cast<PageKeeper*>(data);
  show_problem(keeper, server_problem(status), failed, status);
  return TRUE;
}

void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
  auto& keeper = *static_cast<PageKeeper*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(web_view);
    keeper.committed = uri ? uri : "";
    if (!is_shell_page(keeper.committed)) {
      // Another page is shown: the problem page is gone, and so is its retry.
      cancel_retry(keeper);
      keeper.failed.clear();
      keeper.retrying = false;
    }
    return;
  }
  // A load that failed or was turned away before it was shown finishes too;
  // only a document that is shown is looked at.
  if (event != WEBKIT_LOAD_FINISHED || !keeper.failed.empty() || keeper.committed.empty() ||
      is_shell_page(keeper.committed))
    return;
  WebKitWebResource* resource = webkit_web_view_get_main_resource(web_view);
  const char* resource_uri = resource ? webkit_web_resource_get_uri(resource) : nullptr;
  if (!resource_uri || keeper.committed != resource_uri) return;
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  unsigned status = response ? webkit_uri_response_get_status_code(response) : 0;
  if (status < 500 || status > 599) {
    keeper.failures = 0;
    return;
  }
  auto* check = new BodyCheck{WEBKIT_WEB_VIEW(g_object_ref(web_view)), keeper.committed, status};
  webkit_web_resource_get_data(resource, nullptr, on_body, check);
}

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
  auto& keeper = *static_cast<PageKeeper*>(data);
  if (!available || keeper.failed.empty() || keeper.retrying || keeper.problem == Problem::Stopped)
    return;
  keeper.failures = 0;
  schedule_retry(keeper, 0);
}

}  // namespace

void watch_loads(PageKeeper& keeper) {
  g_signal_connect(keeper.web_view, "load-failed", G_CALLBACK(on_load_failed), &keeper);
  g_signal_connect(keeper.web_view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors),
                   &keeper);
  g_signal_connect(keeper.web_view, "load-changed", G_CALLBACK(on_load_changed), &keeper);
  g_signal_connect(keeper.web_view, "decide-policy", G_CALLBACK(on_decide_policy), &keeper);
  keeper.network_handler = g_signal_connect(g_network_monitor_get_default(), "network-changed",
                                            G_CALLBACK(on_network_changed), &keeper);
}

void show_problem(PageKeeper& keeper, Problem problem, const std::string& failed, unsigned status) {
  cancel_retry(keeper);
  keeper.failed = failed;
  keeper.problem = problem;
  keeper.retrying = false;
  load_own(keeper, problem_page_address(problem, failed, status));
  if (problem == Problem::Stopped) return;
  ++keeper.failures;
  if (retries_by_itself(problem)) schedule_retry(keeper, retry_delay(keeper.failures));
}

void retry(PageKeeper& keeper) {
  schedule_retry(keeper, 0);
}

}  // namespace webshell::detail
