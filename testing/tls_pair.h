// A TLS client and server of OpenSSL's talking through memory: the bytes
// each writes, in the order they were written, and the client's key log,
// for the tests and benchmarks of the TLS decryption.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dbtrawl::tlspair {

struct TlsSetup {
    int version = 0;          // TLS1_2_VERSION, TLS1_3_VERSION
    std::string cipher;       // TLS 1.2: the one suite (OpenSSL's name)
    std::string ciphersuites; // TLS 1.3: the one suite
    std::string cert;         // PEM files of the server's certificate and key
    std::string key;
    bool encrypt_then_mac = true;
    std::string client_groups; // empty: OpenSSL's defaults
    std::string server_groups;
};

struct TlsChunk {
    bool from_client = false;
    std::vector<uint8_t> bytes;
};

class TlsPair {
  public:
    explicit TlsPair(const TlsSetup& setup);
    ~TlsPair();
    TlsPair(const TlsPair&) = delete;
    TlsPair& operator=(const TlsPair&) = delete;

    bool handshake();
    // Writes on one side and reads it on the other.
    bool send(bool from_client, const std::string& text);
    // Sends a KeyUpdate (asking the peer to update too when requested).
    bool key_update(bool from_client, bool requested);
    // Ends one side's writing: its close_notify alert.
    bool close_notify(bool from_client);

    const std::vector<TlsChunk>& wire() const { return wire_; }
    const std::string& keylog() const { return keylog_; }
    // The suite agreed (IANA number).
    uint16_t suite() const;
    std::string error;

  private:
    void pump();
    struct Impl;
    Impl* p_;
    std::vector<TlsChunk> wire_;
    std::string keylog_;
};

// A throwaway certificate and key made with the openssl command in dir:
// "ec" (P-256) or "rsa" (2048 bits). False when openssl failed.
bool make_certificate(const std::string& dir, const std::string& kind, std::string& cert,
                      std::string& key);

} // namespace dbtrawl::tlspair
