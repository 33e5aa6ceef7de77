#pragma once
// The settings page compiled into the program: each built file as one brotli
// stream, and the script hashes that the page's content security policy
// admits. Immutable, so any thread may read it without a lock.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.hpp"

namespace dedu {

class EmbeddedAssets final : public AssetStore {
public:
    // Asset path (with a leading "/") to the file's brotli stream.
    using Files = std::map<std::string, std::string, std::less<>>;
    // HTML page path to the hashes of its inline scripts.
    using PageHashes = std::map<std::string, std::vector<std::string>, std::less<>>;

    EmbeddedAssets(Files files, std::vector<std::string> shared_script_hashes, PageHashes page_hashes);

    // The file stored under exactly `path` (no normalisation), decompressed
    // anew into a buffer of the caller's; nothing when the path is unknown or
    // its stream is not exactly one complete brotli stream.
    std::optional<std::string> load_asset(std::string_view path) const override;

    // The page's own hashes (none for a path that is not a page), then the
    // hashes shared by every page.
    std::vector<std::string> hashes_for_page(std::string_view path) const override;

    // HTML, JavaScript and CSS as UTF-8 text by the extension, anything else
    // as bytes.
    std::string content_type_for(std::string_view path) const override;

    const Files& files() const { return files_; }

private:
    Files files_;
    std::vector<std::string> shared_script_hashes_;
    PageHashes page_hashes_;
};

// The store built from the page when the program was built.
EmbeddedAssets embedded_assets();

}  // namespace dedu
