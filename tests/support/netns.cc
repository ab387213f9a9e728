#include "support/netns.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace dbtrawl::test {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Sends the frames from inside the namespace; runs in a child process so
// that the test process itself never changes namespace.
[[noreturn]] void inject_in_child(const std::string& ns, const std::vector<ByteVec>& frames,
                                  const std::string& interface) {
    int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) _exit(2);
    int s = socket(AF_PACKET, SOCK_RAW, 0);
    if (s < 0) _exit(3);
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
    addr.sll_halen = 6;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
    for (const ByteVec& f : frames) {
        while (send(s, f.data(), f.size(), 0) < 0) {
            if (errno != ENOBUFS) _exit(5);
            usleep(100);
        }
    }
    _exit(0);
}

} // namespace

std::string live_test_obstacle() {
    if (geteuid() != 0) return "live capture needs root (network namespaces, raw sockets): skipped";
    if (std::system("command -v ip >/dev/null 2>&1") != 0)
        return "the ip command (iproute2) is missing";
    return {};
}

NetNs::NetNs() {
    name_ = "dbtrawl-test-" + std::to_string(getpid());
    std::string cmd = "ip netns add " + name_ + " && ip netns exec " + name_ + " ip link set lo up";
    ok_ = std::system(cmd.c_str()) == 0;
}

NetNs::~NetNs() {
    std::string cmd = "ip netns del " + name_ + " 2>/dev/null";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

bool NetNs::add_pair(const std::string& one, const std::string& other) const {
    const std::string in = "ip netns exec " + name_ + " ";
    const std::string cmd = in + "ip link add " + one + " type veth peer name " + other + " && " +
                            in + "ip link set " + one + " up && " + in + "ip link set " + other +
                            " up";
    return std::system(cmd.c_str()) == 0;
}

bool NetNs::inject(const std::vector<ByteVec>& frames, const std::string& interface) const {
    pid_t pid = fork();
    if (pid == 0) inject_in_child(name_, frames, interface);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Background::Background(const NetNs& ns, const std::vector<std::string>& argv) {
    dir_ = temp_dir();
    pid_t pid = fork();
    if (pid == 0) {
        int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int nsfd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY);
        if (out < 0 || err < 0 || nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    pid_ = pid;
}

Background::~Background() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::string cmd = "rm -rf " + dir_;
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

std::string Background::out() const {
    return read_file(dir_ + "/out");
}
std::string Background::err() const {
    return read_file(dir_ + "/err");
}

namespace {

bool wait_in_file(const std::string& path, const std::string& text, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (read_file(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

bool Background::wait_for(const std::string& text, int timeout_ms) const {
    return wait_in_file(dir_ + "/out", text, timeout_ms);
}

bool Background::wait_for_error(const std::string& text, int timeout_ms) const {
    return wait_in_file(dir_ + "/err", text, timeout_ms);
}

void Background::signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
}

int Background::wait_exit(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

} // namespace dbtrawl::test
