#include "testing/context.h"

#include "conn/table.h"
#include "frame/frame.h"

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

} // namespace dbtrawl
