// A classic pcap file read by the program itself instead of through
// libpcap's two stdio reads and copy of every record: large reads into one
// block, the records found in it, each length checked against what the
// file holds, and a frame handed over where it lies in the block. libpcap
// still opens the file (its header, link type and snapshot length, the
// filter compiler, the -w file) and reads every other kind of input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <pcap/pcap.h>
#include <string>

namespace dbtrawl {

class FileReader {
  public:
    // Takes over the reading of fd, which libpcap's h has opened, when it is
    // a regular file in the classic format (either byte order, micro- or
    // nanosecond stamps, version 2.4); false, nothing taken, for any other.
    bool open(int fd, pcap_t* h);
    void close();
    bool is_open() const { return buf_ != nullptr; }

    // The next record, as libpcap's reader gives it: 1 with its header and
    // bytes (valid until the next call), 0 at the end of the file, -1 for a
    // cut or damaged record or a failed read, with libpcap's own words in
    // error().
    int next(pcap_pkthdr& h, const u_char*& bytes);
    const std::string& error() const { return error_; }

  private:
    int fail(std::string text);
    int read_failed();
    // At least need bytes from the read position on in the block, unless
    // the file ends first: false then.
    bool fill(size_t need);

    std::unique_ptr<uint8_t[]> buf_;
    int fd_ = -1;
    size_t file_at_ = 0; // where the next read starts in the file
    size_t at_ = 0;      // the next record in the block
    size_t end_ = 0;     // the end of what the block holds
    bool eof_ = false;
    int read_errno_ = 0;
    bool big_endian_ = false;
    bool nanoseconds_ = false;
    bool swapped_ = false; // not in the machine's byte order
    uint32_t snapshot_ = 0;
    std::string error_;
};

// The program's reader of the capture file, open when it reads the file.
FileReader* file_reader();

} // namespace dbtrawl
