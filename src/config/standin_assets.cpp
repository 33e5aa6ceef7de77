/*
 * Serves one fixed HTML page without scripts at "/index.html" through the AssetStore interface;
 * any other path has no asset, no page lists hashes, and the content type comes from the path
 * suffix alone.
 */
#include "config/standin_assets.hpp"

namespace dedu {

namespace {

constexpr std::string_view INDEX_HTML = R"(<!doctype html>
<html lang="zh-CN">
<head><meta charset="utf-8"><title>dedu · 设置</title></head>
<body style="font-family: sans-serif; margin: 2em"><h1>dedu · 设置</h1><p>设置页面尚未内置。</p></body>
</html>
)";

class StandinAssets final : public AssetStore {
public:
    std::optional<std::string> load_asset(std::string_view path) const override {
        if (path == "/index.html") return std::string(INDEX_HTML);
        return std::nullopt;
    }
    std::vector<std::string> hashes_for_page(std::string_view) const override { return {}; }
    std::string content_type_for(std::string_view path) const override {
        // Only the suffix counts: "/a.html" gives text/html, while "/a.js" or "/index.htm" give
        // application/octet-stream.
        return path.ends_with(".html") ? "text/html" : "application/octet-stream";
    }
};

}  // namespace

std::unique_ptr<const AssetStore> standin_assets() { return std::make_unique<StandinAssets>(); }

}  // namespace dedu
