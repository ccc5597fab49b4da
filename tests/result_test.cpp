// Error kinds: the system's error numbers map to the kinds callers act on, the text stays
// the system's own, and real failures carry their kind through Result.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "api/utility_commands.h"
#include "base/atomic_file.h"
#include "base/result.h"
#include "support/test_support.h"

using kl::ErrorKind;

// Each system error number is paired with the kind callers act on; zero names no error and falls
// to Internal, as do the unlisted EXDEV and EIO.
TEST(ErrorKind, SystemErrorNumbersMapToKinds) {
    const struct {
        int e;
        ErrorKind kind;
    } cases[] = {
        {ENOENT, ErrorKind::NotFound},      {ENOTDIR, ErrorKind::NotFound},   {EACCES, ErrorKind::Permission},
        {EPERM, ErrorKind::Permission},     {EROFS, ErrorKind::Permission},   {ENOSPC, ErrorKind::NoSpace},
        {EDQUOT, ErrorKind::NoSpace},       {EEXIST, ErrorKind::AlreadyExists}, {ENOTEMPTY, ErrorKind::AlreadyExists},
        {EINVAL, ErrorKind::BadInput},      {EISDIR, ErrorKind::BadInput},    {EBUSY, ErrorKind::Busy},
        {EAGAIN, ErrorKind::Busy},          {EXDEV, ErrorKind::Internal},     {EIO, ErrorKind::Internal},
        {0, ErrorKind::Internal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.e));
        EXPECT_EQ(kl::error_kind_from_errno(c.e), c.kind);
        // The same number wrapped in a generic-category error_code must give the same kind, so the
        // two entry points agree.
        EXPECT_EQ(kl::error_kind_of(std::error_code(c.e, std::generic_category())), c.kind);
    }
    EXPECT_EQ(kl::error_kind_of(std::make_error_code(std::errc::no_space_on_device)), ErrorKind::NoSpace);
    // A code from another category, here the stream category, is not read as a system number and
    // lands in Internal.
    EXPECT_EQ(kl::error_kind_of(std::make_error_code(std::io_errc::stream)), ErrorKind::Internal);

    // errno_error appends the system's own text for the number to the given prefix, giving "Failed
    // to write file: " followed by strerror(ENOSPC).
    kl::Error e = kl::errno_error(ENOSPC, "Failed to write file: ");
    EXPECT_EQ(e.kind, ErrorKind::NoSpace);
    EXPECT_EQ(e.message, std::string("Failed to write file: ") + std::strerror(ENOSPC));
    // An error made from plain text carries no number and gets Internal.
    EXPECT_EQ(kl::make_error("plain").kind, ErrorKind::Internal);
}

TEST(ErrorKind, RealFailuresCarryTheirKindAndKeepTheirText) {
    kltest::TempDir dir;
    auto missing = kl::read_json_log(dir / "none.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error(), "Failed to read log file: No such file or directory");

    // Reading a folder as a log file fails as BadInput rather than NotFound, because the path does
    // exist.
    auto folder = kl::read_json_log(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.kind(), ErrorKind::BadInput);

    kltest::write_file(dir / "taken.json", "{}");
    // With false as the last argument, an existing target makes the final rename fail, and the
    // message names the rename step.
    kl::Status taken = kl::write_file_atomically(dir / "taken.json", "[]", false);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(taken.error(), "Failed to rename file: File exists");

    // The file cannot be created in a folder that does not exist, so the failure comes from the
    // create step, before any rename, and keeps NotFound.
    kl::Status no_folder = kl::write_file_atomically(dir / "no/such/folder.json", "[]", true);
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.kind(), ErrorKind::NotFound);
    EXPECT_EQ(no_folder.error(), "Failed to create file: No such file or directory");
}
