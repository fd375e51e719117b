#include "arguments.h"

#include <arpa/inet.h>

#include "url_parts.h"

namespace camstore {

const char* const kUsageText =
    "Usage: CamStoreConfig.exe <tavrobox url (IPv4)> <camera url(IPv4)> <optional f - format lun>\n"
    "Example: CamStoreConfig.exe http://service:vuj@192.0.2.10:80 http://service:vuj@192.0.2.11:80 f\n";

namespace {

std::optional<uint32_t> hostAddress(const std::string& url) {
  in_addr address{};
  if (::inet_pton(AF_INET, splitUrl(url).host.c_str(), &address) != 1) return std::nullopt;
  return address.s_addr;
}

}  // namespace

std::optional<Arguments> parseArguments(int argc, const char* const* argv) {
  if (argc < 3) return std::nullopt;
  Arguments arguments;
  arguments.encoderUrl = argv[1];
  arguments.cameraUrl = argv[2];
  arguments.formatStorage = argc > 3 && argv[3][0] == 'f';
  const auto encoder = hostAddress(arguments.encoderUrl);
  const auto camera = hostAddress(arguments.cameraUrl);
  if (!encoder || !camera) return std::nullopt;
  arguments.encoderAddress = *encoder;
  arguments.cameraAddress = *camera;
  return arguments;
}

}  // namespace camstore
