#include "web/request_context.hpp"

#include "http/memory_response_writer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qiro::web {
namespace {

template <int N> struct Slot {
    int Value = N;
};

// A context on its own, without a pipeline.
struct Bare {
    http::Request Request;
    http::MemoryResponseWriter Writer;
    TrackedResponse Response{Writer};
    RequestLog Log{[](std::string_view) {}};
    RequestContext Context{nullptr, Request, Response, Log};
};

TEST(RequestContextTest, FindsWhatIsAttachedByItsTypeAlone) {
    Bare b;
    RequestContext &ctx = b.Context;
    EXPECT_EQ(ctx.find<Slot<1>>(), nullptr);
    auto one = std::make_shared<Slot<1>>();
    ctx.attach(one);
    ctx.attach(std::make_shared<Slot<2>>());
    EXPECT_EQ(ctx.find<Slot<1>>(), one.get());
    ASSERT_NE(ctx.find<Slot<2>>(), nullptr);
    EXPECT_EQ(ctx.find<Slot<2>>()->Value, 2);

    // Another object of a type replaces the first; taking one out leaves the others.
    auto again = std::make_shared<Slot<1>>();
    ctx.attach(again);
    EXPECT_EQ(ctx.find<Slot<1>>(), again.get());
    EXPECT_EQ(one.use_count(), 1) << "the replaced object is let go";
    ctx.attach<Slot<1>>(nullptr);
    EXPECT_EQ(ctx.find<Slot<1>>(), nullptr);
    EXPECT_NE(ctx.find<Slot<2>>(), nullptr);
    ctx.attach<Slot<1>>(nullptr); // nothing to take out
    EXPECT_NE(ctx.find<Slot<2>>(), nullptr);
}

TEST(RequestContextTest, OneTypeMoreThanTheSlotsThrows) {
    static_assert(RequestContext::MaxAttachments == 4);
    Bare b;
    RequestContext &ctx = b.Context;
    ctx.attach(std::make_shared<Slot<1>>());
    ctx.attach(std::make_shared<Slot<2>>());
    ctx.attach(std::make_shared<Slot<3>>());
    ctx.attach(std::make_shared<Slot<4>>());
    EXPECT_THROW(ctx.attach(std::make_shared<Slot<5>>()), std::length_error);
    ctx.attach(std::make_shared<Slot<4>>()); // a type already there still fits
    EXPECT_EQ(ctx.find<Slot<5>>(), nullptr);
}

} // namespace
} // namespace qiro::web
