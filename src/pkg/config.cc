/*
 * Keeps per-scope registry settings in <home>/_config/tarnrc.json. load_registry_config creates
 * the folder, and on first use a file holding an empty object, then parses the text into a
 * RegistryMap through parse_entry. set_registry_field loads the whole map, changes one field of
 * one scope and writes the whole map back in pretty form. registry_for_scope turns a scope into an
 * endpoint, falling back to the default scope. run_config normalizes the --scope text and applies
 * each FIELD=VALUE argument in order, so earlier writes stay even when a later one fails.
 */
#include "pkg/config.h"

#include <optional>
#include <regex>

#include <fmt/core.h>

#include "pkg/home.h"
#include "pkg/json.h"
#include "pkg/record.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/utf8.h"

namespace tarn::pkg {
namespace {

constexpr std::string_view kConfigTarget = "tarn_pkg::config";

Expected<RegistryCfg> parse_entry(const JsonNode& node) {
  RegistryCfg entry;
  // Index k of this table matches kNames[k] and the k-th item of the array form, so both forms
  // fill the same fields by position.
  std::string* fields[] = {&entry.registry, &entry.token, &entry.user};
  if (node.value.is_array()) {
    // An array shorter than three leaves the remaining fields empty; a one-item array sets only
    // the registry.
    if (node.items.size() > 3) {
      return record::invalid_length(node.items.size(), "struct RegistryCfg with 3 elements", node);
    }
    for (std::size_t k = 0; k < node.items.size(); ++k) {
      auto text = record::string_value(node.items[k]);
      if (!text) return std::move(text).error();
      *fields[k] = std::move(*text);
    }
    return entry;
  }
  if (!node.value.is_object()) return invalid_type_error(node, "struct RegistryCfg");
  record::SeenKeys seen;
  static constexpr std::string_view kNames[] = {"registry", "token", "user"};
  // Keys other than the three names are skipped without error, while a repeated known key is
  // refused.
  for (const auto& [key, member] : node.members) {
    for (std::size_t k = 0; k < 3; ++k) {
      if (key != kNames[k]) continue;
      if (!seen.first_time(kNames[k])) return record::duplicate_field(key, member);
      auto text = record::string_value(member);
      if (!text) return std::move(text).error();
      *fields[k] = std::move(*text);
    }
  }
  return entry;
}

}  // namespace

std::string normalize_scope(std::string_view scope) {
  std::string out(scope);
  // Example: "acme" becomes "@acme/", "@acme/" stays as it is, and an empty scope becomes "@/".
  if (!out.starts_with('@')) out.insert(out.begin(), '@');
  if (!out.ends_with('/')) out.push_back('/');
  return out;
}

Status check_scope_name(std::string_view scope) {
  // At least one letter or hyphen is needed between the markers, so "@/" and "@Acme/" both fail.
  static const std::regex pattern("^@[a-z-]+/$");
  if (std::regex_match(scope.begin(), scope.end(), pattern)) return Ok{};
  return error_from_message("only allows lower cases(a-z) and hyphen(-) as the scope name");
}

Expected<RegistryMap> parse_registry_config(std::string_view text) {
  auto node = parse_json_node(text);
  if (!node) return std::move(node).error();
  if (!node->value.is_object()) return invalid_type_error(*node, "a map");
  RegistryMap map;
  for (const auto& [scope, member] : node->members) {
    auto entry = parse_entry(member);
    if (!entry) return std::move(entry).error();
    // Plain assignment means a later entry under the same scope key replaces an earlier one.
    map[scope] = std::move(*entry);
  }
  return map;
}

Expected<std::string> registry_config_to_pretty_json(const RegistryMap& map) {
  // ordered_json keeps insertion order and the std::map iterates scopes sorted, so the file's
  // order is the same on every write.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [scope, entry] : map) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields["registry"] = entry.registry;
    fields["token"] = entry.token;
    fields["user"] = entry.user;
    out[scope] = std::move(fields);
  }
  try {
    // Indents by two spaces; the strict handler throws on invalid UTF-8 in a value, and that
    // exception becomes an Error instead of escaping.
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    return wrap_json_error(error);
  }
}

namespace {

Expected<std::filesystem::path> config_dir() {
  auto home = tarn_home_dir();
  if (!home) return std::move(home).error();
  return *home / "_config";
}

Expected<std::filesystem::path> config_file_path() {
  auto folder = config_dir();
  if (!folder) return std::move(folder).error();
  return *folder / "tarnrc.json";
}

// The folder holds a token: keep it private to the user.
Status ensure_config_dir() {
  auto folder = config_dir();
  if (!folder) return std::move(folder).error();
  if (auto error = fs::create_directories(*folder, 0700, true)) return wrap_io_error(error);
  return Ok{};
}

Status write_config_file(std::string_view text) {
  auto path = config_file_path();
  if (!path) return std::move(path).error();
  // Mode 0600 keeps the file, which can hold a token, readable only by its owner.
  if (auto error = fs::write_file_atomic(*path, text, 0600)) return wrap_io_error(error);
  return Ok{};
}

}  // namespace

Expected<RegistryMap> load_registry_config() {
  if (auto status = ensure_config_dir(); !status) return std::move(status).error();
  auto path = config_file_path();
  if (!path) return std::move(path).error();
  // A missing file is created holding "{}" so later loads and writes find a valid object.
  if (!fs::path_exists(*path)) {
    if (auto status = write_config_file("{}"); !status) return std::move(status).error();
    return RegistryMap{};
  }
  auto text = read_text_file(*path);
  if (!text) return std::move(text).error();
  return parse_registry_config(*text);
}

Status set_registry_field(std::string_view field, std::string_view value, std::string_view scope) {
  if (auto status = check_scope_name(scope); !status) return status;
  auto map = load_registry_config();
  if (!map) return std::move(map).error();
  // operator[] creates an empty entry for a scope seen for the first time, so any scope can be
  // set.
  RegistryCfg& entry = (*map)[std::string(scope)];
  std::string* target = nullptr;
  if (field == "token") target = &entry.token;
  if (field == "registry") target = &entry.registry;
  if (field == "user") target = &entry.user;
  if (!value.empty()) {
    log::info(kConfigTarget, "update '{}' of tarnrc.json", field);
  } else {
    log::info(kConfigTarget, "Empty value for {}, removing existing value", field);
  }
  if (target == nullptr) {
    log::error(kConfigTarget, "unknown field: {}", field);
    return Ok{};
  }
  *target = std::string(value);
  log::info(kConfigTarget, "persist update to tarnrc.json");
  auto text = registry_config_to_pretty_json(*map);
  if (!text) return std::move(text).error();
  return write_config_file(*text);
}

Expected<RegistryEndpoint> registry_for_scope(std::string_view scope) {
  auto map = load_registry_config();
  if (!map) return std::move(map).error();
  RegistryCfg entry;
  // Lookup tries the exact scope first, then "@default/"; when neither exists, entry stays empty
  // and the registry check below fails.
  if (auto found = map->find(std::string(scope)); found != map->end()) {
    entry = found->second;
  } else if (auto fallback = map->find(std::string(kDefaultScope)); fallback != map->end()) {
    entry = fallback->second;
  }
  if (entry.registry.empty()) {
    return error_from_message(fmt::format(
        "no registry configured, use 'tarn pkg config registry=<url> --scope {}' to set one", scope));
  }
  RegistryEndpoint endpoint{entry.registry, entry.token, entry.user};
  // A registry stored without a trailing slash gets one here, so callers can append request paths
  // directly.
  if (!endpoint.registry.ends_with('/')) endpoint.registry.push_back('/');
  if (endpoint.user.empty()) {
    // Without a stored user, the USER environment variable fills in, but only when it is valid
    // UTF-8; otherwise user stays empty.
    if (const char* user = std::getenv("USER"); user != nullptr && valid_utf8(user)) endpoint.user = user;
  }
  return endpoint;
}

Status run_config(const Config& args) {
  std::string scope = normalize_scope(args.scope);
  // A text that cannot be applied does not stop the others, but the command still fails.
  std::optional<Error> refused;
  for (const std::string& text : args.values) {
    // The split is at the first '=', so a value may itself contain '=': "token=a=b" sets token to
    // "a=b".
    std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
      refused = report_failure("tarn_pkg", "requires '=' to separate field and value");
      continue;
    }
    std::string_view field = std::string_view(text).substr(0, equals);
    std::string_view value = std::string_view(text).substr(equals + 1);
    // Only token and registry are accepted here, although set_registry_field also knows user.
    if (field != "token" && field != "registry") {
      refused = report_failure("tarn_pkg", fmt::format("unknown config field: {}", field));
      log::info("tarn_pkg", "allowed config fields: {}", "token, registry");
      continue;
    }
    // A failing write returns at once, unlike a refused text, and writes already made stay on
    // disk.
    if (auto status = set_registry_field(field, value, scope); !status) return status;
  }
  if (refused) return std::move(*refused);
  return Ok{};
}

}  // namespace tarn::pkg
