#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace velmio::platform {

namespace {

// argv for exec: the program's name first, then the arguments. The
// strings must outlive the call.
std::vector<char*> argvOf(std::string& program, std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

Error startDetached(const std::string& program, const std::vector<std::string>& args) {
    // Everything the child needs is prepared before fork: the parent may
    // have threads, so the child sticks to async-signal-safe calls.
    std::string prog = program;
    std::vector<std::string> copy = args;
    std::vector<char*> argv = argvOf(prog, copy);
    // Double fork: the intermediate child exits at once and is reaped here,
    // so the program is adopted by init and never waited for.
    pid_t child = ::fork();
    if (child < 0) return sysError("fork", program, errno);
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        // Like a program started without redirections: standard streams on
        // the null device, so it never holds our terminal or pipes.
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    (void)waitFor(child);
    return {};
}

Result<int> runProgram(const std::string& program, const std::vector<std::string>& args) {
    std::string prog = program;
    std::vector<std::string> copy = args;
    std::vector<char*> argv = argvOf(prog, copy);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    pid_t pid = 0;
    int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return sysError("exec", program, err);
    int status = waitFor(pid);
    if (status < 0) return sysError("wait", program, errno);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace velmio::platform
