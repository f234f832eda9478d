#pragma once
// Where the source tree and the build folder of the test programs are.
// Defined in paths.cpp alone, so that no other test object depends on the
// clone's path and the compiler cache serves every clone alike.
#include <string>

namespace orvane::testing {

std::string SourceDir();
std::string BinaryDir();

}  // namespace orvane::testing
