// A long output into a regular file: every byte as the same capture gives
// to a pipe, and the pages of what was written long before the end handed
// back to the system instead of held in the page cache.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "support/builders.h"
#include "support/protocol.h"

namespace dbtrawl::test {
namespace {

const std::string kRead = DBTRAWL_READ_BIN;

// Of the file's first bytes, the share of pages in the page cache.
double resident_share(const std::string& path, size_t bytes) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    void* map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return -1;
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in_core((bytes + page - 1) / page);
    const int rc = mincore(map, bytes, in_core.data());
    munmap(map, bytes);
    if (rc != 0) return -1;
    size_t resident = 0;
    for (unsigned char c : in_core)
        resident += c & 1;
    return static_cast<double>(resident) / static_cast<double>(in_core.size());
}

TEST(OutputFileTest, LongOutputIsWholeAndLeavesThePageCache) {
    const std::string dir = temp_dir();
    struct statfs fs {};
    ASSERT_EQ(statfs(dir.c_str(), &fs), 0);
    if (fs.f_type == TMPFS_MAGIC) {
        std::system(("rm -rf " + dir).c_str());
        GTEST_SKIP() << dir << " is in memory (tmpfs): its pages have no disk to go to";
    }
    // Some 50 MiB of text: queries of 4000 bytes, each answered.
    std::vector<ByteVec> frames;
    const std::string filler(3980, 'x');
    for (int n = 0; n < 12500; ++n) {
        frames.push_back(ether_frame(
            from_client(),
            mysql_packet(0, command(3, "SELECT '" + filler + "', " + std::to_string(n)))));
        frames.push_back(ether_frame(from_server(), mysql_packet(1, ok_packet())));
    }
    const std::string capture = dir + "/long.pcap";
    write_file(capture, pcap_file(frames));
    const std::string file = dir + "/out";
    const RunResult to_file = run_command(kRead + " " + capture + " >" + file);
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    const RunResult to_pipe = run_command(kRead + " " + capture + " | cat");
    ASSERT_EQ(to_pipe.status, 0) << to_pipe.err;
    const std::string written = slurp(file);
    EXPECT_GT(written.size(), size_t{48} << 20);
    EXPECT_TRUE(written == to_pipe.out)
        << written.size() << " bytes to the file, " << to_pipe.out.size() << " to the pipe";
    // The first 16 MiB were handed to the disk as they were written and
    // dropped from the cache once 32 MiB more had followed; reading the file
    // above took them back only through the read's own pages, so look at
    // the file as written: a second copy, never read.
    const std::string unread = dir + "/unread";
    ASSERT_EQ(run_command(kRead + " " + capture + " >" + unread).status, 0);
    const double share = resident_share(unread, size_t{16} << 20);
    ASSERT_GE(share, 0) << "mincore failed";
    EXPECT_LT(share, 0.9) << "of the first 16 MiB written, " << share * 100
                          << "% of the pages are still in the page cache";
    std::system(("rm -rf " + dir).c_str());
}

} // namespace
} // namespace dbtrawl::test
