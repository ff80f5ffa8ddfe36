/*
 * Checks how a handler answers operations it does and does not implement. TwoOps overrides two
 * hooks, and a request given to handle() either reaches its hook or comes back as an Unsupported
 * error naming the operation. The default answers are driven by a list holding one value of each
 * variant alternative, and VfsHandlerBase is checked for its own wording on render operations.
 */
#include <gtest/gtest.h>

#include <string>

#include "plugin_protocol/handler_base.hpp"

namespace pp = plugin_protocol;

namespace {

// Serves only list_dir and stat; everything else keeps the default answer.
class TwoOps : public pp::HandlerBase {
 protected:
  pp::Reply on_list_dir(pp::op::ListDir& request, const pp::ProgressSink& sink) override {
    // The id is read from the sink, not from the first argument of handle(), which is why the test
    // below passes 7 in both places.
    last_id = sink.request_id;
    // Echoing the path as the entry name shows that the request itself arrived, not just that the
    // hook ran.
    return pp::reply::Entries{{pp::Entry{request.path}}};
  }
  pp::Reply on_stat(pp::op::Stat&, const pp::ProgressSink&) override { return pp::reply::Entry{}; }

 public:
  std::uint64_t last_id = 0;
};

// One value of every operation, in variant order.
template <std::size_t... I>
std::vector<pp::Op> every_op(std::index_sequence<I...>) {
  // Each alternative is built in place without arguments, so operations must be default
  // constructible; a newly added one joins the loop below by itself.
  return {pp::Op(std::in_place_index<I>)...};
}

TEST(HandlerBase, ServedOperationsReachTheirOverride) {
  TwoOps handler;
  pp::RequestHandler& base = handler;
  pp::Op list = pp::op::ListDir{"/x"};
  auto reply = base.handle(7, list, pp::ProgressSink{-1, 7});
  ASSERT_TRUE(std::holds_alternative<pp::reply::Entries>(reply));
  EXPECT_EQ(std::get<pp::reply::Entries>(reply).entries.at(0).name, "/x");
  EXPECT_EQ(handler.last_id, 7u);
  pp::Op stat = pp::op::Stat{"/x"};
  EXPECT_TRUE(std::holds_alternative<pp::reply::Entry>(base.handle(8, stat, {})));
}

TEST(HandlerBase, EveryOtherOperationIsNotSupportedByName) {
  TwoOps handler;
  for (auto op : every_op(std::make_index_sequence<std::variant_size_v<pp::Op>>())) {
    if (std::holds_alternative<pp::op::ListDir>(op) || std::holds_alternative<pp::op::Stat>(op))
      continue;
    auto reply = handler.handle(1, op, {});
    ASSERT_TRUE(std::holds_alternative<pp::reply::Error>(reply)) << pp::op_name(op);
    const auto& error = std::get<pp::reply::Error>(reply);
    EXPECT_EQ(error.code, pp::ErrorCode::Unsupported);
    EXPECT_EQ(error.message, std::string(pp::op_name(op)) + " not supported");
  }
}

// A store plugin serving nothing yet: the render operations say why, the others as any.
TEST(VfsHandlerBase, RenderOperationsSayThePluginDoesNotRender) {
  pp::VfsHandlerBase handler;
  for (pp::Op op : {pp::Op(pp::op::Render{}), pp::Op(pp::op::RenderLevel{}),
                    pp::Op(pp::op::RenderRegion{}), pp::Op(pp::op::Pack{})}) {
    auto reply = handler.handle(1, op, {});
    ASSERT_TRUE(std::holds_alternative<pp::reply::Error>(reply)) << pp::op_name(op);
    const auto& error = std::get<pp::reply::Error>(reply);
    EXPECT_EQ(error.code, pp::ErrorCode::Unsupported);
    // Pack gets the general wording built from its name, unlike the three render operations.
    EXPECT_EQ(error.message, std::holds_alternative<pp::op::Pack>(op)
                                 ? "pack not supported"
                                 : "this is a VFS plugin and does not render");
  }
}

}  // namespace
