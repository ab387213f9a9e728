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

void print_stats() {
    Sink::Aside aside(out(), op.json);
    Sink& o = out();
    o.num(ctx().total_mysql_pkts);
    o.put(" MySQL packets captured (");
    o.num(ctx().total_mysql_bytes);
    o.put(" bytes)\n");
}

void reset_capture_state() {
    free_tags();
    ctx().total_mysql_pkts = 0;
    ctx().total_mysql_bytes = 0;
    tag = nullptr;
}

void print_digest() {
    Sink::Aside aside(out(), op.json);
    if (op.digest) {
        if (ctx().digest) {
            ctx().digest->print(op.digest_top);
        } else {
            Digest().print(op.digest_top);
        }
    }
}

void print_totals() {
    print_digest();
    print_stats();
}

void hang_up() {
    print_totals();
    if (ctx().digest) ctx().digest->clear();
    reset_capture_state();
    Sink::Aside aside(out(), op.json);
    out().put("Connection tracking has been reset\n");
}

} // namespace dbtrawl
