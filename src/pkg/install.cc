/*
 * Installs registry packages into the tool home and keeps the manifest and both package indexes in
 * step. install loads the manifest and indexes and runs install_package for each named package,
 * then for manifest dependencies that are not yet installed; it writes everything back only when
 * all of them succeeded. install_package walks the dependency tree depth-first with an explicit
 * stack. enter_package fetches, checks and records a package's document and lists its
 * dependencies. finish_package unpacks that package's archive only after all of its dependencies
 * are finished. The growth of the global index carries the per-install package limit across the
 * named packages.
 */
#include "pkg/install.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "pkg/download.h"
#include "pkg/home.h"
#include "pkg/json.h"
#include "pkg/manifest.h"
#include "pkg/registry.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/quote.h"

namespace tarn::pkg {
namespace {

constexpr std::string_view kTarget = "tarn_pkg::registry";

// One leading '+' is skipped; an empty piece, any other non-digit or a value past 32 bits gives 0.
// Example: "+7" gives 7, and "3-rc1" gives 0.
std::uint32_t version_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The check runs after each digit, while value is still at most 4294967295 * 10 + 9, which
    // fits in 64 bits.
    if (value > 0xFFFFFFFFu) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<std::uint32_t> version_triple(std::string_view version) {
  std::vector<std::uint32_t> triple(3, 0);
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = version.find('.');
    triple[i] = version_piece(version.substr(0, dot));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return triple;
}


const nlohmann::json* dependencies_of(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return nullptr;
  auto it = manifest.find("dependencies");
  // The pointer refers into `manifest` and stays valid only until the manifest is changed.
  return it != manifest.end() && it->is_object() ? &*it : nullptr;
}

// Unpacks into a fresh folder beside the version folder and swaps it in only when the whole
// archive unpacked, so a failed unpack never leaves a half-written version behind.
Status unpack_version(const std::filesystem::path& archive, const std::filesystem::path& version_folder) {
  std::filesystem::path parent = version_folder.parent_path();
  if (auto made = fs::create_directories(parent)) return wrap_io_error(made);
  // Example: for version 1.2.0 the staging folder is ".1.2.0.unpack-" plus six characters chosen
  // by mkdtemp. It sits hidden in the package folder, on the same file system, so the rename below
  // can move it.
  std::string pattern = (parent / ("." + version_folder.filename().string() + ".unpack-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return wrap_io_error(errno);
  std::filesystem::path staging = pattern;
  std::error_code ignored;
  // mkdtemp makes the folder private; the version folder is an ordinary folder (0777 minus
  // the umask) that other readers of the tool home can list.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::chmod(staging.c_str(), 0777 & ~mask) != 0) {
    int code = errno;
    std::filesystem::remove_all(staging, ignored);
    return wrap_io_error(code);
  }

  if (auto unpacked = unpack_archive(archive, staging); !unpacked) {
    std::filesystem::remove_all(staging, ignored);
    return unpacked;
  }
  std::error_code error;
  auto status = std::filesystem::symlink_status(version_folder, error);
  // An existing version folder, or a link of that name, is removed first, since rename cannot
  // replace a folder that is not empty; each failure path also removes the staging folder.
  if (!error && std::filesystem::exists(status)) {
    std::filesystem::remove_all(version_folder, error);
    if (error) {
      std::filesystem::remove_all(staging, ignored);
      return wrap_io_error(error);
    }
  }
  std::filesystem::rename(staging, version_folder, error);
  if (error) {
    std::filesystem::remove_all(staging, ignored);
    return wrap_io_error(error);
  }
  return Ok{};
}

Status update_latest_link(const std::filesystem::path& latest, const std::string& version) {
  std::error_code error;
  auto status = std::filesystem::symlink_status(latest, error);
  if (!error && std::filesystem::exists(status)) {
    std::error_code ignored;
    // remove handles files, links and empty folders, and remove_all covers a folder that is not
    // empty. Errors are dropped here and show up from create_symlink if the name is still taken.
    if (!std::filesystem::remove(latest, ignored)) std::filesystem::remove_all(latest, ignored);
  }
  log::info(kTarget, "update latest link to {}", version);
  // The link target is the bare version name, so latest resolves inside the package folder
  // wherever the tool home is.
  std::filesystem::create_symlink(version, latest, error);
  if (error) return wrap_io_error(error);
  return Ok{};
}

}  // namespace

bool is_newer_version(std::string_view candidate, std::string_view current) {
  // The vectors compare piece by piece, so "1.10.0" is newer than "1.9.0"; versions whose pieces
  // all read as 0 compare equal.
  return version_triple(candidate) > version_triple(current);
}

namespace {

// A package that has been fetched and recorded, waiting for its dependencies to be installed
// before its own archive is unpacked.
struct PendingInstall {
  nlohmann::json document;
  std::string name;
  std::string version;
  bool force = false;
  std::vector<std::string> dependencies;  // "name@version" texts in ascending order of the names
  // Index of the next entry in dependencies to enter; once it reaches the end, the package is
  // finished.
  std::size_t next_dependency = 0;
};

// Everything before the dependencies: fetch, check and record the document. Nothing comes
// back when the package needs no further work (skipped as outdated, or already installed).
Expected<std::optional<PendingInstall>> enter_package(std::string_view spec_text, const InstallOptions& options,
                                                      PackageIndex& project_index, PackageIndex& global_index,
                                                      nlohmann::json& manifest) {
  const bool dependency = options.dependency;
  const bool global = options.global;
  const bool force = options.force;
  // Dependency specs are made from a registry's document: texts from there are escaped.
  if (dependency) log::info(kTarget, "installing dependency package '{}'", escape_controls(spec_text));
  else log::info(kTarget, "installing package '{}'", escape_controls(spec_text));

  auto document = fetch_version_document(spec_text);
  if (!document) return std::move(document).error();
  auto requested = parse_package_spec(spec_text);
  if (!requested) return std::move(requested).error();
  // The document's name and version become folder names, so they must be what was asked for.
  auto identity = version_identity(*document, &*requested);
  if (!identity) return std::move(identity).error();
  const std::string name = identity->full_name();
  const std::string version = identity->pkg_ref.version;
  const std::string install_key = name + "@" + version;
  // The indexes hold each document one level below their own, and must stay readable.
  if (json_depth(*document) >= kMaxJsonDepth) {
    return error_from_message(fmt::format("the document of '{}' nests deeper than {} levels and cannot be kept in "
                                          "the package index",
                                          install_key, kMaxJsonDepth - 1));
  }

  // Only a package named on the command line of a project install goes into the manifest, as name
  // to exact version, replacing any version recorded there.
  if (!dependency && !global) {
    if (!manifest.is_object()) manifest = nlohmann::json::object();
    if (!manifest.contains("dependencies") || !manifest["dependencies"].is_object()) {
      manifest["dependencies"] = nlohmann::json::object();
    }
    manifest["dependencies"][name] = version;
  }

  if (!global) {
    auto current = project_index.find(name);
    if (current != project_index.end()) {
      std::string current_version =
          current->second.is_object() && current->second.contains("version")
              ? text_or_empty(current->second["version"])
              : std::string();
      // A package named on the command line always finds its name in the manifest, added just
      // above, so it replaces the recorded version. A dependency replaces it when the manifest
      // names it or when it is newer. Example: with 1.4.0 recorded, a dependency at 1.3.9 that the
      // manifest does not name is skipped, and nothing more happens.
      if (current_version != version) {
        log::info(kTarget, "current '{}@{}' exists", name, escape_controls(current_version));
        const nlohmann::json* wanted = dependencies_of(manifest);
        if (wanted != nullptr && wanted->contains(name)) {
          log::warn(kTarget, "{} is a dependency, force to use version {}", name,
                    escape_controls(text_or_empty(wanted->at(name))));
        } else if (is_newer_version(version, current_version)) {
          log::warn(kTarget, "use newer '{}@{}'", name, version);
        } else {
          log::warn(kTarget, "skip outdated '{}@{}'", name, version);
          return std::optional<PendingInstall>();
        }
      }
    }
    log::info(kTarget, "updating dependencies");
    // The project entry is replaced even when the package turns out to be installed already below.
    project_index[name] = *document;
  }

  // An installed name@version is not entered again unless forced, so its dependencies are not
  // walked either.
  if (global_index.count(install_key) != 0 && !force) {
    if (project_index.count(name) != 0) log::info(kTarget, "{} is already installed in tarn root", install_key);
    return std::optional<PendingInstall>();
  }
  // The document is recorded before its archive is fetched; the indexes reach disk only when the
  // whole install succeeds.
  global_index[install_key] = *document;

  PendingInstall pending{*document, name, version, force, {}, 0};
  if (auto deps = document->find("dependencies"); deps != document->end() && deps->is_object()) {
    // nlohmann objects iterate in key order, which gives the ascending order of the names; each
    // version passes through text_or_empty.
    for (const auto& [dep_name, dep_version] : deps->items()) {
      pending.dependencies.push_back(dep_name + "@" + text_or_empty(dep_version));
    }
  }
  return std::optional<PendingInstall>(std::move(pending));
}

// Everything after the dependencies: fetch, unpack and link the package's own archive.
Status finish_package(const PendingInstall& package) {
  auto archive = download_tarball(package.document, package.force);
  if (!archive) return std::move(archive).error();
  auto home = tarn_home_dir();
  if (!home) return std::move(home).error();
  std::filesystem::path package_folder = *home / package.name;
  // The version folder is swapped in before latest moves, so latest never points at a
  // half-unpacked version.
  if (auto unpacked = unpack_version(*archive, package_folder / package.version); !unpacked) return unpacked;
  if (auto linked = update_latest_link(package_folder / "latest", package.version); !linked) return linked;
  log::info(kTarget, "installed {}@{}", package.name, package.version);
  return Ok{};
}

}  // namespace

Status install_package(std::string_view spec_text, const InstallOptions& options, PackageIndex& project_index,
                       PackageIndex& global_index, nlohmann::json& manifest) {
  // Depth-first: a package is finished only after all of its dependencies are.
  std::vector<PendingInstall> pending;
  // Counts the packages this call enters; packages_before adds those of earlier calls in the same
  // command, so the limit covers the whole install.
  std::size_t entered = 0;
  auto enter = [&](std::string_view text, const InstallOptions& how) -> Status {
    auto package = enter_package(text, how, project_index, global_index, manifest);
    if (!package) return std::move(package).error();
    if (!*package) return Ok{};
    // Only packages that need work count. Example: with max_packages 3 and packages_before 1, the
    // third package entered gives 1 + 3 = 4, and the install stops.
    if (options.packages_before + ++entered > options.max_packages) {
      return error_from_message(fmt::format("installing '{}' goes past {} packages in one install; stopped",
                                            escape_controls(spec_text), options.max_packages));
    }
    pending.push_back(std::move(**package));
    return Ok{};
  };

  if (auto entered_first = enter(spec_text, options); !entered_first) return entered_first;
  while (!pending.empty()) {
    // `top` is not used after enter, since push_back may move the vector's elements.
    PendingInstall& top = pending.back();
    if (top.next_dependency < top.dependencies.size()) {
      // Dependencies are entered one at a time, and each dependency's whole subtree finishes
      // before its next sibling is entered.
      std::string dependency = top.dependencies[top.next_dependency++];
      // Dependencies keep the mode and the limit but not force, so only the named package is
      // installed again over an existing global entry.
      InstallOptions how{.dependency = true,
                         .global = options.global,
                         .max_packages = options.max_packages,
                         .packages_before = options.packages_before};
      if (auto entered_next = enter(dependency, how); !entered_next) return entered_next;
      continue;
    }
    // Any failure returns at once and leaves the rest of the stack unfinished; the caller then
    // writes nothing.
    if (auto finished = finish_package(top); !finished) return finished;
    pending.pop_back();
  }
  return Ok{};
}

Status install(const Install& args) {
  // Every package an install brings in gets an entry of its own in the global index, so the
  // growth of the index counts them for the package limit.
  std::size_t index_size_at_start = 0;
  auto counted = [&](InstallOptions options, const PackageIndex& global_index) {
    // Example: with 5 entries at the start and 8 after the first named package, the second starts
    // with packages_before 3. min keeps the subtraction from wrapping.
    options.packages_before = global_index.size() - std::min(global_index.size(), index_size_at_start);
    return options;
  };

  if (args.global) {
    // Global mode has no project: the project index and manifest here start empty and are never
    // written, so only the global index changes.
    PackageIndex project_index;
    auto loaded = load_global_index();
    if (!loaded) return std::move(loaded).error();
    PackageIndex global_index = std::move(loaded).value();
    index_size_at_start = global_index.size();
    nlohmann::json manifest;
    // Packages named on the command line are not dependencies of anything, in either mode.
    const InstallOptions options{.global = true, .force = args.force};
    for (const auto& pkg_ref : args.packages) {
      if (auto done = install_package(pkg_ref, counted(options, global_index), project_index, global_index, manifest);
          !done) {
        return done;
      }
    }
    // Written only after every named package succeeded.
    return write_global_index(global_index);
  }

  if (!manifest_exists()) {
    return report_failure("tarn_pkg", "tarn.json not found, use 'tarn pkg init' to init the package first");
  }
  auto package = load_manifest();
  if (!package) return std::move(package).error();
  // enter_package edits the manifest as JSON, and it is turned back into a manifest before it is
  // written.
  auto manifest_value = manifest_to_json_value(*package);
  if (!manifest_value) return std::move(manifest_value).error();
  nlohmann::json manifest = std::move(manifest_value).value();
  PackageIndex project_index = load_project_index();
  auto loaded = load_global_index();
  if (!loaded) return std::move(loaded).error();
  PackageIndex global_index = std::move(loaded).value();
  index_size_at_start = global_index.size();

  for (const auto& pkg_ref : args.packages) {
    if (auto done = install_package(pkg_ref, counted({.force = args.force}, global_index), project_index,
                                    global_index, manifest);
        !done) {
      return done;
    }
  }

  std::vector<std::string> missing;
  if (const nlohmann::json* wanted = dependencies_of(manifest)) {
    for (const auto& [name, value] : wanted->items()) {
      std::string version = text_or_empty(value);
      auto entry = project_index.find(name);
      const std::string* recorded_version =
          entry != project_index.end() ? string_member(entry->second, "version") : nullptr;
      // A dependency counts as installed only when the project index records the same version and
      // the global index holds name@version.
      const bool recorded = recorded_version != nullptr && *recorded_version == version;
      if (recorded && global_index.count(name + "@" + version) != 0) continue;
      missing.push_back(name + "@" + version);
    }
  }
  // Every missing package is warned about before any of them is installed.
  for (const auto& pkg_ref : missing) log::warn(kTarget, "missing '{}'", escape_controls(pkg_ref));
  for (const auto& pkg_ref : missing) {
    // These are installed as dependencies, so the manifest is not written to again.
    if (auto done =
            install_package(pkg_ref, counted({.dependency = true}, global_index), project_index, global_index, manifest);
        !done) {
      return done;
    }
  }

  auto updated = manifest_from_json_value(manifest);
  if (!updated) return std::move(updated).error();
  // The manifest is written first, then the project index, then the global index; a failure stops
  // the later writes.
  if (auto written = write_manifest(*updated); !written) return written;
  if (auto written = write_project_index(project_index); !written) return written;
  return write_global_index(global_index);
}

}  // namespace tarn::pkg
