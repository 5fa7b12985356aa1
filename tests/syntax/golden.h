// Golden files of the syntax suites, and the tree dump they check.
//
// A golden file holds cases, each:
//
//   === NAME
//   the source (any number of lines)
//   ---
//   the suite's printout: error texts, then the tree as `parse` prints it
//   --- dump
//   the tree as dump_tree writes it (nothing when there is no tree)
//
// Lines before the first case that start with "#" are notes. Blank lines at the end of a
// section are not part of it. With TARN_UPDATE_GOLDEN=1 in the environment, check_golden
// writes the actual outputs back into the file instead of comparing (review the diff).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/expr.h"
#include "syntax/token.h"
#include "syntax/tree_printer.h"

namespace tarn::syntax::golden {

struct GoldenCase {
  std::string name;
  std::string source;
  std::string printed;  // each line ending with "\n"
  std::string dump;
  bool has_dump = false;
};

struct GoldenFile {
  std::string notes;  // the lines before the first case
  std::vector<GoldenCase> cases;
};

inline void trim_blank_lines(std::string& section) {
  while (section.ends_with("\n\n")) section.pop_back();
  if (section == "\n") section.clear();
}

inline GoldenFile read_golden(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  GoldenFile file;
  enum { Notes, Source, Printed, Dump } part = Notes;
  std::vector<std::string> source_lines;
  auto finish_source = [&] {
    std::string& source = file.cases.back().source;
    for (size_t i = 0; i < source_lines.size(); ++i) source += (i > 0 ? "\n" : "") + source_lines[i];
    source_lines.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("=== ")) {
      if (part == Source) finish_source();
      file.cases.push_back(GoldenCase{line.substr(4), {}, {}, {}, false});
      part = Source;
    } else if (part == Notes) {
      file.notes += line + "\n";
    } else if (part == Source && line == "---") {
      finish_source();
      part = Printed;
    } else if (part == Source) {
      source_lines.push_back(line);
    } else if (part == Printed && line == "--- dump") {
      file.cases.back().has_dump = true;
      part = Dump;
    } else {
      (part == Printed ? file.cases.back().printed : file.cases.back().dump) += line + "\n";
    }
  }
  if (part == Source) finish_source();
  for (GoldenCase& c : file.cases) {
    trim_blank_lines(c.printed);
    trim_blank_lines(c.dump);
  }
  return file;
}

inline void write_golden(const std::string& path, const GoldenFile& file) {
  std::ofstream out(path);
  out << file.notes;
  for (size_t i = 0; i < file.cases.size(); ++i) {
    const GoldenCase& c = file.cases[i];
    if (i > 0) out << "\n";
    out << "=== " << c.name << "\n" << c.source << "\n---\n" << c.printed << "--- dump\n" << c.dump;
  }
}

// The outline of the tree under `node` as `parse` prints it, one line each.
inline std::vector<std::string> outline_lines(const ExprTree& tree, ExprId node, size_t depth) {
  std::vector<std::string> lines;
  print_ast_tree_lines(tree, node, depth, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

// The text of an Id node's token; nothing for every other node.
inline std::optional<std::string> id_name(const ExprTree& tree, ExprId id) {
  const auto name = tree.get_if<expr::Id>(id);
  if (!name) return std::nullopt;
  return std::string(tree.token(name->token).token.text());
}

inline std::string kind_name(ExprKind kind) {
  static constexpr const char* kNames[] = {
      "Lit",  "Nil",    "DelayedArg", "Block",  "Statement", "Error",     "Unary",
      "Binary", "Assign", "Id",       "Call",   "If",        "While",     "IfElse",
      "Try",  "Return", "Raise",      "Bracket", "DataFrame", "Matrix",   "Dict",
      "List", "Pair",   "Query",      "Fn"};
  return kNames[static_cast<size_t>(kind)];
}

inline std::string span_text(Span span) {
  return std::to_string(span.start) + ".." + std::to_string(span.end);
}

// Every node of the tree under `id`, one line each, indented by depth: its kind, its span and,
// where the node holds a token (a literal, a name, a binary operator), the token as
// token_display writes it, so that a wrong name or operator shows. A query names its sections.
inline void dump_node(const ExprTree& tree, ExprId id, size_t depth, std::string& out) {
  const Expr node = tree[id];
  out += std::string(depth, ' ') + kind_name(expr_kind(node)) + " " + span_text(expr_span(tree, id));
  auto token = [&](TokenId t) { return " " + token_display(tree.token(t).token); };
  if (const auto* lit = std::get_if<expr::Lit>(&node)) out += token(lit->token);
  if (const auto* name = std::get_if<expr::Id>(&node)) out += token(name->token);
  if (const auto* binary = std::get_if<expr::Binary>(&node)) out += token(binary->op);
  if (const auto* call = std::get_if<expr::Call>(&node)) out += " args " + span_text(call->args_span);
  const auto* query = std::get_if<expr::Query>(&node);
  if (query) out += " " + std::string(query_cmd_name(query->cmd));
  out += "\n";
  if (query) {
    const expr::QuerySections& sections = tree.sections(*query);
    auto section = [&](const char* name, std::vector<ExprId> items) {
      if (items.empty()) return;
      out += std::string(depth + 2, ' ') + name + ":\n";
      for (ExprId item : items) dump_node(tree, item, depth + 4, out);
    };
    auto list = [&](ExprList l) {
      auto items = tree.items(l);
      return std::vector<ExprId>(items.begin(), items.end());
    };
    section("op", list(sections.op));
    section("by", list(sections.by));
    section("from", {sections.from});
    section("where", list(sections.where_));
    section("limit", sections.limit ? std::vector<ExprId>{sections.limit} : std::vector<ExprId>{});
    return;
  }
  for_each_child(tree, id, [&](ExprId child) { dump_node(tree, child, depth + 2, out); });
}

inline std::string dump_tree(const ExprTree& tree) {
  std::string out;
  dump_node(tree, tree.root(), 0, out);
  return out;
}

// What one case gives: the suite's printout, and the dump when there is a tree.
struct GoldenOutput {
  std::string printed;
  std::string dump;
};

// Checks every case of the golden file at `path` against `run`, or, with TARN_UPDATE_GOLDEN
// set, writes the outputs back.
inline void check_golden(const std::string& path,
                         const std::function<GoldenOutput(const std::string& source)>& run) {
  GoldenFile file = read_golden(path);
  ASSERT_FALSE(file.cases.empty()) << path;
  const bool update = std::getenv("TARN_UPDATE_GOLDEN") != nullptr;
  for (GoldenCase& c : file.cases) {
    GoldenOutput actual = run(c.source);
    if (update) {
      c.printed = actual.printed;
      c.dump = actual.dump;
      continue;
    }
    EXPECT_EQ(actual.printed, c.printed) << "case: " << c.name << "\n" << c.source;
    EXPECT_TRUE(c.has_dump) << "case without a dump: " << c.name;
    EXPECT_EQ(actual.dump, c.dump) << "case: " << c.name << "\n" << c.source;
  }
  if (update) write_golden(path, file);
}

}  // namespace tarn::syntax::golden
