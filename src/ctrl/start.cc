// `ctrl start`: run the language runtime through `sh -c` and take over its exit status.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "ctrl/command_text.h"
#include "ctrl/files.h"
#include "pkg/home.h"
#include "pkg/json.h"
#include "pkg/options.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/process.h"

// The environment handed unchanged to the shell child; POSIX requires the program to declare this
// variable itself.
extern char** environ;

namespace tarn::ctrl {
namespace {

// Starts `sh -c text` with the inherited streams, environment and folder, and SIGPIPE and
// SIGXFSZ at their default action (this process ignores them). Returns the child's id or the
// errno.
Expected<pid_t> spawn_shell(const std::string& text) {
  posix_spawnattr_t attributes;
  if (const int rc = posix_spawnattr_init(&attributes); rc != 0) return pkg::wrap_io_error(rc);
  sigset_t defaults;
  sigemptyset(&defaults);
  // The set only takes effect through POSIX_SPAWN_SETSIGDEF below: without that flag the child
  // would keep this process's ignored dispositions, since ignored signals stay ignored across
  // exec.
  add_failed_write_signals(defaults);
  int rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Each step runs only while the previous one returned 0, so rc ends up holding the first
  // failure.
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  if (rc == 0) {
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(text.c_str()), nullptr};
    // posix_spawnp searches PATH for "sh" and reports failure as its return value rather than
    // through errno.
    rc = posix_spawnp(&child, "sh", nullptr, &attributes, argv, environ);
  }
  // Reached on success and failure alike once init succeeded, so the attributes are always
  // released.
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return pkg::wrap_io_error(rc);
  return child;
}

// The shell text is a C string: a NUL byte inside a value would cut it short, so that what
// runs differs from what is logged. Every string `start` reads from the file is checked.
Status refuse_nul_bytes(const nlohmann::json& object, const std::vector<std::string>& keys,
                        const std::filesystem::path& path) {
  // A value that is not an object has no keys to look up and passes.
  if (!object.is_object()) return Ok{};
  for (const std::string& key : keys) {
    const auto found = object.find(key);
    if (found == object.end()) continue;
    bool has_nul = false;
    if (found->is_string()) {
      // std::string keeps its length apart from its contents, so an embedded NUL is found here
      // even though c_str() would stop at it.
      has_nul = found->get_ref<const std::string&>().find('\0') != std::string::npos;
    } else if (found->is_array()) {
      // Only string elements are checked; other element types, nested arrays included, are passed
      // over.
      for (const auto& element : *found) {
        if (element.is_string() && element.get_ref<const std::string&>().find('\0') != std::string::npos) {
          has_nul = true;
        }
      }
    }
    if (has_nul) {
      return pkg::error_from_message(fmt::format("the value of '{}' in {} holds a NUL byte", key, path.string()));
    }
  }
  return Ok{};
}

}  // namespace

Expected<int> start_runtime(const std::string& profile, const std::string& process, const std::optional<std::string>& label,
                     const std::optional<std::string>& kargs, bool debug, bool global) {
  // A profile of the same name in the tool home stands in for a missing local one, so both
  // modes need the tool home.
  const Expected<std::filesystem::path> global_profile_folder = mode_dir("profile", true);
  if (!global_profile_folder) return global_profile_folder.error();
  const Expected<std::filesystem::path> process_folder = mode_dir("process", global);
  if (!process_folder) return process_folder.error();

  const std::string profile_file = profile + ".profile.json";
  const std::filesystem::path local_profile = *mode_dir("profile", false) / profile_file;
  const std::filesystem::path global_profile = *global_profile_folder / profile_file;
  const std::filesystem::path process_path = *process_folder / (process + ".process.json");

  std::filesystem::path profile_path;
  // Local mode tries the project's profile first, then the tool home's. For example, "dev" with no
  // local dev.profile.json falls back to the global one; global mode never looks at the local
  // folder.
  if (!global && fs::path_exists(local_profile)) {
    profile_path = local_profile;
  } else if (fs::path_exists(global_profile)) {
    profile_path = global_profile;
  } else {
    // The message names the file of the requested mode, although both may be missing in local
    // mode.
    return pkg::error_from_message(
        fmt::format("No such file - {}", (global ? global_profile : local_profile).string()));
  }
  Expected<nlohmann::json> profile_object = read_json_file(profile_path);
  if (!profile_object) return std::move(profile_object).error();
  if (auto clean = refuse_nul_bytes(*profile_object, {"binary", "envPath"}, profile_path); !clean) return clean.error();

  if (!fs::path_exists(process_path)) {
    return pkg::error_from_message(fmt::format("No such file - {}", process_path.string()));
  }
  Expected<nlohmann::json> process_object = read_json_file(process_path);
  if (!process_object) return std::move(process_object).error();
  std::vector<std::string> process_keys = {"package", "version", "file"};
  // Every runtime option name is checked too, since the process object is handed to
  // build_runtime_args and its values can reach the command text.
  for (const auto& row : pkg::runtime_option_table) process_keys.emplace_back(row.long_name);
  if (auto clean = refuse_nul_bytes(*process_object, process_keys, process_path); !clean) return clean.error();

  std::filesystem::path work_folder;
  if (global) {
    const Expected<std::filesystem::path> home = pkg::tarn_home_dir();
    if (!home) return home.error();
    work_folder = *home / pkg::string_or_empty(*process_object, "package") / pkg::string_or_empty(*process_object, "version");
    if (!fs::path_exists(work_folder)) {
      return pkg::error_from_message(fmt::format("No such folder - {}", work_folder.string()));
    }
    std::error_code ec;
    // Changes this process's current folder, which the spawned shell then inherits as its working
    // folder.
    std::filesystem::current_path(work_folder, ec);
    if (ec) return pkg::wrap_io_error(ec);
  } else {
    std::error_code ec;
    work_folder = std::filesystem::current_path(ec);
    if (ec) return pkg::wrap_io_error(ec);
  }

  std::string file = pkg::string_or_empty(*process_object, "file");
  // Drops one leading "src/" so it is not doubled: "src/main.x" becomes work_folder/src/main.x.
  if (file.rfind("src/", 0) == 0) file.erase(0, 4);
  const std::filesystem::path entry_file = work_folder / "src" / file;

  const std::vector<std::string> args =
      build_runtime_args(*process_object, pkg::default_profile_json(), kargs, label, debug, entry_file);
  Expected<std::string> text = build_command_text(*profile_object, args);
  if (!text) return std::move(text).error();

  log::info(kLogTarget, "starting {}", *text);
  // Flushes every C stdio stream so buffered output, the log line above included, is written
  // before the child writes to the shared streams.
  std::fflush(nullptr);
  Expected<pid_t> child = spawn_shell(*text);
  if (!child) return std::move(child).error();

  int status = 0;
  // Retried when a signal interrupts the wait; any other error ends the start without reaping the
  // child.
  while (::waitpid(*child, &status, 0) < 0) {
    if (errno != EINTR) return pkg::wrap_io_error(errno);
  }
  // Without WUNTRACED waitpid returns only on termination: exit 3 gives 3, while death by a signal
  // such as SIGTERM gives 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace tarn::ctrl
