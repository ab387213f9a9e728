// The machinery of the end-to-end tests: programs run in the background, the
// throwaway MariaDB server, and a capture (dbtrawl live on the loopback
// interface and tcpdump beside it) around the clients of a test.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "e2e/checks.h"

namespace dbtrawl::e2e {

using namespace std::chrono_literals;

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Waits until the condition holds; false on time-out.
inline bool wait_until(const std::function<bool()>& holds, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (holds()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

struct Spawn {
    std::vector<std::string> argv = {}; // argv[0] is looked up in PATH
    std::string out = {};               // files for standard output and error
    std::string err = {};
    std::string in = "/dev/null";
    std::vector<std::pair<std::string, std::string>> env = {};
};

// A program running in the background. Its pid is noted in a folder that the
// server's watchdog empties should the test program die; the destructor kills
// it if it still runs.
class Process {
  public:
    Process(const Spawn& s, std::string pid_dir) : pid_dir_(std::move(pid_dir)) {
        pid_ = fork();
        if (pid_ == 0) {
            const int in = open(s.in.c_str(), O_RDONLY);
            const int out = open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            for (const auto& [name, value] : s.env)
                setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> args;
            for (const std::string& a : s.argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (pid_ > 0) write_file(pid_file(), std::to_string(pid_));
    }
    ~Process() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        reap(0);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }
    // The exit status (128 + signal when killed), or -1 on time-out.
    int wait_exit(std::chrono::milliseconds timeout) {
        int status = -1;
        wait_until([&] { return pid_ <= 0 || (status = reap(WNOHANG)) >= 0; }, timeout);
        return status;
    }
    // Runs the program to its end; killed after the time-out.
    int finish(std::chrono::milliseconds timeout) {
        int status = wait_exit(timeout);
        if (status < 0) {
            signal(SIGKILL);
            status = reap(0);
        }
        return status;
    }

  private:
    std::string pid_file() const { return pid_dir_ + "/" + std::to_string(pid_); }
    int reap(int flags) {
        int raw = 0;
        if (waitpid(pid_, &raw, flags) != pid_) return -1;
        std::filesystem::remove(pid_file());
        pid_ = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }

    pid_t pid_ = -1;
    std::string pid_dir_;
};

// ---------------------------------------------------------------------------
// The server

// scripts/test-server.sh runs a server in a folder of its own; a watchdog in
// a session of its own stops it, and kills what the test started, should
// the test program end without its teardown.
struct Server {
    std::string dir;
    std::string host;
    std::string port;
    std::string user;
    std::string db;
    std::string socket;
    std::string failure; // why it is not up, or empty
    pid_t watchdog = -1;

    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string pids() const { return path("pids"); }
};

inline std::string script() {
    return std::string(DBTRAWL_SOURCE_DIR) + "/scripts/test-server.sh";
}

// The values of DIR/env, which the script writes as shell assignments.
inline std::vector<std::string> env_values(const std::string& file,
                                           const std::vector<std::string>& names) {
    std::string cmd = ". '" + file + "' && printf '%s\\0'";
    for (const std::string& n : names)
        cmd += " \"$" + n + "\"";
    test::RunResult r = test::run_command(cmd);
    std::vector<std::string> values;
    std::string_view rest = r.out;
    for (size_t nul; (nul = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(nul + 1))
        values.emplace_back(rest.substr(0, nul));
    values.resize(names.size());
    return values;
}

inline pid_t start_watchdog(const Server& s) {
    const std::string dir = "'" + s.dir + "'";
    const std::string guard =
        "while kill -0 " + std::to_string(getpid()) + " 2>/dev/null; do sleep 1; done; for f in " +
        dir + "/pids/*; do [ -f \"$f\" ] && kill -KILL \"$(cat \"$f\")\"; done; '" + script() +
        "' stop " + dir + (std::getenv("DBTRAWL_E2E_KEEP") ? "" : "; rm -rf " + dir);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int null_fd = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd)
            dup2(null_fd, fd);
        execl("/bin/sh", "sh", "-c", guard.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

inline void stop_server(Server& s) {
    if (s.dir.empty()) return;
    test::run_command("'" + script() + "' stop '" + s.dir + "'");
    if (s.watchdog > 0) {
        kill(s.watchdog, SIGKILL);
        waitpid(s.watchdog, nullptr, 0);
        s.watchdog = -1;
    }
    if (std::getenv("DBTRAWL_E2E_KEEP") == nullptr) std::filesystem::remove_all(s.dir);
}

// Starts a server and loads the schema; the server's root (the system's,
// through the socket) also lets enough clients in for the crowd.
inline Server start_server() {
    Server s;
    s.dir = test::temp_dir();
    std::filesystem::create_directory(s.pids());
    s.watchdog = start_watchdog(s);
    // A server starting removes the temporary tables it finds in its tmpdir,
    // /tmp by default, also those of servers of other tests starting beside
    // it: each has a folder of its own.
    std::filesystem::create_directory(s.path("tmp"));
    test::RunResult r = test::run_command("TMPDIR='" + s.path("tmp") + "' '" + script() +
                                          "' start '" + s.dir + "'");
    if (r.status != 0) {
        s.failure = "scripts/test-server.sh start failed:\n" + r.err;
        return s;
    }
    std::vector<std::string> v =
        env_values(s.path("env"), {"DBTRAWL_HOST", "DBTRAWL_PORT", "DBTRAWL_USER", "DBTRAWL_DB",
                                   "DBTRAWL_SOCKET", "DBTRAWL_TEST_PASSWORD"});
    s.host = v[0];
    s.port = v[1];
    s.user = v[2];
    s.db = v[3];
    s.socket = v[4];
    // The clients take the password from the environment.
    setenv("DBTRAWL_TEST_PASSWORD", v[5].c_str(), 1);
    const std::string root =
        "mariadb --no-defaults --socket='" + s.socket + "' -u root '" + s.db + "'";
    r = test::run_command(root + " < '" + DBTRAWL_SOURCE_DIR + "/tests/e2e/schema.sql' && " + root +
                          " -e 'SET GLOBAL max_connections = 250'");
    if (r.status != 0) s.failure = "loading tests/e2e/schema.sql failed:\n" + r.err;
    return s;
}

// ---------------------------------------------------------------------------
// A capture

struct Capture {
    std::string live; // dbtrawl's output
    std::string read; // dbtrawl-read's output for tcpdump's file
    std::string pcap; // tcpdump's file
    unsigned knock_port = 0;
    std::vector<std::string> failures; // what went wrong while capturing
};

// Opens a connection, waits for the server's greeting and closes it again:
// once both programs show this greeting, they have seen everything before it.
inline unsigned knock(const Server& s) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(s.port)));
    inet_pton(AF_INET, s.host.c_str(), &addr.sin_addr);
    unsigned port = 0;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        char greeting[512];
        timeval limit{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (recv(fd, greeting, sizeof greeting, 0) > 0) {
            socklen_t len = sizeof addr;
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
            port = ntohs(addr.sin_port);
        }
    }
    if (fd >= 0) close(fd);
    return port;
}

// The clients of one capture: each is run to its end in turn.
using Clients = std::function<void(std::vector<std::string>& failures)>;

// Runs a program to its end; a failure names it with its error output.
inline void run_client(const Server& s, const std::string& name, Spawn spawn,
                       std::vector<std::string>& failures, int want_status = 0) {
    spawn.out = s.path(name + ".out");
    spawn.err = s.path(name + ".err");
    Process p(spawn, s.pids());
    const int status = p.finish(120s);
    if (status != want_status)
        failures.push_back(name + " ended with status " + std::to_string(status) + ":\n" +
                           read_file(spawn.err));
}

inline Capture capture_once(const Server& s, const std::string& name, const Clients& clients) {
    Capture c;
    const std::string pcap = s.path(name + ".pcap");
    Process tcpdump({{"tcpdump", "-i", "lo", "-s", "262144", "-B", "65536", "--immediate-mode",
                      "-U", "-Z", "root", "-w", pcap, "tcp port " + s.port},
                     s.path(name + ".tcpdump.out"),
                     s.path(name + ".tcpdump.err")},
                    s.pids());
    Process dbtrawl({{DBTRAWL_BIN, "--net-hdrs", "--port", s.port, "lo"},
                     s.path(name + ".live"),
                     s.path(name + ".live.err")},
                    s.pids());
    const bool ready = wait_until(
        [&] {
            return read_file(s.path(name + ".tcpdump.err")).find("listening on lo") !=
                       std::string::npos &&
                   read_file(s.path(name + ".live")).starts_with("dbtrawl listening for MySQL");
        },
        30s);
    if (!ready) {
        c.failures.push_back(
            "tcpdump or dbtrawl did not start:\n" + read_file(s.path(name + ".tcpdump.err")) +
            read_file(s.path(name + ".live")) + read_file(s.path(name + ".live.err")));
        return c;
    }
    clients(c.failures);

    c.knock_port = knock(s);
    const std::string mark = "server > " + s.host + "." + std::to_string(c.knock_port) + ": ";
    const bool seen = c.knock_port != 0 &&
                      wait_until(
                          [&] {
                              if (read_file(s.path(name + ".live")).find(mark) == std::string::npos)
                                  return false;
                              for (const Frame& f : read_pcap(read_file(pcap)))
                                  if (f.dport == c.knock_port && !f.payload.empty()) return true;
                              return false;
                          },
                          30s);
    if (!seen) c.failures.push_back("the closing greeting did not show in dbtrawl and tcpdump");
    dbtrawl.signal(SIGINT);
    tcpdump.signal(SIGINT);
    const int live_status = dbtrawl.finish(10s);
    const int tcpdump_status = tcpdump.finish(10s);
    if (live_status != 0)
        c.failures.push_back("dbtrawl ended with status " + std::to_string(live_status) + ":\n" +
                             read_file(s.path(name + ".live.err")));
    if (tcpdump_status != 0)
        c.failures.push_back("tcpdump ended with status " + std::to_string(tcpdump_status));
    c.live = read_file(s.path(name + ".live"));
    c.pcap = read_file(pcap);

    Process reader({{DBTRAWL_READ_BIN, "--net-hdrs", "--port", s.port, pcap},
                    s.path(name + ".read"),
                    s.path(name + ".read.err")},
                   s.pids());
    const int read_status = reader.finish(60s);
    if (read_status != 0)
        c.failures.push_back("dbtrawl-read ended with status " + std::to_string(read_status));
    c.read = read_file(s.path(name + ".read"));
    return c;
}

// dbtrawl does not put segments back into the order of their stream: one
// that reaches it twice is decoded twice, and one that reaches it before the
// one sent earlier throws the framing of its connection off (tests of their
// own show both). Either happens now and then on a busy machine even on the
// loopback interface: a capture in which tcpdump or dbtrawl (with
// --net-hdrs, the sequence number of each segment) saw it is made again,
// twice at most.
inline Capture capture(const Server& s, const std::string& name, const Clients& clients) {
    constexpr int kAttempts = 5;
    const auto port = static_cast<uint16_t>(std::stoi(s.port));
    for (int attempt = 1;; ++attempt) {
        Capture c =
            capture_once(s, attempt == 1 ? name : name + "-" + std::to_string(attempt), clients);
        const Problems by_tcpdump = disorder(read_pcap(c.pcap), port);
        const Problems by_dbtrawl = disorder(parse_output(c.live));
        if (by_tcpdump.empty() && by_dbtrawl.empty()) return c;
        const std::string seen = std::to_string(by_tcpdump.size()) + " seen by tcpdump, " +
                                 std::to_string(by_dbtrawl.size()) + " by dbtrawl, the first: " +
                                 (by_tcpdump.empty() ? by_dbtrawl : by_tcpdump)[0];
        if (attempt == kAttempts) {
            c.failures.push_back("segments out of order or twice in every capture, the last: " +
                                 seen);
            return c;
        }
        std::cout << "[ RETRY    ] " << name << ": " << seen << "; capturing again\n";
    }
}

} // namespace dbtrawl::e2e
