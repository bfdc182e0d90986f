// Linked into the test executables whose database tests make their own databases: the
// server they use is the one scripts/test started (QIRO_TEST_DB_*), else one started for
// this process before the first test and stopped after the last, so that the executable
// also runs alone.
#include "store/private_server.hpp"

#include <gtest/gtest.h>

namespace {
[[maybe_unused]] const ::testing::Environment *const Registered =
    ::testing::AddGlobalTestEnvironment(new qiro::testing::SharedServerEnvironment);
} // namespace
