// The key log: NSS lines taken, other labels ignored, malformed lines
// counted; lines appended to an open file read as they come; the secrets
// of a pcapng Decryption Secrets Block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/builders.h"
#include "tls/tls.h"

namespace dbtrawl::test {
namespace {

const std::string kRandom(64, 'a');
const std::string kMaster(96, '1');
const std::string kSecret32(64, '2');
const std::string kSecret48(96, '3');

tls::Random random_of(char c) {
    tls::Random r;
    r.fill(static_cast<uint8_t>(c == 'a' ? 0xaa : 0xbb));
    return r;
}

struct LineCase {
    const char* name;
    std::string text;
    size_t connections;
    size_t malformed;
};

const LineCase kLines[] = {
    {"MasterSecret", "CLIENT_RANDOM " + kRandom + " " + kMaster + "\n", 1, 0},
    {"Tls13Secrets",
     "CLIENT_HANDSHAKE_TRAFFIC_SECRET " + kRandom + " " + kSecret32 +
         "\nSERVER_HANDSHAKE_TRAFFIC_SECRET " + kRandom + " " + kSecret32 +
         "\nCLIENT_TRAFFIC_SECRET_0 " + kRandom + " " + kSecret48 + "\nSERVER_TRAFFIC_SECRET_0 " +
         kRandom + " " + kSecret48 + "\n",
     1, 0},
    {"CommentsAndBlankLines", "# made by a test\n\n   \n", 0, 0},
    {"OtherLabelsIgnored", "EXPORTER_SECRET " + kRandom + " " + kSecret32 + "\n", 0, 0},
    {"CarriageReturns", "CLIENT_RANDOM " + kRandom + " " + kMaster + "\r\n", 1, 0},
    {"LastLineWithoutNewlineWaits", "CLIENT_RANDOM " + kRandom + " " + kMaster, 0, 0},
    {"BadHex", "CLIENT_RANDOM " + std::string(63, 'a') + "g " + kMaster + "\n", 0, 1},
    {"ShortRandom", "CLIENT_RANDOM " + std::string(62, 'a') + " " + kMaster + "\n", 0, 1},
    {"MasterOfWrongSize", "CLIENT_RANDOM " + kRandom + " " + kSecret32 + "\n", 0, 1},
    {"MissingSecret", "CLIENT_TRAFFIC_SECRET_0 " + kRandom + "\n", 0, 1},
    {"OneWordTooMany", "CLIENT_RANDOM " + kRandom + " " + kMaster + " x\n", 0, 1},
    {"NotAKeyLog", "hello world\nGET /index.html\n", 0, 2},
    {"GoodAfterBad", "junk\nCLIENT_RANDOM " + kRandom + " " + kMaster + "\n", 1, 1},
};

[[maybe_unused]] void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyLogLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(KeyLogLines, TakesCountsOrIgnores) {
    tls::KeyLog keys;
    keys.add_text(GetParam().text);
    EXPECT_EQ(keys.connections(), GetParam().connections);
    EXPECT_EQ(keys.malformed(), GetParam().malformed);
}

INSTANTIATE_TEST_SUITE_P(KeyLog, KeyLogLines, ::testing::ValuesIn(kLines),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(KeyLog, KeepsEachSecretOfAConnection) {
    tls::KeyLog keys;
    keys.add_text("CLIENT_HANDSHAKE_TRAFFIC_SECRET " + kRandom + " " + kSecret32 + "\n");
    const uint64_t before = keys.generation();
    keys.add_text("SERVER_TRAFFIC_SECRET_0 " + kRandom + " " + kSecret48 + "\n");
    EXPECT_GT(keys.generation(), before);
    const tls::Secrets* s = keys.find(random_of('a'));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->client_hs.size, 32);
    EXPECT_EQ(s->client_hs.bytes[0], 0x22);
    EXPECT_EQ(s->server_app.size, 48);
    EXPECT_FALSE(s->server_hs.known());
    EXPECT_FALSE(s->master.known());
    EXPECT_EQ(keys.find(random_of('b')), nullptr);
}

TEST(KeyLog, JoinsALineCutAcrossReads) {
    tls::KeyLog keys;
    const std::string line = "CLIENT_RANDOM " + kRandom + " " + kMaster + "\n";
    for (char c : line)
        keys.add_text(std::string(1, c));
    EXPECT_EQ(keys.connections(), 1u);
    EXPECT_EQ(keys.malformed(), 0u);
}

// A writer appends while the file is open: each read takes what is new,
// a line half written waits for its end.
TEST(KeyLog, ReadsLinesAppendedToAnOpenFile) {
    const std::string dir = temp_dir();
    const std::string path = dir + "/keys.log";
    const int writer = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(writer, 0);
    ASSERT_GE(reader, 0);
    tls::KeyLog keys;
    EXPECT_TRUE(keys.read_new(reader));
    EXPECT_EQ(keys.connections(), 0u);
    const std::string first = "CLIENT_RANDOM " + kRandom + " " + kMaster + "\n";
    const std::string second = "CLIENT_RANDOM " + std::string(64, 'b') + " " + kMaster + "\n";
    ASSERT_EQ(write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_EQ(write(writer, second.data(), 20), 20);
    EXPECT_TRUE(keys.read_new(reader));
    EXPECT_EQ(keys.connections(), 1u);
    ASSERT_EQ(write(writer, second.data() + 20, second.size() - 20),
              static_cast<ssize_t>(second.size() - 20));
    EXPECT_TRUE(keys.read_new(reader));
    EXPECT_EQ(keys.connections(), 2u);
    EXPECT_EQ(keys.malformed(), 0u);
    close(writer);
    close(reader);
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(DecryptionSecretsBlock, FeedsTheKeyLog) {
    const std::string text = "CLIENT_RANDOM " + kRandom + " " + kMaster + "\nCLIENT_RANDOM " +
                             std::string(64, 'b') + " " + kMaster; // no newline at the end
    for (bool little : {true, false}) {
        tls::KeyLog keys;
        EXPECT_TRUE(
            tls::read_decryption_secrets_block(frames::secrets_block(text, little), little, keys));
        EXPECT_EQ(keys.connections(), 2u);
        EXPECT_EQ(keys.malformed(), 0u);
    }
}

TEST(DecryptionSecretsBlock, RefusesOtherBlocksAndSecrets) {
    const std::string text = "CLIENT_RANDOM " + kRandom + " " + kMaster + "\n";
    tls::KeyLog keys;
    // WireGuard's secrets type.
    EXPECT_FALSE(tls::read_decryption_secrets_block(frames::secrets_block(text, true, 0x57474b4c),
                                                    true, keys));
    std::vector<uint8_t> other = frames::secrets_block(text);
    other[0] = 6; // an Enhanced Packet Block
    EXPECT_FALSE(tls::read_decryption_secrets_block(other, true, keys));
    std::vector<uint8_t> cut = frames::secrets_block(text);
    cut.resize(40);
    EXPECT_FALSE(tls::read_decryption_secrets_block(cut, true, keys));
    EXPECT_EQ(keys.connections(), 0u);
}

} // namespace
} // namespace dbtrawl::test
