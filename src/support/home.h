// The user's home directory.
#pragma once

#include <filesystem>
#include <optional>

namespace tarn {

// HOME when set and not empty, else the password database's entry for the current user
// when its home field is not empty; nothing otherwise.
std::optional<std::filesystem::path> home_dir();

}  // namespace tarn
