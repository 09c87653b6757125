#pragma once

// The page's road for command payloads: messages of the web page from the
// shell's web process extension (web_extension/payload_sender.cpp), which only
// the script API of the main frame can reach. The script API hands it
// (id, payload) and then makes the command request naming the id; the payload
// waits in the web view's store for that one request.

#include <webkit2/webkit2.h>

#include <string_view>

#include "webshell/ipc/payload_store.h"

namespace webshell::detail {

// The extension's two messages: (id, index of a memory file in the message,
// length of the payload at its start), answered once the file has been read;
// and (id) for a payload larger than the store takes, which the extension
// does not copy.
inline constexpr const char* kPayloadMessage = "webshell-payload";
inline constexpr const char* kPayloadReadMessage = "webshell-payload-read";
inline constexpr const char* kPayloadTooLargeMessage = "webshell-payload-too-large";
// JSON payloads up to this many UTF-16 units travel in the request's query
// instead: one trip instead of two.
inline constexpr int kInlinePayloadLimit = 2048;

// Gives the web view its store, forgotten with each new document, and takes
// the extension's payload messages. Call before the first load.
void attach_payload_channel(WebKitWebView* web_view);

// Hands the payload posted for `id` in this web view to `taker` (see
// PayloadStore::claim).
void claim_payload(WebKitWebView* web_view, std::string_view id, PayloadStore::Taker taker);

// Forgets the payload posted for `id` in this web view, if any.
void discard_payload(WebKitWebView* web_view, std::string_view id);

}  // namespace webshell::detail
