// Authentication secrets when the capture lost a frame: real captures of a
// native login with COM_CHANGE_USER and of an ed25519 login, each read with
// one of its frames removed, every frame in turn, in every mode. The secrets
// are found in the capture's own bytes, independently of dbtrawl: the
// greeting's challenge, the login reply's and COM_CHANGE_USER's responses,
// the data of switch requests and the client's answer to each.
#include <filesystem>
#include <ostream>
#include <set>

#include "e2e/checks.h"
#include "support/child.h"

namespace dbtrawl::test {
namespace {

namespace fs = std::filesystem;

const std::string kReader = DBTRAWL_READ_BIN;

// Bytes behind the NUL-terminated text that starts at `at`.
size_t after_text(const std::string& b, size_t at) {
    const size_t nul = b.find('\0', at);
    return nul == std::string::npos ? b.size() : nul + 1;
}

// A length byte and its bytes at `at`.
std::string counted_at(const std::string& b, size_t at) {
    if (at >= b.size()) return {};
    return b.substr(at + 1, static_cast<uint8_t>(b[at]));
}

// Greeting: version, thread id, 8 bytes of challenge and a NUL, capabilities,
// charset, status, capabilities, length and 10 reserved bytes, then the rest
// of the challenge (12 bytes and a NUL).
void greeting_secrets(const std::string& b, std::vector<std::string>& out) {
    const size_t first = after_text(b, 1) + 4;
    out.push_back(b.substr(first, 8));
    out.push_back(b.substr(first + 8 + 1 + 2 + 1 + 2 + 2 + 1 + 10, 12));
}

// The packets come stream by stream: the client's answer to a switch
// request is known by its sequence id, the one after the request's.
std::vector<std::string> secrets_of(const std::vector<e2e::WirePacket>& packets) {
    std::vector<std::string> out;
    std::set<uint8_t> answers;
    for (const e2e::WirePacket& p : packets) {
        const std::string& b = p.body;
        if (p.from_client || b.empty()) continue;
        if (p.id == 0 && b[0] == 10) greeting_secrets(b, out);
        if (static_cast<uint8_t>(b[0]) != 0xfe || b.size() <= 5) continue;
        std::string data = b.substr(after_text(b, 1));
        if (!data.empty() && data.back() == '\0') data.pop_back();
        out.push_back(data);
        answers.insert(static_cast<uint8_t>(p.id + 1));
    }
    for (const e2e::WirePacket& p : packets) {
        const std::string& b = p.body;
        if (!p.from_client || b.empty()) continue;
        if (p.id == 1) out.push_back(counted_at(b, after_text(b, 32)));
        if (p.id == 0 && b[0] == 0x11) out.push_back(counted_at(b, after_text(b, 1)));
        if (p.id > 1 && answers.count(p.id) != 0) out.push_back(b);
    }
    return out;
}

// Six bytes of a secret as an output could show them: a dump's hex, a dump
// with printable bytes as characters, hex without spaces, the bytes
// themselves, and escaped as texts and JSON strings are.
std::vector<std::string> renderings(std::string_view w) {
    std::string spaced;
    std::string dumped;
    std::string packed;
    std::string escaped;
    std::string json;
    for (const char ch : w) {
        const auto b = static_cast<uint8_t>(ch);
        char h[8];
        std::snprintf(h, sizeof h, "%02x", b);
        const bool printable = b >= 0x20 && b <= 0x7e;
        spaced += std::string(spaced.empty() ? "" : " ") + h;
        dumped += std::string(dumped.empty() ? "" : " ") + (printable ? std::string(1, ch) : h);
        packed += h;
        escaped += printable && b != '\\' ? std::string(1, ch) : std::string("\\x") + h;
        json += printable && b != '\\' && b != '"' ? std::string(1, ch) : std::string("\\u00") + h;
    }
    return {spaced, dumped, packed, std::string(w), escaped, json};
}

std::vector<std::string> needles(const std::vector<std::string>& secrets) {
    std::vector<std::string> all;
    for (const std::string& s : secrets)
        for (size_t at = 0; at + 6 <= s.size(); ++at)
            for (std::string& r : renderings(std::string_view(s).substr(at, 6)))
                all.push_back(std::move(r));
    return all;
}

struct Scan {
    std::string capture;
    std::vector<std::string> options;
    friend void PrintTo(const Scan& s, std::ostream* os) { *os << s.capture; }
};

// "change_user_packets", "auth_switch_stateverbose".
std::string scan_name(const ::testing::TestParamInfo<Scan>& p) {
    std::string name = p.param.capture + "_";
    for (const std::string& o : p.param.options)
        for (const char c : o)
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    return p.param.options.empty() ? name + "packets" : name;
}

class LostFrameTest : public ::testing::TestWithParam<Scan> {};

TEST_P(LostFrameTest, ShowsNoSecret) {
    const std::string path =
        std::string(DBTRAWL_SOURCE_DIR) + "/tests/captures/" + GetParam().capture + ".pcap";
    const std::string file = slurp(path);
    const std::vector<e2e::Frame> frames = e2e::read_pcap(file);
    e2e::Problems problems;
    const std::vector<std::string> secrets =
        secrets_of(e2e::wire_packets(frames, frames::kServerPort, problems));
    ASSERT_TRUE(problems.empty()) << problems.front();
    ASSERT_GE(secrets.size(), 5u) << "challenge, responses, switch data and answers";
    for (const std::string& s : secrets)
        ASSERT_GE(s.size(), 8u);
    const std::vector<std::string> look_for = needles(secrets);

    const std::string dir = temp_dir();
    const std::string variant = dir + "/lost.pcap";
    // Index -1 reads the whole capture.
    for (int lost = -1; lost < static_cast<int>(frames.size()); ++lost) {
        std::string bytes = file;
        if (lost >= 0) {
            const e2e::Frame& f = frames[static_cast<size_t>(lost)];
            bytes.erase(f.record, f.record_end - f.record);
        }
        write_file(variant, ByteVec(bytes.begin(), bytes.end()));
        std::vector<std::string> argv{kReader};
        argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
        argv.push_back(variant);
        Child c(argv, {});
        ASSERT_EQ(c.wait_exit(30000), 0) << c.err();
        const std::string shown = c.out() + c.err();
        for (const std::string& n : look_for)
            ASSERT_EQ(shown.find(n), std::string::npos)
                << "frame " << lost + 1 << " lost: " << n << " in\n"
                << shown;
    }
    fs::remove_all(dir);
}

std::vector<Scan> scans() {
    const std::vector<std::vector<std::string>> modes = {
        {}, {"--dump"}, {"--state", "--verbose"}, {"--queries"}, {"--json"}, {"--digest"}};
    std::vector<Scan> all;
    for (const char* capture : {"change_user", "auth_switch"})
        for (const auto& m : modes)
            all.push_back({capture, m});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Captures, LostFrameTest, ::testing::ValuesIn(scans()), scan_name);

} // namespace
} // namespace dbtrawl::test
