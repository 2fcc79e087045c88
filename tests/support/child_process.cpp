/*
 * Starts a program with its output on a pipe, collects what it prints and turns its end into one
 * exit number. All reading goes through read_available, which appends to output_ and sets
 * output_fd_ to -1 at end of file. The waiting methods work against a steady-clock deadline and
 * keep emptying the pipe as they wait.
 */
#include "tests/support/child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvus::test {

namespace {

using clock = std::chrono::steady_clock;

// Never negative, since poll would take a negative timeout as no limit.
int remaining_ms(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Follows the shell's convention: exit 3 gives 3, and an end by SIGKILL (9) gives 128 + 9 = 137.
int exit_status_of(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;
#endif

// socket(AF_INET6, ...) fails with EAFNOSUPPORT from now on, in this process and what
// it executes; everything else is let through.
bool refuse_ipv6_sockets() {
    if (kAuditArch == 0)
        return false;
    // Jumps count from the next instruction. A foreign architecture skips 4 and another system
    // call skips 2, both landing on ALLOW; a socket call with AF_INET6 skips 1, over ALLOW, to the
    // EAFNOSUPPORT return.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process. Both settings
    // last across execv.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

} // namespace

child_process::child_process(const std::vector<std::string> &argv, const spawn_options &options) {
    int pipe_fds[2];
    // Both pipe ends close on exec; the copies that dup2 makes as 1 and 2 do not, so the program
    // keeps just those.
    if (argv.empty() || ::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        rlimit limit{};
        if (options.descriptor_limit > 0 && ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = static_cast<rlim_t>(options.descriptor_limit); // the soft limit
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Opened without O_CLOEXEC, so that they stay open in the program.
        for (int i = 0; i < options.inherited_descriptors; ++i)
            ::open("/dev/null", O_RDONLY);
        if (options.without_ipv6 && !refuse_ipv6_sockets())
            ::_exit(126);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent's write end is closed by now; held open, it would keep end of file from ever
    // arriving.
    output_fd_ = pipe_fds[0];
}

child_process::~child_process() {
    if (pid_ > 0)
        stop(2000);
    if (output_fd_ >= 0)
        ::close(output_fd_);
}

// Does at most one read, of up to 4096 bytes, after waiting for output or a hangup.
void child_process::read_available(int timeout_ms) {
    if (output_fd_ < 0)
        return;
    pollfd p{output_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return;
    char chunk[4096];
    ssize_t got = ::read(output_fd_, chunk, sizeof chunk);
    if (got > 0)
        output_.append(chunk, static_cast<std::size_t>(got));
    else {
        ::close(output_fd_);
        output_fd_ = -1;
    }
}

bool child_process::wait_for_line(const std::string &text, int timeout_ms) {
    clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Searches everything collected so far, so a line printed before the call counts too. Text
        // whose newline has not arrived yet keeps the wait going. The search comes before the
        // deadline check, so the last read is still looked at.
        std::size_t at = output_.find(text);
        if (at != std::string::npos && output_.find('\n', at) != std::string::npos)
            return true;
        if (output_fd_ < 0 || remaining_ms(deadline) == 0)
            return false;
        read_available(remaining_ms(deadline));
    }
}

const std::string &child_process::output() {
    while (output_fd_ >= 0) {
        pollfd p{output_fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            break;
        read_available(0);
    }
    return output_;
}

void child_process::signal(int signal_number) {
    if (pid_ > 0)
        ::kill(pid_, signal_number);
}

int child_process::stop(int timeout_ms) {
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    return wait(timeout_ms);
}

// Polls for the end rather than blocking, and reads between the checks: a program that filled the
// pipe with nobody reading would hang in its write and never exit.
int child_process::wait(int timeout_ms) {
    if (pid_ <= 0)
        return -1;
    clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    bool killed = false;
    for (;;) {
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
            break;
        if (remaining_ms(deadline) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            killed = true;
            break;
        }
        if (output_fd_ >= 0)
            read_available(20);
        else
            ::usleep(20000);
    }
    // The child is reaped and its pid may be reused, so signal, stop and the destructor must no
    // longer use it. The reading below gives up after 50 rounds of at most 20 ms, about one
    // second.
    pid_ = -1;
    // The output may outlive the program in a grandchild; take what is there.
    for (int rounds = 0; output_fd_ >= 0 && rounds < 50; ++rounds)
        read_available(20);
    // A program killed at the deadline reports -1, not 137.
    return killed ? -1 : exit_status_of(status);
}

run_result run_program(const std::vector<std::string> &argv, int timeout_ms) {
    child_process child(argv);
    int status = child.wait(timeout_ms);
    // The collected output can still be read after wait has cleared the pid.
    return {status, child.output()};
}

} // namespace corvus::test
