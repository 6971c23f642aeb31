/*
 * Splits URLs into parts and resolves references with libcurl's URL parser, so that both follow
 * its rules. A short-lived handle takes the text, and the parts are copied out of it as strings.
 */
#include "venlox/core/net/url_reading.hpp"

#include <curl/curl.h>

namespace venlox::core::net {

namespace {

// A URL held by libcurl, freed with its holder.
struct UrlHandle {
  CURLU* handle = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(handle); }

  // Parses `text` whole (or, once a URL is held, as a reference against it).
  bool set(std::string_view text, UrlSchemes schemes) {
    // curl_url() gives null when it cannot allocate; refusing here makes that look like an
    // unreadable URL to both callers.
    if (handle == nullptr) return false;
    const std::string owned(text);
    const unsigned flags = schemes == UrlSchemes::any ? CURLU_NON_SUPPORT_SCHEME : 0;
    return curl_url_set(handle, CURLUPART_URL, owned.c_str(), flags) == CURLUE_OK;
  }

  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* text = nullptr;
    // A part the URL lacks is an error code in libcurl and becomes an empty optional. The text is
    // allocated by libcurl, so it is copied and then released with curl_free.
    if (curl_url_get(handle, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

}  // namespace

std::optional<ReadUrl> read_url(std::string_view text, UrlSchemes schemes) {
  UrlHandle url;
  if (!url.set(text, schemes)) return std::nullopt;
  // An https URL that names no port reads as port 443, because CURLU_DEFAULT_PORT fills in the
  // scheme's default.
  return ReadUrl{.url = url.part(CURLUPART_URL),
                 .scheme = url.part(CURLUPART_SCHEME),
                 .host = url.part(CURLUPART_HOST),
                 .port = url.part(CURLUPART_PORT, CURLU_DEFAULT_PORT),
                 .path = url.part(CURLUPART_PATH),
                 .query = url.part(CURLUPART_QUERY)};
}

std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference,
                                                 UrlSchemes schemes) {
  UrlHandle url;
  // The order matters: the second set() is resolved against the URL the first one left in the
  // handle.
  if (!url.set(base, schemes) || !url.set(reference, schemes)) return std::nullopt;
  return url.part(CURLUPART_URL);
}

}  // namespace venlox::core::net
