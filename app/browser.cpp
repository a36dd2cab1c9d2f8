#include "app/browser.hpp"

#include "platform/utf8.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmio {

int parseActivePort(const std::string& text) {
    std::string_view s = trimSpace(text);
    // strconv.Atoi: an optional sign, then decimal digits only.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        if (s[0] == '-') return 0;  // negative: outside the range anyway
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    long long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
        if (n > 65535) return 0;
    }
    return n >= 1 ? static_cast<int>(n) : 0;
}

std::string adminConsoleURL(const std::string& dataDir) {
    std::string scheme = "http";
    int64_t port = 8090;
    if (auto st = Store::NewStore(dataDir); st.ok()) {
        ServerSettings s = (*st)->GetSettings();
        if (s.ForceAdminHTTPS) scheme = "https";
        if (s.AdminPort >= 1 && s.AdminPort <= 65535) port = s.AdminPort;
    }
    std::ifstream in(dataDir + "/active-admin-port", std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        if (int p = parseActivePort(text.str()); p > 0) port = p;
    }
    return fmt::format("{}://localhost:{}", scheme, port);
}

void openInBrowser(const std::string& url) {
    // Everything the child needs is prepared before fork: the parent may
    // have threads, so the child sticks to async-signal-safe calls.
    std::string arg = url;
    char prog[] = "xdg-open";
    char* argv[] = {prog, arg.data(), nullptr};
    // Double fork: the intermediate child exits at once and is reaped here,
    // so the browser is adopted by init and never waited for.
    pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        // Like a program started without redirections: standard streams on
        // the null device, so the opener never holds our terminal or pipes.
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        ::execvp(prog, argv);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace velmio
