#pragma once
// Error values: an Italian message for people and an optional cause.
// A wrapped error prints its full text (the cause's text is already part of
// the message, as with "%w") and keeps the cause reachable for callers that
// need to tell cases apart (for example a port already in use).
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velmio {

class Error {
public:
    Error() = default;  // no error

    // A leaf error with the given message.
    static Error make(std::string message, int sysCode = 0);
    // An error whose message already embeds the cause's text.
    static Error wrap(std::string message, Error cause);

    explicit operator bool() const { return impl_ != nullptr; }
    bool ok() const { return impl_ == nullptr; }

    // The full text; empty when there is no error.
    const std::string& text() const;
    // The wrapped cause, or no error.
    Error cause() const;
    // The system error number (errno) found on this error or along its
    // causes, 0 when none.
    int sysCode() const;
    // True when this error or one of its causes is the very same value.
    bool is(const Error& target) const;

private:
    struct Impl {
        std::string message;
        std::shared_ptr<const Impl> cause;
        int sysCode = 0;
    };
    explicit Error(std::shared_ptr<const Impl> p) : impl_(std::move(p)) {}
    std::shared_ptr<const Impl> impl_;
};

// The error of a failed system call in the usual "op path: reason" form,
// for example "open /data/x: no such file or directory".
Error sysError(std::string_view op, std::string_view path, int err);
// The same without a path: "bind: address already in use".
Error sysError(std::string_view op, int err);
// The lower-case text of an errno value ("no such file or directory").
std::string errnoText(int err);
// The system's own text of an error number, as the system writes it.
std::string systemErrorText(int err);

namespace detail {
template <class T>
void pickCause(Error& out, const T& v) {
    if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
        if (!out && v) out = v;
    }
}
}  // namespace detail

// Builds an error from a fmt format string. The first Error among the
// arguments becomes the cause, so errorf("impossibile aprire: {}", err)
// behaves like Go's %w.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
    Error cause;
    (detail::pickCause(cause, args), ...);
    std::string msg = fmt::format(f, std::forward<Args>(args)...);
    if (cause) return Error::wrap(std::move(msg), cause);
    return Error::make(std::move(msg));
}

// A value or an error.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error err) : err_(std::move(err)) {}

    bool ok() const { return !err_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return err_; }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }

private:
    std::optional<T> value_;
    Error err_;
};

}  // namespace velmio

template <>
struct fmt::formatter<velmio::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const velmio::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
