/*
 * Turns entries of runtime_option_table into command-line flags, and builds the default profile
 * object with one key for each long name in that table.
 */
#include "pkg/options.h"

namespace tarn::pkg {

std::string option_flag(const RuntimeOption& option) {
  // A one-byte form gets one dash and any other gets two, so "p" gives "-p" and "headless" gives
  // "--headless".
  return (option.short_form.size() == 1 ? "-" : "--") + std::string(option.short_form);
}

nlohmann::json default_profile_json() {
  nlohmann::json profile = nlohmann::json::object();
  profile["port"] = std::uint64_t{0};
  profile["remote"] = false;
  profile["users"] = nlohmann::json::array();
  profile["log_level"] = "info";
  profile["log_dir"] = "";
  profile["interval"] = std::uint64_t{0};
  profile["kwargs"] = "";
  profile["memory"] = std::uint64_t{0};
  profile["lazy"] = false;
  profile["brisel"] = false;
  profile["headless"] = false;
  return profile;
}

}  // namespace tarn::pkg
