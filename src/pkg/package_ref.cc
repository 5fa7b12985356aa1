/*
 * Checks and splits package references of the form [@scope/]name[@x.y.z]. parse_package_spec first
 * cuts a trailing version off at the last "@" and checks it with is_package_version. It then hands
 * the rest to split_full_name, which separates the optional scope from the name using is_word.
 */
#include "pkg/package_ref.h"

#include "pkg/home.h"

namespace tarn::pkg {
namespace {

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or more lower-case letters and hyphens.
bool is_word(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

struct SplitName {
  std::string_view scope;
  std::string_view name;
};

// Splits "@scope/name" or "name"; false when the shape is wrong.
bool split_full_name(std::string_view text, SplitName& out) {
  if (!text.empty() && text.front() == '@') {
    auto slash = text.find('/');
    // The scope word lies between the "@" and the first "/", so "@acme" with no slash and "@/x"
    // with an empty scope both fail.
    if (slash == std::string_view::npos || !is_word(text.substr(1, slash - 1))) return false;
    // The kept scope includes both the "@" and the slash, e.g. "@acme/".
    out.scope = text.substr(0, slash + 1);
    text.remove_prefix(slash + 1);
  } else {
    out.scope = {};
  }
  if (!is_word(text)) return false;
  out.name = text;
  return true;
}

}  // namespace

bool is_package_version(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    while (digits < text.size() && is_digit(text[digits])) ++digits;
    if (digits == 0) return false;
    ++parts;
    text.remove_prefix(digits);
    if (text.empty()) return parts == 3;
    if (text.front() != '.' || parts == 3) return false;
    text.remove_prefix(1);
  }
}

bool is_full_package_name(std::string_view text) {
  SplitName split;
  return split_full_name(text, split);
}

Expected<PackageSpec> parse_package_spec(std::string_view text) {
  auto fail = [&] { return error_from_message("failed to parse package name - " + std::string(text)); };
  // The version, when there is one, follows the last "@" that is not the scope's.
  std::string_view name_part = text;
  std::string_view version;
  auto at = text.rfind('@');
  if (at != std::string_view::npos && at != 0) {
    name_part = text.substr(0, at);
    version = text.substr(at + 1);
    if (!is_package_version(version)) return fail();
  }
  SplitName split;
  if (!split_full_name(name_part, split)) return fail();
  return PackageSpec{std::string(split.scope), std::string(split.name), std::string(version)};
}

}  // namespace tarn::pkg
