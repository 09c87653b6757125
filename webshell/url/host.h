#pragma once

// The host parser: domains (through IDNA), IPv4 and IPv6 addresses, and the
// opaque hosts of non-special schemes. Hosts are kept in serialized form.

#include <string>
#include <string_view>

#include "webshell/core/result.h"

namespace webshell::url {

enum class HostKind { Special, Opaque };

// Parses `input` (the bytes between "//" and the port or path) and returns the
// host serialized; the error text is the validation error's name.
webshell::Result<std::string> host_parser(std::string_view input, HostKind kind);

// UTS #46 ToASCII as the URL parser uses it: non-transitional, hyphens and
// DNS lengths unchecked, joiners and bidi checked. `domain` is UTF-8.
webshell::Result<std::string> domain_to_ascii(std::string_view domain);

bool is_forbidden_host_code_point(unsigned char c);
bool is_forbidden_domain_code_point(unsigned char c);

}  // namespace webshell::url
