/*
 * Reads, checks, encodes and repairs UTF-8. lead_of gives a lead byte's promised length and the
 * range its second byte must fall in. matching_prefix counts how many bytes keep that promise.
 * utf8_char_at decodes a sequence only when the whole promise is kept. valid_utf8 and utf8_lossy
 * both walk the text by these sequence lengths.
 */
#include "support/utf8.h"

#include <cstring>

namespace tarn {
namespace {

// What a lead byte promises: the sequence length (0: not a lead byte) and the range
// allowed for the second byte, which rules out overlong forms, surrogates and values
// above U+10FFFF.
struct Lead {
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead lead_of(unsigned char lead) {
  // C0 and C1 are left out because they could only start overlong two-byte forms. The default
  // second-byte range is 80 to BF.
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After E0 the second byte starts at A0, which rules out overlong three-byte forms. After ED
    // it stops at 9F, which rules out surrogates.
    return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // After F0 the second byte starts at 90, which rules out overlong forms. After F4 it stops at
    // 8F, which keeps values at or below U+10FFFF.
    return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

// How many bytes from text[i] match the sequence its lead byte promises (at least 1).
size_t matching_prefix(std::string_view text, size_t i, const Lead& lead) {
  size_t taken = 1;
  while (taken < lead.length && i + taken < text.size()) {
    const auto c = static_cast<unsigned char>(text[i + taken]);
    // Only the second byte uses the lead's narrowed range. Later bytes need only be continuation
    // bytes.
    const bool fits = taken == 1 ? (c >= lead.low && c <= lead.high) : (c >= 0x80 && c <= 0xBF);
    if (!fits) break;
    ++taken;
  }
  return taken;
}

}  // namespace

Utf8Char utf8_char_at(std::string_view text, size_t i) {
  const auto first = static_cast<unsigned char>(text[i]);
  if (first < 0x80) return {first, 1, true};
  const Lead lead = lead_of(first);
  // A sequence cut short by the end of the text matches fewer bytes than promised and reads as
  // invalid.
  if (lead.length == 0 || matching_prefix(text, i, lead) != lead.length) return {};
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. For
  // C3 A9 this gives 3, then (3 << 6) | 0x29 = U+00E9.
  char32_t code = first & (0x7F >> lead.length);
  for (size_t k = 1; k < lead.length; ++k) {
    code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  return {code, static_cast<uint32_t>(lead.length), true};
}

size_t utf8_sequence_length(std::string_view text, size_t i) {
  const Utf8Char c = utf8_char_at(text, i);
  return c.valid ? c.length : 0;
}

bool ascii_only(std::string_view text) {
  size_t i = 0;
  // A set high bit in any of the eight bytes marks non-ASCII. memcpy reads the chunk without
  // needing aligned data.
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, text.data() + i, 8);
    if (chunk & 0x8080808080808080ULL) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Chooses one to four bytes by the value's range. For example, U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t length = utf8_sequence_length(bytes, i);
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
      continue;
    }
    const Lead lead = lead_of(static_cast<unsigned char>(bytes[i]));
    out += kReplacement;
    // Skips the bytes that still kept the lead's promise, always at least one. So E2 82 followed
    // by 'A' gives one U+FFFD for two bytes, and 'A' is read next.
    i += lead.length == 0 ? 1 : matching_prefix(bytes, i, lead);
  }
  return out;
}

}  // namespace tarn
