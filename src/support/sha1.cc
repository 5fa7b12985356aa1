/*
 * Computes SHA-1 through an OpenSSL EVP context held in a private Context. update feeds bytes, and
 * hex_digest finalizes once and then clears `ready`. After that, further updates are ignored and
 * another hex_digest returns an empty string.
 */
#include "support/sha1.h"

#include <openssl/evp.h>

namespace tarn {

struct Sha1::Context {
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  // This initializer relies on `digest` being declared first, so it is set before this line runs.
  bool ready = digest != nullptr && EVP_DigestInit_ex(digest, EVP_sha1(), nullptr) == 1;
  ~Context() { EVP_MD_CTX_free(digest); }
};

Sha1::Sha1() : context_(std::make_unique<Context>()) {}
Sha1::~Sha1() = default;

bool Sha1::ready() const { return context_->ready; }

void Sha1::update(std::string_view bytes) {
  if (context_->ready) EVP_DigestUpdate(context_->digest, bytes.data(), bytes.size());
}

std::string Sha1::hex_digest() {
  if (!context_->ready) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->digest, digest, &length) != 1) return {};
  context_->ready = false;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte yields two digits, high nibble first: 0xA7 gives "a7".
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  return hex;
}

std::string sha1_hex(std::string_view bytes) {
  Sha1 sha1;
  sha1.update(bytes);
  return sha1.hex_digest();
}

}  // namespace tarn
