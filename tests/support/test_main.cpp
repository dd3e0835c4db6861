// The main of every GoogleTest program. A run in which every test that ran
// passed but some were skipped exits with 77, which tests/CMakeLists.txt
// names as the skip code, so CTest reports the program as skipped and a test
// that could not run is never counted as passed. Matching the "[  SKIPPED ]"
// line in the output instead would report the program as skipped even when
// another of its tests failed.
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (rc == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0)
        return 77;
    return rc;
}
