// Build step: compresses every file of the built interface with Brotli into one blob and
// writes the C++ table that points into it (the blob is linked in with .incbin, so the
// compiler never parses the bytes).
//
// usage: venlox_ui_asset_gen [--cache <dir>] <output .cpp> <output blob> <dir>...
// Each file of each directory becomes the asset at its path below that directory; a file of
// a later directory replaces one of an earlier directory at the same path (the build lays
// the open-source notices over the built interface this way).
//
// Brotli's best quality takes about a second per megabyte, twelve for the whole
// interface, and a rebuild after one page's change leaves most files as they were. With
// --cache, each file's compressed form is kept under the hash of its content and taken again
// from there (after checking that it opens to that content); the files still to compress are
// shared between threads.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <fmt/format.h>

#include "venlox/ui/asset_serving.hpp"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;
  std::string content_type;
  std::size_t offset = 0;
  std::size_t compressed_size = 0;
  std::size_t raw_size = 0;
  std::string etag;
};

std::vector<std::uint8_t> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(const std::vector<std::uint8_t>& bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::string hex(std::span<const unsigned char> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::vector<std::uint8_t> brotli_compress(const std::vector<std::uint8_t>& raw) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(), raw.data(),
                             &size, out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// A cached form is used only if it opens to exactly the file's bytes: a cut-short or
// damaged entry is compressed again and written over.
bool opens_to(const std::vector<std::uint8_t>& compressed, const std::vector<std::uint8_t>& raw) {
  std::vector<std::uint8_t> opened(raw.size());
  std::size_t size = opened.size();
  return BrotliDecoderDecompress(compressed.size(), compressed.data(), &size, opened.data()) ==
             BROTLI_DECODER_RESULT_SUCCESS &&
         size == raw.size() && opened == raw;
}

// Entries unused this long are removed when the cache is written to; every use refreshes an
// entry's time.
constexpr auto kCacheKeep = std::chrono::days(30);

std::optional<std::vector<std::uint8_t>> cached_form(const fs::path& entry, const std::vector<std::uint8_t>& raw) {
  std::error_code ec;
  if (!fs::is_regular_file(entry, ec)) return std::nullopt;
  auto compressed = read_file(entry);
  if (!opens_to(compressed, raw)) return std::nullopt;
  fs::last_write_time(entry, fs::file_time_type::clock::now(), ec);
  return compressed;
}

// Written beside the entry and renamed over it, so a build running at the same time reads
// either no entry or a whole one. Each write has a part file of its own: two files of the same
// content are the same entry, and may be written by two threads at once.
void keep_form(const fs::path& entry, const std::vector<std::uint8_t>& compressed) {
  static std::atomic<unsigned> writes{0};
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  const auto part = fs::path(entry).concat(fmt::format(".{}.{}.part", ::getpid(), writes.fetch_add(1)));
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(compressed.data()), static_cast<std::streamsize>(compressed.size()));
    if (!out) {
      fs::remove(part, ec);
      return;
    }
  }
  fs::rename(part, entry, ec);
  if (ec) fs::remove(part, ec);
}

void drop_unused(const fs::path& cache) {
  std::error_code ec;
  const auto oldest = fs::file_time_type::clock::now() - kCacheKeep;
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code item_ec;
    if (it->is_regular_file(item_ec) && it->last_write_time(item_ec) < oldest && !item_ec) fs::remove(it->path(), item_ec);
  }
}

struct Compressed {
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> compressed;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
};

Compressed compress_file(const fs::path& file, const std::optional<fs::path>& cache) {
  Compressed c;
  c.raw = read_file(file);
  c.digest = sha256(c.raw);
  const auto entry = cache ? std::optional(*cache / (hex(c.digest) + ".br")) : std::nullopt;
  if (entry) {
    if (auto kept = cached_form(*entry, c.raw)) {
      c.compressed = std::move(*kept);
      return c;
    }
  }
  c.compressed = brotli_compress(c.raw);
  if (entry) keep_form(*entry, c.compressed);
  return c;
}

// Every file's compressed form, in the order given, the work shared between threads.
std::vector<Compressed> compress_all(const std::vector<fs::path>& files, const std::optional<fs::path>& cache) {
  std::vector<Compressed> out(files.size());
  std::vector<std::string> errors(files.size());
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      try {
        out[i] = compress_file(files[i], cache);
      } catch (const std::exception& e) {
        errors[i] = files[i].string() + ": " + e.what();
      }
    }
  };
  const auto threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  {
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < std::min(threads, files.size()); ++t) pool.emplace_back(worker);
    worker();
  }
  for (const auto& error : errors)
    if (!error.empty()) throw std::runtime_error(error);
  return out;
}

std::string base64(std::span<const unsigned char> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int run(const fs::path& out_cpp, const fs::path& out_blob, std::span<const fs::path> dirs,
        const std::optional<fs::path>& cache) {
  std::map<std::string, fs::path> files;  // asset path -> file
  for (const auto& dir : dirs) {
    for (const auto& item : fs::recursive_directory_iterator(dir))
      if (item.is_regular_file()) files["/" + fs::relative(item.path(), dir).generic_string()] = item.path();
  }
  std::vector<Entry> entries;
  std::vector<std::string> script_hashes;
  std::vector<fs::path> sources;
  for (const auto& [path, file] : files) sources.push_back(file);
  if (cache) drop_unused(*cache);
  auto forms = compress_all(sources, cache);
  std::ofstream blob(out_blob, std::ios::binary | std::ios::trunc);
  std::size_t offset = 0;
  std::size_t index = 0;
  for (const auto& [path, file] : files) {
    const auto& [raw, compressed, digest] = forms[index++];
    Entry e;
    e.path = path;
    e.content_type = std::string(venlox::ui::content_type_for(e.path, raw));
    e.offset = offset;
    e.compressed_size = compressed.size();
    e.raw_size = raw.size();
    e.etag = "\"" + hex(digest) + "\"";
    if (e.path.ends_with(".js")) script_hashes.push_back("sha256-" + base64(digest));
    blob.write(reinterpret_cast<const char*>(compressed.data()), static_cast<std::streamsize>(compressed.size()));
    offset += compressed.size();
    entries.push_back(std::move(e));
  }
  blob.close();
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  std::sort(script_hashes.begin(), script_hashes.end());

  std::string cpp;
  cpp += "// Generated by venlox_ui_asset_gen from the built interface. Do not edit.\n";
  cpp += "#include <cstdint>\n#include \"venlox/ui/asset_table.hpp\"\n\n";
  cpp += fmt::format(
      "__asm__(\".section .rodata\\n.balign 16\\n.global venlox_ui_asset_blob\\n.hidden venlox_ui_asset_blob\\n"
      "venlox_ui_asset_blob:\\n.incbin \\\"{}\\\"\\n.byte 0\\n.previous\\n\");\n",
      fs::absolute(out_blob).generic_string());
  cpp += "extern \"C\" const std::uint8_t venlox_ui_asset_blob[];\n\n";
  cpp += "namespace venlox::ui::generated {\n\n";
  cpp += fmt::format("// {} files, {} compressed bytes.\n", entries.size(), offset);
  cpp += "extern const EmbeddedAsset kAssets[];\nextern const std::size_t kAssetCount;\n";
  cpp += "const EmbeddedAsset kAssets[] = {\n";
  for (const auto& e : entries) {
    cpp += fmt::format("  {{{}, {}, venlox_ui_asset_blob + {}, {}, {}, {}}},\n", cpp_string(e.path),
                       cpp_string(e.content_type), e.offset, e.compressed_size, e.raw_size, cpp_string(e.etag));
  }
  cpp += "};\n";
  cpp += fmt::format("const std::size_t kAssetCount = {};\n\n", entries.size());
  cpp += "extern const ScriptHash kScriptHashes[];\nextern const std::size_t kScriptHashCount;\n";
  cpp += "const ScriptHash kScriptHashes[] = {\n";
  for (const auto& h : script_hashes) cpp += fmt::format("  {{\"script\", {}}},\n", cpp_string(h));
  if (script_hashes.empty()) cpp += "  {\"script\", \"\"},\n";
  cpp += "};\n";
  cpp += fmt::format("const std::size_t kScriptHashCount = {};\n\n}}  // namespace venlox::ui::generated\n",
                     script_hashes.size());

  std::ofstream out(out_cpp, std::ios::binary | std::ios::trunc);
  out << cpp;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<fs::path> cache;
  if (args.size() >= 2 && args[0] == "--cache") {
    if (!args[1].empty()) cache = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 3) {
    std::fputs("usage: venlox_ui_asset_gen [--cache <dir>] <output .cpp> <output blob> <dir>...\n", stderr);
    return 2;
  }
  try {
    const std::vector<fs::path> dirs(args.begin() + 2, args.end());
    return run(args[0], args[1], dirs, cache);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "venlox_ui_asset_gen: %s\n", e.what());
    return 1;
  }
}
