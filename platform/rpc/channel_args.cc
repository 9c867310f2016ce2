#include "platform/rpc/channel_args.h"

#include <grpc/grpc.h>

#include <algorithm>
#include <climits>

namespace platform::rpc {

grpc::ChannelArguments MakeChannelArguments(const DialOptions& options) {
  grpc::ChannelArguments args;
  // grpc shares subchannels between channels with equal arguments through a
  // process-wide pool; a pool per channel keeps one connection per channel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  args.SetMaxSendMessageSize(kMaxSendMessageBytes);
  if (options.keepalive_time > std::chrono::nanoseconds::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max<std::chrono::nanoseconds>(options.keepalive_time, kMinKeepaliveTime));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
                static_cast<int>(std::min<int64_t>(ms.count(), INT_MAX)));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                static_cast<int>(std::chrono::milliseconds(kKeepaliveTimeout).count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  }
  return args;
}

}  // namespace platform::rpc
