/*
 * Returns the source and build folders, fixed by compile-time macros.
 */
#include "tests/support/paths.hpp"

namespace orvane::testing {

std::string SourceDir() { return ORVANE_TEST_SOURCE_DIR; }
std::string BinaryDir() { return ORVANE_TEST_BINARY_DIR; }

}  // namespace orvane::testing
