/*
 * Errors are shared, unchanging nodes: make builds a leaf and wrap puts a new message on top of a
 * cause's node. sysCode and is walk that chain from the outside in, while text gives the outermost
 * message alone.
 */
#include "platform/error.hpp"

#include <cctype>

namespace velmio {

namespace {
// text() returns a reference, so the no-error case needs a string that outlives the call.
const std::string kEmpty;
}

Error Error::make(std::string message, int sysCode) {
    auto p = std::make_shared<Impl>();
    p->message = std::move(message);
    p->sysCode = sysCode;
    return Error(std::move(p));
}

Error Error::wrap(std::string message, Error cause) {
    auto p = std::make_shared<Impl>();
    p->message = std::move(message);
    p->cause = cause.impl_;
    return Error(std::move(p));
}

const std::string& Error::text() const { return impl_ ? impl_->message : kEmpty; }

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

int Error::sysCode() const {
    // The outermost nonzero code wins; wrap leaves its own at 0.
    for (auto p = impl_; p; p = p->cause)
        if (p->sysCode) return p->sysCode;
    return 0;
}

bool Error::is(const Error& target) const {
    if (!target) return false;
    // Compares nodes, not messages: two separate make("EOF") results do not match.
    for (auto p = impl_; p; p = p->cause)
        if (p == target.impl_) return true;
    return false;
}

std::string errnoText(int err) {
    std::string s = systemErrorText(err);
    if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

Error sysError(std::string_view op, std::string_view path, int err) {
    return Error::make(fmt::format("{} {}: {}", op, path, errnoText(err)), err);
}

Error sysError(std::string_view op, int err) {
    return Error::make(fmt::format("{}: {}", op, errnoText(err)), err);
}

}  // namespace velmio
