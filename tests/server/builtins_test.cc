/*
 * Checks the built-in function table in three ways: its raw text, the signatures parsed from it,
 * and the labels a fresh analyzer shows for them. The raw text is a header line "name:display"
 * followed by one "name:function(...){}" row per built-in. TableShape and NamesInTableOrder read
 * that text through table_lines. The other tests go through builtin_signatures, or through the
 * system document that analyzer_new creates, looking labels up with signature_of. The last test
 * pins that a new analyzer holds that one document and nothing else.
 */
#include "server/analysis/builtins.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/analysis/analyzer.h"

namespace tarn::server {
namespace {

// Splits the table on '\n' and keeps no breaks. The table ends in '\n', so the last step removes
// end + 1 and leaves rest empty, adding no empty trailing line. A piece with no break after it
// would still be kept: find gives npos, substr takes the rest and remove_prefix drops all of it.
std::vector<std::string> table_lines() {
  std::vector<std::string> lines;
  std::string_view rest = builtin_function_list();
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return lines;
}

TEST(Builtins, TableShape) {
  const std::string_view table = builtin_function_list();
  // The exact byte size and the 273 lines below (one header plus 272 rows) pin the table as a
  // whole, so any added, dropped or edited row fails here.
  EXPECT_EQ(table.size(), 8417u);
  EXPECT_TRUE(table.ends_with("\n"));
  // With no CR anywhere, splitting on LF alone leaves no stray CR at the end of a line.
  EXPECT_EQ(table.find('\r'), std::string_view::npos);
  const std::vector<std::string> lines = table_lines();
  ASSERT_EQ(lines.size(), 273u);
  EXPECT_EQ(lines.front(), "name:display");
  // Index 0 is the header, so the row checks start at 1.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    // Only the nine characters after the first colon are compared, so every row must read name,
    // colon, then exactly "function(".
    EXPECT_EQ(line.substr(colon + 1, 9), "function(") << line;
    EXPECT_TRUE(line.ends_with("){}")) << line;
  }
}

TEST(Builtins, NamesInTableOrder) {
  // The expected names run in ascending byte order, so the table itself must keep its rows in that
  // order.
  const std::vector<std::string> expected = {
      "!", "!=", "#", "$", "&", "*", "+", "++", "-", ".", ".broker.eod", ".broker.list",
      ".broker.publish", ".broker.subscribe", ".broker.subscribeFiltered", ".broker.unsubscribe",
      ".broker.validateSeq", ".broker.validateSeqStrict", ".fn.delete", ".fn.select",
      ".fn.update", ".handle.close", ".handle.connect", ".handle.exists", ".handle.fsync",
      ".handle.list", ".handle.onDisconnected", ".handle.open", ".handle.reply",
      ".handle.rotate", ".handle.subscribing", ".job.activate", ".job.add", ".job.addAfter",
      ".job.addAtTime", ".job.clear", ".job.deactivate", ".job.get", ".job.list", ".log.debug",
      ".log.error", ".log.info", ".log.warn", ".os.getenv", ".os.glob", ".os.mem", ".os.pid",
      ".os.seed", ".os.setenv", ".os.sleep", ".os.syntax", ".os.system", ".os.version", "/",
      "<", "<=", "=", ">", ">=", "?", "@", "^", "_", "abs", "acos", "acosh", "aj", "all",
      "anti", "any", "as", "asc", "asin", "asinh", "assert", "atan", "atanh", "bfill",
      "bottom", "cbrt", "ccount", "ceil", "cj", "clip", "cmax", "cmin", "col", "collect",
      "cols", "concat", "console", "corr", "cos", "cosh", "cot", "count", "cov0", "cov1",
      "cprod", "cross", "csum", "del", "desc", "describe", "diff", "differ", "div", "drain",
      "each", "emean", "enlist", "equal", "estd", "eval", "evalc", "evali", "evar", "exists",
      "exit", "exp", "explode", "extend", "fail", "fby", "fill", "filter", "first", "fj",
      "flag", "flatten", "flip", "floor", "get", "hash", "hdel", "hstack", "ij", "import",
      "in", "insert", "interp", "intersect", "inv", "join", "key", "kurtosis", "last", "like",
      "list", "lit", "lj", "ln", "load", "local", "log", "log10", "log1p", "lowercase",
      "match", "max", "mean", "median", "min", "mmax", "mmean", "mmedian", "mmin", "mod",
      "mode", "mquantile", "mskew", "mstd0", "mstd1", "msum", "mvar0", "mvar1", "neg", "next",
      "not", "now", "null", "over", "pad", "par", "parallel", "pc", "pivot", "pow", "prev",
      "prod", "quantile", "range", "rank", "rbin", "rcsv", "rdatabase", "replace", "replay",
      "replay_q", "reshape", "reverse", "rexcel", "rjson", "rotate", "round", "rparquet",
      "rtxt", "scan", "schema", "semi", "set", "shift", "show", "shuffle", "sign", "sin",
      "sinh", "skew", "split", "sqrt", "ss", "ssr", "std0", "std1", "sub_q", "sum", "tables",
      "tan", "tanh", "tick", "timeit", "tock", "today", "top", "transpose", "trim", "trime",
      "trims", "type", "tz", "uc", "union", "unique", "unpivot", "uppercase", "upsert", "utc",
      "value", "var0", "var1", "vstack", "wbin", "wcsv", "wdatabase", "wexcel", "when",
      "within", "wj", "wjson", "wmean", "wpar", "wparc", "wparquet", "wsum", "wtxt", "xasc",
      "xbar", "xdesc", "xrename", "xreorder", "|", "~"};
  // One name per row after the header, matching the 273 lines counted in TableShape.
  ASSERT_EQ(expected.size(), 272u);
  const std::vector<std::string> lines = table_lines();
  std::vector<std::string> names;
  // The name is everything before the first colon of a row.
  for (size_t i = 1; i < lines.size(); ++i) names.push_back(lines[i].substr(0, lines[i].find(':')));
  EXPECT_EQ(names, expected);
}

TEST(Builtins, ParameterCountHistogram) {
  std::map<size_t, size_t> histogram;
  for (const auto& [name, signature] : builtin_signatures()) {
    // A built-in with no parameters is stored as a single empty string, so it must be counted as
    // zero, not one.
    const bool none = signature.size() == 1 && signature[0].empty();
    ++histogram[none ? 0 : signature.size()];
  }
  // The counts add up to 272, one per built-in: 8 + 124 + 102 + 26 + 3 + 4 + 2 + 2 + 1.
  const std::map<size_t, size_t> expected = {{0, 8}, {1, 124}, {2, 102}, {3, 26}, {4, 3},
                                             {5, 4}, {6, 2},   {7, 2},   {8, 1}};
  EXPECT_EQ(histogram, expected);
}

// The labels as the server shows them, from the signatures loaded into the system document.
TEST(Builtins, TellingRows) {
  const SignatureMap signatures = builtin_signatures();
  EXPECT_EQ(signatures.size(), 272u);
  const Analyzer analyzer = analyzer_new();
  // Dereferenced without a check; NewAnalyzerHoldsOnlyTheSystemDocument checks that analyzer_new
  // always creates this document.
  const DocumentState& system = *documents_get(analyzer.documents, kSystemUri);
  struct Row {
    const char* name;
    const char* label;
  };
  // A label is the name followed by its parameters in parentheses, joined by ", ". For example,
  // wmean with weights and series gives "wmean(weights, series)". Operator rows such as + and ~
  // carry the parameters p1 and p2.
  const Row rows[] = {
      {"!", "!(keys, values)"},
      {"$", "$(type_name, args)"},
      {"+", "+(p1, p2)"},
      {".", ".(collection, indices)"},
      {"~", "~(p1, p2)"},
      {"mod", "mod(p1, p2)"},
      {".os.getenv", ".os.getenv(name)"},
      {".job.add", ".job.add(fn_name, start_time, end_time, interval, description)"},
      {".fn.select", ".fn.select(table, partitions, where, group, operations, limit)"},
      {"count", "count(collection)"},
      {"each", "each(f, collection)"},
      {"over", "over(f, init_value, collection)"},
      {"scan", "scan(f, init_value, collection)"},
      {"wmean", "wmean(weights, series)"},
      {"xbar", "xbar(bar_size, series)"},
      {"wj", "wj(by_columns, time, start, end, aggregations, df0, df1)"},
      {"wparc",
       "wparc(path, partition, table, df, sort_columns, rechunk, overwrite, compression)"},
  };
  for (const Row& row : rows) {
    const std::optional<FunctionSignature> signature = signature_of(system, row.name);
    ASSERT_TRUE(signature.has_value()) << row.name;
    EXPECT_EQ(signature->label, row.label);
  }
  // The raw signature keeps wparc's eight parameters in label order, path first and compression
  // last.
  const std::vector<std::string>& wparc = signatures.find("wparc")->second;
  ASSERT_EQ(wparc.size(), 8u);
  EXPECT_EQ(wparc.front(), "path");
  EXPECT_EQ(wparc.back(), "compression");
  // The header's first field, "name", is not loaded as a built-in.
  EXPECT_EQ(signatures.count("name"), 0u);
}

TEST(Builtins, RowsWithoutParametersHaveOneEmptyParameter) {
  const SignatureMap signatures = builtin_signatures();
  const Analyzer analyzer = analyzer_new();
  const DocumentState& system = *documents_get(analyzer.documents, kSystemUri);
  // These eight names are exactly the zero bucket of the histogram. Each is stored as one empty
  // parameter, yet its label shows empty parentheses.
  for (const char* name : {".broker.list", ".handle.list", ".job.clear", ".job.list", ".os.mem",
                           ".os.pid", ".os.syntax", ".os.version"}) {
    const auto at = signatures.find(name);
    ASSERT_NE(at, signatures.end()) << name;
    EXPECT_EQ(at->second, std::vector<std::string>{""}) << name;
    EXPECT_EQ(signature_of(system, name).value().label, std::string(name) + "()");
  }
}

TEST(Builtins, NewAnalyzerHoldsOnlyTheSystemDocument) {
  const Analyzer analyzer = analyzer_new();
  // A fresh analyzer has just the system document. It carries the 272 built-in signatures but no
  // definitions, text or positions, and the analyzer has no project root and no dependencies.
  ASSERT_EQ(analyzer.documents.size(), 1u);
  const DocumentState* system = documents_get(analyzer.documents, kSystemUri);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->signatures.size(), 272u);
  EXPECT_EQ(signature_of(*system, "count").value().label, "count(collection)");
  EXPECT_TRUE(system->definitions.empty());
  EXPECT_TRUE(system->source_text().empty());
  EXPECT_TRUE(system->positions.empty());
  EXPECT_FALSE(analyzer.project_root);
  EXPECT_TRUE(analyzer.dependencies.empty());
}

}  // namespace
}  // namespace tarn::server
