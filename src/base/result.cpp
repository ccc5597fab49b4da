/*
 * Maps system error numbers to the coarse ErrorKind groups and builds Error values that carry the
 * system's text.
 */
#include "base/result.h"

#include <cerrno>
#include <cstring>

namespace kl {

ErrorKind error_kind_from_errno(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
        case ENXIO:
        case ENODEV:
            return ErrorKind::NotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return ErrorKind::Permission;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ErrorKind::NoSpace;
        case EEXIST:
        case ENOTEMPTY:
            return ErrorKind::AlreadyExists;
        case EINVAL:
        case EISDIR:
        case ENAMETOOLONG:
        case ELOOP:
        case EILSEQ:
            return ErrorKind::BadInput;
        case EBUSY:
        case EAGAIN:
        case ETXTBSY:
        case EDEADLK:
            return ErrorKind::Busy;
        default:
            // Numbers not listed above, EIO among them, fall back to Internal.
            return ErrorKind::Internal;
    }
}

ErrorKind error_kind_of(const std::error_code& ec) {
    // An empty error code means no error; it is given Internal rather than any kind that implies a
    // cause.
    if (!ec) return ErrorKind::Internal;
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return error_kind_from_errno(ec.value());
    return ErrorKind::Internal;
}

Error errno_error(int e, std::string_view context) {
    return Error{error_kind_from_errno(e), std::string(context) + std::strerror(e)};
}

}  // namespace kl
