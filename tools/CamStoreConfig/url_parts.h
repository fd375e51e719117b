#pragma once

#include <string>
#include <string_view>

namespace camstore {

// The six parts of a device URL "scheme://user:password@host:port/path";
// parts that are absent stay empty.
struct UrlParts {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::string port;
  std::string path;
};

UrlParts splitUrl(std::string_view url);

}  // namespace camstore
