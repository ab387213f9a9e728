#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <pcap/dlt.h>
#include <string>

namespace dbtrawl::fuzz {

Bytes Input::take(size_t n) {
    n = std::min(n, left());
    Bytes b(data_ + pos_, n);
    pos_ += n;
    return b;
}

TestContext& fuzz_context() {
    static TestContext t;
    return t;
}

void fresh_state() {
    fuzz_context().reset();
}

void set_options(uint8_t bits) {
    TestContext& tc = fuzz_context();
    tc.op.verbose = (bits & OPT_VERBOSE) != 0;
    tc.op.tcp_ctrl = (bits & OPT_TCP_CTRL) != 0;
    tc.op.net_hdrs = (bits & OPT_NET_HDRS) != 0;
    tc.op.no_mysql_hdrs = (bits & OPT_NO_MYSQL_HDRS) != 0;
    tc.op.show_state = (bits & OPT_STATE) != 0;
    tc.op.dump = (bits & OPT_DUMP) != 0;
    tc.op.v40 = (bits & OPT_V40) != 0;
    tc.op.redact = (bits & OPT_REDACT) != 0;
}

std::string take_output() {
    TestContext& tc = fuzz_context();
    return tc.out.take();
}

namespace {

[[noreturn]] void fail(const char* what, std::string_view text, size_t at) {
    size_t from = at > 80 ? at - 80 : 0;
    std::fprintf(stderr, "%s at offset %zu of the output:\n%.*s\n", what, at,
                 static_cast<int>(std::min<size_t>(text.size() - from, 160)), text.data() + from);
    std::abort();
}

} // namespace

void check_terminal_safe(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7f)
            fail("control byte printed", text, i);
    }
}

void check_ends_line(std::string_view text) {
    if (!text.empty() && text.back() != '\n') fail("line left open", text, text.size() - 1);
}

} // namespace dbtrawl::fuzz
