#include "capture/save.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/source.h"

namespace dbtrawl {

pcap_dumper_t* saver = nullptr;

namespace {

std::string saver_path;
// The name its messages go under.
const char* saver_program = "dbtrawl";

// Why a -w file was refused, and what -w writes to.
constexpr const char* kRegularOnly = " <-w writes a regular file of its own name only>";

void refuse_saving(const std::string& path, const std::string& why) {
    std::fprintf(stderr, "%s: cannot save frames to %s: %s\n", saver_program, path.c_str(),
                 why.c_str());
}

// -w FILE, opened before root is given up, so that it can be made where
// the user who started the program asked. The file holds every login
// exchange and query of the port, and root opens it, often in a folder
// anyone may write: it is made readable by its owner alone, and a symbolic
// link or anything but a regular file in its place is refused rather than
// written through (a link planted there would have root overwrite the file
// it names; a FIFO would stall the capture). An existing regular file is
// cut to nothing only once it is known to be one.
int open_save_file(const std::string& path) {
    const std::string link = std::string("it is a symbolic link") + kRegularOnly;
    const std::string other = std::string("not a regular file") + kRegularOnly;
    // Whatever is not a regular file is not even opened (a device, a
    // terminal); what takes its place before the open is caught after it.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        refuse_saving(path, S_ISLNK(st.st_mode) ? link : other);
        return -1;
    }
    // Non-blocking, so that a FIFO without a reader cannot hold the open.
    const int fd = open(path.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        refuse_saving(path, errno == ELOOP ? link : std::strerror(errno));
        return -1;
    }
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular || ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
        const int err = errno;
        close(fd);
        refuse_saving(path, regular ? std::strerror(err) : other);
        return -1;
    }
    return fd;
}

} // namespace

bool open_saver(const char* program_name, pcap_t* h, const std::string& path) {
    saver_program = program_name;
    saver_path = path;
    if (path.empty()) return true;
    const int fd = open_save_file(path);
    if (fd < 0) return false;
    FILE* f = fdopen(fd, "wb");
    if (f != nullptr) saver = pcap_dump_fopen(h, f);
    if (saver == nullptr) {
        const int err = errno;
        if (f != nullptr)
            std::fclose(f);
        else
            close(fd);
        refuse_saving(path, std::strerror(err));
        return false;
    }
    return true;
}

bool flush_saver() {
    if (saver == nullptr) return true;
    errno = 0;
    if (pcap_dump_flush(saver) == 0 && std::ferror(pcap_dump_file(saver)) == 0) return true;
    const int err = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "%s: cannot save frames to %s: %s\n", saver_program, saver_path.c_str(),
                 std::strerror(err));
    pcap_dump_close(saver);
    saver = nullptr;
    return false;
}

void close_saver() {
    if (saver != nullptr) pcap_dump_close(saver);
    saver = nullptr;
}

} // namespace dbtrawl
