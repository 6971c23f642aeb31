/*
 * Turns a handler's Response into the Beast message that is sent, moving the body and settling how
 * its length is announced.
 */
#include "http_wire.hpp"

namespace venlox::testbed {

boost::beast::http::response<boost::beast::http::string_body> to_wire_response(Response response,
                                                                               unsigned version, bool keep_alive) {
  namespace http = boost::beast::http;
  http::response<http::string_body> wire{static_cast<http::status>(response.status), version};
  wire.set(http::field::server, "venlox-testbed");
  if (!response.content_type.empty()) wire.set(http::field::content_type, response.content_type);
  // Inserted rather than set, so a repeated header name keeps each of its values.
  for (const auto& [name, value] : response.headers) wire.insert(name, value);
  // These statuses carry no body; sending one would corrupt the connection.
  const bool bodiless = response.status == 204 || response.status == 304;
  if (!bodiless) wire.body() = std::move(response.body);
  wire.keep_alive(keep_alive);
  wire.prepare_payload();
  // Must follow prepare_payload, which sets the length from the body and would undo these choices.
  // An untold length wins over a declared one.
  if (!bodiless && response.length_untold) {
    wire.content_length(boost::none);
    wire.chunked(true);
  } else if (!bodiless && response.declared_length) {
    wire.set(http::field::content_length, std::to_string(*response.declared_length));
  }
  return wire;
}

}  // namespace venlox::testbed
