#pragma once
// A URL parsed by libcurl, freed with its holder, and its parts read back as owned texts.
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace venlox::core::net {

struct UrlHandle {
  CURLU* handle = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(handle); }

  // Parses `text` whole (or, once a URL is held, as a reference against it). False when
  // libcurl refuses it or the handle could not be made.
  bool set(std::string_view text, unsigned flags = 0) {
    if (handle == nullptr) return false;
    const std::string owned(text);
    return curl_url_set(handle, CURLUPART_URL, owned.c_str(), flags) == CURLUE_OK;
  }

  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    if (handle == nullptr) return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

}  // namespace venlox::core::net
