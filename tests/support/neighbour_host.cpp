/*
 * Makes a second network namespace, links it to the test's own by a veth pair, and lets the
 * calling thread step into it and back. create() uses a short-lived child to make the namespace
 * and must succeed before inside() is called, which switches by the two descriptors that create()
 * stores.
 */
#include "tests/support/neighbour_host.h"

#include <cstdlib>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvus::test {

namespace {

// The shell inherits the network namespace of the calling thread, so a command run within inside()
// acts on the neighbour.
bool run(const std::string &command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

bool neighbour_host::create() {
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    // A child holds the neighbour's namespace until its handle is open here.
    int ready[2], release[2];
    if (home_ < 0 || ::pipe(ready) != 0 || ::pipe(release) != 0) {
        error_ = "pipe";
        return false;
    }
    pid_t child = ::fork();
    if (child == 0) {
        char byte = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 'n';
    (void)!::read(ready[0], &byte, 1);
    std::string path = "/proc/" + std::to_string(child) + "/ns/net";
    // The open descriptor keeps the namespace alive after the child has exited.
    if (byte == 'y')
        neighbour_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The far end is placed by the child's pid, so this has to finish before the child is released
    // below.
    bool linked = neighbour_ >= 0 && run("ip link add pmhome type veth peer name pmnext netns " +
                                         std::to_string(child));
    (void)!::write(release[1], "x", 1);
    ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
    if (!linked) {
        error_ = "cannot make the veth pair";
        return false;
    }
    if (!run(std::string("ip addr add ") + kHomeAddress + "/24 dev pmhome") ||
        !run("ip link set pmhome up")) {
        error_ = "cannot set up this side of the link";
        return false;
    }
    bool neighbour_ready = false;
    inside([&] {
        neighbour_ready = run(std::string("ip addr add ") + kNeighbourAddress + "/24 dev pmnext") &&
                          run("ip link set pmnext up") && run("ip link set lo up");
    });
    if (!neighbour_ready) {
        error_ = "cannot set up the neighbour's side of the link";
        return false;
    }
    return true;
}

void neighbour_host::inside(const std::function<void()> &fn) const {
    // Going on in the wrong namespace would give later sockets to the wrong host, so a failed
    // switch ends the process.
    if (::setns(neighbour_, CLONE_NEWNET) != 0)
        std::abort();
    fn();
    if (::setns(home_, CLONE_NEWNET) != 0)
        std::abort();
}

neighbour_host::~neighbour_host() {
    // Deleting one end of a veth pair removes the other as well.
    if (home_ >= 0)
        run("ip link del pmhome");
    if (neighbour_ >= 0)
        ::close(neighbour_);
    if (home_ >= 0)
        ::close(home_);
}

} // namespace corvus::test
