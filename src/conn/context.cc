#include "conn/context.h"

#include "options/options.h"
#include "output/sink.h"

namespace dbtrawl {

namespace {
// Its containers may allocate when built at start-up; a program that has not
// that much memory cannot run at all, so the exception ending it is right.
Context main_context; // NOLINT(cert-err58-cpp)
} // namespace

thread_local constinit Context* current_context = &main_context;

void use_context(Context& c) {
    current_context = &c;
}

namespace {

void print_stats(uint64_t packets, uint64_t bytes) {
    Sink::Aside aside(out(), output_is_data());
    Sink& o = out();
    o.num(packets);
    o.put(" MySQL packets captured (");
    o.num(bytes);
    o.put(" bytes)\n");
}

void print_profile(const Digest* digest, int64_t period_end_us = 0) {
    Sink::Aside aside(out(), log_holds_output());
    if (!op.digest) return;
    const Digest none;
    const Digest& d = digest != nullptr ? *digest : none;
    if (op.digest_json) {
        d.print_json(op.digest_top, period_end_us);
    } else {
        d.print(op.digest_top, period_end_us);
    }
}

void print_reset_line() {
    Sink::Aside aside(out(), output_is_data());
    out().put("Connection tracking has been reset\n");
}

} // namespace

void print_stats() {
    print_stats(ctx().total_mysql_pkts, ctx().total_mysql_bytes);
}

void reset_capture_state() {
    Context& c = ctx();
    free_tags();
    c.total_mysql_pkts = 0;
    c.total_mysql_bytes = 0;
    if (c.digest) c.digest->clear();
    c.slowlog_db.clear();
}

void print_digest() {
    print_profile(ctx().digest.get());
}

void print_totals() {
    print_digest();
    print_stats();
}

void hang_up() {
    print_totals();
    reset_capture_state();
    print_reset_line();
}

namespace {

// The profiles of several threads' contexts as one.
void print_profiles(std::span<Context* const> contexts, int64_t period_end_us) {
    if (op.digest && contexts.size() > 1) {
        Digest merged;
        for (const Context* c : contexts)
            if (c->digest) merged.merge(*c->digest);
        print_profile(&merged, period_end_us);
    } else {
        print_profile(contexts.empty() ? nullptr : contexts.front()->digest.get(), period_end_us);
    }
}

} // namespace

void print_totals(std::span<Context* const> contexts) {
    uint64_t packets = 0;
    uint64_t bytes = 0;
    for (const Context* c : contexts) {
        packets += c->total_mysql_pkts;
        bytes += c->total_mysql_bytes;
    }
    print_profiles(contexts, 0);
    print_stats(packets, bytes);
}

void print_period(std::span<Context* const> contexts, int64_t end_us) {
    print_profiles(contexts, end_us);
}

void forget_profile() {
    if (ctx().digest) ctx().digest->clear();
}

void end_period(int64_t end_us) {
    // Between two frames, whose packet lines the query log drops.
    Sink::Kept kept(out());
    print_profile(ctx().digest.get(), end_us);
    forget_profile();
}

void print_hang_up(std::span<Context* const> contexts) {
    print_totals(contexts);
    print_reset_line();
}

} // namespace dbtrawl
