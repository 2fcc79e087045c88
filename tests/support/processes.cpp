/*
 * Runs work in forked children and reaps them against a deadline. A child hands back its exit
 * status, which wait_all folds into one verdict, and larger results through a shared mapping that
 * has to exist before the fork. The other functions read a process's figures from /proc and raise
 * the caller's own descriptor limit.
 */
#include "tests/support/processes.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvus::test {

pid_t spawn(std::function<int()> body) {
    pid_t pid = ::fork();
    // The child leaves through _exit, so the exit handlers and static destructors it inherited
    // from the test do not run a second time.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::_exit(body());
    }
    return pid;
}

bool wait_all(const std::vector<pid_t> &processes, int within_ms) {
    long long deadline = steady_ms() + within_ms;
    bool all_well = true;
    for (pid_t pid : processes) {
        // A failed spawn leaves -1 here, which waitpid would take as any child and kill as every
        // process it may signal.
        if (pid <= 0) {
            all_well = false;
            continue;
        }
        int status = 0;
        pid_t ended;
        // The deadline is shared by the whole list, and a process is polled once even after it has
        // passed.
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && steady_ms() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            all_well = false;
            continue;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            all_well = false;
    }
    return all_well;
}

void *shared_memory(size_t bytes) {
    void *area = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return area == MAP_FAILED ? nullptr : area;
}

int open_descriptors(pid_t pid) {
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return -1;
    int count = 0;
    while (dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count;
}

// Fields 14 and 15 of /proc/PID/stat, after the command name in parentheses.
long cpu_time_ms(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name may itself hold blanks and parentheses, so the last one ends it; two characters on,
    // field 3 begins.
    size_t end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(end_of_name + 2));
    std::string field;
    long user = 0, system = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            user = std::stol(field);
        if (n == 15)
            system = std::stol(field);
    }
    // Ticks to ms: at 100 ticks a second, 30 user and 12 system ticks give 420.
    return (user + system) * 1000 / ::sysconf(_SC_CLK_TCK);
}

bool allow_own_descriptors(int count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < static_cast<rlim_t>(count))
        return false;
    // Never lowers the limit: for a count of 4096, 1024 becomes 4096 and 8192 stays.
    if (limit.rlim_cur < static_cast<rlim_t>(count)) {
        limit.rlim_cur = static_cast<rlim_t>(count);
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    return true;
}

} // namespace corvus::test
