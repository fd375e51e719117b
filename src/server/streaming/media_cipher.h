#pragma once

#include <cstdint>

#include "security/cipher/crypt.h"

namespace zelkit::detail {

// The AES cipher of one stream of a media session, keyed from the stream
// key its connect reply gave. The public header names only this class, so
// that the cipher interface stays out of applications' namespace.
class MediaCipher {
 public:
  explicit MediaCipher(const uint8_t* streamKey) : cipher_(createCrypt(CryptAes)) {
    cipher_->setRtpMasterKey(streamKey);
  }
  ~MediaCipher() { delete cipher_; }
  MediaCipher(const MediaCipher&) = delete;
  MediaCipher& operator=(const MediaCipher&) = delete;

  // A whole RTP packet in place; the header is left as it is.
  void encryptRtp(uint8_t* packet, uint32_t length) { cipher_->encryptRtp(packet, length); }
  void decryptRtp(uint8_t* packet, uint32_t length) { cipher_->decryptRtp(packet, length); }

 private:
  C_Cryptlfc* cipher_;
};

}  // namespace zelkit::detail
