#include "capture/save.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/source.h"
#include "decrypted/decrypted.h"
#include "options/options.h"
#include "output/sink.h"

namespace dbtrawl {

pcap_dumper_t* saver = nullptr;

namespace {

std::string saver_path;
std::string decrypted_path;
pcap_t* decrypted_link = nullptr;
pcap_dumper_t* decrypted_file = nullptr;

// What a file of frames is for, as its refusals name it.
struct FileUse {
    const char* doing;  // "save frames"
    const char* option; // "-w"
};
constexpr FileUse kSaving{"save frames", "-w"};
constexpr FileUse kDecrypted{"write decrypted frames", "--write-decrypted"};

void refuse_file(Context& ctx, const FileUse& use, const std::string& path,
                 const std::string& why) {
    note(ctx, std::string("cannot ") + use.doing + " to " + path + ": " + why);
}

// -w FILE (and --write-decrypted FILE), opened before root is given up, so
// that it can be made where the user who started the program asked. The
// file holds every login exchange and query of the port, and root opens it,
// often in a folder anyone may write: it is made readable by its owner
// alone, and a symbolic link or anything but a regular file in its place is
// refused rather than written through (a link planted there would have root
// overwrite the file it names; a FIFO would stall the capture). An existing
// regular file is cut to nothing only once it is known to be one.
int open_save_file(Context& ctx, const FileUse& use, const std::string& path) {
    // Why the file was refused, and what the option writes to.
    const std::string only =
        std::string(" <") + use.option + " writes a regular file of its own name only>";
    const std::string link = "it is a symbolic link" + only;
    const std::string other = "not a regular file" + only;
    // Whatever is not a regular file is not even opened (a device, a
    // terminal); what takes its place before the open is caught after it.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        refuse_file(ctx, use, path, S_ISLNK(st.st_mode) ? link : other);
        return -1;
    }
    // Non-blocking, so that a FIFO without a reader cannot hold the open.
    const int fd = open(path.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        refuse_file(ctx, use, path, errno == ELOOP ? link : std::strerror(errno));
        return -1;
    }
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular || ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
        const int err = errno;
        close(fd);
        refuse_file(ctx, use, path, regular ? std::strerror(err) : other);
        return -1;
    }
    return fd;
}

// The dumper of frames of h's link type on the file; null (said) when the
// file is refused.
pcap_dumper_t* open_dumper(Context& ctx, const FileUse& use, pcap_t* h, const std::string& path) {
    const int fd = open_save_file(ctx, use, path);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "wb");
    pcap_dumper_t* d = f != nullptr ? pcap_dump_fopen(h, f) : nullptr;
    if (d == nullptr) {
        const int err = errno;
        if (f != nullptr)
            std::fclose(f);
        else
            close(fd);
        refuse_file(ctx, use, path, std::strerror(err));
    }
    return d;
}

} // namespace

bool open_saver(Context& ctx, pcap_t* h, const std::string& path) {
    saver_path = path;
    if (path.empty()) return true;
    saver = open_dumper(ctx, kSaving, h, path);
    return saver != nullptr;
}

bool open_decrypted_file(Context& ctx, const std::string& path) {
    decrypted_path = path;
    if (path.empty()) return true;
    // Frames made anew, each with an Ethernet header of its own.
    decrypted_link = pcap_open_dead(DLT_EN10MB, 262144);
    if (decrypted_link != nullptr)
        decrypted_file = open_dumper(ctx, kDecrypted, decrypted_link, path);
    if (decrypted_file == nullptr) {
        close_decrypted_file();
        return false;
    }
    write_decrypted_to(decrypted_file);
    return true;
}

bool flush_decrypted_file(Context& ctx) {
    if (decrypted_file == nullptr) return true;
    errno = 0;
    if (flush_decrypted()) return true;
    const int err = errno != 0 ? errno : EIO;
    note(ctx, "cannot write decrypted frames to " + decrypted_path + ": " + std::strerror(err));
    close_decrypted_file();
    return false;
}

void close_decrypted_file() {
    write_decrypted_to(nullptr);
    if (decrypted_file != nullptr) pcap_dump_close(decrypted_file);
    decrypted_file = nullptr;
    if (decrypted_link != nullptr) pcap_close(decrypted_link);
    decrypted_link = nullptr;
}

bool flush_saver(Context& ctx) {
    if (saver == nullptr) return true;
    errno = 0;
    if (pcap_dump_flush(saver) == 0 && std::ferror(pcap_dump_file(saver)) == 0) return true;
    const int err = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "%s: cannot save frames to %s: %s\n", ctx.op.program_name,
                 saver_path.c_str(), std::strerror(err));
    pcap_dump_close(saver);
    saver = nullptr;
    return false;
}

void close_saver() {
    if (saver != nullptr) pcap_dump_close(saver);
    saver = nullptr;
}

} // namespace dbtrawl
