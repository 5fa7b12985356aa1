// `tarn fmt [GLOB]`: format source files in place.
#pragma once

#include <optional>
#include <string>

namespace tarn::cli {

void format_files(const std::optional<std::string>& glob);

}  // namespace tarn::cli
