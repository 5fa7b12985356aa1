// Parses every generated workspace file into one analyzer, repeating for the round count given as
// the first argument (default one), then prints the analyzer's document count.
#define TARN_BIN "x"
#include <cstdio>
#include <cstring>
#include "server/analyzer.h"
#include "workspace_corpus.h"
using namespace tarn;
int main(int argc, char** argv) {
  auto files = bench::workspace();
  int rounds = argc > 1 ? atoi(argv[1]) : 1;
  server::Analyzer a = server::analyzer_new();
  for (int r = 0; r < rounds; ++r)
    for (auto& f : files) server::analyzer_parse(a, "file:///b/" + f.relative.string(), f.relative.extension().string().substr(1), f.text);
  std::printf("%zu\n", a.documents.size());
}
