/*
 * Gives tests a live testbed server in a temporary folder and a small libcurl wrapper to call it
 * with. A test constructs InProcessTestbed, which starts the server, then calls run() so that a
 * second thread drives the io_context, and builds its addresses with http_url() or https_url().
 * Requests go through CurlClient, which turns an HttpCall into curl options and collects the
 * answer in an HttpResult; the free functions do the same with a client used once. Destroying the
 * testbed stops the server and joins the thread before the folder is removed.
 */
#pragma once
// Runs the testbed in-process on its own io_context thread and talks to it with libcurl,
// as the desktop program's transport does.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "venlox/testbed/server.hpp"

namespace venlox::testbed::testing {

class TempDir {
 public:
  // Only picks a name, joining two random numbers to keep parallel runs apart. The folder itself
  // is not created here, so whoever uses the path must create it.
  TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("venlox-testbed-" + std::to_string(random()) + "-" +
                                                      std::to_string(random()));
  }
  ~TempDir() {
    // The overload that takes an error code reports failure without throwing, which a destructor
    // must not do. A folder that was never created is no error either.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A started server; `routes()` may be extended before run().
class InProcessTestbed {
 public:
  InProcessTestbed() : InProcessTestbed(std::filesystem::path{}) {}
  // On a state folder that outlives this testbed (empty: one of its own), to restart on it.
  explicit InProcessTestbed(const std::filesystem::path& state_dir)
      : InProcessTestbed(ServerOptions{.state_dir = state_dir}) {}
  // With options of its own (an empty state folder: one of its own).
  explicit InProcessTestbed(ServerOptions options) {
    // dir_ is a member and so already built when this body runs. A folder given by the caller lies
    // outside dir_ and therefore survives this object, which is what lets a test restart on it.
    if (options.state_dir.empty()) options.state_dir = dir_.path() / "state";
    auto started = Server::start(io_, std::move(options));
    // Throwing here means the destructor, which dereferences server_, does not run for a testbed
    // that has no server.
    if (!started) throw std::runtime_error(started.error());
    server_ = std::move(*started);
  }
  ~InProcessTestbed() {
    // The stop must come before the join, since the thread ends only when io_.run() returns. The
    // thread is not joinable when run() was never called.
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  void run() {
    // Call this at most once: assigning over a thread that is still joinable ends the program.
    thread_ = std::thread([this] { io_.run(); });
  }
  Server& server() { return *server_; }
  std::string http_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->http_port()) + std::string(path);
  }
  std::string https_url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(server_->https_port()) + std::string(path);
  }
  // This is the testbed's own temporary folder, even when the options named a state folder
  // elsewhere.
  const std::filesystem::path& state_dir_parent() const { return dir_.path(); }

 private:
  // Members are destroyed in reverse order, so the server goes before the io_context it was
  // started on, and the folder goes last.
  TempDir dir_;
  boost::asio::io_context io_{1};
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

struct HttpResult {
  CURLcode code = CURLE_OK;
  // Stays 0 when no response arrived; code then says why.
  long status = 0;
  std::string body;
  std::vector<std::string> response_headers;
  std::string server_certificate_pem;  // when certificate info was asked for
  // 0 means the call reused an open connection, 1 that it had to open one.
  long new_connections = 0;
  // A body that is not JSON gives a discarded value instead of an exception, so check the status
  // or the value's type before reading fields.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;
  std::vector<std::string> headers;  // "Name: value"
  // https: trust exactly this certificate (PEM), checking host name and chain as usual.
  std::optional<std::string> trusted_certificate_pem;
  // https: accept any certificate but report it, so its digest can be compared.
  bool capture_certificate = false;
  // Names resolved here instead of by the system: "<host>:<port>:<address>".
  std::vector<std::string> resolve;
};

// Owns one curl handle, and with it the connections that handle keeps open. Copying is deleted
// because two owners would clean up the same handle twice.
class CurlClient {
 public:
  CurlClient() : handle_(curl_easy_init()) {}
  ~CurlClient() { curl_easy_cleanup(handle_); }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // Reuses this client's connection when the server keeps it alive.
  HttpResult perform(const HttpCall& call) {
    HttpResult result;
    CURL* h = handle_;
    // Drops the options of the previous call, including pointers to bodies and lists that are gone
    // by now, but keeps the open connections that make reuse possible.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_text);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &append_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &result.response_headers);
    if (call.body) {
      // Curl does not copy this body, so call must outlive the transfer. The explicit size lets a
      // body contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    }
    // Placed after the body options, this turns the transfer back into a plain GET, so a body
    // given along with GET is not sent.
    if (call.method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_slist* header_list = nullptr;
    for (const auto& header : call.headers) header_list = curl_slist_append(header_list, header.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
    curl_slist* resolve_list = nullptr;
    for (const auto& entry : call.resolve) resolve_list = curl_slist_append(resolve_list, entry.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list);
    curl_blob ca{};
    if (call.trusted_certificate_pem) {
      // CURL_BLOB_COPY makes curl take its own copy, so ca may go out of scope; the const_cast
      // only satisfies the struct's field type.
      ca = curl_blob{const_cast<char*>(call.trusted_certificate_pem->data()), call.trusted_certificate_pem->size(),
                     CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    // Comes after the trusted certificate, so a call that asks for both ends up with the checks
    // off.
    if (call.capture_certificate) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
    }
    result.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &result.new_connections);
    if (call.capture_certificate && result.code == CURLE_OK) {
      curl_certinfo* info = nullptr;
      curl_easy_getinfo(h, CURLINFO_CERTINFO, &info);
      if (info && info->num_of_certs > 0) {
        // Index 0 is the server's own certificate, ahead of its issuers. Each entry reads
        // "name:value", and the five characters of "Cert:" are cut off to leave the PEM text.
        for (curl_slist* item = info->certinfo[0]; item; item = item->next) {
          std::string_view entry = item->data;
          if (entry.starts_with("Cert:")) result.server_certificate_pem = std::string(entry.substr(5));
        }
      }
    }
    // The lists are freed only after the transfer because curl keeps the pointers. The handle
    // still holds them afterwards, which the reset at the start of the next call clears.
    curl_slist_free_all(header_list);
    curl_slist_free_all(resolve_list);
    return result;
  }

 private:
  static size_t append_text(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    // Curl treats any other count than the one it passed as a failed write and aborts the
    // transfer.
    return size * count;
  }
  static size_t append_header(char* data, size_t size, size_t count, void* out) {
    // Curl calls this once per header line, so the status line and the closing blank line are
    // stored too, each with its line ending.
    static_cast<std::vector<std::string>*>(out)->emplace_back(data, size * count);
    return size * count;
  }
  CURL* handle_;
};

// One request on a fresh connection.
inline HttpResult http_call(const HttpCall& call) {
  CurlClient client;
  return client.perform(call);
}

inline HttpResult get(const std::string& url) { return http_call({.url = url}); }
inline HttpResult post_json(const std::string& url, const nlohmann::json& body) {
  return http_call({.method = "POST", .url = url, .body = body.dump(), .headers = {"Content-Type: application/json"}});
}

}  // namespace venlox::testbed::testing
