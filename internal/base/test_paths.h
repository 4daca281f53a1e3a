// Where a test suite's sources and data lie. Each suite's build defines these in a source of
// its own, so that no compile line carries the checkout's path and the compiler cache serves a
// clone at any path.
#pragma once

namespace numir::testpaths {

extern const char kSourceDir[];  // the checkout
extern const char kTestDir[];    // the suite's own directory
extern const char kSharedDir[];  // the shared public test data beside the checkout

}  // namespace numir::testpaths
