// Where the metrics go: prometheus-cpp's HTTP server, or a file for
// node_exporter's textfile collector.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include "metrics/metrics.h"
#include "options/options.h"

namespace dbtrawl {

namespace {

// The library's interface to what a scrape reads.
class Collector : public prometheus::Collectable {
  public:
    explicit Collector(const Options& op) : op_(op) {}
    std::vector<prometheus::MetricFamily> Collect() const override { return collect_metrics(op_); }

  private:
    const Options& op_;
};

struct Server {
    std::shared_ptr<Collector> collector;
    std::unique_ptr<prometheus::Exposer> exposer;
};

Server& server() {
    static Server s;
    return s;
}

} // namespace

bool serve_metrics(const Options& op, const std::string& bind) {
    Server& s = server();
    s.collector = std::make_shared<Collector>(op);
    // The library reports a port it cannot listen on by an exception, at
    // start-up only.
    try {
        s.exposer = std::make_unique<prometheus::Exposer>(bind, 1);
    } catch (const std::exception&) {
        s.collector.reset();
        return false;
    }
    s.exposer->RegisterCollectable(s.collector);
    return true;
}

void stop_serving_metrics() {
    Server& s = server();
    s.exposer.reset();
    s.collector.reset();
}

namespace {

// The file is written by a helper forked at the start, which keeps the
// rights the program had: the decoding gives up root, and as nobody it could
// not rename the file in a directory of root's (the collector's). The
// helper reads nothing but the text the program hands it through a pipe,
// its length first; a program that ends without handing it all (a crash)
// leaves no file behind.
struct MetricsFile {
    const char* program_name = "";
    std::string path;
    std::string temporary;
    int fd = -1;
    int pipe = -1;
    pid_t helper = -1;
};

MetricsFile& metrics_file() {
    static MetricsFile f;
    return f;
}

std::string errno_text() {
    return std::strerror(errno);
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool read_all(int fd, char* to, size_t n) {
    while (n > 0) {
        const ssize_t got = read(fd, to, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// F.tmp, a regular file of its own, readable by the collector whatever
// the umask.
int open_temporary(const std::string& path, std::string& why) {
    // Not blocking: a FIFO put in its place must not hang the open.
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = path + ": " + errno_text();
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = path + ": not a regular file";
        close(fd);
        return -1;
    }
    if (fchmod(fd, 0644) != 0 || ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
        why = path + ": " + errno_text();
        close(fd);
        return -1;
    }
    return fd;
}

// The helper's whole life: the text in, the file written and renamed.
[[noreturn]] void run_helper(const MetricsFile& f, int from) {
    // The program ends on these and then hands over the text.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, SIG_IGN);
    uint64_t size = 0;
    std::string text;
    bool whole = read_all(from, reinterpret_cast<char*>(&size), sizeof size);
    if (whole) {
        text.resize(size);
        whole = read_all(from, text.data(), text.size());
    }
    if (!whole) {
        unlink(f.temporary.c_str());
        _exit(1);
    }
    const char* failed = nullptr;
    // No fsync: a reader needs the whole file under its name, which the
    // rename gives; the file is made again by the next run.
    if (!write_all(f.fd, text)) {
        failed = "cannot write";
    } else if (rename(f.temporary.c_str(), f.path.c_str()) != 0) {
        failed = "cannot rename it to";
    }
    if (failed == nullptr) _exit(0);
    std::fprintf(stderr, "%s: the metrics file %s: %s %s: %s\n", f.program_name,
                 f.temporary.c_str(), failed, f.path.c_str(), errno_text().c_str());
    _exit(1);
}

} // namespace

bool open_metrics_file(const Options& op, const std::string& path, std::string& why) {
    MetricsFile& f = metrics_file();
    f.program_name = op.program_name;
    f.path = path;
    f.temporary = path + ".tmp";
    f.fd = open_temporary(f.temporary, why);
    if (f.fd < 0) return false;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        why = errno_text();
        close(f.fd);
        return false;
    }
    std::fflush(stderr);
    f.helper = fork();
    if (f.helper == 0) {
        close(ends[1]);
        run_helper(f, ends[0]);
    }
    close(ends[0]);
    close(f.fd);
    f.fd = -1;
    if (f.helper < 0) {
        why = errno_text();
        close(ends[1]);
        return false;
    }
    f.pipe = ends[1];
    return true;
}

bool finish_metrics_file(const Options& op, std::string& why) {
    MetricsFile& f = metrics_file();
    if (f.pipe < 0) return true;
    const std::string text = metrics_text(op);
    const uint64_t size = text.size();
    const bool handed =
        write_all(f.pipe, std::string_view(reinterpret_cast<const char*>(&size), sizeof size)) &&
        write_all(f.pipe, text);
    close(f.pipe);
    f.pipe = -1;
    int status = 0;
    while (waitpid(f.helper, &status, 0) < 0 && errno == EINTR) {}
    f.helper = -1;
    if (!handed) {
        why = f.temporary + ": the writer went away";
        return false;
    }
    // The helper said why it failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace dbtrawl
