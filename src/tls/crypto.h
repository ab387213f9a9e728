// The suites decrypted here and their record protection, over OpenSSL's
// libcrypto: key derivation (HKDF-Expand-Label, the TLS 1.2 PRF) through
// EVP_KDF, record ciphers through EVP_CIPHER, record MACs through EVP_MAC.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "tls/tls.h"

namespace dbtrawl::tls {

enum class Cipher : uint8_t { aes128_gcm, aes256_gcm, chacha20_poly1305, aes128_cbc, aes256_cbc };
enum class Hash : uint8_t { sha1, sha256, sha384 };

struct SuiteInfo {
    uint16_t id;
    std::string_view name;
    Cipher cipher;
    Hash prf; // TLS 1.3: the HKDF hash
    Hash mac; // CBC suites: the record MAC
    bool tls13;
};

const SuiteInfo* find_suite(uint16_t id);

// Wipes memory that held a secret or a key.
void wipe(void* p, size_t n);

// One direction's record protection: the cipher context keyed once, the
// static IV and the record count that make each record's nonce, and for the
// CBC suites the MAC key.
struct RecordKeys {
    RecordKeys();
    RecordKeys(const RecordKeys&) = delete;
    RecordKeys& operator=(const RecordKeys&) = delete;
    ~RecordKeys();
    // Drops the keys (the direction moves to others).
    void clear();

    const SuiteInfo* suite = nullptr;
    bool tls13 = false;
    bool encrypt_then_mac = false;
    struct Contexts;
    std::unique_ptr<Contexts> ctx;
    std::array<uint8_t, 48> mac_key{};
    size_t mac_size = 0;
    std::array<uint8_t, 12> iv{};
    uint64_t seq = 0;
};

// Keys one direction from a TLS 1.3 traffic secret.
bool key_tls13(RecordKeys& keys, const SuiteInfo& suite, Bytes secret);
// The next traffic secret after a KeyUpdate (in place).
bool next_secret_tls13(const SuiteInfo& suite, Secret& secret);
// Keys both directions from the TLS 1.2 master secret and the hellos' randoms.
bool key_tls12(RecordKeys& client, RecordKeys& server, const SuiteInfo& suite, Bytes master,
               const Random& client_random, const Random& server_random, bool encrypt_then_mac);

// Opens one protected record (header: its 5 bytes; body: what follows):
// the plaintext in out, which lies in the room past into's end (not yet
// grown over it), and for TLS 1.3 the inner content type in type. False
// when it fails authentication (or cannot be a record of the suite).
bool open_record(RecordKeys& keys, Bytes header, Bytes body, Plaintext& into, Bytes& out,
                 uint8_t& type);

} // namespace dbtrawl::tls
