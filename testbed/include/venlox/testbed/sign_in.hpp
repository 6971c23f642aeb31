#pragma once
// The sign-in desk of the testbed's delivery service: the one-time codes it has mailed
// and how often each was missed, and the mail spool that stands in for the mailer. Each
// mail is one file in the spool folder, so a test or a newcomer reads the code there (or
// through GET /_test/mail?to=), and the code is also said on the console when one is set.
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace venlox::testbed {

inline constexpr std::chrono::minutes kOtpLifetime{10};
inline constexpr int kOtpMissesAllowed = 5;

struct PendingOtp {
  std::string code;  // six digits
  std::chrono::system_clock::time_point expires_at;
  int misses = 0;
  bool voided = false;  // too many misses: refused until a new code is asked for
};

enum class OtpCheck { accepted, wrong, too_many_attempts };

struct SignInDesk {
  explicit SignInDesk(std::filesystem::path spool) : spool_dir(std::move(spool)) {}

  std::filesystem::path spool_dir;
  // By address as mailed, compared without ASCII case.
  std::map<std::string, PendingOtp> codes;
  std::uint64_t mails_sent = 0;
  // Where each mailed code is also printed; none: nowhere (in-process tests).
  std::FILE* console = nullptr;
};

// The key an address is kept under: ASCII capitals folded.
std::string otp_address_key(std::string_view email);

// A fresh code for the address (replacing any earlier one), mailed into the spool.
std::expected<std::string, std::string> issue_otp(SignInDesk& desk, std::string_view email,
                                                  std::chrono::system_clock::time_point now);

// Checks a code: single use, ten minutes, and voided at the fifth miss.
OtpCheck check_otp(SignInDesk& desk, std::string_view email, std::string_view code,
                   std::chrono::system_clock::time_point now);

// The mails in the spool sent to the address (ASCII case ignored), oldest first.
nlohmann::ordered_json mails_to(const SignInDesk& desk, std::string_view email);

}  // namespace venlox::testbed
