#pragma once
// The log's transport: one HTTP agent per verification run (one libcurl handle, so its
// connections are reused), a fetch that returns one document's text within hard size and
// time limits, and where each document lives below the log's base address. Everything here
// blocks the calling thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindle/merkle.hpp"

namespace brindle {

inline constexpr std::uint64_t kMaxDocumentBytes = 536'870'912;  // 512 MiB

struct FetchLimits {
  std::chrono::seconds connect_timeout{30};
  // A read that brings nothing for this long fails.
  std::chrono::seconds stall_timeout{30};
  // The whole document, counted from the start of its request; checked between reads.
  std::chrono::milliseconds deadline{std::chrono::seconds(600)};
  std::uint64_t max_body_bytes = kMaxDocumentBytes;
};

class LogHttpAgent {
 public:
  struct Handle;
  LogHttpAgent(std::unique_ptr<Handle> handle, FetchLimits limits);
  LogHttpAgent(LogHttpAgent&&) noexcept;
  LogHttpAgent& operator=(LogHttpAgent&&) noexcept;
  ~LogHttpAgent();

  Handle& handle() { return *handle_; }
  const FetchLimits& limits() const { return limits_; }

 private:
  std::unique_ptr<Handle> handle_;
  FetchLimits limits_;
};

// Direct when `proxy` is none (the environment's proxy variables are never read); otherwise
// through the proxy it names: http (the default scheme), socks4, socks4a, socks or socks5.
std::expected<LogHttpAgent, VerifierError> log_http_agent(std::optional<std::string_view> proxy,
                                                          FetchLimits limits = {});

// The whole body of a GET as UTF-8 text.
std::expected<std::string, VerifierError> fetch_text(LogHttpAgent& agent, std::string_view url);

// The decoder's text for bytes that are not UTF-8 ("invalid utf-8 sequence of 1 bytes from
// index 3", "incomplete utf-8 byte sequence from index 3"); none when they are.
std::optional<std::string> utf8_problem(std::string_view bytes);

// ---- where the documents live ----

inline constexpr std::string_view kAccountKeysTree = "account-keys";
inline constexpr std::string_view kBinariesTree = "binaries";

// The configured base without its trailing slashes.
std::string log_base(std::string_view configured);
std::string key_set_url(std::string_view base);
std::string tree_base(std::string_view base, std::string_view tree);
std::string public_key_url(std::string_view tree_base);
std::string latest_sth_url(std::string_view tree_base);
std::string entries_url(std::string_view tree_base);
std::string inclusion_proof_url(std::string_view tree_base, std::uint64_t tree_size, std::uint64_t leaf_index);

}  // namespace brindle
