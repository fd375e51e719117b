#include "arguments.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace camstore {
namespace {

constexpr const char* kEncoder = "http://service:vuj@127.0.0.2:80";
constexpr const char* kCamera = "http://service:vuj@127.0.0.3:80";

TEST(ParseArguments, Table) {
  struct Case {
    const char* name;
    std::vector<const char*> argv;
    bool usage;
    bool format;
  };
  const Case cases[] = {
      {"program only", {"CamStoreConfig"}, true, false},
      {"one URL", {"CamStoreConfig", kEncoder}, true, false},
      {"two URLs", {"CamStoreConfig", kEncoder, kCamera}, false, false},
      {"f", {"CamStoreConfig", kEncoder, kCamera, "f"}, false, true},
      {"fast", {"CamStoreConfig", kEncoder, kCamera, "fast"}, false, true},
      {"x", {"CamStoreConfig", kEncoder, kCamera, "x"}, false, false},
      {"empty flag", {"CamStoreConfig", kEncoder, kCamera, ""}, false, false},
      {"host name", {"CamStoreConfig", kEncoder, "http://service:vuj@camera.example:80"}, true, false},
      {"short address form", {"CamStoreConfig", "http://127.2:80", kCamera}, true, false},
      {"mis-split URL", {"CamStoreConfig", "http:/127.0.0.2:80", kCamera}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto arguments = parseArguments(static_cast<int>(c.argv.size()), c.argv.data());
    ASSERT_EQ(!arguments, c.usage);
    if (!arguments) continue;
    EXPECT_EQ(arguments->formatStorage, c.format);
    EXPECT_EQ(arguments->encoderUrl, kEncoder);
    EXPECT_EQ(arguments->cameraUrl, kCamera);
    // The addresses keep the wire order of the dotted text.
    unsigned char encoder[4];
    unsigned char camera[4];
    std::memcpy(encoder, &arguments->encoderAddress, 4);
    std::memcpy(camera, &arguments->cameraAddress, 4);
    EXPECT_EQ(std::vector<unsigned char>(encoder, encoder + 4), (std::vector<unsigned char>{127, 0, 0, 2}));
    EXPECT_EQ(std::vector<unsigned char>(camera, camera + 4), (std::vector<unsigned char>{127, 0, 0, 3}));
  }
}

}  // namespace
}  // namespace camstore
