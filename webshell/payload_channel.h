#pragma once

// The page's road for command payloads: a script message channel of the web
// view's user content manager. The script API posts [id, payload] there and
// then makes the command request naming the id; the payload waits in the web
// view's store for that one request.

#include <webkit2/webkit2.h>

#include <string_view>

#include "webshell/payload_store.h"

namespace webshell::detail {

inline constexpr const char* kPayloadChannel = "shellPayload";
// JSON payloads up to this many UTF-16 units travel in the request's query
// instead: one trip instead of two.
inline constexpr int kInlinePayloadLimit = 2048;

// Opens the channel on the web view's content manager and gives the web view
// its store, forgotten with each new document. Call before the first load.
void attach_payload_channel(WebKitUserContentManager* manager, WebKitWebView* web_view);

// Hands the payload posted for `id` in this web view to `taker` (see
// PayloadStore::claim).
void claim_payload(WebKitWebView* web_view, std::string_view id, PayloadStore::Taker taker);

// Forgets the payload posted for `id` in this web view, if any.
void discard_payload(WebKitWebView* web_view, std::string_view id);

}  // namespace webshell::detail
