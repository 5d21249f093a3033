/*
 * Uses a pipe to check that UniqueFd closes its descriptor at the end of its scope, unless
 * release() has handed it back to the caller still open.
 */
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(UniqueFdTest, ClosesOnDestructionUnlessReleased) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  { platform::UniqueFd read_end(fds[0]); }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed
  int kept = -1;
  {
    platform::UniqueFd write_end(fds[1]);
    kept = write_end.release();
    EXPECT_EQ(write_end.get(), -1);
  }
  EXPECT_EQ(kept, fds[1]);
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);  // still open
  ::close(kept);
  platform::UniqueFd none(-1);  // owns nothing, closes nothing
}

}  // namespace
