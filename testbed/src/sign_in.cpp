#include "venlox/testbed/sign_in.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "venlox/crypto/random.hpp"
#include "venlox/testbed/startup.hpp"

namespace venlox::testbed {

namespace {

std::expected<std::string, std::string> six_digits() {
  auto bytes = crypto::random_bytes(4);
  if (!bytes) return std::unexpected(std::string("no random bytes for a code"));
  std::uint32_t value = 0;
  for (auto b : *bytes) value = (value << 8) | b;
  // 2^32 mod 10^6 is small next to 10^6: the skew does not matter for a stand-in.
  return fmt::format("{:06}", value % 1000000);
}

}  // namespace

std::string otp_address_key(std::string_view email) {
  std::string key(email);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::expected<std::string, std::string> issue_otp(SignInDesk& desk, std::string_view email,
                                                  std::chrono::system_clock::time_point now) {
  auto code = six_digits();
  if (!code) return code;
  desk.codes[otp_address_key(email)] = PendingOtp{.code = *code, .expires_at = now + kOtpLifetime};

  const auto sent_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  nlohmann::ordered_json mail;
  mail["to"] = std::string(email);
  mail["subject"] = "Your Venlox sign-in code";
  mail["code"] = *code;
  mail["text"] = fmt::format("Your sign-in code is {}. It is valid for 10 minutes.", *code);
  mail["sent_at_ms"] = sent_ms;
  const std::string name = fmt::format("{:016}-{:06}.json", sent_ms, ++desk.mails_sent);
  std::error_code ec;
  std::filesystem::create_directories(desk.spool_dir, ec);
  const std::string text = mail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (auto written = write_file_atomically(desk.spool_dir / name, text); !written) {
    return std::unexpected("the mail spool: " + written.error());
  }
  if (desk.console) {
    fmt::print(desk.console, "venlox-testbed: sign-in code for {}: {}\n", mail["to"].get<std::string>(), *code);
    std::fflush(desk.console);
  }
  return code;
}

OtpCheck check_otp(SignInDesk& desk, std::string_view email, std::string_view code,
                   std::chrono::system_clock::time_point now) {
  auto found = desk.codes.find(otp_address_key(email));
  if (found == desk.codes.end()) return OtpCheck::wrong;
  PendingOtp& pending = found->second;
  if (pending.voided) return OtpCheck::too_many_attempts;
  if (now >= pending.expires_at) {
    desk.codes.erase(found);
    return OtpCheck::wrong;
  }
  if (code == pending.code) {
    desk.codes.erase(found);
    return OtpCheck::accepted;
  }
  if (++pending.misses >= kOtpMissesAllowed) pending.voided = true;
  return OtpCheck::wrong;
}

nlohmann::ordered_json mails_to(const SignInDesk& desk, std::string_view email) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(desk.spool_dir, ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  const std::string wanted = otp_address_key(email);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& file : files) {
    std::ifstream in(file);
    auto mail = nlohmann::ordered_json::parse(in, nullptr, false);
    if (mail.is_discarded() || !mail.is_object() || !mail.contains("to") || !mail["to"].is_string()) continue;
    if (otp_address_key(mail["to"].get<std::string>()) == wanted) out.push_back(std::move(mail));
  }
  return out;
}

}  // namespace venlox::testbed
