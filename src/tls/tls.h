// TLS seen from the side: secrets from an NSS key log, and a per-connection
// session that follows the handshake in the clear, derives the record keys
// once the key log has the connection's secrets, and turns each direction's
// records back into the application's bytes.
//
// The session sits between the stream (ordered bytes and gaps of each
// direction) and framing (which takes the plaintext the same way). It prints
// nothing: what happened comes back as typed reports for the caller to word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dbtrawl::tls {

using Bytes = std::span<const uint8_t>;
using Random = std::array<uint8_t, 32>;

// ---------------------------------------------------------------------------
// The key log

// One connection's secrets, as many as the key log has given so far. They
// are wiped from memory when dropped.
struct Secret {
    std::array<uint8_t, 48> bytes{};
    uint8_t size = 0; // 0: not known
    bool known() const { return size != 0; }
    Bytes view() const { return {bytes.data(), size}; }
};
struct Secrets {
    Secret master;     // TLS 1.2: CLIENT_RANDOM
    Secret client_hs;  // TLS 1.3: CLIENT_HANDSHAKE_TRAFFIC_SECRET
    Secret server_hs;  // SERVER_HANDSHAKE_TRAFFIC_SECRET
    Secret client_app; // CLIENT_TRAFFIC_SECRET_0
    Secret server_app; // SERVER_TRAFFIC_SECRET_0
    Secrets() = default;
    Secrets(const Secrets&) = delete;
    Secrets& operator=(const Secrets&) = delete;
    ~Secrets();
};

// Secrets by client random, from NSS key log text (one "LABEL <client
// random> <secret>" a line, both in hex; '#' starts a comment). Labels of
// other uses are ignored; a line that is not of that form is counted as
// malformed and skipped.
class KeyLog {
  public:
    KeyLog() = default;
    KeyLog(const KeyLog&) = delete;
    KeyLog& operator=(const KeyLog&) = delete;
    ~KeyLog();

    // Takes text; a last line without its newline waits for the rest.
    void add_text(std::string_view text);
    // Takes text of whole lines (the last may lack its newline), apart from
    // the line add_text may be waiting to see the end of.
    void add_lines(std::string_view text);
    // Reads what was appended to an open file since the last read (the
    // descriptor's own offset), as a writer may still be adding lines. False
    // when the read failed (errno tells why); the end of the file is no error.
    bool read_new(int fd);
    // Takes what is left of a last line without its newline (the end of a
    // file that will not grow).
    void finish();

    const Secrets* find(const Random& client_random) const;
    size_t connections() const { return by_random_.size(); }
    size_t malformed() const { return malformed_; }
    // Counts the times secrets were added: a session waiting for secrets
    // looks again only when it moved.
    uint64_t generation() const { return generation_; }

  private:
    struct RandomHash {
        size_t operator()(const Random& r) const;
    };
    void add_line(std::string_view line);

    std::unordered_map<Random, Secrets, RandomHash> by_random_;
    std::vector<char> partial_;
    size_t malformed_ = 0;
    uint64_t generation_ = 0;
};

// Feeds the key log of a pcapng Decryption Secrets Block: the block's bytes
// whole, from its block type to its trailing length, in the byte order the
// section header gave (little_endian). False when the block is not one, or
// its secrets are not a TLS key log (those are skipped).
bool read_decryption_secrets_block(Bytes block, bool little_endian, KeyLog& keys);

// ---------------------------------------------------------------------------
// A connection's TLS

// Who wrote the bytes.
enum class Side : uint8_t { client = 0, server = 1 };

enum class Report : uint8_t {
    agreed,      // the ServerHello named version and suite
    unsupported, // ... a suite this program cannot decrypt: records passed over
    decrypting,  // the first record decrypted and authentic
    no_secrets,  // encrypted records wait for secrets the key log has not (yet) got
    held_over,   // ... more than may be held: the direction passed over
    bad_record,  // a record failed authentication: the rest passed over
    gap,         // bytes lost (inside a record when in_record): the rest passed over
    not_tls,     // bytes that are no TLS record: the rest passed over
};
struct Event {
    Report what;
    Side side;
    uint16_t version = 0; // 0x0303 TLS 1.2, 0x0304 TLS 1.3
    uint16_t suite = 0;   // IANA number
    uint64_t bytes = 0;   // no_secrets, held_over: bytes held; gap: bytes lost
    bool in_record = false;
};

// "TLS 1.3", "TLS 1.2", ... ("TLS" for one not known).
std::string_view version_name(uint16_t version);
// The suite's IANA name ("TLS_AES_256_GCM_SHA384"), or "" for one unknown.
std::string_view suite_name(uint16_t suite);
// Whether records of that suite are decrypted here.
bool suite_supported(uint16_t suite);

// One side's plaintext as its records open, in order. The session decrypts
// each record straight onto its end and framing reads it there: the bytes
// are written once, by the cipher. Its room only grows, and room added is
// not cleared first, the cipher writing over it anyway.
class Plaintext {
  public:
    Bytes bytes() const { return {data_.get(), size_}; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return capacity_; }
    void clear() { size_ = 0; }
    // Room for n bytes past the end, for the caller to write into; they
    // belong to the plaintext once grow says so, and stay as written until
    // room is asked for again.
    uint8_t* room(size_t n);
    void grow(size_t n) { size_ += n; }
    void append(Bytes b);

  private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Where a session's results go: each side's plaintext (client, server)
// onto the end of its buffer, for the caller to take and clear; a side
// without one has its plaintext passed over.
struct Delivery {
    std::array<Plaintext*, 2> plain{};
    std::function<void(const Event&)> report;
};
struct Env {
    const KeyLog& keys;
    const Delivery& out;
    // Bytes of records held for secrets not yet known, for the session.
    size_t hold_limit = 1 << 20;
};

struct SessionState; // the handshake, the keys, the records in hand

// One connection's TLS, from its first byte (the ClientHello) on. A moved
// or reset session is a new one; secrets it derived are wiped.
class Session {
  public:
    Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    // The direction's next bytes in order, captured at time (microseconds).
    void on_bytes(Side side, Bytes bytes, int64_t time, const Env& env);
    // n bytes of the direction were lost.
    void on_gap(Side side, uint64_t n, int64_t time, const Env& env);
    // Looks for secrets again (the key log has taken new lines), and
    // decrypts what it held if they came.
    void retry(const Env& env);
    // Records are waiting for secrets: the key log should be read again.
    bool waiting() const;
    // Whether the next bytes may look into the key log: a side has not yet
    // got the keys it keeps (a KeyUpdate derives the next from the side's
    // own secret). Past that, the key log may change meanwhile.
    bool consults_keys() const;
    // Memory the session holds for records: partial ones and those waiting.
    size_t held_bytes() const;
    uint16_t version() const;
    uint16_t suite() const;
    // The ClientHello's random, which names the connection in the key log;
    // null before the ClientHello went by.
    const Random* client_random() const;

  private:
    std::unique_ptr<SessionState> s_;
};

} // namespace dbtrawl::tls
