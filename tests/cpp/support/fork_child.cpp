#include "support/fork_child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

namespace quorvane::testing {

std::string in_child(const std::function<int()>& body, std::chrono::seconds limit) {
    std::fflush(nullptr);  // else the child's exit may write the parent's pending output again
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::alarm(static_cast<unsigned>(limit.count()));
        // Whatever happens, the child ends here: a child that went on would run the rest of
        // the tests as a second process.
        try {
            ::_exit(body());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "in_child: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "in_child: an exception\n");
        }
        ::_exit(125);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return "wait failed";
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

}  // namespace quorvane::testing
