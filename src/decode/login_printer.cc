// The packet view's lines of the login, the authentication exchange, the
// server's statistics and LOAD DATA LOCAL: rare packets, printed apart from
// the replies and rows that make up most of the traffic.
#include <cstddef>

#include "decode/decode.h"
#include "decode/facts.h"

namespace dbtrawl {

namespace {

void print_data_length(Context& ctx, size_t n) {
    Sink& o = ctx.out;
    o.put(" <");
    o.num(n);
    o.put(n == 1 ? " byte>" : " bytes>");
}

} // namespace

void print_change_user(const Packet& p, const ChangeUserFact& f) {
    Sink& o = p.ctx.out;
    o.put("COM_CHANGE_USER: user ");
    o.escaped(f.user);
    o.put(" db ");
    o.escaped(f.db);
}

void print_greeting(const Packet& p, const GreetingFact& f) {
    Sink& o = p.ctx.out;
    o.put("Handshake <proto ");
    o.num(kProtocolVersion);
    o.put(" ver ");
    o.escaped(f.version);
    o.put(" thd ");
    o.snum(static_cast<int32_t>(f.thread_id));
    o.put("> ");
    if (p.ctx.op.verbose) unmask_caps(p.ctx, static_cast<uint8_t>(f.caps));
}

void print_statistics(const Packet& p, const StatisticsFact& f) {
    p.ctx.out.escaped(f.text);
}

void print_login(const Packet& p, const LoginFact& f) {
    Sink& o = p.ctx.out;
    if (f.ssl_request) {
        o.put("SSL request ");
        if (p.ctx.op.verbose) unmask_caps(p.ctx, f.flags);
        return;
    }
    o.put(f.new_auth ? "Handshake (new auth) <user " : "Handshake (old auth) <user ");
    if (f.has_user) {
        o.escaped(f.user);
    } else {
        o.put("(null)");
    }
    o.put(" db ");
    if (f.has_db) {
        o.escaped(f.db);
    } else {
        o.put("(null)");
    }
    o.put(" max pkt ");
    o.num(f.max_pkt);
    o.put("> ");
    if (p.ctx.op.verbose) unmask_caps(p.ctx, f.flags);
}

void print_auth(const Packet& p, const AuthFact& f) {
    Sink& o = p.ctx.out;
    switch (f.kind) {
    case AuthFact::Kind::switch_to_old_password:
        o.put("Auth switch request <plugin mysql_old_password>");
        break;
    case AuthFact::Kind::switch_request:
        o.put("Auth switch request <plugin ");
        o.escaped(f.plugin);
        o.put('>');
        print_data_length(p.ctx, f.length);
        break;
    case AuthFact::Kind::more_data:
        o.put("Auth more data");
        print_data_length(p.ctx, f.length);
        break;
    case AuthFact::Kind::data:
        o.put("Auth data");
        print_data_length(p.ctx, f.length);
        break;
    case AuthFact::Kind::fast_auth_ok:
        o.put("Auth more data <fast auth ok>");
        break;
    case AuthFact::Kind::full_auth_needed:
        o.put("Auth more data <full auth needed>");
        break;
    case AuthFact::Kind::public_key:
        o.put("Auth more data <public key ");
        o.num(f.length);
        o.put(" bytes>");
        break;
    case AuthFact::Kind::public_key_request:
        o.put("Auth data <public key request>");
        break;
    case AuthFact::Kind::encrypted_password:
        o.put("Auth data <encrypted password ");
        o.num(f.length);
        o.put(" bytes>");
        break;
    }
}

void print_infile(const Packet& p, const InfileFact& f) {
    Sink& o = p.ctx.out;
    if (f.request) {
        o.put("LOCAL INFILE request: ");
        o.escaped(f.file);
        return;
    }
    o.put("File data");
    print_data_length(p.ctx, f.length);
}

} // namespace dbtrawl
