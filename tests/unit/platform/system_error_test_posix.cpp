// The one errno translation: where a device call and a file call number the same errno
// differently, each use gets its own number.
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/system_error.h"

namespace {

using qx::ErrnoUse;
using qx::SystemErrorFromErrno;

TEST(SystemError, EachUseNumbersErrnoItsOwnWay) {
  struct Row {
    int err;
    int32_t device, file;
  } rows[] = {
      {0, 0, 0},           {ENOENT, 2, 2},        {ENXIO, 2, 152},     {ENAMETOOLONG, 206, 3},
      {EACCES, 5, 5},      {EBUSY, 5, 162},       {EROFS, 19, 5},      {ETXTBSY, 31, 5},
      {ENOSPC, 31, 101},   {EINVAL, 87, 162},     {ENOTTY, 1, 162},    {EIO, 1117, 160},
      {EBADF, 6, 6},       {ENOMEM, 8, 8},        {EXDEV, 31, 162},    {-1, 31, 162},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(SystemErrorFromErrno(r.err, ErrnoUse::kDevice), r.device) << "errno " << r.err;
    EXPECT_EQ(SystemErrorFromErrno(r.err, ErrnoUse::kFile), r.file) << "errno " << r.err;
  }
}

}  // namespace
