// The service manager's notification socket and the journal check, against
// a datagram socket of the test's own standing in for systemd.
#include "platform/service_notify.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmio::platform {
namespace {

// A notification socket bound to `name` (a path, or '@' plus an abstract
// name), with NOTIFY_SOCKET pointing at it for the test's duration.
class FakeManager {
public:
    // The name must be non-empty and fit in sun_path, since it is copied without a length check.
    // The socket is bound before NOTIFY_SOCKET is set, so a sender never sees a name nobody
    // listens on.
    explicit FakeManager(const std::string& name) : name_(name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, name.data(), name.size());
        // A leading NUL marks an abstract name on Linux; "@" is only its printable form in the
        // variable.
        if (name[0] == '@') sa.sun_path[0] = '\0';
        // The length covers just the name. For an abstract socket every byte counts, so passing
        // the whole structure would bind a different name, padded with zeros.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), socklen_t(offsetof(sockaddr_un, sun_path) + name.size())), 0);
        timeval tv{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    ~FakeManager() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
        // Binding to a path leaves a file behind, while an abstract name disappears when the
        // socket closes.
        if (name_[0] == '/') ::unlink(name_.c_str());
    }
    // The next datagram, or "" when none came within a second.
    std::string receive() {
        char buf[256];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }

private:
    std::string name_;
    int fd_ = -1;
};

TEST(ServiceNotify, SendsReadyThenStoppingToPathAndAbstractSockets) {
    // The second round uses another socket in the same process, so the notifier has to read
    // NOTIFY_SOCKET at each call and not keep the first value.
    for (std::string name : {"/tmp/velmio-notify-" + std::to_string(::getpid()),
                             "@velmio-notify-" + std::to_string(::getpid())}) {
        SCOPED_TRACE(name);
        FakeManager manager(name);
        notifyServiceReady();
        EXPECT_EQ(manager.receive(), "READY=1");
        notifyServiceStopping();
        EXPECT_EQ(manager.receive(), "STOPPING=1");
    }
}

// There is nothing to assert on: the test passes if the calls return normally for an unset, empty,
// relative, missing or overlong name.
TEST(ServiceNotify, WithoutOrWithAnUnusableSocketNothingHappens) {
    ::unsetenv("NOTIFY_SOCKET");
    notifyServiceReady();
    for (const char* bad : {"", "relative/name", "/nonexistent/velmio/notify"}) {
        ::setenv("NOTIFY_SOCKET", bad, 1);
        notifyServiceReady();
        notifyServiceStopping();
    }
    ::setenv("NOTIFY_SOCKET", ("/" + std::string(200, 'x')).c_str(), 1);  // longer than sun_path
    notifyServiceReady();
    ::unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceNotify, JournalOnlyWhenTheStreamIsStandardErrorItself) {
    struct stat st {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
    // JOURNAL_STREAM holds "device:inode", so the matching value is built from what fstat says of
    // standard error. Adding 1 to the inode gives a well-formed value that names another file.
    std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    const struct {
        std::optional<std::string> value;  // nullopt: unset
        bool journal;
    } cases[] = {
        {std::nullopt, false}, {"", false}, {self, true}, {other, false}, {"garbage", false}, {self + "x", false},
    };
    // The whole value must match: self followed by "x" is refused although it begins with the
    // right numbers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        if (c.value)
            ::setenv("JOURNAL_STREAM", c.value->c_str(), 1);
        else
            ::unsetenv("JOURNAL_STREAM");
        EXPECT_EQ(stderrIsJournal(), c.journal);
    }
    ::unsetenv("JOURNAL_STREAM");
}

}  // namespace
}  // namespace velmio::platform
