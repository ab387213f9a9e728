// The TLS session over conversations of OpenSSL's own client and server
// (in memory): each suite decrypted to exactly the bytes each side wrote,
// the handshake's turns (HelloRetryRequest, KeyUpdate), and what a session
// does with a wrong key, a missing one, bytes cut small and bytes lost.
#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/builders.h"
#include "support/tls_support.h"
#include "testing/frames.h"

namespace dbtrawl::test {
namespace {

using tls::Report;
using tls::Side;

struct SuiteCase {
    const char* name;
    int version;
    const char* openssl_name;
    bool rsa;
    bool encrypt_then_mac;
    uint16_t suite;
};

// Names the case in a failure, not its bytes.
[[maybe_unused]] void PrintTo(const SuiteCase& c, std::ostream* os) {
    *os << c.name;
}

tlspair::TlsSetup setup_for(const SuiteCase& c) {
    const Certificates& certs = certificates();
    tlspair::TlsSetup s;
    s.version = c.version;
    (c.version == TLS1_3_VERSION ? s.ciphersuites : s.cipher) = c.openssl_name;
    s.cert = c.rsa ? certs.rsa_cert : certs.ec_cert;
    s.key = c.rsa ? certs.rsa_key : certs.ec_key;
    s.encrypt_then_mac = c.encrypt_then_mac;
    return s;
}

// A short exchange, then one larger than a record each way, so that the
// records' sequence numbers move on.
struct Conversation {
    std::string client, server;
    void run(tlspair::TlsPair& pair) {
        const std::string big(40000, 'q');
        for (const auto& [from_client, text] :
             std::vector<std::pair<bool, std::string>>{{true, "login as app\n"},
                                                       {false, "welcome\n"},
                                                       {true, "SELECT " + big},
                                                       {false, "rows " + big + "!"}}) {
            ASSERT_TRUE(pair.send(from_client, text));
            (from_client ? client : server) += text;
        }
    }
};

const SuiteCase kSuites[] = {
    {"Tls13Aes128Gcm", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", false, true, 0x1301},
    {"Tls13Aes256Gcm", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", false, true, 0x1302},
    {"Tls13Chacha20", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", false, true, 0x1303},
    {"EcdsaAes128Gcm", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", false, true, 0xC02B},
    {"RsaEcdheAes256Gcm", TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true, true, 0xC030},
    {"RsaAes128Gcm", TLS1_2_VERSION, "AES128-GCM-SHA256", true, true, 0x009C},
    {"EcdsaAes256Gcm", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", false, true, 0xC02C},
    {"EcdsaChacha20", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", false, true, 0xCCA9},
    {"RsaChacha20", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true, true, 0xCCA8},
    {"EcdsaAes128Sha", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false, false, 0xC009},
    {"EcdsaAes128ShaEtm", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false, true, 0xC009},
    {"RsaEcdheAes256Sha", TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA", true, false, 0xC014},
    {"RsaEcdheAes128Sha256", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256", true, true, 0xC027},
    {"EcdsaAes256Sha384", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", false, false, 0xC024},
    {"EcdsaAes256Sha384Etm", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", false, true, 0xC024},
    {"RsaAes256Sha256", TLS1_2_VERSION, "AES256-SHA256", true, false, 0x003D},
    {"RsaAes128Sha", TLS1_2_VERSION, "AES128-SHA", true, true, 0x002F},
};

class TlsSuites : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(TlsSuites, DecryptsEachDirectionToWhatWasSent) {
    ASSERT_TRUE(certificates().ok) << "openssl could not make certificates";
    tlspair::TlsPair pair(setup_for(GetParam()));
    ASSERT_TRUE(pair.handshake()) << pair.error;
    ASSERT_EQ(pair.suite(), GetParam().suite);
    Conversation talk;
    talk.run(pair);

    tls::KeyLog keys;
    keys.add_text(pair.keylog());
    Decrypted got;
    const tls::Delivery out = got.delivery();
    const tls::Env env{keys, out};
    tls::Session session;
    feed(session, pair.wire(), env);

    EXPECT_TRUE(got.client() == talk.client) << got.client().size() << " bytes from the client";
    EXPECT_TRUE(got.server() == talk.server) << got.server().size() << " bytes from the server";
    const tls::Event* agreed = got.find(Report::agreed);
    ASSERT_NE(agreed, nullptr);
    EXPECT_EQ(agreed->version, GetParam().version == TLS1_3_VERSION ? 0x0304 : 0x0303);
    EXPECT_EQ(agreed->suite, GetParam().suite);
    EXPECT_EQ(got.count(Report::decrypting), 1);
    EXPECT_EQ(got.events.size(), 2u) << "only agreed and decrypting";
    EXPECT_FALSE(session.waiting());
}

// A record cut into pieces of every size down to single bytes comes out the same.
TEST_P(TlsSuites, DecryptsRecordsSplitIntoTinyPieces) {
    ASSERT_TRUE(certificates().ok);
    tlspair::TlsPair pair(setup_for(GetParam()));
    ASSERT_TRUE(pair.handshake()) << pair.error;
    Conversation talk;
    talk.run(pair);
    tls::KeyLog keys;
    keys.add_text(pair.keylog());
    for (size_t piece : {1u, 3u, 7u, 1000u}) {
        Decrypted got;
        const tls::Delivery out = got.delivery();
        tls::Session session;
        feed(session, pair.wire(), tls::Env{keys, out}, piece);
        EXPECT_TRUE(got.client() == talk.client) << "pieces of " << piece;
        EXPECT_TRUE(got.server() == talk.server) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsSuites, ::testing::ValuesIn(kSuites),
                         [](const auto& i) { return std::string(i.param.name); });

tlspair::TlsSetup tls13(const char* suite = "TLS_AES_128_GCM_SHA256") {
    return setup_for({"", TLS1_3_VERSION, suite, false, true, 0});
}

struct Talk {
    Decrypted got;
    tls::Delivery out = got.delivery();
};

TEST(TlsSession, FollowsAHelloRetryRequest) {
    ASSERT_TRUE(certificates().ok);
    tlspair::TlsSetup s = tls13("TLS_AES_256_GCM_SHA384");
    // The client's key share is for X25519, the server takes P-256 only.
    s.client_groups = "X25519:P-256";
    s.server_groups = "P-256";
    tlspair::TlsPair pair(s);
    ASSERT_TRUE(pair.handshake()) << pair.error;
    ASSERT_TRUE(pair.send(true, "after a retry"));
    ASSERT_TRUE(pair.send(false, "still here"));
    // The server's first flight is a HelloRetryRequest: a ServerHello of
    // the random RFC 8446 gives it.
    const frames::ByteVec retry =
        frames::hex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");
    const std::vector<uint8_t>& first = pair.wire()[1].bytes;
    ASSERT_FALSE(pair.wire()[1].from_client);
    ASSERT_NE(std::search(first.begin(), first.end(), retry.begin(), retry.end()), first.end());

    tls::KeyLog keys;
    keys.add_text(pair.keylog());
    Talk r;
    tls::Session session;
    feed(session, pair.wire(), tls::Env{keys, r.out});
    EXPECT_EQ(r.got.client(), "after a retry");
    EXPECT_EQ(r.got.server(), "still here");
    EXPECT_EQ(r.got.count(Report::agreed), 1);
    EXPECT_EQ(session.suite(), 0x1302);
}

TEST(TlsSession, FollowsKeyUpdatesOfEitherSide) {
    ASSERT_TRUE(certificates().ok);
    tlspair::TlsPair pair(tls13("TLS_CHACHA20_POLY1305_SHA256"));
    ASSERT_TRUE(pair.handshake()) << pair.error;
    ASSERT_TRUE(pair.send(true, "one "));
    ASSERT_TRUE(pair.key_update(true, false));
    ASSERT_TRUE(pair.send(true, "two "));
    // The server updates and asks the client to do the same.
    ASSERT_TRUE(pair.key_update(false, true));
    ASSERT_TRUE(pair.send(false, "three "));
    ASSERT_TRUE(pair.send(true, "four"));
    tls::KeyLog keys;
    keys.add_text(pair.keylog());
    Talk r;
    tls::Session session;
    feed(session, pair.wire(), tls::Env{keys, r.out});
    EXPECT_EQ(r.got.client(), "one two four");
    EXPECT_EQ(r.got.server(), "three ");
    EXPECT_EQ(r.got.count(Report::bad_record), 0);
}

// A key log whose secrets do not belong: the first record of each side
// fails authentication, and nothing of either side comes out.
TEST(TlsSession, ReportsAWrongKeyAndPassesTheRestOver) {
    ASSERT_TRUE(certificates().ok);
    for (const SuiteCase& c : {kSuites[1], kSuites[4], kSuites[9]}) {
        tlspair::TlsPair pair(setup_for(c));
        ASSERT_TRUE(pair.handshake()) << pair.error;
        Conversation talk;
        talk.run(pair);
        std::string log = pair.keylog();
        // The last hex digit of every secret changed.
        for (size_t nl = log.find('\n'); nl != std::string::npos; nl = log.find('\n', nl + 1))
            log[nl - 1] = log[nl - 1] == '0' ? '1' : '0';
        tls::KeyLog keys;
        keys.add_text(log);
        Talk r;
        tls::Session session;
        feed(session, pair.wire(), tls::Env{keys, r.out});
        EXPECT_EQ(r.got.client(), "") << c.name;
        EXPECT_EQ(r.got.server(), "") << c.name;
        EXPECT_EQ(r.got.count(Report::bad_record), 2) << c.name;
        EXPECT_EQ(r.got.count(Report::decrypting), 0) << c.name;
    }
}

// Without secrets the records wait (reported once, bounded); secrets that
// come later decrypt what waited, in order.
TEST(TlsSession, HoldsRecordsUntilTheSecretsCome) {
    ASSERT_TRUE(certificates().ok);
    for (const SuiteCase& c : {kSuites[0], kSuites[3], kSuites[10]}) {
        tlspair::TlsPair pair(setup_for(c));
        ASSERT_TRUE(pair.handshake()) << pair.error;
        Conversation talk;
        talk.run(pair);
        tls::KeyLog keys;
        Talk r;
        tls::Session session;
        const tls::Env env{keys, r.out, 1 << 20};
        feed(session, pair.wire(), env);
        EXPECT_TRUE(session.waiting()) << c.name;
        EXPECT_EQ(r.got.count(Report::no_secrets), 1) << c.name;
        EXPECT_GT(session.held_bytes(), 80000u) << c.name;
        EXPECT_EQ(r.got.client(), "") << c.name;

        keys.add_text(pair.keylog());
        session.retry(env);
        EXPECT_FALSE(session.waiting()) << c.name;
        EXPECT_TRUE(r.got.client() == talk.client) << c.name;
        EXPECT_TRUE(r.got.server() == talk.server) << c.name;
        EXPECT_LT(session.held_bytes(), 40000u) << c.name;
    }
}

TEST(TlsSession, GivesUpHoldingPastTheLimit) {
    ASSERT_TRUE(certificates().ok);
    tlspair::TlsPair pair(tls13());
    ASSERT_TRUE(pair.handshake()) << pair.error;
    Conversation talk;
    talk.run(pair);
    tls::KeyLog keys;
    Talk r;
    tls::Session session;
    const tls::Env env{keys, r.out, 16384};
    feed(session, pair.wire(), env);
    EXPECT_GE(r.got.count(Report::held_over), 1);
    EXPECT_LE(session.held_bytes(), 2u * 16384 + 2 * 18432);
    keys.add_text(pair.keylog());
    session.retry(env);
    // What was given up is not decrypted half: the sides given up stay so.
    const tls::Event* over = r.got.find(Report::held_over);
    ASSERT_NE(over, nullptr);
    EXPECT_EQ(over->side == Side::client ? r.got.client() : r.got.server(), "");
}

// Bytes lost inside a record: the direction is passed over from there on,
// the other goes on.
TEST(TlsSession, PassesOverADirectionAfterAGapInsideARecord) {
    ASSERT_TRUE(certificates().ok);
    tlspair::TlsPair pair(tls13());
    ASSERT_TRUE(pair.handshake()) << pair.error;
    const size_t handshake_chunks = pair.wire().size();
    ASSERT_TRUE(pair.send(false, "before the gap"));
    ASSERT_TRUE(pair.send(false, std::string(3000, 'x')));
    ASSERT_TRUE(pair.send(false, "after the gap"));
    ASSERT_TRUE(pair.send(true, "the client goes on"));
    tls::KeyLog keys;
    keys.add_text(pair.keylog());
    Talk r;
    tls::Session session;
    const tls::Env env{keys, r.out};
    std::vector<tlspair::TlsChunk> wire = pair.wire();
    feed(session, {wire.begin(), wire.begin() + static_cast<ptrdiff_t>(handshake_chunks + 1)}, env);
    // The 3000 bytes' record: its first 100 bytes, 50 lost, the rest.
    const std::vector<uint8_t>& rec = wire[handshake_chunks + 1].bytes;
    session.on_bytes(Side::server, tls::Bytes(rec.data(), 100), 5000, env);
    session.on_gap(Side::server, 50, 5001, env);
    session.on_bytes(Side::server, tls::Bytes(rec.data() + 150, rec.size() - 150), 5002, env);
    feed(session, {wire.begin() + static_cast<ptrdiff_t>(handshake_chunks + 2), wire.end()}, env);
    EXPECT_EQ(r.got.server(), "before the gap");
    EXPECT_EQ(r.got.client(), "the client goes on");
    const tls::Event* gap = r.got.find(Report::gap);
    ASSERT_NE(gap, nullptr);
    EXPECT_TRUE(gap->in_record);
    EXPECT_EQ(gap->bytes, 50u);
    EXPECT_EQ(gap->side, Side::server);
    EXPECT_EQ(r.got.count(Report::bad_record), 0);
    EXPECT_EQ(r.got.count(Report::not_tls), 0);
}

// Records of one side in one call: each record is decrypted where the
// side's next plaintext goes, so what a KeyUpdate, a session ticket or a
// record failing authentication leave there is not taken as the
// application's; a side the delivery takes no plaintext of is decrypted
// all the same.
TEST(TlsSession, TakesOnlyTheApplicationsPlaintextOfRecordsInOneCall) {
    ASSERT_TRUE(certificates().ok);
    struct Case {
        const char* suite;
        bool tamper_last; // the last record's tag changed
        bool server_taken;
        const char* client;
    };
    for (const Case& c : {Case{"TLS_AES_256_GCM_SHA384", false, true, "one two three"},
                          Case{"TLS_CHACHA20_POLY1305_SHA256", false, true, "one two three"},
                          Case{"TLS_AES_128_GCM_SHA256", true, true, "one two "},
                          Case{"TLS_AES_256_GCM_SHA384", false, false, "one two three"}}) {
        tlspair::TlsPair pair(tls13(c.suite));
        ASSERT_TRUE(pair.handshake()) << pair.error;
        const size_t handshake_chunks = pair.wire().size();
        ASSERT_TRUE(pair.send(true, "one "));
        ASSERT_TRUE(pair.key_update(true, false));
        ASSERT_TRUE(pair.send(true, "two "));
        ASSERT_TRUE(pair.send(false, "from the server"));
        ASSERT_TRUE(pair.send(true, "three"));
        tls::KeyLog keys;
        keys.add_text(pair.keylog());
        Decrypted got;
        tls::Delivery out = got.delivery();
        if (!c.server_taken) out.plain[1] = nullptr;
        const tls::Env env{keys, out};
        tls::Session session;
        const std::vector<tlspair::TlsChunk>& wire = pair.wire();
        feed(session, {wire.begin(), wire.begin() + static_cast<ptrdiff_t>(handshake_chunks)}, env);
        std::array<std::vector<uint8_t>, 2> after;
        for (size_t i = handshake_chunks; i < wire.size(); ++i) {
            const std::vector<uint8_t>& b = wire[i].bytes;
            after[wire[i].from_client ? 0 : 1].insert(after[wire[i].from_client ? 0 : 1].end(),
                                                      b.begin(), b.end());
        }
        if (c.tamper_last) after[0].back() ^= 1;
        session.on_bytes(Side::server, after[1], 5000, env);
        session.on_bytes(Side::client, after[0], 5001, env);
        EXPECT_EQ(got.client(), c.client) << c.suite;
        EXPECT_EQ(got.server(), c.server_taken ? "from the server" : "") << c.suite;
        EXPECT_EQ(got.count(Report::bad_record), c.tamper_last ? 1 : 0) << c.suite;
    }
}

TEST(TlsSession, ReportsBytesThatAreNoTls) {
    tls::KeyLog keys;
    Talk r;
    tls::Session session;
    const std::string text = "GET / HTTP/1.1\r\n\r\n";
    session.on_bytes(Side::client,
                     tls::Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 1,
                     tls::Env{keys, r.out});
    EXPECT_EQ(r.got.count(Report::not_tls), 1);
    EXPECT_EQ(session.held_bytes(), 0u);
}

TEST(TlsSession, NamesVersionsAndSuites) {
    EXPECT_EQ(tls::version_name(0x0304), "TLS 1.3");
    EXPECT_EQ(tls::version_name(0x0303), "TLS 1.2");
    EXPECT_EQ(tls::suite_name(0x1302), "TLS_AES_256_GCM_SHA384");
    EXPECT_EQ(tls::suite_name(0xC030), "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384");
    EXPECT_EQ(tls::suite_name(0x0005), "");
    EXPECT_FALSE(tls::suite_supported(0x0005)); // RC4
}

} // namespace
} // namespace dbtrawl::test
