/*
 * Maps each syntax to its file extension and back, and finds a path's extension. The two name
 * rules differ because syntax_for_walked_file goes through file_extension, which gives nothing for
 * a leading-dot name, while syntax_for_file_name only tests the suffix.
 */
#include "syntax/syntax.h"

namespace tarn::syntax {

std::string_view syntax_extension(Syntax syntax) { return syntax == Syntax::Ormel ? "orm" : "bri"; }

std::optional<Syntax> syntax_for_extension(std::string_view extension) {
  if (extension == syntax_extension(Syntax::Ormel)) return Syntax::Ormel;
  if (extension == syntax_extension(Syntax::Brisel)) return Syntax::Brisel;
  return std::nullopt;
}

std::string_view file_extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A last dot at position 0 is a leading one, so ".orm" has no extension, while "x.tar.orm" gives
  // "orm".
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::optional<Syntax> syntax_for_walked_file(std::string_view path) {
  return syntax_for_extension(file_extension(path));
}

Syntax syntax_for_file_name(std::string_view name) {
  // Only the exact lowercase suffix picks ormel, so "a.ORM" and "a.txt" are brisel.
  return name.ends_with(".orm") ? Syntax::Ormel : Syntax::Brisel;
}

}  // namespace tarn::syntax
