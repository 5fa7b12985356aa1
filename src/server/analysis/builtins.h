// The built-in functions of the language runtime, known to the server only by their signatures.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::server {

// The table as the executable carries it: the header line "name:display", then one line
// "NAME:function(PARAMS){}" per built-in, PARAMS separated by ", ", every line ending in "\n".
std::string_view builtin_function_list();

// The parameter names of each built-in, by its name.
using SignatureMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// One signature per line of the table: one parameter per name (a row without parameters
// gives one parameter with an empty name).
SignatureMap builtin_signatures();

}  // namespace tarn::server
