#pragma once
// HTTP/1.1 requests and answers as the stand-ins read and write them with Beast: a request's
// head made into a Request, a Response made into the message sent.
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "venlox/testbed/encoding.hpp"
#include "venlox/testbed/http_message.hpp"

namespace venlox::testbed {

template <class Fields>
Request request_from_header(const boost::beast::http::header<true, Fields>& header, Transport transport) {
  Request request;
  request.transport = transport;
  request.method = std::string(header.method_string());
  const std::string_view target = header.target();
  const auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  for (const auto& field : header) {
    request.headers.emplace_back(to_lower_ascii(field.name_string()), std::string(field.value()));
  }
  return request;
}

// Takes the response's body over rather than copying it (answers can be large).
boost::beast::http::response<boost::beast::http::string_body> to_wire_response(Response response,
                                                                               unsigned version, bool keep_alive);

}  // namespace venlox::testbed
