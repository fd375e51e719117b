#include "core/connection/connection.h"
#include "zelkit/server.h"

namespace zelkit::detail {

namespace {

constexpr uint16_t PRIVILEGE_BITS = 0x0003;

}  // namespace

AdmissionStage Connection::admissionStage() {
  // A closed socket, or one a media stream took over, holds nothing here.
  if (session == nullptr || admitted || socketHandle <= 0) return AdmissionStage::Admitted;
  // A login, or an HTTP request taken (its head answered or handed to the
  // handler: HTTP requests need no login), admits the connection for good;
  // the live check and the keep-alive of HTTP take it from there.
  if ((session->flags_ & PRIVILEGE_BITS) != 0 || (httpBuffer != nullptr && (useSyncIo || httpState != 0))) {
    admitted = true;
    return AdmissionStage::Admitted;
  }
  if (ssl != nullptr && !sslHandshakeDone) return AdmissionStage::Opening;
  // Inside TLS the first head may wait for a user approving the certificate.
  if (httpBuffer != nullptr && !tls) return AdmissionStage::Opening;
  return AdmissionStage::LoggingIn;
}

}  // namespace zelkit::detail
