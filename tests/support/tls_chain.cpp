#include "support/tls_chain.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/external_tool.h"

namespace zeltest {

namespace {

constexpr int kAuthorities = 3;  // the root and two intermediates

std::string run(const std::string& command) {
  const std::optional<zelkit::test::Bytes> output = zelkit::test::runTool(command);
  if (!output) throw std::runtime_error("failed: " + command);
  return std::string(output->begin(), output->end());
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t derLength(const std::string& path) { return run("openssl x509 -in " + path + " -outform DER").size(); }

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
    run("openssl req -x509" + key + signer + " -subj /CN=authority" + std::to_string(i) + authority +
        " -days 30 -out " + path + " 2>/dev/null");
    chain = readText(path) + chain;
    derBytes += derLength(path);
    issuer = path;
  }
  run("openssl req -x509 -key " + keyPath + " -CA " + issuer + " -CAkey " + keyPath +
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
