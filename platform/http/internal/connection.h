// Serving an accepted connection. Private to platform/http.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "platform/http/internal/server_impl.h"

namespace platform::http {

// Takes over an accepted socket (over TLS when the server has a TLS
// context): registers the connection with `srv` so that a graceful stop
// reaches it, and serves its requests one after the other on the socket's
// executor until the connection ends. `srv` outlives every connection: they
// run on its loop.
void ServeConnection(Server::Impl* srv, ConnSocket socket);

}  // namespace platform::http
