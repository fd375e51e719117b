/*
 * Makes a throwaway certificate chain with openssl in a fresh temporary directory: three
 * authorities, each signing the next, then a leaf signed by the last, all on one RSA key. Each
 * authority carries a comment padded to a third of chainBytes, and derBytes adds up the DER sizes,
 * so a test can reach a chain of a chosen size.
 */
#include "support/tls_chain.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/fixture_tools.h"

namespace zeltest {

namespace {

constexpr int kAuthorities = 3;  // the root and two intermediates

// The DER form written to standard output is counted, not saved.
size_t derLength(const std::string& path) { return runOrThrow("openssl x509 -in " + path + " -outform DER").size(); }

}  // namespace

TlsChain::TlsChain(size_t chainBytes) {
  char pattern[] = "/tmp/zelkit-chain-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  directory = pattern;
  keyPath = directory + "/key.pem";
  leafPath = directory + "/leaf.pem";
  intermediatesPath = directory + "/chain.pem";
  fullChainPath = directory + "/full.pem";
  const std::string authority = " -addext basicConstraints=critical,CA:TRUE -addext nsComment=" +
                                std::string(chainBytes / kAuthorities, 'z');
  std::string issuer;
  std::string chain;
  for (int i = 0; i < kAuthorities; ++i) {
    const std::string path = directory + "/authority" + std::to_string(i) + ".pem";
    const std::string key = i == 0 ? " -newkey rsa:2048 -nodes -keyout " + keyPath : " -key " + keyPath;
    const std::string signer = i == 0 ? "" : " -CA " + issuer + " -CAkey " + keyPath;
    runOrThrow("openssl req -x509" + key + signer + " -subj /CN=authority" + std::to_string(i) + authority +
               " -days 30 -out " + path + " 2>/dev/null");
    // Prepending puts the newest authority, the one nearest the leaf, first and the root last.
    chain = readText(path) + chain;
    derBytes += derLength(path);
    issuer = path;
  }
  runOrThrow("openssl req -x509 -key " + keyPath + " -CA " + issuer + " -CAkey " + keyPath +
             " -subj /CN=zelkit.test -days 30 -out " + leafPath + " 2>/dev/null");
  derBytes += derLength(leafPath);
  std::ofstream(intermediatesPath) << chain;
  std::ofstream(fullChainPath) << readText(leafPath) << chain;
}

TlsChain::~TlsChain() {
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

}  // namespace zeltest
