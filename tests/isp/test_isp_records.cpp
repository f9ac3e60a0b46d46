#include "bench_fixture.h"
TEST_F(BenchTest, Placeholder) {}
