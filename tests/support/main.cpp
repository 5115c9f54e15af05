// The suites' main: either a private host copy running one child, or the whole suite.
#include "support/private_host.h"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    int status = 0;
    if (korval::test::RunChildIfAsked(argc, argv, &status))
        return status;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
