/*
 * Parses semantic version text, writes it back and orders two versions. Parsing peels the text
 * from the right: build metadata, then the pre-release, then exactly three numbers. Comparison
 * runs from the major number down to the pre-release identifiers and stops at the first
 * difference.
 */
#include "webshell/core/semver.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace webshell {

namespace {

// Takes digits only, with no leading zero: "0" and "10" pass, while "01", "" and "1x" fail. A
// number too large for 64 bits fails too, as from_chars reports it.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

int compare_identifier(std::string_view a, std::string_view b) {
  const bool a_number = all_digits(a);
  const bool b_number = all_digits(b);
  if (a_number != b_number) return a_number ? -1 : 1;
  // Nothing is converted, so no length overflows. One digit always stays: "007" becomes "7" and
  // "000" becomes "0".
  if (a_number) {
    // Any length: by the count of significant digits, then digit by digit.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size() - 1));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size() - 1));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  }
  const int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int compare_pre_release(std::string_view a, std::string_view b) {
  // An empty pre-release stands for the release itself, so "" against "rc.1" gives 1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : a.empty() ? 1 : -1;
  for (;;) {
    const std::size_t a_end = std::min(a.find('.'), a.size());
    const std::size_t b_end = std::min(b.find('.'), b.size());
    if (int order = compare_identifier(a.substr(0, a_end), b.substr(0, b_end)); order != 0)
      return order;
    const bool a_more = a_end < a.size();
    const bool b_more = b_end < b.size();
    // All identifiers so far were equal: "alpha" against "alpha.1" ends here with -1.
    if (!a_more || !b_more) return a_more == b_more ? 0 : a_more ? 1 : -1;
    a.remove_prefix(a_end + 1);
    b.remove_prefix(b_end + 1);
  }
}

}  // namespace

int compare_precedence(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return compare_pre_release(a.pre_release, b.pre_release);
}

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer version;
  std::string_view rest = text;
  // The '+' is split off first, because in "1.0.0+a-b" the hyphen belongs to the metadata.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build_metadata = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos) || !parse_number(rest.substr(0, dot), *parts[i]))
      return make_error("invalid semantic version: " + std::string(text));
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return version;
}

std::string SemVer::to_string() const {
  std::string text =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) text += "-" + pre_release;
  if (!build_metadata.empty()) text += "+" + build_metadata;
  return text;
}

}  // namespace webshell
