#include "testing/two_reads.h"

#include <cstdio>
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <unistd.h>

#include "capture/file_reader.h"

namespace dbtrawl::frames {

namespace {

std::string shown(const pcap_pkthdr& h, const u_char* bytes) {
    return std::to_string(h.ts.tv_sec) + "." + std::to_string(h.ts.tv_usec) + " " +
           std::to_string(h.caplen) + "/" + std::to_string(h.len) + " " +
           std::string(reinterpret_cast<const char*>(bytes), h.caplen);
}

// The file's bytes in memory, with a descriptor of their own.
class MemFile {
  public:
    explicit MemFile(std::span<const uint8_t> bytes) : fd_(memfd_create("capture", 0)) {
        ok_ = fd_ >= 0 &&
              write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    ~MemFile() {
        if (fd_ >= 0) close(fd_);
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    int fd() const { return fd_; }
    // libpcap's handle on a stream of its own from the start; null when it
    // refuses the file.
    pcap_t* open_with_libpcap() const {
        if (!ok_) return nullptr;
        FILE* f = std::fopen(("/proc/self/fd/" + std::to_string(fd_)).c_str(), "rb");
        if (f == nullptr) return nullptr;
        char errbuf[PCAP_ERRBUF_SIZE] = "";
        pcap_t* p = pcap_fopen_offline(f, errbuf);
        if (p == nullptr) std::fclose(f);
        return p;
    }

  private:
    int fd_;
    bool ok_ = false;
};

RecordsRead read_with_libpcap(pcap_t* p) {
    RecordsRead r;
    pcap_pkthdr* h = nullptr;
    const u_char* bytes = nullptr;
    int rc = 0;
    while ((rc = pcap_next_ex(p, &h, &bytes)) == 1)
        r.records.push_back(shown(*h, bytes));
    r.end = rc == PCAP_ERROR_BREAK ? 0 : -1;
    if (rc == PCAP_ERROR) r.error = pcap_geterr(p);
    return r;
}

RecordsRead read_with_reader(FileReader& reader) {
    RecordsRead r;
    pcap_pkthdr h{};
    const u_char* bytes = nullptr;
    int rc = 0;
    while ((rc = reader.next(h, bytes)) == 1)
        r.records.push_back(shown(h, bytes));
    r.end = rc;
    r.error = reader.error();
    return r;
}

} // namespace

TwoReads read_both_ways(std::span<const uint8_t> file, unsigned readers) {
    TwoReads two;
    const MemFile f(file);
    pcap_t* p = f.open_with_libpcap();
    if (p == nullptr) return two;
    two.opened = true;
    two.libpcap = read_with_libpcap(p);
    pcap_close(p);
    p = f.open_with_libpcap();
    if (p == nullptr) return two;
    FileReader reader;
    two.taken = reader.open(f.fd(), p) && (readers == 0 || reader.read_ahead(0, readers));
    if (two.taken) two.reader = read_with_reader(reader);
    reader.close();
    pcap_close(p);
    return two;
}

} // namespace dbtrawl::frames
