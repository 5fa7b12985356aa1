// What the language server knows: one Analyzer holding a DocumentState per document URI.
//
//   Analyzer analyzer = analyzer_new();                    // "file:///system" with the built-ins
//   analyzer_parse(analyzer, uri, Syntax::Ormel, text);     // replaces the document's state
//   const DocumentState* state = documents_get(analyzer.documents, uri);
//
// Every handler answers from these tables; analyzer_parse (and analyze_file, which reads the
// text from disk first) is their only writer. Nothing here locks: callers hold the server's
// reader-writer lock around every use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/analysis/document.h"
#include "server/analysis/positions.h"
#include "syntax/syntax.h"

namespace tarn::server {

// The pseudo-document that carries the built-in signatures.
inline constexpr std::string_view kSystemUri = "file:///system";

using DocumentMap = StringMap<DocumentState>;

struct Analyzer {
  // The workspace folder of initialize; empty before.
  std::optional<std::filesystem::path> project_root;
  // Replaces library_root() when set (tests).
  std::optional<std::filesystem::path> library_root_override;
  // Keyed by normalised URI text.
  DocumentMap documents;
  // The project manifest's dependencies: name -> version.
  StringMap<std::string> dependencies;
  // How every analysis counts the characters of its positions: the session's encoding, set by
  // initialize before anything is analysed.
  PositionEncoding position_encoding = PositionEncoding::Utf32;
};

// A new Analyzer holding only "file:///system" with the 272 built-in signatures.
Analyzer analyzer_new();

const DocumentState* documents_get(const DocumentMap& documents, std::string_view uri);
DocumentState* documents_get(DocumentMap& documents, std::string_view uri);

// Analyses `text` as the document `uri` in `syntax`, replacing the document's state. The text
// is used as given, an empty one included: the disk is never read here.
void analyzer_parse(Analyzer& analyzer, std::string_view uri, syntax::Syntax syntax,
                    std::string text);

// Reads the file at `path` and analyses its contents as the document `uri` (the workspace and
// dependency scans). The document's state is replaced whatever the read gives, so a file that
// does not exist leaves an empty state (nothing logged), and one that cannot be read, is too
// large or is not UTF-8 an empty state and an ERROR record "Failed to read file: {}". A device,
// a pipe or a socket is not read (it could block for ever) and leaves the document as it was,
// with the ERROR record "Failed to read file: {} is not a regular file".
void analyze_file(Analyzer& analyzer, std::string_view uri, syntax::Syntax syntax,
                  const std::filesystem::path& path);

// What analyze_file makes of one file, made apart from any Analyzer so that the scans can
// analyse many files at once: the state to store (none when the document is to stay as it
// was), and the ERROR record's message when the file could not be read.
struct FileAnalysis {
  std::optional<DocumentState> state;
  std::optional<std::string> read_error;
  int read_errno = 0;  // the system's error number behind read_error, when there is one
};
// Reads and analyses the file at `path` in `syntax`, counting positions in `encoding`. Touches
// nothing shared: it may run on any thread.
FileAnalysis analyze_file_apart(syntax::Syntax syntax, const std::filesystem::path& path,
                                PositionEncoding encoding);
// The same in two halves, for a scan that judges what the text will take before analysing it:
// the file's text, or (empty) what analyze_file_apart makes of a file that cannot be read; then
// the analysis of the text.
std::optional<std::string> read_file_apart(const std::filesystem::path& path, FileAnalysis& unread);
FileAnalysis analyze_text_apart(syntax::Syntax syntax, std::string text, PositionEncoding encoding);
// Stores the analysis under `uri` and writes the ERROR record "Failed to read file: {}" when the
// file could not be read: analyze_file's second half.
void store_file_analysis(Analyzer& analyzer, std::string uri, FileAnalysis analysis);

}  // namespace tarn::server
