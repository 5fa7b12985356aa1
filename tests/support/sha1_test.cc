/*
 * Checks SHA-1 hex digests of fixed inputs, both for whole strings and for the same text fed to a
 * Sha1 object in pieces.
 */
#include "support/sha1.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(Sha1, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Sha1 pieces;
  ASSERT_TRUE(pieces.ready());
  pieces.update("a");
  // An empty update must not change the result, so the pieces still match the digest of "abc".
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.hex_digest(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace tarn
