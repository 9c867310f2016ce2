/*
 * Builds grpc channel arguments from dial options and checks the integer settings that come out,
 * without opening a connection. The arguments are flattened into a map by key, so a setting that
 * is absent can be told from one that is zero. The default options are checked first, then a table
 * takes the keepalive time through its off, floor and ceiling cases.
 */
#include "platform/rpc/channel_args.h"

#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace platform::rpc {
namespace {

std::map<std::string, int> IntArgs(const DialOptions& options) {
  grpc::ChannelArguments args = MakeChannelArguments(options);
  // The C struct only points into args, so args has to stay alive through the loop; the map holds
  // copies and may outlive both. Arguments that are not integers are skipped.
  grpc_channel_args c = args.c_channel_args();
  std::map<std::string, int> out;
  for (size_t i = 0; i < c.num_args; ++i) {
    if (c.args[i].type == GRPC_ARG_INTEGER) out[c.args[i].key] = c.args[i].value.integer;
  }
  return out;
}

std::optional<int> Get(const std::map<std::string, int>& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  return it->second;
}

TEST(MakeChannelArguments, SizesCompressionAndAPoolOfItsOwn) {
  auto args = IntArgs(DialOptions{});
  EXPECT_EQ(Get(args, GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH), 4194304);
  EXPECT_EQ(Get(args, GRPC_ARG_MAX_SEND_MESSAGE_LENGTH), 2147483647);
  EXPECT_EQ(Get(args, GRPC_COMPRESSION_CHANNEL_DEFAULT_ALGORITHM), GRPC_COMPRESS_NONE);
  // With a pool of its own a channel does not share connections with other channels to the same
  // address in this process.
  EXPECT_EQ(Get(args, GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL), 1);
  // No keepalive unless asked for.
  EXPECT_EQ(Get(args, GRPC_ARG_KEEPALIVE_TIME_MS), std::nullopt);
}

TEST(MakeChannelArguments, KeepaliveHasAFloorOfTenSeconds) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Row {
    std::chrono::nanoseconds configured;
    std::optional<int> want_ms;
  };
  // Zero and negative times leave keepalive off. Any positive time below ten seconds is raised to
  // 10000 ms, even a single nanosecond, while 10001 ms is kept. A hundred years is about 3.15e12
  // ms, more than an int holds, so it is capped at 2147483647 instead of wrapping.
  const Row rows[] = {
      {seconds(0), std::nullopt},
      {seconds(-5), std::nullopt},
      {std::chrono::nanoseconds(1), 10000},
      {seconds(1), 10000},
      {seconds(5), 10000},
      {milliseconds(9999), 10000},
      {seconds(10), 10000},
      {milliseconds(10001), 10001},
      {seconds(30), 30000},
      {std::chrono::hours(24 * 365 * 100), 2147483647},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.configured.count());
    DialOptions options;
    options.keepalive_time = r.configured;
    auto args = IntArgs(options);
    EXPECT_EQ(Get(args, GRPC_ARG_KEEPALIVE_TIME_MS), r.want_ms);
    // The two companion settings are checked only where keepalive is on.
    if (r.want_ms) {
      EXPECT_EQ(Get(args, GRPC_ARG_KEEPALIVE_TIMEOUT_MS), 20000);
      EXPECT_EQ(Get(args, GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS), 0);
    }
  }
}

}  // namespace
}  // namespace platform::rpc
