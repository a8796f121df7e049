// How many exceptions the process has thrown so far (a `throw`, a rethrow of an
// exception_ptr, a bare `throw;`), counted where they start to unwind. For tests that
// check a path which should cost no exception at all.
#pragma once

#include <cstdint>

namespace vornik::test {

std::uint64_t exceptions_thrown();

}  // namespace vornik::test
