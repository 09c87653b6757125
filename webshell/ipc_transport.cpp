// Command calls from pages. A page posts to the IPC scheme; the engine sets the
// Origin header to the calling document's own origin (an iframe sends its own,
// a sandboxed one "null"), which page scripts cannot forge. Admission is
// decided from that header and the calling window before the body is read.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "webshell/app_core.h"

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

struct BodyReader {
  std::unique_ptr<PendingRequest> pending;
  std::shared_ptr<AppCore> core;
  WebKitWebView* web_view;
  CallTarget target;
  GInputStream* stream = nullptr;
  std::string body;
};

void dispatch(std::unique_ptr<BodyReader> reader) {
  AppCore& core = *reader->core;
  WindowRecord* window = core.find_window(reader->web_view);
  if (!window) {
    reader->pending->finish(400, json_string("the calling window has closed"));
    return;
  }

  std::shared_ptr<PendingRequest> pending(std::move(reader->pending));
  auto sink = [pending](Outcome outcome, std::string json) {
    pending->finish(outcome == Outcome::Success ? 200 : 400, std::move(json));
  };

  Payload payload = Payload::from_bytes({});
  if (reader->target.kind == "bytes") {
    auto* begin = reinterpret_cast<const std::uint8_t*>(reader->body.data());
    payload = Payload::from_bytes(std::vector<std::uint8_t>(begin, begin + reader->body.size()));
  } else {
    auto parsed = Payload::from_json(std::move(reader->body));
    if (!parsed.ok()) {
      sink(Outcome::Failure, json_string(parsed.error()));
      return;
    }
    payload = std::move(parsed.value());
  }

  CommandCall call(reader->target.name, std::move(payload), AppHandle(core.shared_from_this()),
                   core.state(), std::move(sink));
  if (run_facility(call, core, *window)) return;
  if (core.handler() && core.handler()(call)) return;
  call.reject("Command " + call.name() + " not found");
}

void read_more(std::unique_ptr<BodyReader> reader);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BodyReader> reader(static_cast<BodyReader*>(data));
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (!bytes) {
    reader->pending->finish(400,
                            json_string(std::string("cannot read the request: ") + error->message));
    g_error_free(error);
    g_object_unref(reader->stream);
    return;
  }
  gsize size = 0;
  const char* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (size == 0) {
    g_bytes_unref(bytes);
    g_object_unref(reader->stream);
    dispatch(std::move(reader));
    return;
  }
  reader->body.append(chunk, size);
  g_bytes_unref(bytes);
  read_more(std::move(reader));
}

void read_more(std::unique_ptr<BodyReader> reader) {
  constexpr gsize kReadSize = 1 << 20;
  GInputStream* stream = reader->stream;
  // The body is usually in memory already: take what is there without a trip
  // through the event loop (an async read of a stream that cannot poll costs a
  // worker thread each time).
  if (G_IS_POLLABLE_INPUT_STREAM(stream) &&
      g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream))) {
    // Requests arrive on the main thread only, so one scratch buffer serves all.
    static std::vector<char> scratch(kReadSize);
    for (;;) {
      GError* error = nullptr;
      gssize got = g_pollable_input_stream_read_nonblocking(
          G_POLLABLE_INPUT_STREAM(stream), scratch.data(), scratch.size(), nullptr, &error);
      if (got > 0) {
        reader->body.append(scratch.data(), static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0) {
        g_object_unref(reader->stream);
        dispatch(std::move(reader));
        return;
      }
      if (got < 0) {
        bool would_block = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        if (!would_block) {
          reader->pending->finish(
              400, json_string(std::string("cannot read the request: ") + error->message));
          g_error_free(error);
          g_object_unref(reader->stream);
          return;
        }
        g_error_free(error);
        break;  // the rest comes later
      }
    }
  }
  g_input_stream_read_bytes_async(stream, kReadSize, G_PRIORITY_DEFAULT, nullptr, on_read,
                                  reader.release());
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
  if (!admitted) {
    // A refused caller never has its body read.
    pending->finish(403, json_string(refusal));
    return;
  }

  // The engine crashes when asked for a Blob body, and a typeless Blob arrives
  // with no type at all. Only bodies typed as the script API types them are
  // read; a page posting anything else itself gets an answer, not a crash.
  const char* type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
  const char* expected = target.kind == "json" ? kJsonPayloadType : kBytesPayloadType;
  if (!type || g_ascii_strcasecmp(type, expected) != 0) {
    pending->finish(400,
                    json_string(std::string("command calls carry a body of type ") + expected));
    return;
  }

  auto reader = std::make_unique<BodyReader>();
  reader->pending = std::move(pending);
  reader->core = core.shared_from_this();
  reader->web_view = web_view;
  reader->target = std::move(target);
  reader->stream = webkit_uri_scheme_request_get_http_body(request);
  if (!reader->stream) {
    dispatch(std::move(reader));
    return;
  }
  if (SoupMessageHeaders* h = headers) {
    goffset length = soup_message_headers_get_content_length(h);
    if (length > 0) reader->body.reserve(static_cast<std::size_t>(length) + 64);
  }
  read_more(std::move(reader));
}

}  // namespace webshell::detail
