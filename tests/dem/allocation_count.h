// Counts every operator new in the test program, so a test can show that a
// piece of code allocates nothing.
#pragma once

namespace tervald::test {

// Allocations through operator new since the program started.
long allocation_count();

}  // namespace tervald::test
