// The two surface syntaxes: which one a file is written in, and the punctuation in which they
// differ. The grammars, the formatter and the server's walk all read it from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn::syntax {

enum class Syntax : uint8_t { Ormel, Brisel };

// "orm" gives ormel and "bri" brisel; nothing for any other text. The extension comes without
// its dot and is compared exactly ("ORM" and ".orm" name no syntax).
std::optional<Syntax> syntax_for_extension(std::string_view extension);

// The text after the last dot of the last component of `path`; empty when that component
// holds no dot, or only a leading one (".orm" has no extension).
std::string_view file_extension(std::string_view path);

// Two rules give a file its syntax by its name, and they differ on a name that is only a dot
// and an extension, such as ".orm".
//
// The syntax of a file met in a walk of a folder (fmt, the server's scans): the one that its
// extension (file_extension) names, none for any other extension or none at all. So ".orm"
// is no source file.
std::optional<Syntax> syntax_for_walked_file(std::string_view path);
// The syntax of a file named outright (parse, an editor's document by its URI): ormel exactly
// when the name ends in ".orm", brisel for every other name. So ".orm" is ormel.
Syntax syntax_for_file_name(std::string_view name);

// The extension of a syntax's files, without its dot: "orm" or "bri".
std::string_view syntax_extension(Syntax syntax);

// A syntax's brackets around, and separator between, call arguments, indices and function
// parameters (the separator parts the items of every collection too), and the brackets of a
// list. Each is one character.
struct Punctuation {
  std::string_view open;
  std::string_view separator;
  std::string_view close;
  std::string_view list_open;
  std::string_view list_close;
};

// Calls are written "f(a, b)", lists "[a, b]".
inline constexpr Punctuation kOrmelPunctuation{"(", ",", ")", "[", "]"};
// Calls are written "f[a; b]", lists "(a; b)".
inline constexpr Punctuation kBriselPunctuation{"[", ";", "]", "(", ")"};

constexpr const Punctuation& punctuation_of(Syntax syntax) {
  return syntax == Syntax::Brisel ? kBriselPunctuation : kOrmelPunctuation;
}

}  // namespace tarn::syntax
