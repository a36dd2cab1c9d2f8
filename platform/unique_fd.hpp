#pragma once
// The one owner of operating-system descriptors (sockets, files, netlink):
// closed on destruction, moved, never copied. release() hands the
// descriptor to another owner, such as an Asio socket's assign().
namespace velmio::platform {

// A socket or file descriptor as the system hands it out.
using NativeHandle = int;
inline constexpr NativeHandle kInvalidHandle = -1;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(NativeHandle fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    NativeHandle get() const { return fd_; }
    NativeHandle release() {
        NativeHandle f = fd_;
        fd_ = kInvalidHandle;
        return f;
    }
    // Closes the descriptor held, if any.
    void reset();
    explicit operator bool() const { return fd_ != kInvalidHandle; }

private:
    NativeHandle fd_ = kInvalidHandle;
};

}  // namespace velmio::platform
