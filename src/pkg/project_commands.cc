/*
 * Implements the pkg subcommands that need only the current directory: printing the source path,
 * creating a package interactively, raising the manifest version and removing dependencies. The
 * commands that edit tarn.json first check that it exists, load it through load_manifest, and
 * write it back whole with write_manifest. Uninstall also rebuilds the project index from the old
 * one.
 */
#include "pkg/project_commands.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include <fmt/core.h>

#include "pkg/home.h"
#include "pkg/index.h"
#include "pkg/manifest.h"
#include "pkg/package_ref.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/text.h"
#include "support/utf8.h"

namespace tarn::pkg {
namespace {

constexpr std::string_view kPackageTarget = "tarn_pkg::package";
constexpr std::string_view kRegistryTarget = "tarn_pkg::registry";

Expected<std::filesystem::path> current_dir() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::current_path(error);
  if (error) return wrap_io_error(error);
  return path;
}

Status require_manifest() {
  if (manifest_exists()) return Ok{};
  return report_failure("tarn_pkg", "tarn.json not found");
}

Status write_plain(const std::filesystem::path& path, std::string_view text) {
  // The text replaces the file through fs::write_file_atomic, and a nonzero error code from that
  // call becomes the returned Error.
  if (auto error = fs::write_file_atomic(path, text)) return wrap_io_error(error);
  return Ok{};
}

}  // namespace

Status run_adduser(const AddUser&) {
  log::info("tarn_pkg", "Create your account at the registry website");
  return Ok{};
}

Status run_path(const Path&) {
  auto dir = current_dir();
  if (!dir) return std::move(dir).error();
  // Prints the absolute path of the current directory's src folder followed by a line feed,
  // flushed at once.
  std::string text = (*dir / "src").string() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return Ok{};
}

Status run_init(const Init&) {
  auto dir = current_dir();
  if (!dir) return std::move(dir).error();
  // current_path() is absolute and normalised, so the last element is the folder's name
  // (empty only for "/").
  std::string default_name = utf8_lossy(dir->filename().string());

  auto name = prompt_line("package name: (" + default_name + ") ");
  if (!name) return std::move(name).error();
  // An empty answer takes the folder name, and the chosen name is checked before any other
  // question is asked.
  if (name->empty()) *name = default_name;
  if (auto status = check_package_name(*name); !status) return status;
  auto description = prompt_line("description: ");
  if (!description) return std::move(description).error();
  auto author = prompt_line("author: ");
  if (!author) return std::move(author).error();
  auto git = prompt_line("git repository: ");
  if (!git) return std::move(git).error();
  auto type = prompt_line("package type: (ormel) ");
  if (!type) return std::move(type).error();
  if (type->empty()) *type = "ormel";
  if (*type != "ormel" && *type != "brisel") return error_from_message("only support ormel or brisel package type");

  // The overwrite question comes only after all answers are gathered. Anything but "yes" in any
  // letter case ends the command successfully without writing.
  if (manifest_exists()) {
    auto answer = prompt_line("tarn.json already exists, overwrite: (yes/No) ");
    if (!answer) return std::move(answer).error();
    if (lower_ascii(*answer) != "yes") return Ok{};
  }

  Package package;
  package.name = *name;
  package.version = "0.0.1";
  package.description = *description;
  package.author = *author;
  package.repository = Repository{"git", *git};
  package.type = *type;
  auto text = manifest_to_pretty_json(package);
  if (!text) return std::move(text).error();
  log::info(kPackageTarget, "About to write to {}", manifest_file_name());
  log::info(kPackageTarget, "\n{}", *text);

  auto confirm = prompt_line("Is this OK? (YES/no) ");
  if (!confirm) return std::move(confirm).error();
  // Here an empty answer counts as yes, while any text other than "yes" (case ignored) cancels
  // without error.
  if (!confirm->empty() && lower_ascii(*confirm) != "yes") return Ok{};

  // The four outputs are made in order and each failure returns at once, so files already written
  // stay in place. README.md and the index file get fresh contents.
  if (auto status = write_manifest(package); !status) return status;
  if (auto status = write_plain("README.md", "# " + package.name + "\n\n- author: " + package.author + "\n");
      !status) {
    return status;
  }
  if (auto status = write_plain(project_index_file_name(), "{}"); !status) return status;
  if (auto error = fs::create_directories("src")) return wrap_io_error(error);
  return Ok{};
}

Status run_version(const Version& args) {
  if (auto present = require_manifest(); !present) return present;
  auto package = load_manifest();
  if (!package) return std::move(package).error();
  log::info(kPackageTarget, "roll up version");
  log::info(kPackageTarget, "from - {}", package->version);
  // Example: "1.2.3" with a minor bump becomes "1.3.0". A version like "1.2" yields nothing, and
  // the command fails without writing.
  std::optional<std::string> next = bump_version(package->version, args.bump);
  if (!next) {
    return error_from_message("version '" + package->version +
                              "' needs three dot-separated parts (major.minor.patch)");
  }
  package->version = *next;
  log::info(kPackageTarget, "to   - {}", package->version);
  return write_manifest(*package);
}

Status run_uninstall(const Uninstall& args) {
  if (auto present = require_manifest(); !present) return present;
  auto package = load_manifest();
  if (!package) return std::move(package).error();
  auto manifest = manifest_to_json_value(*package);
  if (!manifest) return std::move(manifest).error();
  PackageIndex old_index = load_project_index();

  // Dependencies are edited on the JSON form of the manifest, which is turned back into a Package
  // before it is written.
  nlohmann::json& dependencies = (*manifest)["dependencies"];
  // A name that is no dependency does not stop the others, but the command still fails.
  std::optional<Error> missing;
  for (const std::string& text : args.packages) {
    auto pkg_ref = parse_package_spec(text);
    // An unparsable reference stops the command before any file is written.
    if (!pkg_ref) return std::move(pkg_ref).error();
    std::string key = pkg_ref->scope + pkg_ref->name;
    if (dependencies.contains(key)) {
      log::info(kRegistryTarget, "remove {} from dependencies", key);
      dependencies.erase(key);
    } else {
      // Each miss overwrites missing, so the error returned at the end is the last one met.
      missing = report_failure(kRegistryTarget, fmt::format("'{}' not found in dependencies", key));
    }
  }

  // The new index keeps only the remaining dependencies that the old index knows. For each of them
  // it also takes what collect_index_dependencies gathers from the old index.
  PackageIndex index;
  for (const auto& item : dependencies.items()) {
    auto entry = old_index.find(item.key());
    if (entry == old_index.end()) continue;
    index.insert_or_assign(item.key(), entry->second);
    collect_index_dependencies(old_index, item.key(), index);
  }

  auto updated = manifest_from_json_value(*manifest);
  if (!updated) return std::move(updated).error();
  if (auto status = write_manifest(*updated); !status) return status;
  if (auto status = write_project_index(index); !status) return status;
  // Example: with dependencies a and b, "uninstall a c" removes a and writes both files, then
  // returns the error for c.
  if (missing) return std::move(*missing);
  return Ok{};
}

}  // namespace tarn::pkg
