/*
 * Picks the English or Persian text by a language choice made once per process, and fills the
 * placeholders of the chosen pattern.
 */
#include "webshell/core/ui_text.h"

#include <glib.h>

namespace webshell {

bool desktop_prefers_persian() {
  static const bool persian = [] {
    const gchar* const* names = g_get_language_names();
    return names && names[0] && std::string_view(names[0]).starts_with("fa");
  }();
  return persian;
}

const char* ui_text(const UiText& text) {
  // Both texts are string literals, so they end with a NUL.
  return desktop_prefers_persian() ? text.persian.data() : text.english.data();
}

std::string ui_format(const UiText& pattern, std::initializer_list<std::string_view> values) {
  std::string_view rest = ui_text(pattern);
  std::string result;
  auto value = values.begin();
  // The search moves on through the pattern only, so a "{}" inside an inserted value stays as it
  // is. Placeholders beyond the last value become empty, and spare values are dropped.
  for (std::size_t at; (at = rest.find("{}")) != std::string_view::npos;) {
    result += rest.substr(0, at);
    if (value != values.end()) result += *value++;
    rest.remove_prefix(at + 2);
  }
  result += rest;
  return result;
}

}  // namespace webshell
