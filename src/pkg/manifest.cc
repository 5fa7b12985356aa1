/*
 * Reads and writes the project manifest, tarn.json, as a Package. Reading goes from text through
 * parse_json_node to read_package. That reader accepts either an object keyed by field name or an
 * array holding the fields in the fixed kKeys order, and it uses the record helpers for
 * duplicates, missing fields and wrong types. Writing builds an ordered object in the same field
 * order and dumps it pretty. Conversions between a Package and a plain JSON value go through the
 * text form, so one reader applies the same rules and messages both ways. The file also checks
 * package names and bumps versions.
 */
#include "pkg/manifest.h"

#include <charconv>
#include <regex>

#include "pkg/home.h"
#include "pkg/json.h"
#include "pkg/record.h"
#include "support/fs.h"

namespace tarn::pkg {
namespace {

// The expected-type wording used in type and length error messages.
constexpr std::string_view kPackageRecord = "struct Package";
constexpr std::string_view kPackageLength = "struct Package with 8 elements";
constexpr std::string_view kRepositoryRecord = "struct Repository";
constexpr std::string_view kRepositoryLength = "struct Repository with 2 elements";

// null means no repository. The array form is exactly [type, url], while the object form needs
// both keys and skips any other keys.
Expected<std::optional<Repository>> read_repository(const JsonNode& node) {
  if (node.value.is_null()) return std::optional<Repository>{};
  Repository repository;
  if (node.value.is_array()) {
    if (node.items.size() != 2) return record::invalid_length(node.items.size(), kRepositoryLength, node);
    auto type = record::string_value(node.items[0]);
    if (!type) return std::move(type).error();
    auto url = record::string_value(node.items[1]);
    if (!url) return std::move(url).error();
    return std::optional<Repository>(Repository{std::move(*type), std::move(*url)});
  }
  if (!node.value.is_object()) return invalid_type_error(node, kRepositoryRecord);
  record::SeenKeys seen;
  for (const auto& [key, member] : node.members) {
    std::string* field = key == "type" ? &repository.type : key == "url" ? &repository.url : nullptr;
    if (field == nullptr) continue;
    // Duplicates are checked only for the two known keys, so a repeated unknown key passes.
    if (!seen.first_time(key)) return record::duplicate_field(key, member);
    auto text = record::string_value(member);
    if (!text) return std::move(text).error();
    *field = std::move(*text);
  }
  if (!seen.has("type")) return record::missing_field("type", node);
  if (!seen.has("url")) return record::missing_field("url", node);
  return std::optional<Repository>(std::move(repository));
}

// publishConfig may be null, which is kept as no map, unlike dependencies.
Expected<std::optional<std::map<std::string, std::string>>> read_optional_map(const JsonNode& node) {
  if (node.value.is_null()) return std::optional<std::map<std::string, std::string>>{};
  auto map = record::string_map(node);
  if (!map) return std::move(map).error();
  return std::optional<std::map<std::string, std::string>>(std::move(*map));
}

// Stores one field of the Package by its index in field order.
Status read_field(Package& package, std::size_t index, const JsonNode& node) {
  // The indices follow kKeys: 0 name, 1 version, 2 description, 3 author, 4 repository, 5 type, 6
  // dependencies, 7 publishConfig. Slot 4 is null so that index 4 reaches the repository branch.
  std::string* texts[] = {&package.name, &package.version, &package.description, &package.author,
                          nullptr,       &package.type};
  if (index < 6 && texts[index] != nullptr) {
    auto text = record::string_value(node);
    if (!text) return std::move(text).error();
    *texts[index] = std::move(*text);
  } else if (index == 4) {
    auto repository = read_repository(node);
    if (!repository) return std::move(repository).error();
    package.repository = std::move(*repository);
  } else if (index == 6) {
    // string_map has no null case here, so unlike publishConfig a null dependencies field is
    // refused by the record reader.
    auto map = record::string_map(node);
    if (!map) return std::move(map).error();
    package.dependencies = std::move(*map);
  } else {
    // Index 7, publishConfig. read_package never passes an index above 7.
    auto map = read_optional_map(node);
    if (!map) return std::move(map).error();
    package.publish_config = std::move(*map);
  }
  return Ok{};
}

// This order must match read_field's indices and the order in which manifest_to_pretty_json writes
// the fields.
constexpr std::string_view kKeys[] = {"name",       "version", "description",  "author",
                                      "repository", "type",    "dependencies", "publishConfig"};

Expected<Package> read_package(const JsonNode& node) {
  Package package;
  if (node.value.is_array()) {
    // The array form needs at least name and version. Fields missing from the end keep the Package
    // defaults, so ["x","1.0.0"] is a whole manifest.
    if (node.items.size() < 2 || node.items.size() > 8) {
      return record::invalid_length(node.items.size(), kPackageLength, node);
    }
    for (std::size_t k = 0; k < node.items.size(); ++k) {
      if (auto status = read_field(package, k, node.items[k]); !status) return std::move(status).error();
    }
    return package;
  }
  if (!node.value.is_object()) return invalid_type_error(node, kPackageRecord);
  record::SeenKeys seen;
  for (const auto& [key, member] : node.members) {
    // Keys outside kKeys are skipped without error.
    for (std::size_t k = 0; k < 8; ++k) {
      if (key != kKeys[k]) continue;
      if (!seen.first_time(kKeys[k])) return record::duplicate_field(key, member);
      if (auto status = read_field(package, k, member); !status) return std::move(status).error();
    }
  }
  if (!seen.has("name")) return record::missing_field("name", node);
  if (!seen.has("version")) return record::missing_field("version", node);
  return package;
}

// Reads an unsigned 32-bit decimal piece: digits, an optional leading "+", leading zeros.
std::uint32_t version_piece(std::string_view piece) {
  // "+3" gives 3 and "007" gives 7. Empty text, trailing non-digits as in "3-beta", and values too
  // large for 32 bits all give 0.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

}  // namespace

std::string manifest_file_name() { return "tarn.json"; }

// The name is relative, so it is resolved against the working directory.
bool manifest_exists() { return fs::path_exists(manifest_file_name()); }

Expected<Package> parse_manifest(std::string_view text) {
  auto node = parse_json_node(text);
  if (!node) return std::move(node).error();
  return read_package(*node);
}

Expected<Package> load_manifest() {
  // Checking existence first gives a plain "not found" message instead of a file-read error.
  if (!manifest_exists()) return error_from_message("tarn.json not found");
  auto text = read_text_file(manifest_file_name());
  if (!text) return std::move(text).error();
  return parse_manifest(*text);
}

Expected<std::string> manifest_to_pretty_json(const Package& package) {
  // ordered_json keeps insertion order, so the text lists fields in kKeys order. An absent
  // repository or publishConfig is written as null, which read_package reads back as absent.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = package.name;
  out["version"] = package.version;
  out["description"] = package.description;
  out["author"] = package.author;
  if (package.repository) {
    nlohmann::ordered_json repository = nlohmann::ordered_json::object();
    repository["type"] = package.repository->type;
    repository["url"] = package.repository->url;
    out["repository"] = std::move(repository);
  } else {
    out["repository"] = nullptr;
  }
  out["type"] = package.type;
  out["dependencies"] = nlohmann::ordered_json::object();
  for (const auto& [name, version] : package.dependencies) out["dependencies"][name] = version;
  if (package.publish_config) {
    out["publishConfig"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : *package.publish_config) out["publishConfig"][key] = value;
  } else {
    out["publishConfig"] = nullptr;
  }
  try {
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    return wrap_json_error(error);
  }
}

Status write_manifest(const Package& package) {
  auto text = manifest_to_pretty_json(package);
  if (!text) return std::move(text).error();
  // The pretty form has no final line feed, so one is added for the file.
  text->push_back('\n');
  if (auto error = fs::write_file_atomic(manifest_file_name(), *text)) return wrap_io_error(error);
  return Ok{};
}

Expected<nlohmann::json> manifest_to_json_value(const Package& package) {
  auto text = manifest_to_pretty_json(package);
  if (!text) return std::move(text).error();
  // The result is a plain nlohmann::json, whose objects are kept in key order rather than in the
  // text's field order.
  return parse_json(*text);
}

Expected<Package> manifest_from_json_value(const nlohmann::json& value) {
  // Through the text form so that the one reader applies its rules and messages.
  auto text = to_pretty_json(value);
  if (!text) return std::move(text).error();
  return parse_manifest(*text);
}

Status check_package_name(std::string_view name) {
  // An optional "@scope/" prefix, then one or more lower-case letters or hyphens.
  // "@my-org/left-pad" passes, while "Left", "pkg1" and the empty name fail.
  static const std::regex pattern("^(@[a-z-]+/)?[a-z-]+$");
  if (std::regex_match(name.begin(), name.end(), pattern)) return Ok{};
  return error_from_message("only allows lower cases(a-z) and hyphen(-) as the package name");
}

std::optional<std::string> bump_version(std::string_view version, VersionBump bump) {
  std::vector<std::uint32_t> numbers;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = version.find('.', start);
    // Splits on every dot, and with npos substr takes the rest of the text. The pieces are read by
    // version_piece, so unreadable pieces count as 0.
    numbers.push_back(version_piece(version.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Fewer than three pieces give no result, and pieces past the third are dropped. "1.2.3" bumped
  // by Minor gives "1.3.0", and "1.2.3-beta" bumped by Patch gives "1.2.1", since "3-beta" reads
  // as 0.
  if (numbers.size() < 3) return std::nullopt;
  std::uint32_t major = numbers[0], minor = numbers[1], patch = numbers[2];
  switch (bump) {
    case VersionBump::Patch:
      patch += 1;
      break;
    case VersionBump::Minor:
      minor += 1;
      patch = 0;
      break;
    case VersionBump::Major:
      major += 1;
      minor = 0;
      patch = 0;
      break;
  }
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace tarn::pkg
