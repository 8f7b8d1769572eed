/*
 * Computes a SHA-256 digest of arbitrary bytes with OpenSSL's one-shot function, writing straight
 * into the returned array.
 */
#include "base/sha256.h"

#include <openssl/sha.h>

namespace borvanek::base {

Digest256 SHA256(std::string_view data) {
  Digest256 out;
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

}  // namespace borvanek::base
