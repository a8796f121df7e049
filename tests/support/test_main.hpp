#pragma once

namespace vornik::test {

// For a test whose process holds threads it cannot join, as the desktop program does
// with WebKit's: once every test has run and its result is printed, the process ends
// without running static destructors under those threads, as the program ends.
void end_without_unwinding();

}  // namespace vornik::test
