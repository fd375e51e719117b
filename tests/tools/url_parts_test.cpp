#include "url_parts.h"

#include <gtest/gtest.h>

namespace camstore {
namespace {

TEST(SplitUrl, Table) {
  struct Case {
    const char* url;
    UrlParts expected;  // scheme, user, password, host, port, path
  };
  const Case cases[] = {
      {"http://service:vuj@192.0.2.10:80", {"http", "service", "vuj", "192.0.2.10", "80", ""}},
      {"a@b", {"", "a", "", "b", "", ""}},
      {"192.0.2.1", {"", "", "", "192.0.2.1", "", ""}},
      {"zelp://user:pw@192.0.2.1:1756/path/x", {"zelp", "user", "pw", "192.0.2.1", "1756", "/path/x"}},
      {"http://host/path", {"http", "", "", "host", "", "/path"}},
      {"user@host:8080", {"", "user", "", "host", "8080", ""}},
      {"http://host:/p", {"http", "", "", "host", "", "/p"}},
      {"host:80/", {"", "", "", "host", "80", "/"}},
      {"://host", {"", "", "", "host", "", ""}},
      {"http://:pw@host", {"http", "", "pw", "host", "", ""}},
      // Without a ':' the first '/' separates user and password.
      {"a/b@c", {"", "a", "b", "c", "", ""}},
      // A ':' after the '@' belongs to the host part.
      {"user@192.0.2.1:80", {"", "user", "", "192.0.2.1", "80", ""}},
      // A missing slash leaves no scheme: "http" becomes the host.
      {"http:/192.0.2.1:80", {"", "", "", "http", "", "/192.0.2.1:80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const UrlParts parts = splitUrl(c.url);
    EXPECT_EQ(parts.scheme, c.expected.scheme);
    EXPECT_EQ(parts.user, c.expected.user);
    EXPECT_EQ(parts.password, c.expected.password);
    EXPECT_EQ(parts.host, c.expected.host);
    EXPECT_EQ(parts.port, c.expected.port);
    EXPECT_EQ(parts.path, c.expected.path);
  }
}

}  // namespace
}  // namespace camstore
