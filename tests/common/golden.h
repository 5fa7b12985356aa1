// Golden files of the syntax and formatter suites: sources with the outputs they must give.
// A file holds cases:
//
//   === NAME [TAG ...]
//   the source (any number of lines)
//   ---
//   the first output
//   --- dump
//   another output, named
//
// and one blank line after each case. Lines before the first case are notes. The tags, in
// brackets at the end of the header, tell the suite how to run the case; a header without
// brackets is all name. The source and every output are their lines, each ending with a line
// break, except that a last line ending in "\" has neither: "x\" is the text "x", and "\"
// alone the empty text.
//
// With TARN_UPDATE_GOLDEN=1 in the environment, check_golden writes the outputs it gets back
// into the file instead of comparing them (review the diff).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::golden {

struct Section {
  std::string name;  // empty for the output right after the source
  std::string text;
  friend bool operator==(const Section&, const Section&) = default;
};

struct Case {
  std::string name;
  std::vector<std::string> tags;
  int line = 0;  // of the header
  std::string source;
  std::vector<Section> sections;

  bool has_tag(std::string_view tag) const {
    for (const std::string& t : tags) {
      if (t == tag) return true;
    }
    return false;
  }
  // The text of the output `name`; null when the case has none.
  const std::string* section(std::string_view name) const {
    for (const Section& s : sections) {
      if (s.name == name) return &s.text;
    }
    return nullptr;
  }
};

struct File {
  std::string path;
  std::string notes;
  std::vector<Case> cases;
};

// A part's text from its lines, by the rule above.
inline std::string text_of_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  if (text.ends_with("\\\n")) text.resize(text.size() - 2);
  return text;
}

// The lines that give `text` back.
inline std::string lines_of_text(const std::string& text) {
  if (text.empty()) return "";
  if (text.ends_with("\n") && !text.ends_with("\\\n")) return text;
  return text + "\\\n";
}

inline File read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  File file{path, {}, {}};
  std::vector<std::string> lines;  // of the part being read
  std::string* part = nullptr;     // where those lines go
  auto finish_part = [&](bool case_ends) {
    if (part == nullptr) return;
    if (case_ends && !lines.empty() && lines.back().empty()) lines.pop_back();
    *part = text_of_lines(lines);
    lines.clear();
  };
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.starts_with("=== ")) {
      finish_part(true);
      Case c;
      c.line = number;
      std::string header = line.substr(4);
      const size_t open = header.rfind(" [");
      if (header.ends_with("]") && open != std::string::npos) {
        std::istringstream words(header.substr(open + 2, header.size() - open - 3));
        for (std::string word; words >> word;) c.tags.push_back(word);
        header.resize(open);
      }
      c.name = header;
      file.cases.push_back(std::move(c));
      part = &file.cases.back().source;
    } else if (part == nullptr) {
      file.notes += line + "\n";
    } else if (line == "---" || line.starts_with("--- ")) {
      finish_part(false);
      Case& c = file.cases.back();
      c.sections.push_back(Section{line == "---" ? "" : line.substr(4), {}});
      part = &c.sections.back().text;
    } else {
      lines.push_back(line);
    }
  }
  finish_part(true);
  return file;
}

inline void write_file(const File& file) {
  std::ofstream out(file.path, std::ios::binary);
  out << file.notes;
  for (const Case& c : file.cases) {
    out << "=== " << c.name;
    if (!c.tags.empty()) {
      out << " [";
      for (size_t i = 0; i < c.tags.size(); ++i) out << (i > 0 ? " " : "") << c.tags[i];
      out << "]";
    }
    out << "\n" << lines_of_text(c.source);
    for (const Section& s : c.sections) {
      out << (s.name.empty() ? "---" : "--- " + s.name) << "\n" << lines_of_text(s.text);
    }
    out << "\n";
  }
}

inline bool updating() { return std::getenv("TARN_UPDATE_GOLDEN") != nullptr; }

// Checks every case of the file at `path`: `run` gives the outputs of a case, which must be the
// file's, in its order. With TARN_UPDATE_GOLDEN set, writes them into the file instead.
inline void check_golden(const std::string& path,
                         const std::function<std::vector<Section>(const Case&)>& run) {
  File file = read_file(path);
  ASSERT_FALSE(file.cases.empty()) << path;
  for (Case& c : file.cases) {
    SCOPED_TRACE(path + ":" + std::to_string(c.line) + " " + c.name + "\n" + c.source);
    std::vector<Section> actual = run(c);
    if (updating()) {
      c.sections = std::move(actual);
      continue;
    }
    if (actual.size() != c.sections.size()) {
      ADD_FAILURE() << "the case has " << c.sections.size() << " outputs, the run gives "
                    << actual.size();
      continue;
    }
    for (size_t i = 0; i < actual.size(); ++i) {
      EXPECT_EQ(c.sections[i].name, actual[i].name);
      EXPECT_EQ(actual[i].text, c.sections[i].text) << "output \"" << actual[i].name << "\"";
    }
  }
  if (updating()) write_file(file);
}

}  // namespace tarn::golden
