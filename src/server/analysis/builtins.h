// The built-in functions of the language runtime, known to the server only by their signatures.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "server/analysis/document.h"

namespace tarn::server {

// The table as the executable carries it: the header line "name:display", then one line
// "NAME:function(PARAMS){}" per built-in, PARAMS separated by ", ", every line ending in "\n".
std::string_view builtin_function_list();

// Signatures by name.
using SignatureMap = std::map<std::string, FunctionSignature, std::less<>>;

// One signature per line of the table: the label NAME "(" PARAMS ")" and one parameter per
// name (a row without parameters gives one parameter with an empty label).
SignatureMap builtin_signatures();

}  // namespace tarn::server
