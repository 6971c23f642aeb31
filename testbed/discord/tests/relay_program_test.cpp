// The stand-in relay as the scripts run it: its own process on the testbed's folder, answering
// over HTTPS with the testbed's certificate. Killed with -9 and started again it comes back on
// its kept port with its world (guilds, links, clock); a fault comes only from its override
// control, for as many answers as asked; its log keeps every request.
#include <signal.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "program_process.hpp"
#include "testbed_fixture.hpp"
#include "venlox/discord_relay/relay_server.hpp"
#include "venlox/testbed/private_files.hpp"

#ifndef VENLOX_DISCORD_EXE
#error "the relay program's path is given by the build"
#endif

namespace venlox::discord_relay {
namespace {

using nlohmann::json;
using testbed::testing::start_side_program;
using testbed::testing::TempDir;

// A status of 0 means that no HTTP answer came, so a failed connection or TLS check fails any
// comparison with a real status.
struct RelayReply {
  long status = 0;
  std::string body;
};

// libcurl may deliver one body in several pieces, so each is appended. Returning any count other
// than the one received would make libcurl abort the transfer.
std::size_t collect_relay_reply(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A request whose body is `text` as it is (none when absent).
RelayReply relay_call_text(const std::filesystem::path& state, std::uint16_t port, const std::string& method,
                           const std::string& path, const std::optional<std::string>& body) {
  // The certificate in the state folder is the one root this request accepts, so a call succeeds
  // only if the relay at that port presents a matching one.
  const std::string certificate = testbed::read_file_text(state / "cert.pem").value_or("");
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
  // CURLOPT_POSTFIELDS keeps the pointer and does not copy the text, so this string has to live
  // until the transfer is over.
  const std::string text = body.value_or(std::string());
  RelayReply reply;
  CURL* curl = curl_easy_init();
  // The copy flag lets libcurl keep its own bytes. The cast is needed only because the blob's
  // pointer type is not const.
  curl_blob ca{const_cast<char*>(certificate.data()), certificate.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  // This sets just the method word. Whether a body goes out depends on the POSTFIELDS option
  // below, which is skipped when no body was given.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_relay_reply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // Thirty seconds bound the whole transfer, so a relay that hangs fails the test instead of
  // stalling the run.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The handle refers to this list while it works, so the list is freed only after the transfer
  // has ended.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// An absent body stays absent and does not become the text "null", so a GET goes out without one.
RelayReply relay_call(const std::filesystem::path& state, std::uint16_t port, const std::string& method,
                      const std::string& path, const std::optional<json>& body = std::nullopt) {
  return relay_call_text(state, port, method, path, body ? std::optional(body->dump()) : std::nullopt);
}

constexpr const char* kProgramVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The challenge is the unpadded base64url SHA-256 of the verifier above; a link opened with it can
// later be read by presenting that verifier.
constexpr const char* kProgramChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST(DiscordBridgeRelayProgram, AKilledRelayComesBackOnItsPortWithItsWorld) {
  TempDir dir;
  const auto state = dir.path() / "state";
  auto [first, line] = start_side_program(VENLOX_DISCORD_EXE, state, dir.path() / "discord-ports.json");
  ASSERT_TRUE(line.is_object() && line.contains("port")) << line;
  const std::uint16_t port = line["port"];
  EXPECT_EQ(kept_relay_url(state), "https://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(relay_call(state, port, "GET", "/v1/health").status, 200);

  // The extra braces matter: a list holding one object becomes a JSON array, so both "guilds" and
  // "channels" are arrays of one entry here.
  const json seed{{"guilds", {{{"guild", {{"id", "g1"}, {"name", "Crew"}}}, {"channels", {{{"id", "c1"}, {"type", 0}}}}}}}};
  ASSERT_EQ(relay_call(state, port, "POST", "/_test/discord/seed", seed).status, 200);
  const auto opened =
      relay_call(state, port, "POST", "/v1/installations/inst1/links", json{{"challenge", kProgramChallenge}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  // The running relay picks the link's id, so it is taken from the answer. The authorisation names
  // it as the installation, a dot and the link, here "inst1." plus the id.
  const std::string link = json::parse(opened.body)["link_id"];
  ASSERT_EQ(relay_call(state, port, "POST", "/_test/discord/authorize", json{{"state", "inst1." + link}}).status, 200);
  // 7,200,000 ms is two hours, longer than a pending link lives. The link has to be authorised
  // before this step, or the preview after the restart would find it expired.
  ASSERT_EQ(relay_call(state, port, "POST", "/_test/discord/clock", json{{"advance_ms", 7'200'000}}).status, 200);

  // SIGKILL cannot be caught, so the relay has no chance to save on its way out: what the second
  // process knows must have been kept while the first was answering.
  first->wait_for_exit(SIGKILL);
  // The same state folder and ports file are passed again; they are what ties the second process
  // to the first one's port and world.
  auto [second, again] = start_side_program(VENLOX_DISCORD_EXE, state, dir.path() / "discord-ports.json");
  ASSERT_EQ(again["port"], port) << again;
  const json credentials{{"installation_id", "inst1"}, {"verifier", kProgramVerifier}};
  const auto preview = relay_call(state, port, "POST", "/v1/links/" + link + "/preview", credentials);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(json::parse(preview.body)["guild"]["name"], "Crew");
  const auto world = json::parse(relay_call(state, port, "GET", "/_test/discord/world").body);
  EXPECT_EQ(world["clock_offset_ms"], 7'200'000) << "the clock moved on with the world";
}

TEST(DiscordBridgeRelayProgram, AnOverrideAnswersForAsManyRequestsAsAskedAndTheLogKeepsEachRequest) {
  TempDir dir;
  const auto state = dir.path() / "state";
  auto [relay, line] = start_side_program(VENLOX_DISCORD_EXE, state, dir.path() / "discord-ports.json");
  ASSERT_TRUE(line.contains("port")) << line;
  const std::uint16_t port = line["port"];
  // With "times" at 2, the first two health requests get 503 and the third gets the relay's own
  // 200.
  const json fault{{"path", "/v1/health"}, {"status", 503}, {"body", "down"}, {"times", 2}};
  ASSERT_EQ(relay_call(state, port, "POST", "/_test/discord/override", fault).status, 200);
  const auto first = relay_call(state, port, "GET", "/v1/health");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, "down");
  EXPECT_EQ(relay_call(state, port, "GET", "/v1/health").status, 503);
  EXPECT_EQ(relay_call(state, port, "GET", "/v1/health").status, 200);
  EXPECT_EQ(relay_call(state, port, "POST", "/v1/links/none/preview", json{{"installation_id", "i"}, {"verifier", "v"}}).status,
            404);
  // A body that does not read is refused, and logged all the same.
  EXPECT_EQ(relay_call_text(state, port, "POST", "/v1/links/none/preview", std::string("{not json")).status, 400);
  // The five entries are three health requests and two previews. Calls to the /_test controls are
  // not among them, so the previews stand at indexes 3 and 4.
  const auto log = json::parse(relay_call(state, port, "GET", "/_test/discord/requests").body)["requests"];
  ASSERT_EQ(log.size(), 5u) << log;
  EXPECT_EQ(log[3]["path"], "/v1/links/none/preview");
  // The log keeps a body as text and not as parsed JSON, hence the second parse here; this is also
  // how the unreadable body can be kept as it came.
  EXPECT_EQ(json::parse(log[3]["body"].get<std::string>())["verifier"], "v");
  EXPECT_EQ(log[4]["body"], "{not json");

  // A count that answers nothing, or is no whole number, is refused and leaves no override.
  for (const json& times : {json(0), json("2"), json(1.5), json(true)}) {
    // Only the count differs from the fault accepted above, so the 400 can only be about the
    // count.
    json ask = fault;
    ask["times"] = times;
    EXPECT_EQ(relay_call(state, port, "POST", "/_test/discord/override", ask).status, 400) << times;
  }
  // Had one of the refused asks been kept, this request would be answered with 503.
  EXPECT_EQ(relay_call(state, port, "GET", "/v1/health").status, 200);
}

}  // namespace
}  // namespace venlox::discord_relay
