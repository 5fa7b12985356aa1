// The registry settings per scope, kept in _config/tarnrc.json under the tool home.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "pkg/args.h"
#include "support/error.h"

namespace tarn::pkg {

struct RegistryCfg {
  std::string registry;
  std::string token;
  std::string user;
};

// Scope text ("@acme/") to its settings. "@default/" is the fallback entry.
using RegistryMap = std::map<std::string, RegistryCfg>;

// What a registry request needs: `registry` always ends in "/".
struct RegistryEndpoint {
  std::string registry;
  std::string token;
  std::string user;
};

inline constexpr std::string_view kDefaultScope = "@default/";

// Puts "@" in front and "/" at the end where they are missing; checks nothing.
std::string normalize_scope(std::string_view scope);

// Success when the scope is "@", lower-case letters or hyphens, then "/".
Status check_scope_name(std::string_view scope);

// Reads tarnrc.json text: an object of scope to {registry, token, user} (or an array of up
// to three strings).
Expected<RegistryMap> parse_registry_config(std::string_view text);

// Pretty form of the map, without a final line feed; every entry has all three keys.
Expected<std::string> registry_config_to_pretty_json(const RegistryMap& map);

// Creates <home>/_config (mode 0700) and, when missing, tarnrc.json in it holding "{}"; then
// reads it.
Expected<RegistryMap> load_registry_config();

// Sets (or, with an empty value, clears) one of "registry", "token", "user" of a scope and
// rewrites tarnrc.json (mode 0600). Another field name is logged at ERROR and not written.
Status set_registry_field(std::string_view field, std::string_view value, std::string_view scope);

// The settings for a scope, falling back to "@default/" when the scope has no entry.
Expected<RegistryEndpoint> registry_for_scope(std::string_view scope);

// `tarn pkg config FIELD=VALUE... [--scope S]`
Status run_config(const Config& args);

}  // namespace tarn::pkg
