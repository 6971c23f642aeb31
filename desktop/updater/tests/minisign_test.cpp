// Signatures made by the reference signing tool verify under our reader, prehashed and
// legacy, and every alteration a forger could make is refused: another key, a changed
// trusted comment, another version, one flipped byte of the package.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "scratch_dir.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/updater/minisign.hpp"

namespace venlox::updater {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exactly as the tool wrote them, line ends included.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string base64_of(const std::string& text) {
  return api::base64_encode(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The result is zero only if the shell found the tool and it exited with success, so a missing
// program reads as false.
bool have_tool() { return std::system("minisign -v >/dev/null 2>&1") == 0; }

// Input comes from /dev/null, so a tool that prompts meets end of file instead of holding up the
// test run.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()); }

// A key pair and a package with its prehashed and legacy signatures, all made by the tool.
struct SignedPackage {
  fs::path dir;
  std::string public_key;  // the key file's text
  // The same bytes as the signed file on disk, kept in memory because verify_package takes the
  // package as bytes.
  std::vector<std::uint8_t> package;
  std::string prehashed;  // signature files
  std::string legacy;
};

// Runs the tool three times: to make a key pair without a password (-W), to sign prehashed, and to
// sign in the legacy form (-l). The paths and the comment are put in single quotes for the shell,
// so neither may contain one. The checks are EXPECT because the fatal ASSERT forms cannot be used
// in a function that returns a value.
SignedPackage make_signed(const std::string& name, const std::string& comment) {
  SignedPackage out;
  out.dir = testing::scratch_dir("minisign", name);
  const auto pub = out.dir / "key.pub", sec = out.dir / "key.sec", pkg = out.dir / "package";
  EXPECT_EQ(run(fmt::format("minisign -G -W -p '{}' -s '{}'", pub.string(), sec.string())), 0);
  // The bytes depend only on the index, so every call produces the same package. They start 0,
  // 131, 6 (2 * 131 = 262, cut to eight bits), and the shifted term keeps the pattern from simply
  // repeating every 256 bytes.
  for (int i = 0; i < 70000; ++i) out.package.push_back(static_cast<std::uint8_t>((i * 131) ^ (i >> 7)));
  write_bytes(pkg, out.package);
  EXPECT_EQ(run(fmt::format("minisign -S -s '{}' -m '{}' -x '{}' -t '{}'", sec.string(), pkg.string(),
                            (out.dir / "prehashed.minisig").string(), comment)),
            0);
  EXPECT_EQ(run(fmt::format("minisign -S -l -s '{}' -m '{}' -x '{}' -t '{}'", sec.string(), pkg.string(),
                            (out.dir / "legacy.minisig").string(), comment)),
            0);
  out.public_key = read_text(pub);
  out.prehashed = read_text(out.dir / "prehashed.minisig");
  out.legacy = read_text(out.dir / "legacy.minisig");
  return out;
}

// A skip in SetUp also keeps the test body from running, so tests on this fixture may assume the
// tool exists. The MinisignText tests need no tool and therefore do not use it.
class MinisignTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool()) GTEST_SKIP() << "the minisign tool is not installed (scripts/install-deps.sh installs it)";
  }
};

TEST_F(MinisignTool, ToolSignaturesVerifyInBothForms) {
  const auto made = make_signed("both", "version:99.0.0");
  const std::string version = "99.0.0";
  for (const std::string* signature : {&made.prehashed, &made.legacy}) {
    // As the deployment and release documents carry them (base64 of the files) and as files.
    EXPECT_TRUE(verify_package(base64_of(made.public_key), base64_of(*signature), made.package, &version))
        << *signature;
    EXPECT_TRUE(verify_package(made.public_key, *signature, made.package, &version));
  }
  EXPECT_EQ(parse_signature(made.prehashed)->algorithm, SignatureAlgorithm::Prehashed);
  EXPECT_EQ(parse_signature(made.legacy)->algorithm, SignatureAlgorithm::Legacy);
  // The key id we read is the one the tool names in its comment.
  const auto key = parse_public_key(made.public_key);
  // Must be fatal, since the next line reads through key.
  ASSERT_TRUE(key);
  EXPECT_NE(made.public_key.find(key_id_text(key->key_id)), std::string::npos) << made.public_key;
}

// Each refused case departs from a valid set of key, signature, package and version in one
// respect, and the expected text ties the refusal to that respect. Both signature forms go through
// the same list.
TEST_F(MinisignTool, AlterationsAreRefused) {
  const auto made = make_signed("altered", "version:99.0.0");
  // The package bytes and the comment are the same as in the first set, so the key pair is what
  // sets the two apart.
  const auto other = make_signed("other-key", "version:99.0.0");
  auto flipped = made.package;
  // Flipping one bit with XOR is certain to change the byte, whatever its value was.
  flipped[flipped.size() / 2] ^= 0x01;
  // Takes the signature by value, so the original stays intact for later cases. The 14 is the
  // length of "version:99.0.0", and the new text is equally long. The signature over the package
  // itself is untouched, so the refusal has to come from the check of the trusted comment.
  auto comment_changed = [](std::string signature) {
    const auto at = signature.find("version:99.0.0");
    signature.replace(at, 14, "version:99.9.9");
    return signature;
  };
  // These strings must outlive the cases, which hold only pointers to them.
  const std::string announced = "99.0.0", other_version = "99.0.1", with_v = "vv99.0.0";
  struct Case {
    std::string name;
    std::string key;
    std::string signature;
    std::vector<std::uint8_t> package;
    const std::string* version;
    std::string expected;  // a part of the refusal; empty: accepted
  };
  std::vector<Case> cases;
  for (const auto* form : {&made.prehashed, &made.legacy}) {
    const std::string tag = form == &made.prehashed ? "prehashed " : "legacy ";
    cases.push_back({tag + "another key id", other.public_key, *form, made.package, &announced, "not with the update key"});
    cases.push_back({tag + "altered trusted comment", made.public_key, comment_changed(*form), made.package, &announced,
                     "trusted comment does not verify"});
    cases.push_back({tag + "another version", made.public_key, *form, made.package, &other_version,
                     "is for version 99.0.0, not for the announced version 99.0.1"});
    cases.push_back({tag + "one flipped byte", made.public_key, *form, flipped, &announced, "signature does not verify"});
    cases.push_back({tag + "leading v of the announced version", made.public_key, *form, made.package, &with_v, ""});
  }
  // Signed by the other key, checked under it: the key that signs is what matters, not the file.
  cases.push_back({"other key under its own key", other.public_key, other.prehashed, other.package, &announced, ""});
  for (const auto& c : cases) {
    const auto verdict = verify_package(c.key, c.signature, c.package, c.version);
    if (c.expected.empty()) {
      EXPECT_TRUE(verdict) << c.name << ": " << verdict.error();
    } else {
      // Fatal because the next line reads error(), which a successful verdict does not have. In
      // the branch above, error() sits in the failure message, which is evaluated only when the
      // check fails.
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_NE(verdict.error().find(c.expected), std::string::npos) << c.name << ": " << verdict.error();
    }
  }
}

// A null version pointer means that no version is demanded, so the same signature passes without
// one and is refused with one.
TEST_F(MinisignTool, ASignatureWithoutVersionFailsOnlyWhenOneIsRequired) {
  const auto made = make_signed("no-version", "made by hand");
  const std::string version = "99.0.0";
  EXPECT_TRUE(verify_package(made.public_key, made.prehashed, made.package, nullptr));
  const auto verdict = verify_package(made.public_key, made.prehashed, made.package, &version);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), "the signature names no version");
}

// The version counts only where "version:" begins a token, with a space or tab possibly before it:
// "myversion:1.0.0" yields nothing, and neither does the word version in running text. A leading v
// is returned as written.
TEST(MinisignText, SignedVersionIsAToken) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version:1.2.3", "1.2.3"},
      {"timestamp:1700000000\tfile:Venlox.AppImage version:v2.0.0 hashed", "v2.0.0"},
      {"release of version 1.2.3", ""},
      {"myversion:1.0.0", ""},
      {"", ""},
  };
  for (const auto& [comment, version] : cases) EXPECT_EQ(signed_version(comment), version) << comment;
}

TEST(MinisignText, MalformedInputIsRefused) {
  const std::vector<std::string> keys = {"", "not base64 !", base64_of("untrusted comment: x\nAAAA\n"),
                                         base64_of("no comment\nRWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n")};
  for (const auto& key : keys) EXPECT_FALSE(parse_public_key(key)) << key;
  // The last signature has the four lines of a signature file, so its content is at fault: four
  // base64 characters carry only three bytes, far too few for a signature.
  const std::vector<std::string> signatures = {"", base64_of("untrusted comment: x\n"),
                                               "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"};
  for (const auto& signature : signatures) EXPECT_FALSE(parse_signature(signature)) << signature;
}

// In the first case the bytes reversed read 07 0A 4E and so on. Only the zero at the very front is
// dropped, while the one before A stays, which gives 70A4E50D5B158DB.
TEST(MinisignText, KeyIdReadsAsTheToolPrintsIt) {
  // Little-endian bytes; the tool prints one hex number with no leading zeros.
  struct Case {
    KeyId id;
    std::string text;
  };
  const Case cases[] = {
      {{0xDB, 0x58, 0xB1, 0xD5, 0x50, 0x4E, 0x0A, 0x07}, "70A4E50D5B158DB"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "EFCDAB8967452301"},
      {{0x05, 0, 0, 0, 0, 0, 0, 0}, "5"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_id_text(c.id), c.text);
}

}  // namespace
}  // namespace venlox::updater
