#pragma once

// The names downloads are saved under: the name a server or page suggests, made safe to use as
// one file name, and the numbered names that stand in for it when it is taken.

#include <cstddef>
#include <string>
#include <string_view>

namespace webshell::detail {

// The longest name a download is given, in bytes. It leaves room below the file system's limit
// of 255 for the number that a taken name gets.
inline constexpr std::size_t kMaxDownloadNameBytes = 200;

// The name that stands in for an empty or unusable suggestion.
inline constexpr std::string_view kFallbackDownloadName = "download";

// One file name made from `suggested`: valid UTF-8; no control or text direction characters;
// path separators joining its parts with "_" ("a/b.txt" -> "a_b.txt"), parts of only dots
// dropped ("../../x" -> "x"); no leading dots or spaces, no trailing spaces; at most
// kMaxDownloadNameBytes bytes, cut on a character boundary before the extension; never empty.
std::string clean_download_name(std::string_view suggested);

// Where the extension of `name` starts: its last dot, or the ".tar" before a last extension
// (archive.tar.gz), or name.size() when it has none. A leading dot starts no extension, nor does
// a last part longer than 16 bytes or with a space in it ("notes v2.final draft").
std::size_t extension_start(std::string_view name);

// `name` with " (n)" before its extension: "statement.csv", 2 -> "statement (2).csv".
// Number 0 is the name itself.
std::string numbered_name(std::string_view name, unsigned number);

}  // namespace webshell::detail
