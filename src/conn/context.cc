#include "conn/context.h"

#include <string>

namespace dbtrawl {

namespace {

void print_stats(const Options& op, Sink& o, uint64_t packets, uint64_t bytes) {
    Sink::Aside aside(o, op.json);
    o.num(packets);
    o.put(" MySQL packets captured (");
    o.num(bytes);
    o.put(" bytes)\n");
}

void print_profile(const Options& op, Sink& o, const Digest* digest) {
    Sink::Aside aside(o, op.json);
    if (!op.digest) return;
    if (digest != nullptr) {
        digest->print(o, op.digest_top);
    } else {
        Digest().print(o, op.digest_top);
    }
}

void print_reset_line(const Options& op, Sink& o) {
    Sink::Aside aside(o, op.json);
    o.put("Connection tracking has been reset\n");
}

} // namespace

void note_line(Context& ctx, std::string_view line) {
    if (ctx.note_route != nullptr)
        ctx.note_route(ctx.note_route_to, line);
    else
        ctx.out.aside(line);
}

void note(Context& ctx, std::string_view text) {
    const std::string_view program = ctx.op.program_name;
    std::string line;
    line.reserve(program.size() + text.size() + 3);
    line.append(program).append(": ").append(text).push_back('\n');
    note_line(ctx, line);
}

void route_notes(Context& ctx, NoteRoute route, void* to) {
    ctx.note_route = route;
    ctx.note_route_to = to;
}

void print_stats(Context& c) {
    print_stats(c.op, c.out, c.total_mysql_pkts, c.total_mysql_bytes);
}

void reset_capture_state(Context& c) {
    free_tags(c);
    c.total_mysql_pkts = 0;
    c.total_mysql_bytes = 0;
    if (c.digest) c.digest->clear();
}

void print_digest(Context& c) {
    print_profile(c.op, c.out, c.digest.get());
}

void print_totals(Context& c) {
    print_digest(c);
    print_stats(c);
}

void hang_up(Context& c) {
    print_totals(c);
    reset_capture_state(c);
    print_reset_line(c.op, c.out);
}

void print_totals(const Options& op, Sink& o, std::span<Context* const> contexts) {
    uint64_t packets = 0;
    uint64_t bytes = 0;
    for (const Context* c : contexts) {
        packets += c->total_mysql_pkts;
        bytes += c->total_mysql_bytes;
    }
    if (op.digest && contexts.size() > 1) {
        Digest merged;
        for (const Context* c : contexts)
            if (c->digest) merged.merge(*c->digest);
        print_profile(op, o, &merged);
    } else {
        print_profile(op, o, contexts.empty() ? nullptr : contexts.front()->digest.get());
    }
    print_stats(op, o, packets, bytes);
}

void print_hang_up(const Options& op, Sink& o, std::span<Context* const> contexts) {
    print_totals(op, o, contexts);
    print_reset_line(op, o);
}

} // namespace dbtrawl
