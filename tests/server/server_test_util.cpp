/*
 * Implements the server-test helpers: memory measures for leak and peak checks, and a sampler
 * thread that keeps the highest value of one of them. It also loads TLS keys into the server and
 * drives TestSession logins from one process-wide LoginScript. sessionOf and
 * acceptedConnectionCount walk the library's connection list under its global lock. rawLogin sets
 * the level the script grants before it sends a register request, so onLogin answers with that
 * level.
 */
#include "server_test_util.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

#include "core/connection/connection.h"
#include "core/engine/core.h"
#include "core/engine/lock.h"
#include "server/server_state.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace servertest {

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  // statm gives the total size and then the resident size, both in pages, and only the second is
  // used. An unreadable file leaves both at 0, so the result is 0.
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

long heapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // In sanitizer builds the sanitizer's allocator serves the heap, so its own count is read.
  return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = ::mallinfo2();
  // uordblks counts bytes in use in the arenas, and hblkhd counts the bytes in separately mapped
  // blocks.
  return static_cast<long>(info.uordblks + info.hblkhd);
#endif
}

int installSslKeys(const zeltest::TlsCredentials& credentials) {
  const std::string& certificate = credentials.certificatePem;
  const std::string& key = credentials.traditionalKeyPem;
  // Bitwise or, not logical: both keys are always passed, and the result is 0 only when both calls
  // return 0.
  return zelkit::ZelServer::setSslKeys(zelkit::SslCertificate, certificate.c_str(),
                                       static_cast<int>(certificate.size())) |
         zelkit::ZelServer::setSslKeys(zelkit::SslPrivateKey, key.c_str(), static_cast<int>(key.size()));
}

PeakSampler::PeakSampler(std::function<long()> measure)
    : measure_(std::move(measure)), peak_(measure_()), sampler_([this] {
        while (!stop_) {
          peak_ = std::max(peak_.load(), measure_());
          std::this_thread::sleep_for(2ms);
        }
      }) {}

long PeakSampler::finish() {
  stop_ = true;
  // The joinable check guards a second call, as from the destructor after an explicit finish.
  if (sampler_.joinable()) sampler_.join();
  return peak_;
}

LoginScript& loginScript() {
  // Allocated once and never deleted, so no destructor runs on it at process exit.
  static LoginScript* const script = new LoginScript();
  return *script;
}

int TestSession::onLogin(const zelkit::ZelHeader&, const char* user, const char* password) {
  LoginScript& script = loginScript();
  std::lock_guard<std::mutex> guard(script.mutex);
  // A null password is recorded as no value, not as an empty string.
  script.calls.push_back({user, password != nullptr ? std::optional<std::string>(password) : std::nullopt});
  // With a password scripted, the level is granted only when checkAuthentication accepts the given
  // password; otherwise the result is 0.
  if (script.password) return checkAuthentication(user, script.password->c_str(), password) ? script.result : 0;
  return script.result;
}

Bytes registerPayload(uint32_t credentialWord, uint8_t splitMode, uint8_t textLength, const std::string& text,
                      const std::vector<uint16_t>& ids) {
  Bytes payload;
  zeltest::appendU32(payload, credentialWord);
  payload.push_back(splitMode);
  payload.push_back(textLength);
  // The id count goes before the ids, and the text goes last. textLength is taken as given and is
  // not checked against the text.
  zeltest::appendU16(payload, static_cast<uint16_t>(ids.size()));
  for (uint16_t id : ids) zeltest::appendU16(payload, id);
  payload.insert(payload.end(), text.begin(), text.end());
  return payload;
}

zelkit::ZelSessionRef sessionOf(zelkit::ZelServer& server, const zeltest::RawClient& client) {
  const std::string suffix = ":" + std::to_string(client.localPort());
  int clientId = -1;
  // The scan is retried until a connection that has a session has a url ending in the client's
  // local port, for up to waitUntil's default 5 s. The lock is held only during each scan, and the
  // last match wins.
  waitUntil([&] {
    zelkit::detail::GlobalLock lock;
    for (auto* connection = zelkit::detail::core().connectionList().first(); connection != nullptr;
         connection = connection->next) {
      const std::string url = connection->url;
      if (connection->session != nullptr && url.ends_with(suffix)) clientId = connection->clientId;
    }
    return clientId >= 0;
  });
  return clientId < 0 ? zelkit::ZelSessionRef() : server.getSession(static_cast<unsigned short>(clientId));
}

int acceptedConnectionCount() {
  zelkit::detail::GlobalLock lock;
  int count = 0;
  for (auto* connection = zelkit::detail::core().connectionList().first(); connection != nullptr;
       connection = connection->next)
    count += connection->session != nullptr;
  return count;
}

bool anySession() {
  zelkit::detail::GlobalLock lock;
  return zelkit::detail::serverState().sessions != nullptr;
}

bool rawLogin(zeltest::RawClient& client, int level) {
  {
    LoginScript& script = loginScript();
    std::lock_guard<std::mutex> guard(script.mutex);
    script.result = level;
  }
  const std::string text = "+u:pw+";
  const auto reply = client.call(kCmdRegister, registerPayload(0x01000000, 0, static_cast<uint8_t>(text.size()), text));
  // A successful reply has a 4-byte payload whose second byte is the granted level.
  return reply && reply->payload.size() == 4 && reply->payload[1] == level;
}

}  // namespace servertest
