/*
 * Issues and checks one-time sign-in codes, and keeps each mail as a JSON file in a spool folder
 * instead of sending it. The desk holds one pending code per address in memory; check_otp decides
 * from that alone, while the spool is only what mails_to reads back. Both sides compare addresses
 * through otp_address_key.
 */
#include "venlox/testbed/sign_in.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "venlox/api/wire_record_partial.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/testbed/startup.hpp"

namespace venlox::testbed {

namespace {

std::expected<std::string, std::string> six_digits() {
  auto bytes = crypto::random_bytes(4);
  if (!bytes) return std::unexpected(std::string("no random bytes for a code"));
  std::uint32_t value = 0;
  // Joins the four bytes into one number, highest byte first. Bytes 00 0F 42 47 give 1000007,
  // whose remainder is 7, printed as "000007"; the padding keeps every code six digits long.
  for (auto b : *bytes) value = (value << 8) | b;
  // 2^32 mod 10^6 is small next to 10^6: the skew does not matter for a stand-in.
  return fmt::format("{:06}", value % 1000000);
}

// A sign-in mail as the spool keeps it, one file each, and as a test reads it back.
struct SpooledMail {
  std::string to;
  std::string subject;
  std::string code;
  std::string text;
  std::int64_t sent_at_ms = 0;
};
// Ties each member to its JSON name, for writing in issue_otp and reading in mails_to. Renaming
// one here leaves mails already in the spool unmatched.
constexpr api::WireField<SpooledMail> kSpooledMailFields[] = {
    api::field<&SpooledMail::to>("to"), api::field<&SpooledMail::subject>("subject"),
    api::field<&SpooledMail::code>("code"), api::field<&SpooledMail::text>("text"),
    api::field<&SpooledMail::sent_at_ms>("sent_at_ms")};
constexpr api::WireRecord<SpooledMail> kSpooledMail{"struct SpooledMail", kSpooledMailFields};
const api::WireRecord<SpooledMail>& wire_record(std::type_identity<SpooledMail>) { return kSpooledMail; }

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
  // Replaces any earlier code for the address, along with its misses and its voided mark, so
  // asking again gives a fresh set of tries.
  desk.codes[otp_address_key(email)] = PendingOtp{.code = *code, .expires_at = now + kOtpLifetime};

  const auto sent_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The mail keeps the address as typed, not its key. The 10 minutes in the text are fixed words,
  // while kOtpLifetime sets the real limit, so change the two together.
  const SpooledMail mail{.to = std::string(email),
                         .subject = "Your Venlox sign-in code",
                         .code = *code,
                         .text = fmt::format("Your sign-in code is {}. It is valid for 10 minutes.", *code),
                         .sent_at_ms = sent_ms};
  // Zero padding makes the order of names the order of sending, and the counter separates mails of
  // the same millisecond: time 1700000000000 and count 5 give 0001700000000000-000005.json.
  const std::string name = fmt::format("{:016}-{:06}.json", sent_ms, ++desk.mails_sent);
  std::error_code ec;
  // The error is not looked at here, since a missing folder makes the write below fail and report
  // it.
  std::filesystem::create_directories(desk.spool_dir, ec);
  // The address comes from a request and may hold invalid UTF-8, on which dump() would throw by
  // default; replacing the bad bytes avoids that.
  const std::string text = api::to_wire_json(mail).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (auto written = write_file_atomically(desk.spool_dir / name, text); !written) {
    return std::unexpected("the mail spool: " + written.error());
  }
  if (desk.console) {
    fmt::print(desk.console, "venlox-testbed: sign-in code for {}: {}\n", mail.to, *code);
    std::fflush(desk.console);
  }
  return code;
}

OtpCheck check_otp(SignInDesk& desk, std::string_view email, std::string_view code,
                   std::chrono::system_clock::time_point now) {
  auto found = desk.codes.find(otp_address_key(email));
  if (found == desk.codes.end()) return OtpCheck::wrong;
  PendingOtp& pending = found->second;
  // Tested before expiry and before the code itself, so once voided even the right code is refused
  // until issue_otp makes a new one.
  if (pending.voided) return OtpCheck::too_many_attempts;
  // The moment of expiry already counts as too late. The answer is the same as for a wrong code.
  if (now >= pending.expires_at) {
    desk.codes.erase(found);
    return OtpCheck::wrong;
  }
  if (code == pending.code) {
    // Erasing makes a code good for one use: the same code a second time is wrong.
    desk.codes.erase(found);
    return OtpCheck::accepted;
  }
  // The miss that reaches the limit still answers wrong; the next try is the first to hear of too
  // many attempts. With a limit of 3, that is the fourth try.
  if (++pending.misses >= kOtpMissesAllowed) pending.voided = true;
  return OtpCheck::wrong;
}

nlohmann::ordered_json mails_to(const SignInDesk& desk, std::string_view email) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error code given, a folder that does not exist yet yields no entries rather than an
  // exception, so the result is an empty array.
  for (const auto& entry : std::filesystem::directory_iterator(desk.spool_dir, ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting by name gives the oldest mail first.
  std::sort(files.begin(), files.end());
  const std::string wanted = otp_address_key(email);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& file : files) {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A mail is handed back as it was kept; one without an address to match is skipped.
    const auto mail = api::read_wire_text_with_defaults<SpooledMail>(text);
    if (!mail || mail->to.empty() || otp_address_key(mail->to) != wanted) continue;
    out.push_back(nlohmann::ordered_json::parse(text));
  }
  return out;
}

}  // namespace venlox::testbed
