// Discovery through etcd: the target schemes "etcd" and "discov"
// (etcd://host1:2379,host2:2379/key), whose addresses are the values stored
// under the key followed by "/".
//
// A subscription reads the prefix (3 s per attempt; a failed read is logged
// and tried again every second, and the construction waits for the first
// one), then watches it from the read's revision + 1, applying puts and
// deletes. An address stays in the set while any key holds it; every change
// publishes the set (shuffled, at most 32 addresses, drawn afresh each time).
// A watch that ends is logged and resumed; a compacted start revision is
// recovered by reading the prefix again; when the client's connection is
// ready again after a failure, the prefix is read again and watched anew.
//
// Values that are not host:port addresses and events for keys outside the
// prefix are logged and skipped.
//
// Threads: everything runs on the cluster client's own thread; the source's
// destructor waits for its task there to end (never destroy it on that
// thread).
#pragma once

#include <memory>

#include "platform/core/result.h"
#include "platform/discovery/source.h"

namespace platform::etcd {

// Registers "etcd" and "discov" in discovery's registry. Idempotent.
void RegisterDiscoverySchemes();

// The source of one etcd target (what the registered schemes build).
// Errors: no key in the target, and the cluster client's errors.
Result<std::unique_ptr<discovery::AddressSource>> NewEtcdSource(
    const discovery::ParsedTarget& target, discovery::AddressListener& listener);

// Error texts of the watch, as written to the log.
inline constexpr const char* kWatchClosedRecord = "etcd monitor chan has been closed";
inline constexpr const char* kWatchCanceledRecord = "etcd monitor chan has been canceled, error: ";
inline constexpr const char* kWatchErrorRecord = "etcd monitor chan error: ";

}  // namespace platform::etcd
