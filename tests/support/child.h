// A program run by a test with its standard streams wired as the test needs
// them: output to a file, to a pipe that the test reads, or closed; input
// from a pipe that the test writes. Optionally inside a network namespace.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/builders.h"

namespace dbtrawl::test {

class Child {
  public:
    enum class Out { file, pipe, closed, path };
    struct Setup {
        Out out = Out::file;
        std::string out_path;         // for Out::path, opened for writing
        bool out_nonblocking = false; // the pipe's write end, as the child gets it
        bool in_pipe = false;         // otherwise /dev/null
        std::string netns;            // run inside this namespace
    };

    Child(const std::vector<std::string>& argv, const Setup& setup) : setup_(setup) {
        dir_ = temp_dir();
        int in[2] = {-1, -1}, outp[2] = {-1, -1};
        if (setup.in_pipe && pipe2(in, O_CLOEXEC) != 0) return;
        if (setup.out == Out::pipe && pipe2(outp, O_CLOEXEC) != 0) return;
        pid_t pid = fork();
        if (pid == 0) {
            if (!setup.netns.empty()) {
                int ns = open(("/var/run/netns/" + setup.netns).c_str(), O_RDONLY);
                if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
            }
            int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int stdin_fd = setup.in_pipe ? in[0] : open("/dev/null", O_RDONLY);
            if (err < 0 || stdin_fd < 0) _exit(126);
            dup2(stdin_fd, 0);
            dup2(err, 2);
            switch (setup.out) {
            case Out::file: {
                int f = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (f < 0) _exit(126);
                dup2(f, 1);
                break;
            }
            case Out::pipe:
                dup2(outp[1], 1);
                if (setup.out_nonblocking) fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
                break;
            case Out::closed:
                close(1);
                break;
            case Out::path: {
                int f = open(setup.out_path.c_str(), O_WRONLY);
                if (f < 0) _exit(126);
                dup2(f, 1);
                break;
            }
            }
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        pid_ = pid;
        if (setup.in_pipe) {
            close(in[0]);
            in_ = in[1];
        }
        if (setup.out == Out::pipe) {
            close(outp[1]);
            out_ = outp[0];
            fcntl(out_, F_SETFL, O_NONBLOCK);
        }
    }

    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close_in();
        close_out();
        [[maybe_unused]] int rc = std::system(("rm -rf " + dir_).c_str());
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    int in_fd() const { return in_; }

    // Writes to the program's standard input.
    bool write_in(const ByteVec& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void close_in() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // The reader of the output goes away.
    void close_out() {
        if (out_ >= 0) close(out_);
        out_ = -1;
    }

    // What the program wrote to standard output so far.
    std::string out() {
        if (setup_.out == Out::file) return slurp(dir_ + "/out");
        drain();
        return piped_;
    }
    std::string err() const { return slurp(dir_ + "/err"); }

    // Waits until standard output holds the text; false on time-out.
    bool wait_for(const std::string& text, int timeout_ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        do {
            if (out().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    void signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }

    // Waits for the exit status (128 + signal when killed), reading a piped
    // output meanwhile so that the program never blocks on it; -1 on
    // time-out.
    int wait_exit(int timeout_ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (pid_ > 0) {
            int status = 0;
            rusage ru{};
            pid_t r = wait4(pid_, &status, WNOHANG, &ru);
            if (r == pid_) {
                pid_ = -1;
                max_rss_kb_ = ru.ru_maxrss;
                drain();
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }
    // The peak resident memory of the program, known once it has exited.
    long max_rss_kb() const { return max_rss_kb_; }

  private:
    static std::string slurp(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    void drain() {
        char buf[65536];
        while (out_ >= 0) {
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            piped_.append(buf, static_cast<size_t>(n));
        }
    }

    Setup setup_;
    std::string dir_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string piped_;
    int status_ = -1;
    long max_rss_kb_ = 0;
};

// The fields of /proc/PID/status by name ("Uid", "CapEff", ...).
inline std::map<std::string, std::string> proc_status(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(f, line);) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

// What dbtrawl-read writes to standard error, once, when a capture has more
// connections at once than the table holds (dbtrawl says the same).
constexpr const char* kFullTableNote =
    "dbtrawl-read: the connection table is full (100 connections): connections beyond it are "
    "not decoded; raise the limit with --max-connections N\n";
constexpr const char* kTlsNote =
    "dbtrawl-read: a connection switched to TLS: its contents cannot be decoded <connect without "
    "TLS to watch it: mariadb --skip-ssl, mysql --ssl-mode=DISABLED>\n";

// True in a build with AddressSanitizer, where the sanitizer itself finds
// leaks and valgrind cannot run the programs.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// Valgrind's memory check with every error and every leak fatal, or nothing
// when the build is sanitized (the sanitizer reports on its own) or valgrind
// is missing.
inline std::vector<std::string> memcheck_prefix() {
    if (kSanitized || std::system("command -v valgrind >/dev/null 2>&1") != 0) return {};
    return {"valgrind",
            "--quiet",
            "--vgdb=no",
            "--error-exitcode=99",
            "--leak-check=full",
            "--errors-for-leak-kinds=definite,indirect,possible",
            "--show-leak-kinds=definite,indirect,possible"};
}

} // namespace dbtrawl::test
