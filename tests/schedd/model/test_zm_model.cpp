#include <gtest/gtest.h>

#include "ZmModel.h"

TEST(ZmModel, Builds) { EXPECT_NE(ZmJob::createZmJob(), nullptr); }
