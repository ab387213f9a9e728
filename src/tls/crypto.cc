#include "tls/crypto.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <string>

namespace dbtrawl::tls {
namespace {

constexpr size_t kTagSize = 16;
constexpr size_t kBlockSize = 16;

constexpr std::array kSuites = {
    SuiteInfo{0x1301, "TLS_AES_128_GCM_SHA256", Cipher::aes128_gcm, Hash::sha256, Hash::sha256,
              true},
    SuiteInfo{0x1302, "TLS_AES_256_GCM_SHA384", Cipher::aes256_gcm, Hash::sha384, Hash::sha384,
              true},
    SuiteInfo{0x1303, "TLS_CHACHA20_POLY1305_SHA256", Cipher::chacha20_poly1305, Hash::sha256,
              Hash::sha256, true},
    SuiteInfo{0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", Cipher::aes128_gcm, Hash::sha256,
              Hash::sha256, false},
    SuiteInfo{0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", Cipher::aes256_gcm, Hash::sha384,
              Hash::sha384, false},
    SuiteInfo{0x009E, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", Cipher::aes128_gcm, Hash::sha256,
              Hash::sha256, false},
    SuiteInfo{0x009F, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", Cipher::aes256_gcm, Hash::sha384,
              Hash::sha384, false},
    SuiteInfo{0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", Cipher::aes128_gcm, Hash::sha256,
              Hash::sha256, false},
    SuiteInfo{0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", Cipher::aes256_gcm, Hash::sha384,
              Hash::sha384, false},
    SuiteInfo{0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", Cipher::aes128_gcm, Hash::sha256,
              Hash::sha256, false},
    SuiteInfo{0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", Cipher::aes256_gcm, Hash::sha384,
              Hash::sha384, false},
    SuiteInfo{0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", Cipher::chacha20_poly1305,
              Hash::sha256, Hash::sha256, false},
    SuiteInfo{0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", Cipher::chacha20_poly1305,
              Hash::sha256, Hash::sha256, false},
    SuiteInfo{0xCCAA, "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256", Cipher::chacha20_poly1305,
              Hash::sha256, Hash::sha256, false},
    SuiteInfo{0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", Cipher::aes128_cbc, Hash::sha256, Hash::sha1,
              false},
    SuiteInfo{0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", Cipher::aes256_cbc, Hash::sha256, Hash::sha1,
              false},
    SuiteInfo{0x0033, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA", Cipher::aes128_cbc, Hash::sha256,
              Hash::sha1, false},
    SuiteInfo{0x0039, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA", Cipher::aes256_cbc, Hash::sha256,
              Hash::sha1, false},
    SuiteInfo{0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256", Cipher::aes128_cbc, Hash::sha256,
              Hash::sha256, false},
    SuiteInfo{0x003D, "TLS_RSA_WITH_AES_256_CBC_SHA256", Cipher::aes256_cbc, Hash::sha256,
              Hash::sha256, false},
    SuiteInfo{0x0067, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256", Cipher::aes128_cbc, Hash::sha256,
              Hash::sha256, false},
    SuiteInfo{0x006B, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256", Cipher::aes256_cbc, Hash::sha256,
              Hash::sha256, false},
    SuiteInfo{0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", Cipher::aes128_cbc, Hash::sha256,
              Hash::sha1, false},
    SuiteInfo{0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", Cipher::aes256_cbc, Hash::sha256,
              Hash::sha1, false},
    SuiteInfo{0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", Cipher::aes128_cbc, Hash::sha256,
              Hash::sha1, false},
    SuiteInfo{0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", Cipher::aes256_cbc, Hash::sha256,
              Hash::sha1, false},
    SuiteInfo{0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", Cipher::aes128_cbc, Hash::sha256,
              Hash::sha256, false},
    SuiteInfo{0xC024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", Cipher::aes256_cbc, Hash::sha384,
              Hash::sha384, false},
    SuiteInfo{0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", Cipher::aes128_cbc, Hash::sha256,
              Hash::sha256, false},
    SuiteInfo{0xC028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", Cipher::aes256_cbc, Hash::sha384,
              Hash::sha384, false},
};

const char* digest_name(Hash h) {
    switch (h) {
    case Hash::sha1:
        return "SHA1";
    case Hash::sha256:
        return "SHA256";
    case Hash::sha384:
        return "SHA384";
    }
    return "SHA256";
}

size_t digest_size(Hash h) {
    switch (h) {
    case Hash::sha1:
        return 20;
    case Hash::sha256:
        return 32;
    case Hash::sha384:
        return 48;
    }
    return 32;
}

bool is_cbc(Cipher c) {
    return c == Cipher::aes128_cbc || c == Cipher::aes256_cbc;
}

size_t key_size(Cipher c) {
    return c == Cipher::aes128_gcm || c == Cipher::aes128_cbc ? 16 : 32;
}

// Bytes of the static IV the key schedule gives: the AEAD suites' implicit
// nonce part (TLS 1.2 AES-GCM keeps 4 of its 12 in the record itself); the
// TLS 1.2 CBC suites carry each record's IV in the record.
size_t static_iv_size(const SuiteInfo& s) {
    if (is_cbc(s.cipher)) return 0;
    if (!s.tls13 && s.cipher != Cipher::chacha20_poly1305) return 4;
    return 12;
}

// Fetched once: a fetch looks through the providers, too slow per record.
const EVP_CIPHER* evp_cipher(Cipher c) {
    static EVP_CIPHER* const ciphers[] = {
        EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
        EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
        EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr),
        EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr),
        EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr),
    };
    return ciphers[static_cast<size_t>(c)];
}

EVP_KDF* evp_kdf(const char* name) {
    return EVP_KDF_fetch(nullptr, name, nullptr);
}

// Runs a KDF (fetched once per name) with the given parameters into out.
bool derive(const char* kdf_name, OSSL_PARAM* params, std::span<uint8_t> out) {
    static EVP_KDF* const hkdf = evp_kdf("HKDF");
    static EVP_KDF* const prf = evp_kdf("TLS1-PRF");
    EVP_KDF* kdf = std::string_view(kdf_name) == "HKDF" ? hkdf : prf;
    if (kdf == nullptr) return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    if (ctx == nullptr) return false;
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) > 0;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

// HKDF-Expand-Label (RFC 8446 7.1) with an empty context.
bool expand_label(Hash h, Bytes secret, std::string_view label, std::span<uint8_t> out) {
    // HkdfLabel (RFC 8446 7.1): the length wanted, "tls13 " and the label
    // behind a length byte, and an empty context. Laid out in a fixed array:
    // the labels are the protocol's own, a few bytes each.
    constexpr std::string_view kPrefix = "tls13 ";
    const size_t label_len = kPrefix.size() + label.size();
    std::array<uint8_t, 3 + 255 + 1> info{};
    if (label_len > 255) return false;
    info[0] = static_cast<uint8_t>(out.size() >> 8);
    info[1] = static_cast<uint8_t>(out.size());
    info[2] = static_cast<uint8_t>(label_len);
    std::memcpy(info.data() + 3, kPrefix.data(), kPrefix.size());
    std::memcpy(info.data() + 3 + kPrefix.size(), label.data(), label.size());
    const size_t info_len = 3 + label_len + 1;
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest_name(h)),
                                         0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info_len),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_end(),
    };
    return derive("HKDF", params, out);
}

// The TLS 1.2 PRF (RFC 5246 5) of the master secret over label and seed.
bool prf_tls12(Hash h, Bytes master, std::string_view label, Bytes seed, std::span<uint8_t> out) {
    std::vector<uint8_t> full(label.begin(), label.end());
    full.insert(full.end(), seed.begin(), seed.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest_name(h)),
                                         0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET,
                                          const_cast<uint8_t*>(master.data()), master.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full.data(), full.size()),
        OSSL_PARAM_construct_end(),
    };
    return derive("TLS1-PRF", params, out);
}

} // namespace

struct RecordKeys::Contexts {
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_MAC_CTX* mac = nullptr;
    Contexts() = default;
    Contexts(const Contexts&) = delete;
    Contexts& operator=(const Contexts&) = delete;
    ~Contexts() {
        EVP_CIPHER_CTX_free(cipher);
        EVP_MAC_CTX_free(mac);
    }
};

namespace {

bool key_cipher(RecordKeys& keys, const SuiteInfo& suite, Bytes key) {
    keys.suite = &suite;
    keys.tls13 = suite.tls13;
    keys.seq = 0;
    keys.ctx = std::make_unique<RecordKeys::Contexts>();
    const EVP_CIPHER* c = evp_cipher(suite.cipher);
    if (c == nullptr || keys.ctx->cipher == nullptr) return false;
    if (EVP_DecryptInit_ex(keys.ctx->cipher, c, nullptr, key.data(), nullptr) <= 0) return false;
    if (is_cbc(suite.cipher)) EVP_CIPHER_CTX_set_padding(keys.ctx->cipher, 0);
    return true;
}

bool key_mac(RecordKeys& keys, Bytes mac_key) {
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (hmac == nullptr) return false;
    keys.ctx->mac = EVP_MAC_CTX_new(hmac);
    if (keys.ctx->mac == nullptr) return false;
    std::copy(mac_key.begin(), mac_key.end(), keys.mac_key.begin());
    keys.mac_size = mac_key.size();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char*>(digest_name(keys.suite->mac)), 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_init(keys.ctx->mac, keys.mac_key.data(), keys.mac_size, params) > 0;
}

void put_seq(uint64_t seq, uint8_t* p) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(seq);
        seq >>= 8;
    }
}

// The record's nonce where it is the static IV XOR the record count.
std::array<uint8_t, 12> xor_nonce(const RecordKeys& keys) {
    std::array<uint8_t, 12> nonce = keys.iv;
    std::array<uint8_t, 8> seq{};
    put_seq(keys.seq, seq.data());
    for (size_t i = 0; i < 8; ++i)
        nonce[4 + i] ^= seq[i];
    return nonce;
}

// TLS 1.2's additional data and MAC header: count, type, version, length.
std::array<uint8_t, 13> pseudo_header(const RecordKeys& keys, Bytes header, size_t length) {
    std::array<uint8_t, 13> ad{};
    put_seq(keys.seq, ad.data());
    ad[8] = header[0];
    ad[9] = header[1];
    ad[10] = header[2];
    ad[11] = static_cast<uint8_t>(length >> 8);
    ad[12] = static_cast<uint8_t>(length);
    return ad;
}

// Gives the record's nonce and tag to the keyed context. AES-GCM takes
// both as parameters in one call: a cipher init with the IV looks the IV's
// length up among the context's parameters every time, which costs more
// than a small record's own decryption. A whole IV is given with the length
// -1, as EVP_CTRL_GCM_SET_IV_FIXED has taken it since OpenSSL 1.0.1, and
// makes the next update start a new message under it.
bool set_nonce_and_tag(RecordKeys& keys, const uint8_t* nonce, const uint8_t* tag) {
    EVP_CIPHER_CTX* c = keys.ctx->cipher;
    if (keys.suite->cipher == Cipher::chacha20_poly1305) {
        return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) > 0 &&
               EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                                   const_cast<uint8_t*>(tag)) > 0;
    }
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                          const_cast<uint8_t*>(nonce), SIZE_MAX),
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(tag),
                                          kTagSize),
        OSSL_PARAM_construct_end(),
    };
    return EVP_CIPHER_CTX_set_params(c, params) > 0;
}

bool aead_open(RecordKeys& keys, const uint8_t* nonce, Bytes ad, Bytes sealed, Plaintext& into,
               Bytes& out) {
    if (sealed.size() < kTagSize) return false;
    const size_t n = sealed.size() - kTagSize;
    EVP_CIPHER_CTX* c = keys.ctx->cipher;
    uint8_t* plain = into.room(n);
    int len = 0;
    if (!set_nonce_and_tag(keys, nonce, sealed.data() + n)) return false;
    if (EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) <= 0)
        return false;
    if (EVP_DecryptUpdate(c, plain, &len, sealed.data(), static_cast<int>(n)) <= 0) return false;
    int final_len = 0;
    if (EVP_DecryptFinal_ex(c, plain + len, &final_len) <= 0) return false;
    out = Bytes(plain, n);
    return true;
}

bool open_tls13(RecordKeys& keys, Bytes header, Bytes body, Plaintext& into, Bytes& out,
                uint8_t& type) {
    const std::array<uint8_t, 12> nonce = xor_nonce(keys);
    if (!aead_open(keys, nonce.data(), header, body, into, out)) return false;
    // The inner plaintext ends with its content type, then zero padding.
    size_t n = out.size();
    while (n > 0 && out[n - 1] == 0)
        --n;
    if (n == 0) return false;
    type = out[n - 1];
    out = out.first(n - 1);
    return true;
}

bool open_tls12_aead(RecordKeys& keys, Bytes header, Bytes body, Plaintext& into, Bytes& out) {
    std::array<uint8_t, 12> nonce{};
    Bytes sealed = body;
    if (keys.suite->cipher == Cipher::chacha20_poly1305) {
        nonce = xor_nonce(keys);
    } else {
        // AES-GCM: 4 bytes of the key schedule, 8 sent before the ciphertext.
        if (body.size() < 8) return false;
        std::copy_n(keys.iv.begin(), 4, nonce.begin());
        std::copy_n(body.begin(), 8, nonce.begin() + 4);
        sealed = body.subspan(8);
    }
    if (sealed.size() < kTagSize) return false;
    const auto ad = pseudo_header(keys, header, sealed.size() - kTagSize);
    return aead_open(keys, nonce.data(), ad, sealed, into, out);
}

bool mac_matches(RecordKeys& keys, Bytes header, Bytes data, Bytes mac) {
    if (mac.size() != keys.mac_size) return false;
    const auto ph = pseudo_header(keys, header, data.size());
    std::array<uint8_t, 64> computed{};
    size_t n = 0;
    EVP_MAC_CTX* m = keys.ctx->mac;
    if (EVP_MAC_init(m, nullptr, 0, nullptr) <= 0 || EVP_MAC_update(m, ph.data(), ph.size()) <= 0 ||
        EVP_MAC_update(m, data.data(), data.size()) <= 0 ||
        EVP_MAC_final(m, computed.data(), &n, computed.size()) <= 0)
        return false;
    return n == mac.size() && CRYPTO_memcmp(computed.data(), mac.data(), n) == 0;
}

bool cbc_decrypt(RecordKeys& keys, Bytes iv_and_ct, Plaintext& into, Bytes& out) {
    if (iv_and_ct.size() < 2 * kBlockSize || iv_and_ct.size() % kBlockSize != 0) return false;
    const Bytes ct = iv_and_ct.subspan(kBlockSize);
    EVP_CIPHER_CTX* c = keys.ctx->cipher;
    uint8_t* plain = into.room(ct.size());
    int len = 0;
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv_and_ct.data()) <= 0 ||
        EVP_DecryptUpdate(c, plain, &len, ct.data(), static_cast<int>(ct.size())) <= 0 ||
        static_cast<size_t>(len) != ct.size())
        return false;
    out = Bytes(plain, ct.size());
    return true;
}

// Takes the CBC padding off (each of its bytes holds its length less one).
bool strip_padding(Bytes& out) {
    if (out.empty()) return false;
    const size_t pad = out.back();
    if (pad + 1 > out.size()) return false;
    for (size_t i = out.size() - 1 - pad; i < out.size(); ++i)
        if (out[i] != pad) return false;
    out = out.first(out.size() - 1 - pad);
    return true;
}

bool open_tls12_cbc(RecordKeys& keys, Bytes header, Bytes body, Plaintext& into, Bytes& out) {
    if (keys.encrypt_then_mac) {
        if (body.size() < keys.mac_size) return false;
        const Bytes sealed = body.first(body.size() - keys.mac_size);
        if (!mac_matches(keys, header, sealed, body.last(keys.mac_size))) return false;
        return cbc_decrypt(keys, sealed, into, out) && strip_padding(out);
    }
    if (!cbc_decrypt(keys, body, into, out) || !strip_padding(out) || out.size() < keys.mac_size)
        return false;
    const size_t n = out.size() - keys.mac_size;
    if (!mac_matches(keys, header, out.first(n), out.subspan(n))) return false;
    out = out.first(n);
    return true;
}

} // namespace

RecordKeys::RecordKeys() = default;
RecordKeys::~RecordKeys() {
    wipe(mac_key.data(), mac_key.size());
    wipe(iv.data(), iv.size());
}

void RecordKeys::clear() {
    ctx.reset();
    wipe(mac_key.data(), mac_key.size());
    wipe(iv.data(), iv.size());
}

void wipe(void* p, size_t n) {
    OPENSSL_cleanse(p, n);
}

const SuiteInfo* find_suite(uint16_t id) {
    for (const SuiteInfo& s : kSuites)
        if (s.id == id) return &s;
    return nullptr;
}

bool key_tls13(RecordKeys& keys, const SuiteInfo& suite, Bytes secret) {
    std::array<uint8_t, 32> key{};
    const std::span<uint8_t> k(key.data(), key_size(suite.cipher));
    const bool ok = expand_label(suite.prf, secret, "key", k) &&
                    expand_label(suite.prf, secret, "iv", keys.iv) && key_cipher(keys, suite, k);
    wipe(key.data(), key.size());
    return ok;
}

bool next_secret_tls13(const SuiteInfo& suite, Secret& secret) {
    std::array<uint8_t, 48> next{};
    const std::span<uint8_t> n(next.data(), secret.size);
    const bool ok = expand_label(suite.prf, secret.view(), "traffic upd", n);
    std::copy(next.begin(), next.end(), secret.bytes.begin());
    wipe(next.data(), next.size());
    return ok;
}

bool key_tls12(RecordKeys& client, RecordKeys& server, const SuiteInfo& suite, Bytes master,
               const Random& client_random, const Random& server_random, bool encrypt_then_mac) {
    const size_t mac = is_cbc(suite.cipher) ? digest_size(suite.mac) : 0;
    const size_t key = key_size(suite.cipher);
    const size_t iv = static_iv_size(suite);
    constexpr size_t kLargestBlock = size_t{2} * (48 + 32 + 12);
    std::array<uint8_t, kLargestBlock> block{};
    const std::span<uint8_t> kb(block.data(), 2 * (mac + key + iv));
    std::array<uint8_t, 64> seed{};
    std::copy(server_random.begin(), server_random.end(), seed.begin());
    std::copy(client_random.begin(), client_random.end(), seed.begin() + 32);
    // The key block: client MAC key, server MAC key, client key, server
    // key, client IV, server IV.
    bool ok = prf_tls12(suite.prf, master, "key expansion", seed, kb) &&
              key_cipher(client, suite, kb.subspan(2 * mac, key)) &&
              key_cipher(server, suite, kb.subspan(2 * mac + key, key));
    if (ok && mac != 0)
        ok = key_mac(client, kb.subspan(0, mac)) && key_mac(server, kb.subspan(mac, mac));
    if (ok) {
        std::copy_n(kb.begin() + static_cast<ptrdiff_t>(2 * (mac + key)), iv, client.iv.begin());
        std::copy_n(kb.begin() + static_cast<ptrdiff_t>(2 * (mac + key) + iv), iv,
                    server.iv.begin());
    }
    client.encrypt_then_mac = server.encrypt_then_mac = encrypt_then_mac;
    wipe(block.data(), block.size());
    return ok;
}

bool open_record(RecordKeys& keys, Bytes header, Bytes body, Plaintext& into, Bytes& out,
                 uint8_t& type) {
    type = header[0];
    bool ok = false;
    if (keys.tls13)
        ok = open_tls13(keys, header, body, into, out, type);
    else if (is_cbc(keys.suite->cipher))
        ok = open_tls12_cbc(keys, header, body, into, out);
    else
        ok = open_tls12_aead(keys, header, body, into, out);
    if (ok) ++keys.seq;
    return ok;
}

} // namespace dbtrawl::tls
