// The program's own reader of classic pcap files against libpcap's reader
// of the same bytes: the same records (header fields and bytes) and, for a
// cut or damaged file, the same words at the same record.
#include <gtest/gtest.h>

#include "queue/block_pool.h"
#include "testing/frames.h"
#include "testing/two_reads.h"

namespace dbtrawl::test {
namespace {

using frames::ByteVec;
using frames::PcapForm;
using frames::PcapRecord;

void expect_same(const ByteVec& file, const std::string& what) {
    const frames::TwoReads two = frames::read_both_ways(file);
    ASSERT_TRUE(two.opened) << what;
    ASSERT_TRUE(two.taken) << what;
    EXPECT_EQ(two.reader.records, two.libpcap.records) << what;
    EXPECT_EQ(two.reader.end, two.libpcap.end) << what;
    EXPECT_EQ(two.reader.error, two.libpcap.error) << what;
}

ByteVec bytes_of(size_t n, uint8_t first) {
    ByteVec v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// Three records: a whole frame, a frame cut by the capture's snapshot
// length (caplen below len), and a longer one.
std::vector<PcapRecord> three_records() {
    return {{1700000000, 5, 60, 60, bytes_of(60, 1)},
            {1700000001, 999999, 40, 1514, bytes_of(40, 2)},
            {1700000002, 17, 300, 300, bytes_of(300, 3)}};
}

TEST(FileReaderTest, ReadsEveryFormLikeLibpcap) {
    struct Case {
        const char* name;
        PcapForm form;
        std::vector<PcapRecord> records;
    };
    std::vector<PcapRecord> late = three_records();
    late[0].sec = 0x80000001;  // past 2038: a signed second
    late[1].frac = 0x90000000; // past the sign bit
    std::vector<PcapRecord> nano = three_records();
    nano[0].frac = 999999999;
    nano[1].frac = 0x90000000; // divided unsigned
    std::vector<PcapRecord> longer = three_records();
    longer[2].caplen = longer[2].len = 262144;
    longer[2].bytes = bytes_of(262144, 7);
    const Case cases[] = {
        {"little-endian, microseconds", {}, three_records()},
        {"big-endian, microseconds", {.big_endian = true}, three_records()},
        {"little-endian, nanoseconds", {.nanoseconds = true}, nano},
        {"big-endian, nanoseconds", {.big_endian = true, .nanoseconds = true}, nano},
        {"times past the sign bit", {}, late},
        {"times past the sign bit, big-endian", {.big_endian = true}, late},
        {"times past the sign bit, nanoseconds", {.nanoseconds = true}, late},
        {"frames longer than the snapshot length", {.snaplen = 100}, three_records()},
        {"snapshot length 0", {.snaplen = 0}, three_records()},
        {"snapshot length past the bound", {.snaplen = 1u << 30}, three_records()},
        {"the largest frame", {}, longer},
        {"no record", {}, {}},
        {"Linux cooked", {.linktype = 113}, three_records()},
    };
    for (const Case& c : cases)
        expect_same(frames::pcap_file_in(c.form, c.records), c.name);
}

TEST(FileReaderTest, DamagedRecordsSayWhatLibpcapSays) {
    struct Case {
        const char* name;
        PcapForm form;
        size_t record;
        uint32_t caplen;
    };
    const Case cases[] = {
        {"a frame past the bound", {}, 1, 262145},
        {"a frame past the bound and the snapshot length", {.snaplen = 100}, 1, 300000},
        {"a frame past the file's end", {}, 2, 301},
        {"a length that points into the next record", {}, 0, 70},
        {"a length of zero", {}, 1, 0},
    };
    for (const Case& c : cases) {
        std::vector<PcapRecord> records = three_records();
        records[c.record].caplen = c.caplen;
        expect_same(frames::pcap_file_in(c.form, records), c.name);
        PcapForm be = c.form;
        be.big_endian = true;
        expect_same(frames::pcap_file_in(be, records), std::string(c.name) + ", big-endian");
    }
}

// Cut at every byte: inside a record header, inside a frame, inside the
// part of a frame past the snapshot length.
TEST(FileReaderTest, CutFilesEndWhereLibpcapsDo) {
    for (const uint32_t snaplen : {262144u, 50u}) {
        const ByteVec whole = frames::pcap_file_in({.snaplen = snaplen}, three_records());
        for (size_t n = 24; n <= whole.size(); ++n)
            expect_same(ByteVec(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n)),
                        "snapshot length " + std::to_string(snaplen) + ", cut after " +
                            std::to_string(n) + " bytes");
    }
}

// The file is read in blocks of BlockPool::kBlockBytes: a record whose
// header or frame runs from one block into the next, one that ends where a
// block does, and files cut there, read with and without threads that read
// ahead.
TEST(FileReaderTest, RecordsAcrossBlocksAsLibpcapReadsThem) {
    constexpr size_t kBlock = BlockPool::kBlockBytes;
    // The file's first block begins behind its header.
    constexpr size_t kFileHeader = 24;
    constexpr size_t kRecordHeader = 16;
    constexpr uint32_t kFiller = 65000;
    // Records of kFiller bytes, then one that ends at shift bytes before
    // the end of the first block (past it when negative), then records of
    // 100 bytes into a third block.
    auto file_with_boundary = [&](ptrdiff_t shift) {
        std::vector<PcapRecord> records;
        size_t at = 0;
        const size_t end =
            kBlock - static_cast<size_t>(kRecordHeader + 100) - static_cast<size_t>(shift) - 100;
        while (end - at > kRecordHeader + kFiller + kRecordHeader + 10) {
            records.push_back({1700000000, 1, kFiller, kFiller, bytes_of(kFiller, 9)});
            at += kRecordHeader + kFiller;
        }
        const auto fit = static_cast<uint32_t>(end - at - kRecordHeader);
        records.push_back({1700000000, 2, fit, fit, bytes_of(fit, 4)});
        for (uint32_t i = 0; i < 11000; ++i)
            records.push_back({1700000001, i, 100, 100, bytes_of(100, static_cast<uint8_t>(i))});
        return frames::pcap_file_in({}, records);
    };
    static_assert(kFileHeader + kRecordHeader < 100);
    for (const unsigned readers : {0U, 2U}) {
        for (ptrdiff_t shift = -120; shift <= 120; shift += 3) {
            const ByteVec whole = file_with_boundary(shift);
            const std::string what =
                "readers " + std::to_string(readers) + ", shift " + std::to_string(shift);
            const frames::TwoReads two = frames::read_both_ways(whole, readers);
            ASSERT_TRUE(two.taken) << what;
            EXPECT_EQ(two.reader.records, two.libpcap.records) << what;
            EXPECT_EQ(two.reader.end, two.libpcap.end) << what;
            // Cut around the end of the first block.
            for (size_t cut = kFileHeader + kBlock - 20; cut <= kFileHeader + kBlock + 20;
                 cut += 7) {
                const ByteVec part(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
                const frames::TwoReads cut_two = frames::read_both_ways(part, readers);
                EXPECT_EQ(cut_two.reader.records.size(), cut_two.libpcap.records.size())
                    << what << ", cut after " << cut;
                EXPECT_EQ(cut_two.reader.error, cut_two.libpcap.error)
                    << what << ", cut after " << cut;
            }
        }
    }
}

// The readers ahead end at the file's last block however they take turns:
// a reader that finds the end must not leave a block before it unread.
TEST(FileReaderTest, ReadersAheadReadEveryBlockToTheEnd) {
    std::vector<PcapRecord> records;
    for (uint32_t i = 0; i < 5000; ++i)
        records.push_back({1700000000, i, 1000, 1000, bytes_of(1000, static_cast<uint8_t>(i))});
    const ByteVec file = frames::pcap_file_in({}, records);
    for (unsigned run = 0; run < 40; ++run) {
        const frames::TwoReads two = frames::read_both_ways(file, 1 + run % 4);
        ASSERT_EQ(two.reader.records.size(), records.size()) << "run " << run;
        EXPECT_EQ(two.reader.end, 0) << "run " << run;
    }
}

// Files that libpcap reads in ways of its own are left to it.
TEST(FileReaderTest, LeavesOtherFormsToLibpcap) {
    const ByteVec old_version = frames::pcap_file_in({.minor_version = 3}, three_records());
    const ByteVec pcapng = frames::pcapng_file({{1700000000000000, bytes_of(60, 1)}});
    for (const ByteVec* file : {&old_version, &pcapng}) {
        const frames::TwoReads two = frames::read_both_ways(*file);
        EXPECT_TRUE(two.opened);
        EXPECT_FALSE(two.taken);
    }
}

// libpcap rewrites these records as it reads them (pseudo-headers put in
// the machine's byte order, a USB record's length mended): its reader must
// give them.
TEST(FileReaderTest, LeavesRecordsLibpcapRewritesToIt) {
    struct Case {
        const char* name;
        PcapForm form;
    };
    // A USB record whose length is below its captured length, as a fuzzer
    // found it: libpcap mends the length.
    std::vector<PcapRecord> usb = three_records();
    usb[1].len = 9;
    const Case cases[] = {
        {"USB, memory-mapped", {.linktype = 220}},
        {"USB, memory-mapped, big-endian", {.big_endian = true, .linktype = 220}},
        {"USB, big-endian", {.big_endian = true, .linktype = 189}},
        {"netfilter log, big-endian", {.big_endian = true, .linktype = 239}},
        {"Linux cooked, big-endian", {.big_endian = true, .linktype = 113}},
        {"Linux cooked v2, big-endian", {.big_endian = true, .linktype = 276}},
    };
    for (const Case& c : cases) {
        const frames::TwoReads two = frames::read_both_ways(frames::pcap_file_in(c.form, usb));
        EXPECT_TRUE(two.opened) << c.name;
        EXPECT_FALSE(two.taken) << c.name;
    }
}

} // namespace
} // namespace dbtrawl::test
