#include "testing/tls_pair.h"

#include <cstdlib>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace dbtrawl::tlspair {

struct TlsPair::Impl {
    SSL_CTX* client_ctx = nullptr;
    SSL_CTX* server_ctx = nullptr;
    SSL* client = nullptr;
    SSL* server = nullptr;
    BIO* client_out = nullptr; // what the client wrote (its wbio)
    BIO* server_in = nullptr;  // what the server reads
    BIO* server_out = nullptr;
    BIO* client_in = nullptr;
};

namespace {

void keylog_line(const SSL* ssl, const char* line) {
    auto* text = static_cast<std::string*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    *text += line;
    *text += '\n';
}

std::vector<uint8_t> drain(BIO* b) {
    std::vector<uint8_t> out;
    uint8_t buf[16384];
    int n;
    while ((n = BIO_read(b, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    return out;
}

bool configure(SSL_CTX* ctx, const TlsSetup& s, const std::string& groups) {
    SSL_CTX_set_min_proto_version(ctx, s.version);
    SSL_CTX_set_max_proto_version(ctx, s.version);
    if (!s.cipher.empty() && SSL_CTX_set_cipher_list(ctx, s.cipher.c_str()) != 1) return false;
    if (!s.ciphersuites.empty() && SSL_CTX_set_ciphersuites(ctx, s.ciphersuites.c_str()) != 1)
        return false;
    if (!groups.empty() && SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) return false;
    if (!s.encrypt_then_mac) SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC);
    // DHE suites need the server's parameters.
    SSL_CTX_set_dh_auto(ctx, 1);
    return true;
}

} // namespace

TlsPair::TlsPair(const TlsSetup& s) : p_(new Impl) {
    p_->client_ctx = SSL_CTX_new(TLS_client_method());
    p_->server_ctx = SSL_CTX_new(TLS_server_method());
    if (!configure(p_->client_ctx, s, s.client_groups) ||
        !configure(p_->server_ctx, s, s.server_groups) ||
        SSL_CTX_use_certificate_chain_file(p_->server_ctx, s.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(p_->server_ctx, s.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "configuring OpenSSL failed";
        return;
    }
    SSL_CTX_set_app_data(p_->client_ctx, &keylog_);
    SSL_CTX_set_keylog_callback(p_->client_ctx, keylog_line);
    p_->client = SSL_new(p_->client_ctx);
    p_->server = SSL_new(p_->server_ctx);
    p_->client_out = BIO_new(BIO_s_mem());
    p_->client_in = BIO_new(BIO_s_mem());
    p_->server_out = BIO_new(BIO_s_mem());
    p_->server_in = BIO_new(BIO_s_mem());
    SSL_set_bio(p_->client, p_->client_in, p_->client_out);
    SSL_set_bio(p_->server, p_->server_in, p_->server_out);
    SSL_set_connect_state(p_->client);
    SSL_set_accept_state(p_->server);
}

TlsPair::~TlsPair() {
    SSL_free(p_->client); // frees its BIOs
    SSL_free(p_->server);
    SSL_CTX_free(p_->client_ctx);
    SSL_CTX_free(p_->server_ctx);
    delete p_;
}

void TlsPair::pump() {
    for (bool moved = true; moved;) {
        moved = false;
        for (bool from_client : {true, false}) {
            std::vector<uint8_t> bytes = drain(from_client ? p_->client_out : p_->server_out);
            if (bytes.empty()) continue;
            BIO_write(from_client ? p_->server_in : p_->client_in, bytes.data(),
                      static_cast<int>(bytes.size()));
            wire_.push_back({from_client, std::move(bytes)});
            moved = true;
        }
        // Each side reads what came (tickets, KeyUpdates) without blocking.
        uint8_t buf[16384];
        for (SSL* ssl : {p_->client, p_->server})
            if (SSL_is_init_finished(ssl))
                while (SSL_read(ssl, buf, sizeof buf) > 0) {}
    }
}

bool TlsPair::handshake() {
    if (!error.empty()) return false;
    for (int round = 0; round < 20; ++round) {
        const int c = SSL_do_handshake(p_->client);
        const int s = SSL_do_handshake(p_->server);
        pump();
        if (c == 1 && s == 1) return true;
    }
    error = "handshake failed: " + std::to_string(ERR_get_error());
    return false;
}

bool TlsPair::send(bool from_client, const std::string& text) {
    SSL* ssl = from_client ? p_->client : p_->server;
    if (SSL_write(ssl, text.data(), static_cast<int>(text.size())) <= 0) return false;
    pump();
    return true;
}

bool TlsPair::key_update(bool from_client, bool requested) {
    SSL* ssl = from_client ? p_->client : p_->server;
    if (SSL_key_update(ssl, requested ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) !=
        1)
        return false;
    // Sent at once rather than with the next write.
    SSL_do_handshake(ssl);
    pump();
    return true;
}

bool TlsPair::close_notify(bool from_client) {
    // 0: the alert is sent, the peer's not yet seen.
    if (SSL_shutdown(from_client ? p_->client : p_->server) < 0) return false;
    pump();
    return true;
}

uint16_t TlsPair::suite() const {
    const SSL_CIPHER* c = SSL_get_current_cipher(p_->client);
    return c == nullptr ? 0 : SSL_CIPHER_get_protocol_id(c);
}

bool make_certificate(const std::string& dir, const std::string& kind, std::string& cert,
                      std::string& key) {
    cert = dir + "/" + kind + "-cert.pem";
    key = dir + "/" + kind + "-key.pem";
    const std::string newkey = kind == "rsa" ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:P-256";
    const std::string cmd = "openssl req -x509 -newkey " + newkey + " -nodes -days 2 -subj " +
                            "'/CN=dbtrawl throwaway test' -keyout '" + key + "' -out '" + cert +
                            "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

} // namespace dbtrawl::tlspair
