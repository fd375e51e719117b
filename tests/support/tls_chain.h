#pragma once

#include <cstddef>
#include <string>

// A server certificate with a large chain behind it, made with openssl in
// a temporary directory that goes with the object: a root and two
// intermediates, each carrying a comment of padding, and a leaf signed by
// the last intermediate, all for one fresh RSA key. The chain is larger
// than one TLS record, so its Certificate message must span records.
// Throws std::runtime_error when openssl fails.
namespace zeltest {

class TlsChain {
 public:
  // Leaf and intermediates come to at least chainBytes of DER.
  explicit TlsChain(size_t chainBytes);
  ~TlsChain();
  TlsChain(const TlsChain&) = delete;
  TlsChain& operator=(const TlsChain&) = delete;

  std::string directory;
  std::string keyPath;           // PKCS#8
  std::string leafPath;          // PEM
  std::string intermediatesPath; // PEM, the issuer of the leaf first, the root last
  std::string fullChainPath;     // the leaf, then the intermediates
  size_t derBytes = 0;           // DER of the leaf and every intermediate
};

}  // namespace zeltest
