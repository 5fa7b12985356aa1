/*
 * Reads and writes the package indexes, JSON objects that map a package key to its version
 * document, and walks the dependencies recorded in them. Loading forgives every problem by
 * starting from an empty index. Writing serializes first, copies an unreadable old file aside
 * through back_up_malformed, and only then replaces the file atomically. The project index lives
 * in the current directory, and the global one sits under the home directory that tarn_home_dir
 * gives.
 */
#include "pkg/index.h"

#include "pkg/home.h"
#include "pkg/json.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/utf8.h"

namespace tarn::pkg {
namespace {

PackageIndex load_index_file(const std::filesystem::path& path) {
  // Every failure, from a missing file to text that is not an object, gives an empty index without
  // a message; the next write keeps such a file through back_up_malformed.
  if (!fs::path_exists(path)) return {};
  auto text = read_text_file(path);
  if (!text) return {};
  auto index = read_package_index(*text);
  if (!index) return {};
  return std::move(*index);
}

// Keeps a copy of an index file that would otherwise be lost because it does not parse.
void back_up_malformed(const std::filesystem::path& path) {
  std::string bytes;
  if (fs::read_file(path, bytes)) return;  // missing or unreadable: nothing to keep
  // Invalid UTF-8, or anything read_package_index rejects, counts as malformed and is copied.
  if (valid_utf8(bytes) && read_package_index(bytes)) return;
  std::filesystem::path backup = path;
  backup += ".bak";
  // The first free name wins: with .bak and .bak.1 taken, the copy goes to .bak.2. A symlink of
  // that name, even a dangling one, counts as taken.
  for (int n = 1; fs::path_exists(backup) || std::filesystem::is_symlink(backup); ++n) {
    backup = path;
    backup += ".bak." + std::to_string(n);
  }
  if (auto error = fs::write_file_atomic(backup, bytes, 0600)) {
    log::warn("tarn_pkg::registry", "{} is not a valid package index and could not be copied to {}: {}",
              quote_path(path), quote_path(backup), os_error_message(error.value()));
    return;
  }
  log::warn("tarn_pkg::registry", "{} is not a valid package index; its old contents are kept in {}",
            quote_path(path), quote_path(backup));
}

Status write_index_file(const std::filesystem::path& path, const PackageIndex& index) {
  // Serializing first means a value that cannot be written leaves the old file untouched and
  // without a backup.
  auto text = index_to_pretty_json(index);
  if (!text) return std::move(text).error();
  back_up_malformed(path);
  if (auto error = fs::write_file_atomic(path, *text)) return wrap_io_error(error);
  return Ok{};
}

Expected<std::filesystem::path> global_index_path() {
  auto home = tarn_home_dir();
  if (!home) return std::move(home).error();
  return *home / ".index";
}

}  // namespace

std::string project_index_file_name() { return "tarn_index.json"; }

Expected<PackageIndex> read_package_index(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::move(value).error();
  if (!value->is_object()) {
    // The text has already parsed, so it is parsed again as a node for invalid_type_error, which
    // reports it as not being a map.
    auto node = parse_json_node(text);
    return invalid_type_error(*node, "a map");
  }
  PackageIndex index;
  // Documents are moved out of the parsed value, which is not used afterwards.
  for (auto& [key, document] : value->items()) index.emplace(key, std::move(document));
  return index;
}

PackageIndex load_project_index() { return load_index_file(project_index_file_name()); }

Expected<PackageIndex> load_global_index() {
  auto path = global_index_path();
  if (!path) return std::move(path).error();
  return load_index_file(*path);
}

Expected<std::string> index_to_pretty_json(const PackageIndex& index) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, document] : index) out[key] = document;
  return to_pretty_json(out);
}

Status write_project_index(const PackageIndex& index) {
  return write_index_file(project_index_file_name(), index);
}

Status write_global_index(const PackageIndex& index) {
  auto path = global_index_path();
  if (!path) return std::move(path).error();
  return write_index_file(*path, index);
}

void collect_index_dependencies(const PackageIndex& index, const std::string& name, PackageIndex& result) {
  // What ends up in `result` is everything reachable through one or more dependency edges;
  // an explicit stack keeps long chains off the call stack.
  std::vector<std::string> pending{name};
  // A name is pushed only when it is first added to result, so cycles end and each reachable
  // package is expanded once. Names already in result when the call starts are not followed, and
  // names missing from the index are skipped.
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    auto entry = index.find(current);
    if (entry == index.end()) continue;
    auto dependencies = entry->second.find("dependencies");
    // A document without a dependencies object adds nothing.
    if (dependencies == entry->second.end() || !dependencies->is_object()) continue;
    for (const auto& item : dependencies->items()) {
      const std::string& key = item.key();
      if (result.contains(key)) continue;
      auto found = index.find(key);
      if (found == index.end()) continue;
      result.emplace(key, found->second);
      pending.push_back(key);
    }
  }
}

}  // namespace tarn::pkg
