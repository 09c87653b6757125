#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "webshell/core/result.h"

namespace webshell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

// The order of precedence of semantic versions: negative when `a` comes before `b`, 0 when they
// are of equal precedence (build metadata is not looked at), positive after. A pre-release comes
// before its release; pre-release identifiers are compared one by one, digits-only ones as
// numbers and before any other, the others by their ASCII text, and a shorter list that is a
// prefix of a longer one first.
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace webshell
