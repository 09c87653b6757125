#pragma once

// Texts the shell shows in its own widgets (bars, dialogs), in the desktop's
// language: Persian where the user's first language is Persian, else English.

#include <string>
#include <string_view>

namespace webshell {

struct UiText {
  std::string_view english;
  std::string_view persian;
};

// True when the first of the user's languages (LANGUAGE, LC_ALL, LC_MESSAGES,
// LANG, as the C library reads them) is Persian.
bool desktop_prefers_persian();

// The text in the desktop's language, as a C string for the toolkit.
const char* ui_text(const UiText& text);

// Replaces each "{}" of `pattern` in turn with the next of `values`.
std::string ui_format(const UiText& pattern, std::initializer_list<std::string_view> values);

}  // namespace webshell
