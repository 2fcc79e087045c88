// A program the test starts and stops: its standard output comes back through a pipe,
// line by line with a time limit, and it is stopped with SIGTERM.
//
//     child_process daemon({CORVUS_PORTMAPPER, "--verbose"});
//     ASSERT_TRUE(daemon.wait_for_line("serving", 5000));
//     ...
//     EXPECT_EQ(daemon.stop(), 0);
#ifndef CORVUS_TESTS_SUPPORT_CHILD_PROCESS_H
#define CORVUS_TESTS_SUPPORT_CHILD_PROCESS_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace corvus::test {

// How the program starts beside what it is given: the descriptor limit it runs under
// (0: as inherited) and how many descriptors it inherits open (on /dev/null) beyond its
// standard streams, as a program started by a shell that held files open would.
// And whether it finds no IPv6 on the host: every IPv6 socket it asks for fails with
// EAFNOSUPPORT, as on a kernel without IPv6 (a system-call filter set before the program
// starts; without one on this machine the program fails to start, exit status 126).
struct spawn_options {
    int descriptor_limit = 0;
    int inherited_descriptors = 0;
    bool without_ipv6 = false;
};

class child_process {
  public:
    // Starts the program (argv[0] is its path), standard error joined to the output.
    explicit child_process(const std::vector<std::string> &argv, const spawn_options &options = {});
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;
    ~child_process();

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Waits until a line containing text has been printed; false after timeout_ms.
    bool wait_for_line(const std::string &text, int timeout_ms);

    // Everything printed so far.
    const std::string &output();

    // SIGTERM, then the exit status (128 + signal when a signal ended it, -1 when it
    // did not end within timeout_ms and had to be killed).
    int stop(int timeout_ms = 5000);

    // Sends a signal to the program.
    void signal(int signal_number);

    // Waits for the program to end by itself: its exit status as stop() gives it.
    int wait(int timeout_ms);

  private:
    void read_available(int timeout_ms);

    pid_t pid_ = -1;
    int output_fd_ = -1;
    std::string output_;
};

// Runs a program to its end; its output (standard error joined) and exit status.
struct run_result {
    int status;
    std::string output;
};
run_result run_program(const std::vector<std::string> &argv, int timeout_ms = 30000);

} // namespace corvus::test

#endif
