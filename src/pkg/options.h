// The options of the language runtime and their defaults.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarn::pkg {

struct RuntimeOption {
  std::string_view long_name;   // key in a process file
  std::string_view short_form;  // makes the command-line flag
};

inline constexpr std::array<RuntimeOption, 11> runtime_option_table{{
    {"port", "p"},
    {"remote", "r"},
    {"users", "u"},
    {"log_level", "l"},
    {"log_dir", "d"},
    {"interval", "i"},
    {"kwargs", "k"},
    {"memory", "m"},
    {"lazy", "L"},
    {"brisel", "P"},
    {"headless", "headless"},
}};

// "-p" for a one-byte short form, "--headless" otherwise.
std::string option_flag(const RuntimeOption& option);

// A fresh object with the eleven defaults (integers are unsigned numbers).
nlohmann::json default_profile_json();

}  // namespace tarn::pkg
