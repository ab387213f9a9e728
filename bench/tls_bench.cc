// Decryption speed of a TLS session: one connection of OpenSSL's own client
// and server (in memory) carrying 8 MiB each way in full records, fed to a
// session as a capture would, for a suite of each family; and 8 MiB in
// records of 200 bytes, about the size of an OLTP client's queries and
// short results, where the work of each record counts more than its bytes.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <openssl/ssl.h>
#include <string>

#include "testing/tls_pair.h"
#include "tls/tls.h"

namespace dbtrawl {
namespace {

struct Recorded {
    std::vector<tlspair::TlsChunk> wire;
    std::string keylog;
    size_t bytes = 0;
};

Recorded record(int version, const char* suite, size_t record_size) {
    static const std::string dir = [] {
        char pattern[] = "/tmp/dbtrawl-bench-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    tlspair::TlsSetup s;
    s.version = version;
    (version == TLS1_3_VERSION ? s.ciphersuites : s.cipher) = suite;
    tlspair::make_certificate(dir, "ec", s.cert, s.key);
    tlspair::TlsPair pair(s);
    Recorded r;
    if (!pair.handshake()) return r;
    const std::string chunk(record_size, 'r');
    for (size_t i = 0; i < (8u << 20) / record_size; ++i) {
        pair.send(false, chunk);
        pair.send(true, chunk);
    }
    r.wire = pair.wire();
    r.keylog = pair.keylog();
    for (const auto& c : r.wire)
        r.bytes += c.bytes.size();
    return r;
}

void decrypt(benchmark::State& state, int version, const char* suite, size_t record_size = 16384) {
    const Recorded r = record(version, suite, record_size);
    if (r.wire.empty()) {
        state.SkipWithError("handshake failed");
        return;
    }
    tls::KeyLog keys;
    keys.add_text(r.keylog);
    size_t plain = 0;
    std::array<tls::Plaintext, 2> text;
    const tls::Delivery out{{&text[0], &text[1]}, {}};
    const tls::Env env{keys, out};
    for (auto _ : state) {
        tls::Session session;
        int64_t time = 0;
        for (const auto& c : r.wire) {
            session.on_bytes(c.from_client ? tls::Side::client : tls::Side::server, c.bytes, ++time,
                             env);
            // Taken as framing takes a segment's plaintext.
            for (tls::Plaintext& t : text) {
                plain += t.size();
                t.clear();
            }
        }
    }
    benchmark::DoNotOptimize(plain);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(r.bytes));
}

BENCHMARK_CAPTURE(decrypt, tls13_aes128_gcm, TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decrypt, tls13_aes256_gcm, TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decrypt, tls13_aes256_gcm_200, TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", 200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decrypt, tls13_chacha20, TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decrypt, tls12_aes128_cbc_sha, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decrypt, tls12_aes256_cbc_sha384, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384")
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace dbtrawl

BENCHMARK_MAIN();
