// The machinery of the end-to-end tests: programs run in the background, the
// throwaway MariaDB server (on the loopback interface, or in a network
// namespace of the test's own behind a link that loses and reorders frames),
// and a capture (dbtrawl live and tcpdump beside it, on the interface the
// clients' traffic passes) around the clients of a test.
#pragma once

#include <algorithm>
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
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "e2e/checks.h"
#include "support/tcpdump.h"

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

// The command line that runs argv inside a network namespace; argv itself for
// the test's own (an empty name).
inline std::vector<std::string> in_netns(const std::string& ns, std::vector<std::string> argv) {
    if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
}

inline std::string in_netns(const std::string& ns, const std::string& command) {
    return ns.empty() ? command : "ip netns exec '" + ns + "' " + command;
}

// ---------------------------------------------------------------------------
// Node's packages

// The node_modules folder that holds the npm package name@version,
// installed once per build tree in a folder of its own (folder, beside the
// programs); empty with the reason in why when it cannot be had.
inline std::string npm_package(const std::string& name, const std::string& version,
                               const std::string& folder, std::string& why) {
    if (test::run_command("command -v node && command -v npm").status != 0) {
        why = "node or npm is not installed";
        return {};
    }
    const std::string cache = (std::filesystem::path(DBTRAWL_BIN).parent_path() / folder).string();
    std::filesystem::create_directories(cache);
    const std::string package = name + "@" + version;
    const test::RunResult r = test::run_command(
        "flock '" + cache + ".lock' sh -c 'test -f \"$0/node_modules/" + name +
        "/package.json\" || timeout 300 npm install --prefix \"$0\" --no-save --no-package-lock "
        "--no-audit --no-fund " +
        package + "' '" + cache + "'");
    if (r.status != 0) {
        why = "npm install " + package + " failed (is the npm registry reachable?):\n" +
              r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        return {};
    }
    return cache + "/node_modules";
}

// ---------------------------------------------------------------------------
// The server

// scripts/test-server.sh runs a server in a folder of its own; a watchdog in
// a session of its own stops it, kills what the test started and removes the
// network namespaces the test made, should the test program end without its
// teardown.
struct Server {
    std::string dir;
    std::string host;
    std::string port;
    std::string user;
    std::string db;
    std::string socket;
    std::string failure; // why it is not up, or empty
    pid_t watchdog = -1;
    // The network namespace the server runs in, and the one its clients run
    // in (empty: the test's own), and the interface inside the server's
    // namespace that their traffic passes.
    std::string netns;
    std::string client_ns;
    std::string interface = "lo";

    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string pids() const { return path("pids"); }
    // The names of the network namespaces made for it, one a line.
    std::string netns_list() const { return path("netns"); }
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

// What ends a server and all around it: the programs noted in its pids
// folder are killed, the server stopped, its network namespaces removed and
// (unless DBTRAWL_E2E_KEEP is set) its folder.
inline std::string teardown_script(const Server& s) {
    const std::string dir = "'" + s.dir + "'";
    return "for f in " + dir +
           "/pids/*; do [ -f \"$f\" ] && kill -KILL \"$(cat \"$f\")\"; done; '" + script() +
           "' stop " + dir + "; if [ -f '" + s.netns_list() +
           "' ]; then while read -r n; do ip netns del \"$n\"; done < '" + s.netns_list() +
           "'; fi" + (std::getenv("DBTRAWL_E2E_KEEP") ? "" : "; rm -rf " + dir);
}

inline pid_t start_watchdog(const Server& s) {
    const std::string guard = "while kill -0 " + std::to_string(getpid()) +
                              " 2>/dev/null; do sleep 1; done; " + teardown_script(s);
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
    if (s.watchdog > 0) {
        kill(s.watchdog, SIGKILL);
        waitpid(s.watchdog, nullptr, 0);
        s.watchdog = -1;
    }
    test::run_command(teardown_script(s));
}

// A folder for a server, watched over; the server is not started yet.
inline Server new_server() {
    Server s;
    s.dir = test::temp_dir();
    std::filesystem::create_directory(s.pids());
    s.watchdog = start_watchdog(s);
    return s;
}

// Starts the server of the folder (inside s.netns), listening on the
// addresses of bind (scripts/test-server.sh's default when empty) and
// letting the app user in from those of clients besides, with the script's
// further options (its replication options, say), and loads the schema;
// with statistics, the server keeps its performance_schema.
inline void launch_server(Server& s, const std::string& bind = {}, const std::string& clients = {},
                          bool statistics = false, const std::string& options = {}) {
    // A server starting removes the temporary tables it finds in its tmpdir,
    // /tmp by default, also those of servers of other tests starting beside
    // it: each has a folder of its own.
    std::filesystem::create_directory(s.path("tmp"));
    std::string start = "'" + script() + "' start '" + s.dir + "'";
    if (!bind.empty()) start += " --bind '" + bind + "'";
    if (!clients.empty()) start += " --clients '" + clients + "'";
    if (statistics) start += " --performance-schema";
    if (!options.empty()) start += " " + options;
    test::RunResult r =
        test::run_command("TMPDIR='" + s.path("tmp") + "' " + in_netns(s.netns, start));
    if (r.status != 0) {
        s.failure = "scripts/test-server.sh start failed:\n" + r.err;
        return;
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
    r = test::run_command(root + " < '" + DBTRAWL_SOURCE_DIR + "/tests/e2e/schema.sql'");
    if (r.status != 0) s.failure = "loading tests/e2e/schema.sql failed:\n" + r.err;
}

// One statement (or several) as the server's root, through its socket; the
// rows without column names, one a line, fields apart by tabs.
inline test::RunResult root_sql(const Server& s, const std::string& sql) {
    return test::run_command("mariadb --no-defaults -N -B --socket='" + s.socket +
                             "' -u root -e \"" + sql + "\"");
}

// A server on 127.0.0.1 with the schema loaded.
inline Server start_server() {
    Server s = new_server();
    launch_server(s);
    return s;
}

// A server that a suite's tests share, launched before the first of them
// with launch_server's statistics and options; none without root (the tests
// skip then).
inline Server* launch_shared_server(bool statistics, const std::string& options = {}) {
    if (geteuid() != 0) return nullptr;
    auto* s = new Server(new_server());
    launch_server(*s, {}, {}, statistics, options);
    return s;
}

// The shared server stopped after the suite's last test.
inline void stop_shared_server(Server*& s) {
    if (s != nullptr) stop_server(*s);
    delete s;
    s = nullptr;
}

// ---------------------------------------------------------------------------
// A lossy link

// The addresses of the two ends of a lossy link: they exist only inside the
// namespaces the test makes.
inline constexpr std::string_view kServerAddress = "10.199.0.1";
inline constexpr std::string_view kClientAddress = "10.199.0.2";

// How the link between the two namespaces treats frames, in each direction.
struct LinkFaults {
    unsigned loss_percent = 0;
    unsigned delay_ms = 0;
    unsigned jitter_ms = 0; // delays spread over delay +- jitter, and frames reordered
};

// Two network namespaces of the test's own, named after the test process
// (so that tests running side by side do not meet), one for the server and
// one for its clients, each with a tap device "trawl0", 10.199.0.1/24 on the
// server's and 10.199.0.2/24 on the clients'. The link between them is a
// vde_switch (on the server's tap) and a wirefilter (on the clients' tap,
// plugged into the switch), which loses, delays and reorders frames both
// ways: the kernel here has no netem, and a filter in user space lets both
// the server's and the clients' frames through the same faults. Sets the
// namespaces and the interface in s, which must not have started yet;
// returns why the link could not be made, or empty.
inline std::string make_lossy_link(Server& s, const LinkFaults& f) {
    const std::string id = std::to_string(getpid());
    s.netns = "dbtrawl-" + id + "-srv";
    s.client_ns = "dbtrawl-" + id + "-cli";
    s.interface = "trawl0";
    write_file(s.netns_list(), s.netns + "\n" + s.client_ns + "\n");
    std::string faults = " -l " + std::to_string(f.loss_percent);
    if (f.delay_ms > 0 || f.jitter_ms > 0)
        faults += " -d " + std::to_string(f.delay_ms) + "+" + std::to_string(f.jitter_ms);
    if (f.jitter_ms > 0) faults += " -N";
    const std::string tap = s.interface;
    auto side = [&](const std::string& ns, std::string_view addr) {
        return "ip netns add " + ns + " && ip -n " + ns + " link set lo up && ip -n " + ns +
               " tuntap add dev " + tap + " mode tap && ip -n " + ns + " addr add " +
               std::string(addr) + "/24 dev " + tap + " && ip -n " + ns + " link set " + tap +
               " up";
    };
    const std::string sock = s.path("vde");
    const std::vector<std::string> steps = {
        side(s.netns, kServerAddress),
        side(s.client_ns, kClientAddress),
        in_netns(s.netns, "vde_switch --daemon --pidfile '" + s.pids() +
                              "/vde_switch' --hub --tap " + tap + " --sock '" + sock + "' >'" +
                              s.path("vde_switch.log") + "' 2>&1 </dev/null"),
        in_netns(s.client_ns, "wirefilter --daemon --pidfile '" + s.pids() + "/wirefilter' -v '" +
                                  sock + "':tap://" + tap + faults + " >'" +
                                  s.path("wirefilter.log") + "' 2>&1 </dev/null"),
    };
    for (const std::string& step : steps) {
        const test::RunResult r = test::run_command(step);
        if (r.status != 0) return step + " failed:\n" + r.err;
    }
    // Each tap has its carrier once a program holds it.
    const bool up = wait_until(
        [&] {
            for (const std::string& ns : {s.netns, s.client_ns})
                if (test::run_command("ip -n " + ns + " link show " + tap).out.find("LOWER_UP") ==
                    std::string::npos)
                    return false;
            return true;
        },
        10s);
    if (!up)
        return "the taps of the link did not come up:\n" + read_file(s.path("vde_switch.log")) +
               read_file(s.path("wirefilter.log"));
    return {};
}

// ---------------------------------------------------------------------------
// A capture

struct Capture {
    std::string live; // dbtrawl's output
    std::string read; // dbtrawl-read's output for tcpdump's file
    std::string pcap; // tcpdump's file
    unsigned knock_port = 0;
    std::vector<std::string> failures; // what went wrong while capturing
    // Those of them that concern the clients or tcpdump, not dbtrawl: what
    // the checks of the clients' logs and of tcpdump's file rely on.
    std::vector<std::string> oracle_failures;
};

// Opens a connection, waits for the server's greeting and closes it again,
// from the clients' namespace: once both programs show this greeting, they
// have seen everything before it. The client's port, or 0.
inline unsigned knock(const Server& s) {
    const bool v6 = s.host.find(':') != std::string::npos;
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    const auto port = htons(static_cast<uint16_t>(std::stoi(s.port)));
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = port;
        inet_pton(AF_INET6, s.host.c_str(), &a->sin6_addr);
        addr_len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = port;
        inet_pton(AF_INET, s.host.c_str(), &a->sin_addr);
        addr_len = sizeof *a;
    }
    const std::string ns_path = "/var/run/netns/" + s.client_ns;
    int answer[2];
    if (pipe(answer) != 0) return 0;
    // A child of its own knocks, so that the test program never changes
    // namespace.
    const pid_t child = fork();
    if (child == 0) {
        close(answer[0]);
        if (!s.client_ns.empty()) {
            const int ns = open(ns_path.c_str(), O_RDONLY);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(1);
        }
        const int fd = socket(addr.ss_family, SOCK_STREAM, 0);
        uint16_t local = 0;
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0) {
            char greeting[512];
            timeval limit{30, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            if (recv(fd, greeting, sizeof greeting, 0) > 0) {
                socklen_t len = sizeof addr;
                getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
                local = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
            }
        }
        if (fd >= 0) close(fd);
        _exit(write(answer[1], &local, sizeof local) == sizeof local ? 0 : 1);
    }
    close(answer[1]);
    uint16_t local = 0;
    if (child < 0 || read(answer[0], &local, sizeof local) != sizeof local) local = 0;
    close(answer[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return local;
}

// The clients of one capture: each is run to its end in turn.
using Clients = std::function<void(std::vector<std::string>& failures)>;

// Runs a program to its end, in the clients' namespace; a failure names it
// with its error output.
inline void run_client(const Server& s, const std::string& name, Spawn spawn,
                       std::vector<std::string>& failures, int want_status = 0) {
    spawn.out = s.path(name + ".out");
    spawn.err = s.path(name + ".err");
    spawn.argv = in_netns(s.client_ns, spawn.argv);
    Process p(spawn, s.pids());
    const int status = p.finish(120s);
    if (status != want_status)
        failures.push_back(name + " ended with status " + std::to_string(status) + ":\n" +
                           read_file(spawn.err));
}

// dbtrawl and tcpdump on the server's interface around the clients, then
// dbtrawl-read of tcpdump's file; dbtrawl and dbtrawl-read with the options
// besides --net-hdrs and --port. When dbtrawl does not start, the clients
// run all the same with tcpdump watching, so that what does not concern
// dbtrawl can still be checked.
inline Capture capture_once(const Server& s, const std::string& name, const Clients& clients,
                            const std::vector<std::string>& options = {}) {
    Capture c;
    auto fail = [&](const std::string& what, bool oracle) {
        c.failures.push_back(what);
        if (oracle) c.oracle_failures.push_back(what);
    };
    const std::string pcap = s.path(name + ".pcap");
    const std::string live = s.path(name + ".live");
    // In immediate mode libpcap's ring has a slot of the snapshot length per
    // frame: 64 MiB held only 256 frames, fewer than a crowd of clients sends
    // at once while a loaded machine keeps tcpdump waiting. 512 MiB holds 2048.
    Process tcpdump({in_netns(s.netns, {"tcpdump", "-i", s.interface, "-s", "262144", "-B",
                                        "524288", "--immediate-mode", "-U", "-Z", "root", "-w",
                                        pcap, "tcp port " + s.port}),
                     s.path(name + ".tcpdump.out"), s.path(name + ".tcpdump.err")},
                    s.pids());
    std::vector<std::string> dbtrawl_argv = {DBTRAWL_BIN, "--net-hdrs", "--port", s.port};
    dbtrawl_argv.insert(dbtrawl_argv.end(), options.begin(), options.end());
    dbtrawl_argv.push_back(s.interface);
    Process dbtrawl({in_netns(s.netns, dbtrawl_argv), live, s.path(name + ".live.err")}, s.pids());
    int dbtrawl_ended = -1; // its status once it has ended
    const bool ready = wait_until(
        [&] {
            if (dbtrawl_ended < 0) dbtrawl_ended = dbtrawl.wait_exit(0ms);
            return read_file(s.path(name + ".tcpdump.err")).find("listening on " + s.interface) !=
                       std::string::npos &&
                   (dbtrawl_ended >= 0 ||
                    read_file(live).starts_with("dbtrawl listening for MySQL"));
        },
        30s);
    if (!ready) {
        fail("tcpdump or dbtrawl did not start:\n" + read_file(s.path(name + ".tcpdump.err")) +
                 read_file(live) + read_file(s.path(name + ".live.err")),
             true);
        return c;
    }
    if (dbtrawl_ended >= 0)
        fail("dbtrawl ended at its start with status " + std::to_string(dbtrawl_ended) + ":\n" +
                 read_file(s.path(name + ".live.err")),
             false);
    Problems by_clients;
    clients(by_clients);
    for (const std::string& p : by_clients)
        fail(p, true);

    c.knock_port = knock(s);
    const bool in_tcpdump =
        c.knock_port != 0 && wait_until(
                                 [&] {
                                     for (const Frame& f : read_pcap(read_file(pcap)))
                                         if (f.dport == c.knock_port && !f.payload.empty())
                                             return true;
                                     return false;
                                 },
                                 30s);
    if (!in_tcpdump) fail("the closing greeting did not show in tcpdump", true);
    auto greeting_shown = [&] {
        const Output o = parse_output(read_file(live));
        return std::any_of(o.packets.begin(), o.packets.end(), [&](const Packet& k) {
            return k.client_port == c.knock_port && !k.from_client;
        });
    };
    if (dbtrawl_ended < 0 && c.knock_port != 0 && !wait_until(greeting_shown, 30s))
        fail("the closing greeting did not show in dbtrawl", false);
    dbtrawl.signal(SIGINT);
    tcpdump.signal(SIGINT);
    const int live_status = dbtrawl_ended >= 0 ? 0 : dbtrawl.finish(10s);
    const int tcpdump_status = tcpdump.finish(10s);
    if (live_status != 0)
        fail("dbtrawl ended with status " + std::to_string(live_status) + ":\n" +
                 read_file(s.path(name + ".live.err")),
             false);
    if (tcpdump_status != 0)
        fail("tcpdump ended with status " + std::to_string(tcpdump_status), true);
    c.live = read_file(live);
    c.pcap = read_file(pcap);

    std::vector<std::string> read_argv = {DBTRAWL_READ_BIN, "--net-hdrs", "--port", s.port};
    read_argv.insert(read_argv.end(), options.begin(), options.end());
    read_argv.push_back(pcap);
    Process reader({read_argv, s.path(name + ".read"), s.path(name + ".read.err")}, s.pids());
    const int read_status = reader.finish(60s);
    if (read_status != 0)
        fail("dbtrawl-read ended with status " + std::to_string(read_status) + ":\n" +
                 read_file(s.path(name + ".read.err")),
             false);
    c.read = read_file(s.path(name + ".read"));
    return c;
}

// A busy machine retransmits and reorders segments now and then, even on the
// loopback interface; dbtrawl puts each stream in order whatever order
// tcpdump saw, so the segments it shows (with --net-hdrs, by their sequence
// numbers) follow each other, each once.
//
// tcpdump is the oracle: a capture in which it dropped frames (a loaded
// machine, two processors and the sanitizers, say) says nothing of dbtrawl,
// and is made again, twice at most.
inline unsigned tcpdump_dropped(const Server& s, const std::string& name) {
    const int n = test::tcpdump_dropped(read_file(s.path(name + ".tcpdump.err")));
    return n < 0 ? 0 : static_cast<unsigned>(n);
}

inline Capture capture(const Server& s, const std::string& name, const Clients& clients,
                       const std::vector<std::string>& options = {}) {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        const std::string try_name = attempt == 1 ? name : name + "-" + std::to_string(attempt);
        Capture c = capture_once(s, try_name, clients, options);
        const unsigned lost = tcpdump_dropped(s, try_name);
        if (lost > 0 && attempt < kAttempts) {
            std::cout << "[ RETRY    ] " << name << ": tcpdump dropped " << lost
                      << " frames; capturing again\n";
            continue;
        }
        if (lost > 0) {
            const std::string why =
                "tcpdump dropped " + std::to_string(lost) + " frames in every capture";
            c.failures.push_back(why);
            c.oracle_failures.push_back(why);
        }
        const Problems by_dbtrawl = disorder(parse_output(c.live));
        if (!by_dbtrawl.empty())
            c.failures.push_back(
                std::to_string(by_dbtrawl.size()) +
                " segments shown out of order or twice, the first: " + by_dbtrawl[0]);
        return c;
    }
}

} // namespace dbtrawl::e2e
