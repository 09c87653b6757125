// Command calls from pages. A page posts to the IPC scheme; the engine sets the
// Origin header to the calling document's own origin (an iframe sends its own,
// a sandboxed one "null"), which page scripts cannot forge. Admission is
// decided from that header and the calling window before anything else. The
// request's body is never read (the engine crashes when asked for a Blob
// body): the payload comes by the payload channel, named by a one-time id in
// the query, or, when small, in the query itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "webshell/app_core.h"
#include "webshell/ipc/payload_channel.h"

namespace webshell::detail {

namespace {

class PendingRequest {
 public:
  PendingRequest(WebKitURISchemeRequest* request, std::string allow_origin)
      : m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        m_allow_origin(std::move(allow_origin)) {}
  ~PendingRequest() { g_object_unref(m_request); }
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  WebKitURISchemeRequest* request() const { return m_request; }

  // An answer to a page that has gone away goes nowhere; the engine drops it.
  void finish(unsigned status, std::string body) const {
    gsize size = body.size();
    GBytes* bytes = g_bytes_new(body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!m_allow_origin.empty())
      soup_message_headers_append(headers, "Access-Control-Allow-Origin", m_allow_origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(m_request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

 private:
  WebKitURISchemeRequest* m_request;
  std::string m_allow_origin;
};

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The calling document, judged by the engine's Origin header.
CallerOrigin caller_origin(const char* origin) {
  if (!origin || !*origin || std::string_view(origin) == "null")
    return {CallerOrigin::Kind::Opaque, {}};
  std::string_view text(origin);
  std::string local_prefix = std::string(kAssetScheme) + "://";
  // The shell's own pages share the scheme but are no page of the application.
  if (text == local_prefix + "localhost") return {CallerOrigin::Kind::Local, std::string(text)};
  if (text.starts_with(local_prefix)) return {CallerOrigin::Kind::Opaque, {}};
  return {CallerOrigin::Kind::Remote, std::string(text)};
}

struct CallTarget {
  std::string kind;  // "json" or "bytes"
  std::string name;
  bool valid = false;
};

// The path is "/json/<name>" or "/bytes/<name>", the name percent-encoded.
CallTarget call_target(const char* path) {
  CallTarget target;
  std::string_view text = path ? path : "";
  if (text.starts_with('/')) text.remove_prefix(1);
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return target;
  target.kind = std::string(text.substr(0, slash));
  std::string_view encoded = text.substr(slash + 1);
  char* name = g_uri_unescape_segment(encoded.data(), encoded.data() + encoded.size(), nullptr);
  if (!name) return target;
  target.name = name;
  g_free(name);
  target.valid = target.kind == "json" || target.kind == "bytes";
  return target;
}

// What the request's query names: the id of a payload posted on the payload
// channel ("id=<32 hex digits>"), or a small JSON payload itself
// ("json=<percent-encoded text>"). Neither means a call without arguments.
struct CallQuery {
  std::string id;
  std::optional<std::string> json;
  bool valid = true;
};

CallQuery call_query(const char* uri) {
  CallQuery query;
  std::string_view text = uri ? uri : "";
  auto mark = text.find('?');
  if (mark == std::string_view::npos) return query;
  text.remove_prefix(mark + 1);
  if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
    if (key == "id") {
      query.id = std::string(value);
    } else if (key == "json") {
      char* decoded = g_uri_unescape_segment(value.data(), value.data() + value.size(), nullptr);
      if (decoded) {
        query.json = decoded;
        g_free(decoded);
      } else {
        query.valid = false;
      }
    }
  }
  return query;
}

void dispatch(const std::shared_ptr<PendingRequest>& pending, AppCore& core,
              WebKitWebView* web_view, const CallTarget& target, std::string data) {
  WindowRecord* window = core.find_window(web_view);
  if (!window) {
    pending->finish(400, json_string("the calling window has closed"));
    return;
  }

  auto sink = [pending](Outcome outcome, std::string json) {
    pending->finish(outcome == Outcome::Success ? 200 : 400, std::move(json));
  };

  Payload payload = Payload::from_bytes({});
  if (target.kind == "bytes") {
    auto* begin = reinterpret_cast<const std::uint8_t*>(data.data());
    payload = Payload::from_bytes(std::vector<std::uint8_t>(begin, begin + data.size()));
  } else {
    auto parsed = Payload::from_json(std::move(data));
    if (!parsed.ok()) {
      sink(Outcome::Failure, json_string(parsed.error()));
      return;
    }
    payload = std::move(parsed.value());
  }

  CommandCall call(target.name, std::move(payload), AppHandle(core.shared_from_this()),
                   core.state(), std::move(sink));
  if (run_facility(call, core, *window)) return;
  if (core.handler() && core.handler()(call)) return;
  call.reject("Command " + call.name() + " not found");
}

}  // namespace

void handle_ipc_request(WebKitURISchemeRequest* request, AppCore& core) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  CallTarget target = call_target(webkit_uri_scheme_request_get_path(request));

  // Echo the origin so that the page can read its answer, refusals included.
  auto pending = std::make_unique<PendingRequest>(request, origin ? origin : "");
  std::string refusal = access_refusal_text(target.name);

  WebKitWebView* web_view = webkit_uri_scheme_request_get_web_view(request);
  WindowRecord* window = web_view ? core.find_window(web_view) : nullptr;
  CallerOrigin caller = caller_origin(origin);
  bool admitted = window && target.valid && method && std::string_view(method) == "POST" &&
                  caller.kind != CallerOrigin::Kind::Opaque &&
                  core.access().allows(target.name, window->label, window->label, caller);
  CallQuery query = call_query(webkit_uri_scheme_request_get_uri(request));
  if (!admitted) {
    // A refused call ends here; a payload it named is forgotten with it.
    if (web_view && !query.id.empty()) discard_payload(web_view, query.id);
    pending->finish(403, json_string(refusal));
    return;
  }

  // Calls carry the script API's type for their kind. The body itself is never
  // read: payloads come by the payload channel or in the query.
  const char* type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
  const char* expected = target.kind == "json" ? kJsonPayloadType : kBytesPayloadType;
  if (!type || g_ascii_strcasecmp(type, expected) != 0) {
    if (!query.id.empty()) discard_payload(web_view, query.id);
    pending->finish(400,
                    json_string(std::string("command calls carry a body of type ") + expected));
    return;
  }
  if (!query.valid) {
    pending->finish(400, json_string("the call's payload in its address is not valid"));
    return;
  }

  std::shared_ptr<PendingRequest> shared(std::move(pending));
  if (!query.id.empty()) {
    // The payload usually arrived before the request; otherwise it is waited for.
    claim_payload(web_view, query.id,
                  [shared, core = core.shared_from_this(), web_view,
                   target = std::move(target)](Result<std::string> data) {
                    if (!data.ok()) {
                      shared->finish(400, json_string(data.error()));
                      return;
                    }
                    dispatch(shared, *core, web_view, target, std::move(data.value()));
                  });
    return;
  }
  std::string data = query.json ? std::move(*query.json) : target.kind == "json" ? "{}" : "";
  dispatch(shared, core, web_view, target, std::move(data));
}

}  // namespace webshell::detail
