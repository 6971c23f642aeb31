#pragma once
// The file host's HTTPS connections: GET and HEAD by Host and path, each body written as it
// is sent (a given one from its bytes, a generated one byte by byte as file_host.hpp says),
// with the faults the file was put with.
#include <boost/asio/awaitable.hpp>

#include "listener.hpp"
#include "venlox/testbed/file_host.hpp"

namespace venlox::testbed {

boost::asio::awaitable<void> serve_file_host_requests(TlsStream& stream, FileHost& host);

}  // namespace venlox::testbed
