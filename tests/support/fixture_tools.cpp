/*
 * Runs outside tools for their output, throwing on failure, and reads files whole.
 */
#include "support/fixture_tools.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "support/external_tool.h"

namespace zeltest {

std::string runOrThrow(const std::string& command) {
  const std::optional<zelkit::test::Bytes> output = zelkit::test::runTool(command);
  if (!output) throw std::runtime_error("failed: " + command);
  return std::string(output->begin(), output->end());
}

std::string readText(const std::string& path) {
  // Binary mode keeps bytes unchanged, and a file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zeltest
