/*
 * Checks the URI helpers: normalize_uri maps every spelling of one document to one canonical
 * string and gives nullopt for text that is no URI, uri_to_path turns local file URIs into paths,
 * and path_to_uri goes the other way. The round-trip test ties the three together: a path's URI
 * must already be canonical and must lead back to the very same path bytes.
 */
#include "server/analysis/uri.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarn::server {
namespace {

// Shared by all three tests; an expected nullopt means the input is refused.
struct NormalizeCase {
  const char* input;
  std::optional<std::string> expected;
};

TEST(Uri, NormalizesSpellingsOfOneDocumentToOneKey) {
  const NormalizeCase cases[] = {
      {"file:///home/u/a.orm", "file:///home/u/a.orm"},
      {"FILE:///home/u/a.orm", "file:///home/u/a.orm"},
      {"file://localhost/home/u/a.orm", "file:///home/u/a.orm"},
      {"file://LocalHost/home/u/a.orm", "file:///home/u/a.orm"},
      {"file:/home/u/a.orm", "file:///home/u/a.orm"},
      {"file:///home/u/./x/../a.orm", "file:///home/u/a.orm"},
      {"file:///home/u/%2e%2E/a.orm", "file:///home/a.orm"},
      {"file:///../../a.orm", "file:///a.orm"},
      {"file:///home\\u\\a.orm", "file:///home/u/a.orm"},
      // Escapes of bytes that need none are decoded, the others kept in upper case.
      {"file:///a%5Bb%5D.orm", "file:///a[b].orm"},
      {"file:///a%61.orm", "file:///aa.orm"},
      {"file:///my%20file.orm", "file:///my%20file.orm"},
      {"file:///my file.orm", "file:///my%20file.orm"},
      {"file:///%c3%a9.orm", "file:///%C3%A9.orm"},
      {"file:///\xC3\xA9.orm", "file:///%C3%A9.orm"},
      {"file:///a%2Fb.orm", "file:///a%2Fb.orm"},
      {"file:///a%25.orm", "file:///a%25.orm"},
      {"file:///a.orm?x=1#frag", "file:///a.orm?x=1#frag"},
      {"file://server/share/a.orm", "file://server/share/a.orm"},
      {"file:///", "file:///"},
      {"file:///a/", "file:///a/"},
      {"  file:///a.orm\n", "file:///a.orm"},
      {"untitled:Untitled-1", "untitled:Untitled-1"},
      {"Untitled:a b", "untitled:a%20b"},
      {"file:///system", "file:///system"},
      // Not URIs.
      {"", std::nullopt},
      {"/home/u/a.orm", std::nullopt},
      {"1file:///a", std::nullopt},
      {"file:///a%zz.orm", std::nullopt},
      {"file:///a%2", std::nullopt},
      {"file://user@host/a", std::nullopt},
      {"file://host:8/a", std::nullopt},
  };
  for (const NormalizeCase& c : cases) {
    EXPECT_EQ(normalize_uri(c.input), c.expected) << c.input;
  }
}

TEST(Uri, ConvertsLocalFileUrisToPaths) {
  // Query and fragment are dropped, a trailing slash goes except on the root, and %FF becomes the
  // raw byte. An escaped slash or NUL cannot be a name, so it is refused, as are other hosts and
  // other schemes.
  const NormalizeCase cases[] = {
      {"file:///home/u/a.orm", "/home/u/a.orm"},
      {"file://localhost/home/u/my%20file.orm", "/home/u/my file.orm"},
      {"file:///a%5Bb%5D.orm?q#f", "/a[b].orm"},
      {"file:///%FF.orm", "/\xFF.orm"},
      {"file:///home/u/", "/home/u"},
      {"file:///", "/"},
      {"file://server/share/a.orm", std::nullopt},  // not this machine
      {"untitled:Untitled-1", std::nullopt},
      {"file:///a%2Fb.orm", std::nullopt},  // a separator inside a name
      {"file:///a%00.orm", std::nullopt},
      {"not a uri", std::nullopt},
  };
  for (const NormalizeCase& c : cases) {
    std::optional<std::filesystem::path> path = uri_to_path(c.input);
    std::optional<std::string> text = path ? std::optional(path->string()) : std::nullopt;
    EXPECT_EQ(text, c.expected) << c.input;
  }
}

TEST(Uri, PathsRoundTripThroughTheirUris) {
  // Spaces, #, %, ?, backslashes, braces and every non-ASCII byte, even ones that are not valid
  // UTF-8, are escaped in upper case, while [ ] + ( ) & ; = stay as they are, matching what
  // normalize_uri decodes.
  const NormalizeCase cases[] = {
      {"/home/u/a.orm", "file:///home/u/a.orm"},
      {"/p/my file #1 100%?.orm", "file:///p/my%20file%20%231%20100%25%3F.orm"},
      {"/p/\xC3\xA9t\xC3\xA9.bri", "file:///p/%C3%A9t%C3%A9.bri"},
      {"/p/bad\xFF\xFE.orm", "file:///p/bad%FF%FE.orm"},
      {"/p/back\\slash{x}.orm", "file:///p/back%5Cslash%7Bx%7D.orm"},
      {"/p/[x]+(y)&;=.orm", "file:///p/[x]+(y)&;=.orm"},
  };
  for (const NormalizeCase& c : cases) {
    std::optional<std::string> uri = path_to_uri(c.input);
    EXPECT_EQ(uri, c.expected) << c.input;
    // Ends the test before *uri is read when a path got no URI.
    ASSERT_TRUE(uri);
    // A URI built from a path must already be canonical, so normalizing it changes nothing.
    EXPECT_EQ(normalize_uri(*uri), uri) << "canonical already: " << *uri;
    std::optional<std::filesystem::path> back = uri_to_path(*uri);
    ASSERT_TRUE(back) << *uri;
    EXPECT_EQ(back->string(), c.input);
  }
  // Only absolute paths have a file URI; relative and empty ones get nullopt.
  EXPECT_EQ(path_to_uri("relative/a.orm"), std::nullopt);
  EXPECT_EQ(path_to_uri(""), std::nullopt);
}

}  // namespace
}  // namespace tarn::server
