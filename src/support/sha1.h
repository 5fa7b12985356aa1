// SHA-1 digests, written as 40 lower-case hexadecimal digits (the registry's "shasum").
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarn {

// A digest fed piece by piece, for data that never sits whole in memory.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  // False when the digest could not be started; the other calls then do nothing.
  bool ready() const;
  void update(std::string_view bytes);
  // The digest of everything fed so far; call once.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string sha1_hex(std::string_view bytes);

}  // namespace tarn
