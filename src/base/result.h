// Result type used by every fallible function: a value, or an error of a kind with the
// English text the page sees.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace kl {

// What went wrong, for callers that act on it (a full disk is not a missing file). The
// text stays the only thing the page is shown.
enum class ErrorKind {
    Internal,       // anything not named below
    NotFound,       // a file, folder, record or command that does not exist
    Permission,     // the system refused access
    NoSpace,        // the disk or a quota is full
    AlreadyExists,  // the target name is taken
    BadInput,       // arguments or file contents that cannot be used
    Busy,           // in use or locked; trying again later may work
};

struct Error {
    ErrorKind kind = ErrorKind::Internal;
    std::string message;
};

inline Error make_error(std::string message) { return Error{ErrorKind::Internal, std::move(message)}; }
inline Error make_error(ErrorKind kind, std::string message) { return Error{kind, std::move(message)}; }

// `e` with `context` put before its text ("Failed to copy file: " and the cause), of the same kind.
inline Error with_context(Error e, std::string_view context) {
    e.message.insert(0, context);
    return e;
}

// The kind of a system error number (errno) or error code; Internal for the rest.
ErrorKind error_kind_from_errno(int e);
ErrorKind error_kind_of(const std::error_code& ec);
// `context` followed by the system's text for errno `e`, of the kind `e` names.
Error errno_error(int e, std::string_view context = {});

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }

    const std::string& error() const { return std::get<1>(v_).message; }
    ErrorKind kind() const { return std::get<1>(v_).kind; }
    Error take_error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : err_(std::move(e)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return err_.message; }
    ErrorKind kind() const { return err_.kind; }
    Error take_error() && { return std::move(err_); }

private:
    Error err_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kl
