#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

#include "conn/context.h"
#include "decode/decode.h"
#include "frame/frame.h"
#include "framing/framing.h"
#include "options/options.h"
#include "support/decoder_cases.h"
#include "support/protocol.h"

namespace dbtrawl::test {
namespace {

using Case = DecoderCase;

// Greeting: protocol 10, version, thread id, challenge and its NUL, the low
// capability byte, then filler up to the given length.
ByteVec greeting(std::string_view version, uint32_t thread, const ByteVec& challenge, uint8_t caps,
                 size_t size = 60) {
    ByteVec g = hex("0a") + cstr(version) + le(thread, 4) + challenge + ByteVec{caps};
    g.resize(std::max(size, g.size()), 0x21);
    return g;
}
const ByteVec kChallenge = cstr("abcdefgh");

// Login reply, 4.1 layout: flags, maximum packet size, 24 unread bytes, user.
ByteVec login(uint32_t flags, const ByteVec& max_pkt, std::string_view user) {
    return le(flags, 4) + max_pkt + ByteVec(24, 0x2e) + cstr(user);
}
const ByteVec k16M = hex("00 00 00 01");
const ByteVec kScramble = hex("14") + ByteVec(20, 0xa5);
constexpr uint32_t kNewAuth = 0x8000;
constexpr uint32_t kWithDb = 0x0008;

const Case kCases[] = {
    // Server greeting.
    {"Greeting", pkt_handshake_server, greeting("5.0.1", 7, kChallenge, 0),
     "Handshake <proto 10 ver 5.0.1 thd 7> "},
    {"Greeting28BytesRejected", pkt_handshake_server, greeting("5.0.1", 7, kChallenge, 0, 28),
     kRejected},
    {"Greeting29Bytes", pkt_handshake_server, greeting("5.0.1", 7, kChallenge, 0, 29),
     "Handshake <proto 10 ver 5.0.1 thd 7> "},
    {"GreetingProtocol9Rejected", pkt_handshake_server,
     hex("09") + cstr("5.0.1") + le(7, 4) + kChallenge + ByteVec(40, 0), kRejected},
    {"GreetingNegativeThread", pkt_handshake_server, greeting("8.0.36", 0xffffffff, kChallenge, 0),
     "Handshake <proto 10 ver 8.0.36 thd -1> "},
    {"GreetingHighThread", pkt_handshake_server, greeting("8.0.36", 0x80000000, kChallenge, 0),
     "Handshake <proto 10 ver 8.0.36 thd -2147483648> "},
    {"GreetingCaps", pkt_handshake_server, greeting("5.0.1", 7, kChallenge, 0x0c),
     "Handshake <proto 10 ver 5.0.1 thd 7> (Caps: Get all column flags, Connect w/DB, )", kVerbose},
    {"GreetingNoCaps", pkt_handshake_server, greeting("5.0.1", 7, kChallenge, 0),
     "Handshake <proto 10 ver 5.0.1 thd 7> (Caps: )", kVerbose},
    {"GreetingChallengeEndsAtZero", pkt_handshake_server,
     greeting("5.0.1", 7, hex("61 62 00 08 63"), 0xff),
     "Handshake <proto 10 ver 5.0.1 thd 7> (Caps: Connect w/DB, )", kVerbose},
    {"GreetingVersionEscaped", pkt_handshake_server,
     greeting("5.0\x1b[2J\n\\\xc3\xa9", 7, kChallenge, 0),
     std::string(R"(Handshake <proto 10 ver 5.0\x1b[2J\n\\)") + "\xc3\xa9 thd 7> "},
    // Greetings that pass the length test but end inside their fields.
    {"GreetingVersionWithoutNul", pkt_handshake_server, hex("0a") + ByteVec(28, 'v'),
     "Handshake <proto 10 ver " + std::string(28, 'v') + " thd 0> (Caps: )", kVerbose},
    {"GreetingThreadCut", pkt_handshake_server,
     hex("0a") + cstr(std::string(25, 'v')) + hex("01 02"),
     "Handshake <proto 10 ver " + std::string(25, 'v') + " thd 513> (Caps: )", kVerbose},
    {"GreetingCapsMissing", pkt_handshake_server,
     hex("0a") + cstr(std::string(10, 'v')) + le(3, 4) + text(std::string(14, 'c')),
     "Handshake <proto 10 ver " + std::string(10, 'v') + " thd 3> (Caps: )", kVerbose},

    // Client reply, 4.1 layout.
    {"LoginNewAuthWithDb", pkt_handshake_client,
     login(kNewAuth | kWithDb, k16M, "app") + kScramble + cstr("shop"),
     "Handshake (new auth) <user app db shop max pkt 16777216> "},
    {"LoginWithoutDbFlag", pkt_handshake_client,
     login(kNewAuth, k16M, "app") + kScramble + cstr("shop"),
     "Handshake (new auth) <user app db (null) max pkt 16777216> "},
    {"LoginOldAuth", pkt_handshake_client,
     login(kWithDb, k16M, "app") + cstr("12345678") + cstr("shop"),
     "Handshake (old auth) <user app db shop max pkt 16777216> "},
    {"LoginCaps", pkt_handshake_client,
     login(0x20000 | kNewAuth | kWithDb, k16M, "app") + kScramble + cstr("shop"),
     "Handshake (new auth) <user app db shop max pkt 16777216> "
     "(Caps: Connect w/DB, 4.1 authentication, Multi-results)",
     kVerbose},
    {"LoginNamesEscaped", pkt_handshake_client,
     login(kNewAuth | kWithDb, k16M, "a\tb\x7f") + kScramble + cstr("x\x01y\\"),
     R"(Handshake (new auth) <user a\tb\x7f db x\x01y\\ max pkt 16777216> )"},
    // Client reply, 4.0 layout.
    {"Login40", pkt_handshake_client, hex("05 20 ff ff ff") + cstr("app") + text("12345678"),
     "Handshake (old auth) <user app db (null) max pkt 16777215> ", kV40},
    {"Login40Caps", pkt_handshake_client, hex("08 80 00 00 01") + cstr("app"),
     "Handshake (new auth) <user app db (null) max pkt 65536> "
     "(Caps: Connect w/DB, 4.1 authentication, )",
     kV40 | kVerbose},
    // Replies that end early: a field the packet does not reach is "(null)"
    // (texts) or 0 (integers, from the bytes present), a text without its NUL
    // ends with the packet.
    {"LoginOneByte", pkt_handshake_client, hex("05"),
     "Handshake (old auth) <user (null) db (null) max pkt 0> "},
    {"LoginEndsInFixedPart", pkt_handshake_client, hex("08 80 00 00 ff 00"),
     "Handshake (new auth) <user (null) db (null) max pkt 255> "},
    {"LoginEndsBeforeUser", pkt_handshake_client, le(kNewAuth | kWithDb, 4) + k16M + ByteVec(24, 0),
     "Handshake (new auth) <user (null) db (null) max pkt 16777216> "},
    {"LoginUserWithoutNul", pkt_handshake_client,
     le(kNewAuth | kWithDb, 4) + k16M + ByteVec(24, 0) + text("ap"),
     "Handshake (new auth) <user ap db (null) max pkt 16777216> "},
    {"LoginScrambleLengthPastEnd", pkt_handshake_client,
     login(kNewAuth | kWithDb, k16M, "app") + hex("14 01 02 03"),
     "Handshake (new auth) <user app db (null) max pkt 16777216> "},
    {"LoginOldScrambleWithoutNul", pkt_handshake_client, login(kWithDb, k16M, "app") + text("1234"),
     "Handshake (old auth) <user app db (null) max pkt 16777216> "},
    {"LoginDbWithoutNul", pkt_handshake_client,
     login(kNewAuth | kWithDb, k16M, "app") + kScramble + text("sho"),
     "Handshake (new auth) <user app db sho max pkt 16777216> "},
    {"LoginEmptyDb", pkt_handshake_client,
     login(kNewAuth | kWithDb, k16M, "app") + kScramble + cstr(""),
     "Handshake (new auth) <user app db  max pkt 16777216> "},
    {"Login40EndsInFixedPart", pkt_handshake_client, hex("00 00 ff"),
     "Handshake (old auth) <user (null) db (null) max pkt 255> ", kV40},
    {"Login40UserWithoutNul", pkt_handshake_client, hex("00 00 ff ff ff") + text("ap"),
     "Handshake (old auth) <user ap db (null) max pkt 16777215> ", kV40},
};

class HandshakeTest : public DecoderCaseTest {};

TEST_P(HandshakeTest, Decodes) {
    check_case();
}

INSTANTIATE_TEST_SUITE_P(Handshake, HandshakeTest, ::testing::ValuesIn(kCases), decoder_case_name);

// Each prefix of a whole packet, in a buffer of exactly its size so that a
// read past the end is caught.
class HandshakePrefixTest : public DecoderTest {
  protected:
    void each_prefix(handler_fn handler, const ByteVec& whole, size_t min_accepted) {
        for (size_t n = 1; n <= whole.size(); ++n) {
            ByteVec cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            int accepted = run(handler, cut);
            std::string printed = output();
            EXPECT_EQ(accepted, n >= min_accepted ? 1 : 0) << "length " << n;
            EXPECT_EQ(printed.rfind("Handshake ", 0) == 0, accepted == 1) << "length " << n;
        }
    }
};

TEST_F(HandshakePrefixTest, Greeting) {
    op.verbose = true;
    each_prefix(pkt_handshake_server, greeting("8.0.36", 9, cstr("abcdefgh"), 0xff, 78), 29);
}

TEST_F(HandshakePrefixTest, LoginNewAuth) {
    op.verbose = true;
    each_prefix(pkt_handshake_client,
                login(kNewAuth | kWithDb, k16M, "app") + kScramble + cstr("shop"), 1);
}

TEST_F(HandshakePrefixTest, LoginOldAuth) {
    each_prefix(pkt_handshake_client, login(kWithDb, k16M, "app") + cstr("12345678") + cstr("shop"),
                1);
}

TEST_F(HandshakePrefixTest, Login40) {
    op.v40 = true;
    op.verbose = true;
    each_prefix(pkt_handshake_client, hex("08 80 ff ff ff") + cstr("app") + text("12345678"), 1);
}

// The login remembers what both sides agreed; MariaDB's extended
// capabilities count only from a side that clears CLIENT_LONG_PASSWORD.
TEST_F(DecoderTest, LoginRecordsTheAgreedCapabilities) {
    struct Login {
        uint64_t server;
        uint64_t client;
        uint64_t caps;
    };
    const Login cases[] = {
        {0x81fff7fe | 0x1dULL << 32, 0x00bea28c | 0x1dULL << 32, 0x00bea28c | 0x1dULL << 32},
        {0x81fff7fe | 0x1dULL << 32, 0x00bea28d | 0x1dULL << 32, 0x00bea28c},
        {0x81fff7ff | 0x1dULL << 32, 0x00bea28c | 0x1dULL << 32, 0x00bea28c},
        {0x0000f7fe, 0x01bea28c, 0x0000a28c},
    };
    for (const Login& c : cases) {
        EXPECT_EQ(
            run(pkt_handshake_server, ::dbtrawl::test::greeting("10.11.6-MariaDB", 1, c.server)),
            1);
        EXPECT_FALSE(tag->login.caps_known);
        EXPECT_EQ(run(pkt_handshake_client, login_reply("app", "shop", c.client)), 1);
        EXPECT_TRUE(tag->login.caps_known);
        EXPECT_EQ(tag->login.caps, c.caps);
        output();
    }
    // Without the greeting nothing is known, and a release forgets it all.
    remove_tag(ctx, tag);
    EXPECT_FALSE(tag->login.caps_known);
    EXPECT_EQ(run(pkt_handshake_client, login_reply()), 1);
    EXPECT_FALSE(tag->login.caps_known);
}

// The shapes that tell a login reply and a switch request where the packet
// that began the exchange was lost, and the look-alikes they leave alone.
TEST_F(DecoderTest, ShapesOfAuthenticationPackets) {
    const ByteVec reply = login_reply();
    ByteVec reserved_set = reply;
    reserved_set[20] = 1;
    struct Shape {
        const char* what;
        ByteVec pkt;
        bool login_reply;
        bool auth_switch;
    };
    const Shape cases[] = {
        {"login reply", reply, true, false},
        {"SSL request", ByteVec(reply.begin(), reply.begin() + 32), true, false},
        {"31 bytes", ByteVec(reply.begin(), reply.begin() + 31), false, false},
        {"no 4.1 protocol", login_reply("app", "shop", 0x000fa48d), false, false},
        {"reserved byte set", reserved_set, false, false},
        {"ed25519 switch", hex("fe") + cstr("client_ed25519") + ByteVec(32, 0x11), false, true},
        {"switch without data", hex("fe") + cstr("dialog"), false, true},
        {"name of 64", hex("fe") + cstr(std::string(64, 'a')), false, true},
        {"name of 65", hex("fe") + cstr(std::string(65, 'a')), false, false},
        {"name of 4 (an OK)", hex("fe 61 62 63 64 00 02 00"), false, false},
        {"End", hex("fe 61 00 02 00"), false, false},
        {"upper case", hex("fe") + cstr("Client_ed25519"), false, false},
        {"no NUL", hex("fe") + text("client_ed25519"), false, false},
        {"more data", hex("01") + cstr("client_ed25519"), false, false},
    };
    for (const Shape& c : cases) {
        EXPECT_EQ(looks_like_login_reply(ctx, c.pkt), c.login_reply) << c.what;
        EXPECT_EQ(looks_like_auth_switch(c.pkt), c.auth_switch) << c.what;
    }
    // The 4.0 layout has no reserved bytes to tell it by.
    op.v40 = true;
    EXPECT_FALSE(looks_like_login_reply(ctx, reply));
}

} // namespace
} // namespace dbtrawl::test
