// A classic pcap file read by the program itself instead of through
// libpcap's two stdio reads and copy of every record: large reads into one
// block at a time, the records found in it, each length checked against
// what the file holds, and a frame handed over where it lies in the block
// (to the decoding threads too, without a copy). libpcap
// still opens the file (its header, link type and snapshot length, the
// filter compiler, the -w file) and reads every other kind of input.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <pcap/pcap.h>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "queue/block_pool.h"

namespace dbtrawl {

class FileReader {
  public:
    FileReader() = default;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader() { close(); }

    // Takes over the reading of fd, which libpcap's h has opened, when it is
    // a regular file in the classic format (either byte order, micro- or
    // nanosecond stamps, version 2.4); false, nothing taken, for any other.
    // The file is then read block by block as its records are walked.
    bool open(int fd, pcap_t* h);
    // Before the first record: the file is read ahead into blocks of up to
    // bytes in all by readers threads of their own (none: as the records
    // are walked), so that the kernel's copy of it is spread over cores,
    // and the frames may be shared with the decoding threads where they lie
    // (blocks()). False, and nothing changed, when the system will not give
    // the memory.
    bool read_ahead(size_t bytes, unsigned readers);
    // The threads that read ahead end (before the file is closed); what was
    // read and the error stay.
    void stop_reading();
    void close();
    bool is_open() const { return blocks_ != nullptr; }
    // The blocks the frames lie in: one that is retained stays as it is
    // until released, after the walker has passed it.
    BlockPool* blocks() { return blocks_.get(); }

    // The next record, as libpcap's reader gives it: 1 with its header and
    // bytes (valid until the next call, or for as long as its block is
    // retained), 0 at the end of the file, -1 for a cut or damaged record
    // or a failed read, with libpcap's own words in error(). A record that
    // runs from one block into the next is copied apart, out of the blocks.
    int next(pcap_pkthdr& h, const u_char*& bytes);
    const std::string& error() const { return error_; }

  private:
    int fail(std::string text);
    int read_failed();
    bool make_blocks(size_t places);
    // The block read into a free place (false once stopped): by a thread
    // that reads ahead, or by the walker when none does.
    bool read_block(uint64_t block, bool by_walker);
    void read_blocks_ahead();
    bool enter(uint64_t block, size_t& place);
    size_t left() const { return blocks_->bytes(place_) - at_; }
    bool last(size_t place) const { return blocks_->bytes(place) < BlockPool::kBlockBytes; }
    // Up to need bytes from the walker's place on, in one piece: where they
    // lie, or gathered from the end of the block and the start of the next.
    std::span<const uint8_t> look(size_t need);
    void advance(size_t n);
    void prefetch_next_record() const;
    // On to the next block, entered already.
    void pass_block();

    std::unique_ptr<BlockPool> blocks_;
    std::vector<std::thread> readers_;
    std::atomic<uint64_t> next_to_read_{0};
    // The block the walker is in, to which the readers keep ahead.
    std::atomic<uint32_t> walking_{0};
    uint64_t ahead_ = 0;
    std::atomic<uint64_t> last_block_{UINT64_MAX}; // the file's, once read
    int fd_ = -1;
    uint64_t block_ = 0;                      // the block walked
    size_t place_ = 0;                        // its place
    size_t at_ = 0;                           // the next record in it
    size_t next_place_ = BlockPool::kNoPlace; // the next block, once entered
    std::unique_ptr<uint8_t[]> gathered_;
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
