#include "conn/context.h"

#include <string>

namespace dbtrawl {

namespace {

void print_stats(const Options& op, Sink& o, uint64_t packets, uint64_t bytes) {
    Sink::Aside aside(o, output_is_data(op));
    o.num(packets);
    o.put(" MySQL packets captured (");
    o.num(bytes);
    o.put(" bytes)\n");
}

void print_profile(const Options& op, Sink& o, const Digest* digest, int64_t period_end_us = 0) {
    Sink::Aside aside(o, log_holds_output(op));
    if (!op.digest) return;
    const Digest none;
    const Digest& d = digest != nullptr ? *digest : none;
    if (op.digest_json) {
        d.print_json(o, op.digest_top, period_end_us);
    } else {
        d.print(o, op.digest_top, period_end_us);
    }
}

// The query logs (--queries, --json, --slowlog) sum up what they saw after
// the statistics line, on its stream.
void print_summary_of(const Options& op, Sink& o, const Summary& s) {
    if (!op.queries && !op.json && !op.slowlog) return;
    Sink::Aside aside(o, output_is_data(op));
    print_summary(op, o, s);
}

void print_reset_line(const Options& op, Sink& o) {
    Sink::Aside aside(o, output_is_data(op));
    o.put("Connection tracking has been reset\n");
}

// The profiles of several threads' contexts as one.
void print_profiles(const Options& op, Sink& o, std::span<Context* const> contexts,
                    int64_t period_end_us) {
    if (op.digest && contexts.size() > 1) {
        Digest merged;
        for (const Context* c : contexts)
            if (c->digest) merged.merge(*c->digest);
        print_profile(op, o, &merged, period_end_us);
    } else {
        print_profile(op, o, contexts.empty() ? nullptr : contexts.front()->digest.get(),
                      period_end_us);
    }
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
    c.summary = Summary{};
    if (c.digest) c.digest->clear();
    c.slowlog_db.clear();
}

void print_digest(Context& c) {
    print_profile(c.op, c.out, c.digest.get());
}

void print_totals(Context& c) {
    print_digest(c);
    print_stats(c);
    print_summary_of(c.op, c.out, c.summary);
}

void hang_up(Context& c) {
    print_totals(c);
    reset_capture_state(c);
    print_reset_line(c.op, c.out);
}

void print_totals(const Options& op, Sink& o, std::span<Context* const> contexts) {
    uint64_t packets = 0;
    uint64_t bytes = 0;
    Summary summary;
    for (const Context* c : contexts) {
        packets += c->total_mysql_pkts;
        bytes += c->total_mysql_bytes;
        summary.merge(c->summary);
    }
    print_profiles(op, o, contexts, 0);
    print_stats(op, o, packets, bytes);
    print_summary_of(op, o, summary);
}

void print_period(const Options& op, Sink& o, std::span<Context* const> contexts, int64_t end_us) {
    print_profiles(op, o, contexts, end_us);
}

void forget_profile(Context& c) {
    if (c.digest) c.digest->clear();
}

void end_period(Context& c, int64_t end_us) {
    // Between two frames, whose packet lines the query log drops.
    Sink::Kept kept(c.out);
    print_profile(c.op, c.out, c.digest.get(), end_us);
    forget_profile(c);
}

void print_hang_up(const Options& op, Sink& o, std::span<Context* const> contexts) {
    print_totals(op, o, contexts);
    print_reset_line(op, o);
}

} // namespace dbtrawl
