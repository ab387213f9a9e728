// The NSS key log: "LABEL <client random hex> <secret hex>" a line.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "tls/crypto.h"
#include "tls/tls.h"
#include "wire/wire.h"

namespace dbtrawl::tls {
namespace {

constexpr uint32_t kSecretsBlock = 0x0000000A;
constexpr uint32_t kTlsKeyLog = 0x544c534b;
// A key log line is some 200 characters; one far longer is no key log line
// and is not kept whole while its end is awaited.
constexpr size_t kMaxLine = 4096;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes hex of exactly out.size() bytes.
bool from_hex(std::string_view hex, std::span<uint8_t> out) {
    if (hex.size() != 2 * out.size()) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(hex[2 * i]);
        const int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::string_view next_word(std::string_view& line) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const size_t end = std::min(line.find_first_of(" \t"), line.size());
    std::string_view w = line.substr(0, end);
    line.remove_prefix(end);
    return w;
}

Secret* slot_for(Secrets& s, std::string_view label) {
    if (label == "CLIENT_RANDOM") return &s.master;
    if (label == "CLIENT_HANDSHAKE_TRAFFIC_SECRET") return &s.client_hs;
    if (label == "SERVER_HANDSHAKE_TRAFFIC_SECRET") return &s.server_hs;
    if (label == "CLIENT_TRAFFIC_SECRET_0") return &s.client_app;
    if (label == "SERVER_TRAFFIC_SECRET_0") return &s.server_app;
    return nullptr;
}

bool label_known(std::string_view label) {
    Secrets probe;
    return slot_for(probe, label) != nullptr;
}

// The labels other writers add (early traffic, exporters, ...): of no use
// here, and not malformed. A label is upper case, digits and underscores.
bool label_like(std::string_view label) {
    if (label.empty()) return false;
    for (char c : label)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

} // namespace

Secrets::~Secrets() {
    for (Secret* s : {&master, &client_hs, &server_hs, &client_app, &server_app})
        wipe(s->bytes.data(), s->bytes.size());
}

KeyLog::~KeyLog() {
    wipe(partial_.data(), partial_.size());
}

size_t KeyLog::RandomHash::operator()(const Random& r) const {
    // The random is random: its first bytes make a fine hash.
    size_t h = 0;
    std::memcpy(&h, r.data(), sizeof h);
    return h;
}

void KeyLog::add_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view rest = line;
    const std::string_view label = next_word(rest);
    if (label.empty() || label.front() == '#') return;
    const std::string_view random_hex = next_word(rest);
    const std::string_view secret_hex = next_word(rest);
    const bool three_words = !random_hex.empty() && !secret_hex.empty() && next_word(rest).empty();
    if (!label_known(label)) {
        if (!three_words || !label_like(label)) ++malformed_;
        return;
    }
    Random random{};
    Secret secret;
    const size_t size = secret_hex.size() / 2;
    // TLS 1.2's master secret is 48 bytes; TLS 1.3's secrets are as long as
    // the suite's hash: 32 or 48.
    const bool size_ok = label == "CLIENT_RANDOM" ? size == 48 : (size == 32 || size == 48);
    if (!three_words || !size_ok || !from_hex(random_hex, random) ||
        !from_hex(secret_hex, std::span<uint8_t>(secret.bytes.data(), size))) {
        ++malformed_;
        wipe(secret.bytes.data(), secret.bytes.size());
        return;
    }
    secret.size = static_cast<uint8_t>(size);
    Secret* slot = slot_for(by_random_[random], label);
    *slot = secret;
    wipe(secret.bytes.data(), secret.bytes.size());
    ++generation_;
}

void KeyLog::add_text(std::string_view text) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            if (partial_.size() + text.size() > kMaxLine) {
                // Too long for a line of ours: dropped, counted at its end.
                wipe(partial_.data(), partial_.size());
                partial_.assign(1, '\0');
                return;
            }
            partial_.insert(partial_.end(), text.begin(), text.end());
            return;
        }
        if (partial_.empty()) {
            add_line(text.substr(0, nl));
        } else {
            partial_.insert(partial_.end(), text.begin(),
                            text.begin() + static_cast<ptrdiff_t>(nl));
            add_line(std::string_view(partial_.data(), partial_.size()));
            wipe(partial_.data(), partial_.size());
            partial_.clear();
        }
        text.remove_prefix(nl + 1);
    }
}

void KeyLog::add_lines(std::string_view text) {
    while (!text.empty()) {
        const size_t nl = std::min(text.find('\n'), text.size());
        add_line(text.substr(0, nl));
        text.remove_prefix(std::min(nl + 1, text.size()));
    }
}

void KeyLog::finish() {
    if (partial_.empty()) return;
    add_line(std::string_view(partial_.data(), partial_.size()));
    wipe(partial_.data(), partial_.size());
    partial_.clear();
}

bool KeyLog::read_new(int fd) {
    char buf[16384];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) ok = false;
        if (n <= 0) break;
        add_text(std::string_view(buf, static_cast<size_t>(n)));
    }
    wipe(buf, sizeof buf);
    return ok;
}

const Secrets* KeyLog::find(const Random& client_random) const {
    const auto it = by_random_.find(client_random);
    return it == by_random_.end() ? nullptr : &it->second;
}

// A Decryption Secrets Block (pcapng): block type, total length, secrets
// type, secrets length, the secrets padded to 32 bits, options, total length.
bool read_decryption_secrets_block(Bytes block, bool little_endian, KeyLog& keys) {
    Cursor c(block);
    auto u32 = [&](uint32_t& v) {
        if (little_endian) return c.u32(v);
        uint16_t hi = 0;
        uint16_t lo = 0;
        const bool ok = c.u16be(hi) && c.u16be(lo);
        v = static_cast<uint32_t>(hi) << 16 | lo;
        return ok;
    };
    uint32_t type = 0;
    uint32_t total = 0;
    uint32_t secrets_type = 0;
    uint32_t length = 0;
    if (!u32(type) || type != kSecretsBlock || !u32(total) || total > block.size() ||
        !u32(secrets_type) || !u32(length))
        return false;
    if (secrets_type != kTlsKeyLog) return false;
    const Bytes secrets = c.bytes(length);
    if (c.is_short() || 16 + static_cast<uint64_t>(length) > total) return false;
    keys.add_lines(std::string_view(reinterpret_cast<const char*>(secrets.data()), secrets.size()));
    return true;
}

} // namespace dbtrawl::tls
