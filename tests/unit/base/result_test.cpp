/*
 * Checks that an OS error number becomes its system message followed by the number itself.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/result.h"

TEST(OsErrorText, NamesTheMessageAndTheNumber) {
    EXPECT_EQ(platform::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(platform::os_error_text(EACCES), "Permission denied (os error 13)");
}
