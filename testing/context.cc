#include "testing/context.h"

#include "conn/table.h"
#include "frame/frame.h"
#include "log/notes.h"

namespace dbtrawl {

namespace {
constexpr int kEthernet = 1;
} // namespace

TestContext::TestContext() {
    out.to_memory();
    init_tags(ctx);
    set_link_type(ctx, kEthernet);
}

TestContext::~TestContext() {
    reset_capture_state(ctx);
}

void TestContext::reset(const Options& options) {
    op = options;
    reset_capture_state(ctx);
    set_link_type(ctx, kEthernet);
    out.take();
}

Packet TestContext::packet(conn_tag& t, uint8_t dir, uint8_t id, Event event, Bytes body) {
    return Packet{ctx, t, dir, id, event, 0, body, &consumers_for(op)};
}

} // namespace dbtrawl
