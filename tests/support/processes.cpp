/*
 * Runs functions in forked children and gathers their exit statuses. Memory from shared_memory()
 * must be mapped before spawn() for a child to share it.
 */
#include "tests/support/processes.h"

#include <csignal>
#include <thread>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvus::test {

pid_t spawn(std::function<int()> body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::_exit(body());
    }
    return pid;
}

bool wait_all(const std::vector<pid_t> &processes, int within_ms) {
    // One deadline serves the whole list. Once it has passed, each remaining process still gets
    // one waitpid, so a child that had already ended is judged by its status and not killed.
    long long deadline = steady_ms() + within_ms;
    bool all_well = true;
    for (pid_t pid : processes) {
        if (pid <= 0) {
            all_well = false;
            continue;
        }
        int status = 0;
        pid_t ended;
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && steady_ms() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            all_well = false;
            continue;
        }
        // Death by a signal counts as failure too.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            all_well = false;
    }
    return all_well;
}

void *shared_memory(size_t bytes) {
    void *area = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return area == MAP_FAILED ? nullptr : area;
}

} // namespace corvus::test
