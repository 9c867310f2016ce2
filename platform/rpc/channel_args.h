// The arguments of every channel a connection opens, in one place so that
// tests can read back what is set.
#pragma once

#include <grpcpp/support/channel_arguments.h>

#include <chrono>

#include "platform/rpc/dial.h"

namespace platform::rpc {

// Answers above this size are refused by the transport.
inline constexpr int kMaxReceiveMessageBytes = 4 * 1024 * 1024;
inline constexpr int kMaxSendMessageBytes = 2147483647;
// Keepalive: the shortest ping interval we allow, and how long a ping may
// stay unanswered before the server connection is closed.
inline constexpr std::chrono::seconds kMinKeepaliveTime{10};
inline constexpr std::chrono::seconds kKeepaliveTimeout{20};

// Insecure HTTP/2, no per-message compression of requests, the size limits
// above, keepalive as `options` says (only while calls are active), and a
// subchannel pool of the channel's own, so two channels to one address never
// share a connection.
grpc::ChannelArguments MakeChannelArguments(const DialOptions& options);

}  // namespace platform::rpc
