#include <arpa/inet.h>

#include "capture/frame.h"
#include "conn/context.h"
#include "framing/framing.h"
#include "options/options.h"
#include "state/state.h"
#include "support/builders.h"

namespace dbtrawl::test {
namespace {

class ConnTableTest : public ProgramTest {};

uint16_t port(int p) {
    return htons(static_cast<uint16_t>(p));
}
const uint32_t kClient = ip4(10, 0, 0, 7);

TEST_F(ConnTableTest, ClaimsLowestFreeSlotAndFindsExisting) {
    conn_tag* first = get_tag(kClient, port(1));
    EXPECT_EQ(first, &ctx().tags[0]);
    EXPECT_EQ(first->state, STATE_NOT_CONNECTED);
    for (int p = 2; p <= 51; ++p)
        get_tag(kClient, port(p));
    remove_tag(&ctx().tags[3]);
    EXPECT_EQ(get_tag(kClient, port(51)), &ctx().tags[50])
        << "a match wins over an earlier free slot";
    EXPECT_EQ(get_tag(kClient, port(4)), &ctx().tags[3])
        << "a released client claims the lowest free slot";
}

TEST_F(ConnTableTest, ReleaseKeepsBuffersAndResetFreesThem) {
    conn_tag* t = get_tag(kClient, port(1));
    t->state = STATE_SLEEP;
    t->last_origin = ORIGIN_CLIENT;
    const ByteVec unfinished(100, 1);
    t->framing.frag.keep(Bytes(unfinished.data(), unfinished.size()), 0, ctx().partial_held);
    t->field_info = std::make_unique<FieldInfo>();
    remove_tag(t);
    EXPECT_EQ(t->ip, 0u);
    EXPECT_EQ(t->state, STATE_NOT_CONNECTED);
    EXPECT_EQ(t->last_origin, 0);
    EXPECT_FALSE(t->framing.frag.pending());
    EXPECT_GE(t->framing.frag.capacity(), 100u);
    EXPECT_NE(t->field_info, nullptr);
    remove_tag(nullptr);
    free_tags();
    EXPECT_EQ(t->framing.frag.size(), 0u);
    EXPECT_EQ(t->framing.frag.capacity(), 0u);
    EXPECT_EQ(ctx().partial_held, 0u);
    EXPECT_EQ(t->field_info, nullptr);
}

TEST_F(ConnTableTest, FullTableAndTheAddressZero) {
    for (int p = 1; p <= kMaxTags; ++p)
        ASSERT_NE(get_tag(kClient, port(p)), nullptr);
    EXPECT_EQ(get_tag(kClient, port(1000)), nullptr);
    EXPECT_NE(find_tag(kClient, port(100)), nullptr);
    free_tags();
    EXPECT_EQ(get_tag(0, port(1)), &ctx().tags[0]);
    EXPECT_EQ(ctx().tags[0].ip, 0u) << "0.0.0.0 never occupies a slot";
    EXPECT_EQ(find_tag(0, port(1)), nullptr);
}

} // namespace
} // namespace dbtrawl::test
