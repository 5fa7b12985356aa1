#include "syntax/syntax.h"

namespace tarn::syntax {

std::string_view syntax_extension(Syntax syntax) { return syntax == Syntax::Ormel ? "orm" : "bri"; }

std::optional<Syntax> syntax_for_extension(std::string_view extension) {
  if (extension == syntax_extension(Syntax::Ormel)) return Syntax::Ormel;
  if (extension == syntax_extension(Syntax::Brisel)) return Syntax::Brisel;
  return std::nullopt;
}

Syntax syntax_for_file_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return Syntax::Brisel;
  return syntax_for_extension(name.substr(dot + 1)).value_or(Syntax::Brisel);
}

}  // namespace tarn::syntax
