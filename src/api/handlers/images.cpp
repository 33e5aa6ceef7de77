/*
 * Handles the picture-save request by reading the body in pieces into a SaveImageBody on the
 * blocking pool. Once the body is read, the record is parsed and the file name and folder are
 * checked, with the target folder opened under the save root. In url mode the picture is
 * downloaded into a separate PictureFile through a sink that enforces the size limit; in data mode
 * the picture already decoded from the body is used. Either picture is refused when empty or
 * oversized, then committed under its name inside the root, and the reply gives its absolute path.
 * A last pool step discards whatever temporary files remain.
 */
#include "api/handlers/images.hpp"

#include <filesystem>

#include "api/handlers/data_url.hpp"
#include "api/reply.hpp"
#include "api/requests.hpp"
#include "api/server_state.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "core/http_client.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "os/os.hpp"

namespace dedu {

namespace {

// The diagnostic of a failed background operation of the route names it so.
constexpr std::string_view PICTURE_WORK = "保存图片";
// Answered when the blocking pool cannot run the step that creates the download file or the step
// that commits the picture.
const std::string WRITE_FAILED = std::string("写文件失败: ") + BACKGROUND_FAILED;

// The count is either an announced Content-Length or the bytes counted so far, for example
// 70000000 against the limit of 67108864.
std::string too_large(std::uint64_t bytes) { return text::fill("图片过大（{} bytes > 64MB）", bytes); }

// Streams a 2xx body of at most MAX_IMAGE_BYTES into the picture file.
class ImageSink final : public BodySink {
public:
    explicit ImageSink(PictureFile& file) : file_(file) {}
    // A non-2xx status stops the exchange before any body is read. An announced length over the
    // limit is recorded so that fetch_image can report it as too large rather than as a bad
    // status. With no announced length, only on_data enforces the limit.
    bool on_head(unsigned status, std::optional<std::uint64_t> length) override {
        if (status < 200 || status > 299) return false;
        if (length && *length > MAX_IMAGE_BYTES) {
            announced_over_ = length;
            return false;
        }
        return true;
    }
    // Every chunk is handed to the file, which counts all bytes but writes only the first
    // MAX_IMAGE_BYTES. Returning false once the count passes the limit (67108865 bytes stops it)
    // is what lets fetch_image tell an oversized abort from others.
    bool on_data(std::string_view chunk) override {
        file_.write(chunk);
        return file_.size() <= MAX_IMAGE_BYTES;
    }

    // Read by fetch_image after the exchange, so it stays public.
    std::optional<std::uint64_t> announced_over_;

private:
    PictureFile& file_;
};

// Where the picture goes: the save root and the target folder, held open.
struct Target {
    os::OpenDir root;
    std::optional<os::OpenDir> sub;  // the request's folder under the root
    // Without a folder in the request, the picture goes straight into the root.
    const os::OpenDir& folder() const { return sub ? *sub : root; }
};

// Opens the target folder, made where missing, and removes the temporary
// files that killed saves left there.
ApiResult<Target> prepare_target(const SaveImageRequest& req) {
    // The folder is validated before the root is ensured, so a bad folder is refused without
    // creating anything.
    std::optional<std::filesystem::path> rel;
    if (req.folder) {
        auto r = paths::validate_relative_path(*req.folder);
        if (!r) return unexpected(std::move(r).error());
        rel = std::move(*r);
    }
    auto root = paths::ensure_save_root();
    if (!root) return unexpected(std::move(root).error());
    Target t{std::move(*root), std::nullopt};
    if (rel) {
        auto sub = paths::open_folder_under_root(t.root, *rel);
        if (!sub) return unexpected(std::move(sub).error());
        t.sub.emplace(std::move(*sub));
    }
    // Cleans the folder where this save's own temporary file will be created.
    t.folder().remove_stale_temp_files();
    return t;
}

// Gives the picture its name in the target folder, which must lie inside
// the root before and after; what had the name is replaced, never followed.
ApiResult<std::filesystem::path> commit_picture(const Target& t, const std::string& name, PictureFile& picture) {
    const std::filesystem::path& root = t.root.path();
    const os::OpenDir& folder = t.folder();
    const std::filesystem::path file = os::path_from_utf8(name);
    // Checks that the folder lies under the root before anything is written.
    if (auto f = paths::ensure_under_root(root, folder); !f) return unexpected(std::move(f).error());
    // A link there that leads outside the root is refused all the same.
    if (auto taken = folder.exists(file); taken && *taken) {
        // Checked only when the name is already taken, because a missing entry cannot lead
        // anywhere.
        if (auto e = paths::ensure_under_root(root, folder, file); !e) return unexpected(std::move(e).error());
    }
    if (auto c = picture.commit(folder, file); !c) return unexpected(std::move(c).error());
    // Resolved again after the commit, and the returned path is built from where the folder lies
    // now.
    auto where = paths::ensure_under_root(root, folder);
    if (!where) return unexpected(std::move(where).error());
    return *where / file;
}

}  // namespace

// The checks run in this order on the trimmed text, and the length is counted in bytes, so 200
// bytes may be far fewer characters. The trimmed name is what gets returned and used.
ApiResult<std::string> validate_filename(std::string_view filename) {
    const std::string_view name = text::trim(filename);
    if (name.empty()) return unexpected(ApiError::bad_request("filename 不能为空"));
    if (name.size() > MAX_FILENAME_BYTES) return unexpected(ApiError::bad_request("filename 过长（>200）"));
    if (name == "." || name == "..") return unexpected(ApiError::bad_request("filename 非法"));
    if (name.find_first_of("/\\") != std::string_view::npos)
        return unexpected(ApiError::bad_request("filename 不允许包含路径分隔符"));
    const std::string illegal = "filename 含非法字符: " + std::string(name);
    if (name.find_first_of("<>:\"|?*") != std::string_view::npos) return unexpected(ApiError::bad_request(illegal));
    // Decodes one code point at a time, so a multi-byte character is tested as a whole and i
    // advances by its length.
    for (std::size_t i = 0; i < name.size();) {
        const auto d = text::decode_utf8(name, i);
        if (text::is_control(d.cp)) return unexpected(ApiError::bad_request(illegal));
        i += d.len;
    }
    // Only the part before the first dot is tested, so "con.png" is tested as "con". A name
    // without a dot is tested whole.
    if (paths::is_reserved_device_name(name.substr(0, name.find('.'))))
        return unexpected(ApiError::bad_request("filename 为保留设备名: " + std::string(name)));
    return std::string(name);
}

ApiResult<std::string> require_url(std::optional<std::string> url) {
    if (!url) return unexpected(ApiError::bad_request("mode=url 时 url 字段必填"));
    return std::move(*url);
}

ApiResult<std::string> require_data_url(std::optional<std::string> data_url) {
    if (!data_url) return unexpected(ApiError::bad_request("mode=data 时 data_url 字段必填"));
    return std::move(*data_url);
}

std::string invalid_mode_message(std::string_view mode) {
    return text::fill("mode 非法: {}（仅支持 url / data）", mode);
}

boost::asio::awaitable<Status<ApiError>> fetch_image(std::string url, std::chrono::milliseconds timeout,
                                                     PictureFile& into) {
    // The scheme is checked on the text as given, before normalisation.
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        co_return unexpected(ApiError::bad_request("url 仅允许 http(s) 协议: " + std::move(url)));
    HttpClientOptions opts;
    opts.connect_timeout = timeout;
    opts.total_timeout = timeout;
    opts.redirect_limit = 10;
    opts.reuse_connections = false;
    auto client = HttpClient::create(opts);
    if (!client) co_return unexpected(ApiError::upstream("构建 http client 失败: " + client.error()));
    // Falls back to the raw text when normalisation fails.
    std::string target = normalize_url(url).value_or(std::move(url));
    ImageSink sink(into);
    const GetResult r = co_await (*client)->get(std::move(target), sink);
    using O = GetResult::Outcome;
    switch (r.outcome) {
        case O::NoResponse: co_return unexpected(ApiError::upstream("下载失败: " + r.error));
        case O::BodyFailed: co_return unexpected(ApiError::upstream("读取下载内容失败: " + r.error));
        // Either both stopped cases come from the sink's own refusals, or the head had a non-2xx
        // status. The announced length is tried first, then the counted size, and only then is the
        // status blamed.
        case O::StoppedAtHead:
        case O::AbortedBySink:
            if (sink.announced_over_) co_return unexpected(ApiError::bad_request(too_large(*sink.announced_over_)));
            if (into.size() > MAX_IMAGE_BYTES) co_return unexpected(ApiError::bad_request(too_large(into.size())));
            co_return unexpected(ApiError::upstream("下载返回非 2xx: " + status_text(r.status)));
        case O::Complete: break;
    }
    // A completed exchange still needs a 2xx final status.
    if (r.status < 200 || r.status > 299)
        co_return unexpected(ApiError::upstream("下载返回非 2xx: " + status_text(r.status)));
    co_return Ok{};
}

namespace {

struct Prepared {
    SaveImageRequest req;
    std::string name;
    Target target;
};

// Steps up to the target folder: read the record, check the name and the
// folder, make sure both exist under the save root.
ApiResult<Prepared> prepare(SaveImageBody& body) {
    auto parsed = body.finish();
    if (!parsed) return unexpected(ApiError::bad_request("请求体解析失败: " + parsed.error()));
    auto name = validate_filename(parsed->filename);
    if (!name) return unexpected(std::move(name).error());
    auto target = prepare_target(*parsed);
    if (!target) return unexpected(std::move(target).error());
    return Prepared{std::move(*parsed), std::move(*name), std::move(*target)};
}

// Everything after the body has been read. File-system calls, parsing and
// decoding run on the blocking pool; the download awaits without a thread.
boost::asio::awaitable<Response> store_picture(SaveImageBody& body, PictureFile& download, const ServerState& state) {
    auto fail = [](ApiError e) { return error_reply(std::move(e)); };
    Runtime& rt = runtime();
    auto read_and_check = [&body] { return prepare(body); };
    // The fallback runs when the pool cannot take the work, and turns that into an internal error.
    auto prepared = co_await run_blocking_or(rt, PICTURE_WORK, "读取请求并准备目录", std::move(read_and_check), [] {
        return ApiResult<Prepared>(unexpected(ApiError::internal(BACKGROUND_FAILED)));
    });
    if (!prepared) co_return fail(std::move(prepared).error());
    SaveImageRequest& r = prepared->req;

    PictureFile* picture = nullptr;
    // The mode is matched exactly, so "URL" falls through to the invalid-mode reply.
    if (r.mode == "url") {
        auto url = require_url(std::move(r.url));
        if (!url) co_return fail(std::move(url).error());
        auto open = [&download, &target = prepared->target] {
            download.open_in(target.folder());
            return true;
        };
        // A failed open is recorded rather than answered here, so the download still runs and its
        // size errors come first. The open failure is answered by commit.
        if (!co_await run_blocking_or(rt, PICTURE_WORK, "创建图片文件", std::move(open), [] { return false; }))
            download.fail(ApiError::internal(WRITE_FAILED));
        auto fetched = co_await fetch_image(std::move(*url), state.config->fetch_timeout, download);
        if (!fetched) co_return fail(std::move(fetched).error());
        picture = &download;
    } else if (r.mode == "data") {
        auto data_url = require_data_url(std::move(r.data_url));
        if (!data_url) co_return fail(std::move(data_url).error());
        // Decoding happened while the body was fed; this reports its outcome.
        if (!body.data_url_outcome()) co_return fail(body.data_url_outcome().error());
        picture = &body.picture();
    } else {
        co_return fail(ApiError::bad_request(invalid_mode_message(r.mode)));
    }
    // Both size checks come before the commit, so a refused picture never gets its name.
    if (picture->size() == 0) co_return fail(ApiError::bad_request("图片内容为空"));
    if (picture->size() > MAX_IMAGE_BYTES) co_return fail(ApiError::bad_request(too_large(picture->size())));

    // The pointer chooses which of the two PictureFiles is committed.
    auto commit = [&p = *prepared, picture] { return commit_picture(p.target, p.name, *picture); };
    auto written = co_await run_blocking_or(rt, PICTURE_WORK, "写入图片", std::move(commit), [] {
        return ApiResult<std::filesystem::path>(unexpected(ApiError::internal(WRITE_FAILED)));
    });
    if (!written) co_return fail(std::move(written).error());
    co_return ok_reply(sorted_object({{"absolute_path", os::path_to_text(*written)}}));
}

}  // namespace

boost::asio::awaitable<Response> save_image(Request& req) {
    Runtime& rt = runtime();
    SaveImageBody body;
    PictureFile download;
    // Each piece is taken on the blocking pool: the data: URL in it is
    // decoded and written there. After a piece that could not be taken the
    // rest of the body is read and left alone.
    bool taken = true;
    // Once a piece fails to reach the pool, later pieces report zero kept bytes and are not fed,
    // because the body is already unusable.
    const BodyPieceHandler take_piece = [&rt, &body,
                                         &taken](std::string_view piece) -> boost::asio::awaitable<std::size_t> {
        if (!taken) co_return 0;
        auto take = [&body, piece] { return std::optional<std::size_t>(body.feed(piece)); };
        auto kept = co_await run_blocking_or(rt, PICTURE_WORK, "读取请求体", std::move(take),
                                             [] { return std::optional<std::size_t>(); });
        taken = kept.has_value();
        co_return kept.value_or(0);
    };
    std::optional<Response> refused = co_await req.read_body_pieces(take_piece);
    Response res;
    // A framework refusal wins, then a failed feed, and only a fully taken body is stored.
    if (refused)
        res = std::move(*refused);
    else if (!taken)
        res = error_reply(ApiError::internal(BACKGROUND_FAILED));
    else
        res = co_await store_picture(body, download, req.state());
    // A temporary file not made the picture goes, on the pool too.
    auto discard = [&body, &download] {
        // Both pictures are discarded, whichever mode was used, because either may still hold a
        // temporary file.
        body.picture().discard();
        download.discard();
        return true;
    };
    (void)co_await run_blocking_or(rt, PICTURE_WORK, "删除临时文件", std::move(discard), [] { return false; });
    co_return res;
}

}  // namespace dedu
