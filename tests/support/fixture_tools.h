#pragma once

#include <string>

// Outside tools (openssl) that make the files a test's fixture is built
// from: without them the fixture cannot exist, so a failure throws.
namespace zeltest {

// Runs the shell command and returns what it wrote to its standard output;
// throws std::runtime_error naming the command when it fails.
std::string runOrThrow(const std::string& command);

// The whole text of a file.
std::string readText(const std::string& path);

}  // namespace zeltest
