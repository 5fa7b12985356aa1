// `ctrl config`: interactive editing of one profile or process file.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctrl/files.h"
#include "pkg/home.h"
#include "pkg/json.h"
#include "pkg/options.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/text.h"
#include "support/utf8.h"

namespace tarn::ctrl {
namespace {

// These keys become the questions for a new profile.
nlohmann::json profile_template() {
  return nlohmann::json::object({{"envPath", ""}, {"binary", "ormel"}, {"hostAlias", ""}});
}

// The default profile's keys are added on top of the base keys. A local process file drops package
// and version, so they are neither asked nor checked unless an existing file brings them back.
nlohmann::json process_template(bool global) {
  nlohmann::json object = nlohmann::json::object(
      {{"package", ""}, {"version", ""}, {"file", ""}, {"dbPath", ""}, {"args", nlohmann::json::array()}});
  const nlohmann::json defaults = pkg::default_profile_json();
  for (const auto& [key, value] : defaults.items()) object[key] = value;
  if (!global) {
    object.erase("package");
    object.erase("version");
  }
  return object;
}

// The words of `text` between runs of white space (the Unicode White_Space set).
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  // whitespace_length returning nonzero is taken as the byte length of white space at i. Any other
  // character advances by its UTF-8 length, so a multi-byte space is never split.
  std::size_t word = 0;  // where the current word starts
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t space = whitespace_length(text, i)) {
      // The guard skips runs of spaces and leading spaces: "  a  b" yields only a and b.
      if (i > word) words.emplace_back(text.substr(word, i - word));
      i += space;
      word = i;
    } else {
      i += utf8_char_at(text, i).length;
    }
  }
  // The last word has no space after it; empty or all-space text yields no words.
  if (word < text.size()) words.emplace_back(text.substr(word));
  return words;
}

// Strings are shown without quotes; other values as compact JSON, e.g. ["a","b"] for args.
std::string shown_value(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Status configure_ctrl_entry(const std::string& name, std::string_view kind, bool global) {
  // Any kind other than "profile" gets the process template.
  nlohmann::json object = kind == "profile" ? profile_template() : process_template(global);

  const Expected<std::filesystem::path> folder = mode_dir(kind, global);
  if (!folder) return folder.error();
  if (const std::error_code ec = fs::create_directories(*folder); ec) return pkg::wrap_io_error(ec);
  // For example, name dev and kind profile give dev.profile.json in the folder.
  const std::filesystem::path path = *folder / (name + "." + std::string(kind) + ".json");

  // A file that cannot be read as UTF-8 text is refused before the first question.
  if (fs::path_exists(path)) {
    Expected<nlohmann::json> parsed = read_json_file(path);
    if (!parsed) return std::move(parsed).error();
    if (parsed->is_object()) {
      // The file's values replace the template's, and keys the template lacks are kept and asked
      // too. A file whose JSON is not an object is ignored in favour of the template.
      for (auto& [key, value] : parsed->items()) object[key] = value;
    }
  }

  // nlohmann's objects keep their keys in ascending byte order, the order of the questions.
  std::vector<std::string> keys;
  // The keys are collected first, so the loop below writes through object[key] without walking the
  // object it changes.
  for (const auto& item : object.items()) keys.push_back(item.key());
  for (const std::string& key : keys) {
    nlohmann::json& value = object[key];
    const Expected<std::string> answer = pkg::prompt_line(fmt::format("{} ({}): ", key, shown_value(value)));
    if (!answer) return answer.error();
    // An empty answer keeps the shown value. For args the answer is split into words; every other
    // key stores the answer as a JSON string, whatever type it held before.
    if (!answer->empty()) {
      if (key == "args") {
        value = nlohmann::json::array();
        for (auto& word : split_words(*answer)) value.push_back(std::move(word));
      } else {
        value = *answer;
      }
    }
    // The check runs after each answer, so an empty file, package or version ends the edit at once
    // and nothing is written. Non-string values pass.
    if ((key == "file" || key == "package" || key == "version") && value.is_string() &&
        value.get_ref<const std::string&>().empty()) {
      return pkg::report_failure(kLogTarget, fmt::format("{} cannot be empty string", key));
    }
  }

  Expected<std::string> text = pkg::to_pretty_json(object);
  if (!text) return std::move(text).error();
  log::info(kLogTarget, "About to write to {}", path.string());
  log::info(kLogTarget, "\n{}", *text);

  const Expected<std::string> confirmation = pkg::prompt_line("Is this OK? (YES/no) ");
  if (!confirmation) return confirmation.error();
  // An empty answer or yes in any letter case writes the file; any other answer returns success
  // without writing.
  if (!confirmation->empty() && lower_ascii(*confirmation) != "yes") return Ok{};
  if (const std::error_code ec = fs::write_file_atomic(path, *text); ec) return pkg::wrap_io_error(ec);
  return Ok{};
}

}  // namespace tarn::ctrl
