/*
 * Serves the built settings page from an in-memory map of brotli streams and decompresses a file
 * again on every load_asset call, keeping no mutable state. Script hashes come from a per-page map
 * plus a list shared by all pages.
 */
#include "config/embedded_assets.hpp"

#include <brotli/decode.h>

#include <memory>
#include <utility>

namespace dedu {
namespace {

using Decoder = std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>;

// One complete brotli stream and nothing after it, or nothing.
std::optional<std::string> decompress(std::string_view stream) {
    Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;
    // The buffer starts at the input's size, at least one byte so the decoder has room, and
    // doubles on each NEEDS_MORE_OUTPUT. A 1000-byte stream that inflates to 3500 bytes grows
    // through 1000, 2000 and 4000 and is cut to 3500.
    std::string out(stream.empty() ? 1 : stream.size(), '\0');
    std::size_t produced = 0;
    auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
    std::size_t avail_in = stream.size();
    for (;;) {
        // Rebuilt on each pass because the resize below may move the buffer.
        auto* next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
        std::size_t avail_out = out.size() - produced;
        const BrotliDecoderResult r =
            BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        produced = out.size() - avail_out;
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Input left over after a finished stream means trailing bytes, which are refused.
                if (avail_in != 0) return std::nullopt;
                out.resize(produced);
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: out.resize(out.size() * 2); break;
            default:  // malformed, or the input ended before the stream did
                return std::nullopt;
        }
    }
}

}  // namespace

EmbeddedAssets::EmbeddedAssets(Files files, std::vector<std::string> shared_script_hashes, PageHashes page_hashes)
    : files_(std::move(files)),
      shared_script_hashes_(std::move(shared_script_hashes)),
      page_hashes_(std::move(page_hashes)) {}

std::optional<std::string> EmbeddedAssets::load_asset(std::string_view path) const {
    // The transparent comparator finds the key from a string_view without building a string; paths
    // match exactly, case included.
    const auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return decompress(it->second);
}

std::vector<std::string> EmbeddedAssets::hashes_for_page(std::string_view path) const {
    std::vector<std::string> out;
    if (const auto it = page_hashes_.find(path); it != page_hashes_.end()) out = it->second;
    out.insert(out.end(), shared_script_hashes_.begin(), shared_script_hashes_.end());
    return out;
}

std::string EmbeddedAssets::content_type_for(std::string_view path) const {
    // Suffix checks are case-sensitive, so "/A.HTML" is served as application/octet-stream.
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace dedu
