// `ctrl config`: interactive editing of one profile or process file.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctrl/files.h"
#include "pkg/home.h"
#include "pkg/json.h"
#include "pkg/options.h"
#include "support/fs.h"
#include "support/log.h"

namespace tarn::ctrl {
namespace {

nlohmann::json profile_template() {
  return nlohmann::json::object({{"envPath", ""}, {"binary", "ormel"}, {"hostAlias", ""}});
}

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

// Decodes one UTF-8 character at `i` (the input is valid UTF-8: prompt_line checks it).
char32_t decode_at(const std::string& text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (i + length > text.size()) length = text.size() - i;
  char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return c;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (is_unicode_white_space(decode_at(text, i))) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text, start, i - start);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string shown_value(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_lower_yes(const std::string& answer) {
  if (answer.size() != 3) return false;
  std::string lower;
  for (const char c : answer) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower == "yes";
}

}  // namespace

Status configure_ctrl_entry(const std::string& name, std::string_view kind, bool global) {
  nlohmann::json object = kind == "profile" ? profile_template() : process_template(global);

  const std::filesystem::path folder = mode_dir(kind, global);
  if (const std::error_code ec = fs::create_directories(folder); ec) return pkg::wrap_io_error(ec);
  const std::filesystem::path path = folder / (name + "." + std::string(kind) + ".json");

  if (ctrl_path_exists(path)) {
    std::string text;
    if (const std::error_code ec = fs::read_file(path, text); ec) return pkg::wrap_io_error(ec);
    Expected<nlohmann::json> parsed = pkg::parse_json(text);
    if (!parsed) return std::move(parsed).error();
    if (parsed->is_object()) {
      for (auto& [key, value] : parsed->items()) object[key] = value;
    }
  }

  // nlohmann's objects keep their keys in ascending byte order, the order of the questions.
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  for (const std::string& key : keys) {
    nlohmann::json& value = object[key];
    const std::string answer = pkg::prompt_line(fmt::format("{} ({}): ", key, shown_value(value)));
    if (!answer.empty()) {
      if (key == "args") {
        value = nlohmann::json::array();
        for (auto& word : split_words(answer)) value.push_back(std::move(word));
      } else {
        value = answer;
      }
    }
    if ((key == "file" || key == "package" || key == "version") && value.is_string() &&
        value.get_ref<const std::string&>().empty()) {
      return pkg::report_failure(kLogTarget, fmt::format("{} cannot be empty string", key));
    }
  }

  Expected<std::string> text = pkg::to_pretty_json(object);
  if (!text) return std::move(text).error();
  log::info(kLogTarget, "About to write to {}", path.string());
  log::info(kLogTarget, "\n{}", *text);

  const std::string confirmation = pkg::prompt_line("Is this OK? (YES/no) ");
  if (!confirmation.empty() && !is_lower_yes(confirmation)) return Ok{};
  if (const std::error_code ec = fs::write_file_atomic(path, *text); ec) return pkg::wrap_io_error(ec);
  return Ok{};
}

}  // namespace tarn::ctrl
