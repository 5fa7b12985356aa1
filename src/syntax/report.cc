#include "syntax/report.h"

#include <algorithm>

#include <fmt/core.h>

#include "support/utf8.h"

namespace tarn::syntax {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBoldRed = "\x1b[1;31m";
constexpr std::string_view kReset = "\x1b[0m";

bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// `text` as it may be written to a terminal: tabs become four spaces, control characters and
// bidirectional controls are escaped, bytes that are not UTF-8 are shown as \x{HH}. When
// `columns` is given it receives, for every byte offset 0..size, the display column at
// which the character holding that byte starts.
std::string visible(std::string_view text, std::vector<size_t>* columns = nullptr) {
  std::string out;
  out.reserve(text.size());
  size_t width = 0;
  if (columns) columns->assign(text.size() + 1, 0);
  for (size_t i = 0; i < text.size();) {
    const Utf8Char d = utf8_char_at(text, i);
    if (columns) std::fill(columns->begin() + i, columns->begin() + i + d.length, width);
    std::string piece;
    if (!d.valid) {
      piece = fmt::format("\\x{{{:02X}}}", static_cast<unsigned char>(text[i]));
    } else if (d.code == '\t') {
      piece = "    ";
    } else if (needs_escape(d.code)) {
      piece = fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(d.code));
    } else {
      piece.assign(text.substr(i, d.length));
    }
    out += piece;
    width += d.code == '\t' || needs_escape(d.code) || !d.valid ? piece.size() : 1;
    i += d.length;
  }
  if (columns) columns->back() = width;
  return out;
}

struct Located {
  size_t line;   // 0-based
  size_t start;  // byte offsets of the span's part on that line, clamped to the line
  size_t end;
};

class Drawing {
 public:
  explicit Drawing(const LineIndex& lines) : source_(lines.text()), lines_(lines) {}

  // Spans are clamped to the text; a start after the end marks the start; a position just
  // after a final line feed is drawn at the end of the last line.
  Located locate(Span span) const {
    size_t n = source_.size();
    size_t start = std::min<size_t>(span.start, n);
    size_t end = std::clamp<size_t>(span.end, start, n);
    size_t line = lines_.line_of(static_cast<uint32_t>(start));
    if (line > 0 && lines_.line_start(static_cast<uint32_t>(line)) == n) {
      --line;
      start = end = n;
    }
    auto [line_begin, line_end] = line_bounds(line);
    start = std::clamp(start, line_begin, line_end);
    end = std::clamp(end, start, line_end);
    return {line, start, end};
  }

  // The line's text without its line feed or a carriage return before it.
  std::pair<size_t, size_t> line_bounds(size_t line) const {
    size_t begin = lines_.line_start(static_cast<uint32_t>(line));
    size_t end = lines_.line_end(static_cast<uint32_t>(line));
    if (end > begin && source_[end - 1] == '\r') --end;
    return {begin, end};
  }

  std::string_view source_;
  const LineIndex& lines_;
};

std::string paint(std::string_view text, std::string_view colour, bool on) {
  if (!on) return std::string(text);
  return std::string(colour) + std::string(text) + std::string(kReset);
}

}  // namespace

Report report_parse_errors(const ParseError& error, std::string_view source_name) {
  Report report;
  report.source_name = std::string(source_name);
  report.span = error.span;
  report.message = parse_error_display(error);
  report.labels.push_back({error.span, parse_error_reason_display(error), ReportColour::Red});
  for (const Context& context : error.contexts) {
    report.labels.push_back({context.span, "while parsing this " + std::string(context.label), ReportColour::Yellow});
  }
  return report;
}

std::string render_report(const Report& report, const LineIndex& index, bool colour) {
  const std::string_view source = index.text();
  Drawing drawing(index);
  std::string out = paint("error", kBoldRed, colour) + ": " + visible(report.message) + "\n";

  std::vector<Located> places;
  for (const ReportLabel& label : report.labels) places.push_back(drawing.locate(label.span));
  Located head = drawing.locate(report.span);

  std::vector<size_t> lines;
  for (const Located& place : places) lines.push_back(place.line);
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());

  size_t gutter = std::to_string((lines.empty() ? head.line : lines.back()) + 1).size();
  std::string pad(gutter, ' ');
  std::vector<size_t> head_columns;
  auto [head_begin, head_end] = drawing.line_bounds(head.line);
  visible(source.substr(head_begin, head_end - head_begin), &head_columns);
  out += fmt::format("{}--> {}:{}:{}\n", pad, visible(report.source_name), head.line + 1,
                     head_columns[head.start - head_begin] + 1);
  out += pad + " |\n";

  size_t previous = 0;
  for (size_t k = 0; k < lines.size(); ++k) {
    size_t line = lines[k];
    if (k > 0 && line > previous + 1) out += pad + " ...\n";
    previous = line;
    auto [begin, end] = drawing.line_bounds(line);
    std::vector<size_t> columns;
    std::string text = visible(source.substr(begin, end - begin), &columns);
    out += fmt::format("{:>{}} | {}\n", line + 1, gutter, text);
    for (size_t i = 0; i < report.labels.size(); ++i) {
      const Located& place = places[i];
      if (place.line != line) continue;
      size_t from = columns[place.start - begin];
      size_t to = columns[place.end - begin];
      std::string marks(std::max<size_t>(to - from, 1), '^');
      std::string_view hue = report.labels[i].colour == ReportColour::Red ? kRed : kYellow;
      out += pad + " | " + std::string(from, ' ') + paint(marks + " " + visible(report.labels[i].message), hue, colour) +
             "\n";
    }
  }
  return out;
}

}  // namespace tarn::syntax
