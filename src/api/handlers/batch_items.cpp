/*
 * Downloads the items of a batch one at a time into a batch folder. download_items cleans each
 * file name, marks the item started and finished, and leaves the work to download_one.
 * download_one fetches the URL into a lazily created temporary file through FileSink, retrying as
 * fetch_item_bytes allows. It then, on the blocking pool, commits the file under a free numbered
 * name and checks that the name lies under the target root. Each item ends with a failure text, or
 * with none on success; unless the config names a download client, the process-wide client from
 * shared_http_client is used.
 */
#include "api/handlers/batch_items.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "api/server_state.hpp"
#include "base/format.hpp"
#include "core/http_client.hpp"
#include "core/jobs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"

namespace dedu {

namespace fs = std::filesystem;
namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Tries name, then "stem (n).ext" for n from 1 to MAX_DUPLICATE_SUFFIX, splitting at the last dot:
// "a.tar.gz" becomes "a.tar (1).gz", "readme" becomes "readme (1)", ".bashrc" becomes "
// (1).bashrc".
std::optional<fs::path> free_target_path(const os::OpenDir& dir, const std::string& name) {
    // A name whose existence cannot be determined counts as free.
    auto is_free = [&dir](const fs::path& p) {
        auto e = dir.exists(p.filename());
        // An error from exists counts as free; a clash then shows when the file is committed.
        return !e || !*e;
    };
    const fs::path candidate = dir.path() / os::path_from_utf8(name);
    if (is_free(candidate)) return candidate;
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    for (int n = 1; n <= MAX_DUPLICATE_SUFFIX; ++n) {
        std::string numbered = stem + " (" + std::to_string(n) + ")";
        if (dot != std::string::npos) numbered += "." + name.substr(dot + 1);
        const fs::path p = dir.path() / os::path_from_utf8(numbered);
        if (is_free(p)) return p;
    }
    return std::nullopt;
}

std::shared_ptr<HttpClient> shared_http_client() {
    // Built once on first call, thread-safely as a function-local static; if building fails the
    // process aborts.
    static const std::shared_ptr<HttpClient> client = [] {
        HttpClientOptions o;
        o.user_agent = std::string(APP_NAME) + "/" + std::string(APP_VERSION);
        o.redirect_limit = SHARED_CLIENT_REDIRECT_LIMIT;
        o.connect_timeout = std::chrono::seconds(FETCH_TIMEOUT_SECS);
        o.total_timeout = std::chrono::seconds(FETCH_TIMEOUT_SECS);
        o.reuse_connections = true;
        auto c = HttpClient::create(o);
        if (!c) {
            log_line("无法构建下载用的 HTTP client: " + c.error());
            std::abort();
        }
        return *c;
    }();
    return client;
}

namespace {

// Why one fetch attempt failed.
struct FetchFailure {
    enum class Kind { Network, Status, Write } kind;
    unsigned status = 0;
    std::string write_error;
};

// Streams a 2xx body into a temporary file in the batch folder, created
// when the first bytes arrive; the engine thread calls it.
class FileSink final : public BodySink {
public:
    explicit FileSink(BatchFolder folder) : folder_(std::move(folder)) {}
    // Only a 2xx status lets the body through to on_data.
    bool on_head(unsigned status, std::optional<std::uint64_t>) override { return status >= 200 && status <= 299; }
    bool on_data(std::string_view chunk) override {
        // The file appears with the first chunk, so an empty body leaves none.
        if (!file) {
            auto created = os::TempFile::create_in(*folder_);
            if (!created) {
                // A recorded error makes fetch_item_bytes stop at once with a Write failure,
                // without retrying.
                error = created.error().message;
                return false;
            }
            file.emplace(std::move(*created));
        }
        if (auto w = file->write(chunk); !w) {
            error = w.error().message;
            return false;
        }
        return true;
    }

    std::optional<os::TempFile> file;  // none until bytes arrived
    std::optional<std::string> error;  // why they could not be written

private:
    const BatchFolder folder_;
};

// Removes the temporary file, if any, on the blocking pool.
asio::awaitable<void> discard(std::optional<os::TempFile>& file) {
    if (!file) co_return;
    auto drop = [f = std::move(file)]() mutable {
        // Moving the file into a local means it is destroyed on the pool thread when the lambda
        // returns.
        std::optional<os::TempFile> gone = std::move(f);  // removed when this returns
        return true;
    };
    // A moved-from optional stays engaged, so it is reset to mark the file gone.
    file.reset();
    (void)co_await run_blocking_or(runtime(), BATCH_WORK, "删除临时文件", std::move(drop), [] { return false; });
}

// Up to three attempts; a status below 500 is not tried again. A retry
// starts without the file of the failed attempt.
asio::awaitable<std::optional<FetchFailure>> fetch_item_bytes(HttpClient& client, const std::string& url,
                                                              FileSink& sink, const ServerConfig& config) {
    const std::string target = normalize_url(url).value_or(url);
    std::optional<FetchFailure> failure;
    for (int attempt = 0; attempt < MAX_FETCH_ATTEMPTS; ++attempt) {
        if (attempt > 0) {
            // The wait before attempt n is fetch_retry_delays[n - 1]; the wait's error is ignored.
            asio::steady_timer t(co_await asio::this_coro::executor, config.fetch_retry_delays[attempt - 1]);
            co_await t.async_wait(use_tuple);
            // Each retry starts writing into a fresh temporary file.
            co_await discard(sink.file);
        }
        const GetResult r = co_await client.get(target, sink);
        using O = GetResult::Outcome;
        if (sink.error) co_return FetchFailure{FetchFailure::Kind::Write, 0, *sink.error};
        // A 404 ends at once; a 503 is recorded and retried, and if every attempt gets 503 the
        // result is a Status failure with 503.
        if ((r.outcome == O::Complete || r.outcome == O::StoppedAtHead) && (r.status < 200 || r.status > 299)) {
            failure = FetchFailure{FetchFailure::Kind::Status, r.status, {}};
            if (r.status < 500) co_return failure;
            continue;
        }
        if (r.outcome == O::Complete) co_return std::nullopt;
        // Any other incomplete outcome is a network failure and is retried.
        failure = FetchFailure{FetchFailure::Kind::Network, 0, {}};
    }
    co_return failure;
}

std::string failure_reason(const FetchFailure& f) {
    switch (f.kind) {
        case FetchFailure::Kind::Status: return "HTTP " + std::to_string(f.status);
        case FetchFailure::Kind::Network: return "网络错误（超时/连接失败）";
        case FetchFailure::Kind::Write: return "写文件失败: " + f.write_error;
    }
    return {};
}

// Gives the downloaded file its free name in the batch folder, never
// replacing a file that appeared meanwhile; refused when the folder's path
// no longer leads to it.
Result<fs::path, std::string> place_file(os::TempFile& file, const os::OpenDir& dir, const std::string& name) {
    // commit_as can still find the name taken if a file appears after the check, so the search
    // repeats up to MAX_DUPLICATE_SUFFIX + 2 times.
    for (int tries = 0; tries <= MAX_DUPLICATE_SUFFIX + 1; ++tries) {
        auto target = free_target_path(dir, name);
        if (!target)
            return unexpected(text::fill("写文件失败: {} 及其 {} 个编号名称均已存在", name, MAX_DUPLICATE_SUFFIX));
        // Committed by file name only, relative to the open folder.
        auto c = file.commit_as(target->filename());
        if (c) return *target;
        if (!os::TempFile::is_already_exists(c.error())) return unexpected("写文件失败: " + c.error().message);
    }
    return unexpected(text::fill("写文件失败: {} 的可用名称一直被占用", name));
}

asio::awaitable<std::optional<std::string>> download_one(HttpClient& client, const DownloadItemReq& item,
                                                         const std::string& name, const BatchFolder& batch_folder,
                                                         const fs::path& target_root, const ServerConfig& config) {
    FileSink sink(batch_folder);
    if (auto failure = co_await fetch_item_bytes(client, item.url, sink, config)) {
        co_await discard(sink.file);
        co_return failure_reason(*failure);
    }
    // The lambda's body owns the file, so an unplaced temporary file is gone
    // before the item's update. An empty body leaves no file yet.
    auto place = [f = std::move(sink.file), batch_folder, name]() mutable -> Result<fs::path, std::string> {
        std::optional<os::TempFile> file = std::move(f);
        // An empty download is still placed, as a new empty file.
        if (!file) {
            auto created = os::TempFile::create_in(*batch_folder);
            if (!created) return unexpected("写文件失败: " + created.error().message);
            file.emplace(std::move(*created));
        }
        return place_file(*file, *batch_folder, name);
    };
    // Resets the moved-from optional, which would otherwise still look engaged.
    sink.file.reset();
    // If the blocking work cannot run, the fallback reports a write failure.
    auto placed = co_await run_blocking_or(runtime(), BATCH_WORK, "保存下载文件", std::move(place), [] {
        return Result<fs::path, std::string>(unexpected(std::string("写文件失败: ") + BACKGROUND_FAILED));
    });
    if (!placed) co_return placed.error();
    // Checks the placed name, not the requested one, since numbering may have changed it.
    auto contain = [target_root, batch_folder, name = placed->filename()] {
        return paths::ensure_under_root(target_root, *batch_folder, name);
    };
    auto inside = co_await run_blocking_or(runtime(), BATCH_WORK, "检查文件位置", std::move(contain), [] {
        return ApiResult<fs::path>(unexpected(ApiError::internal(BACKGROUND_FAILED)));
    });
    if (!inside) co_return inside.error().message;
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> download_items(std::shared_ptr<DownloadJob> job, const std::vector<DownloadItemReq>& items,
                                     BatchFolder batch_folder, const fs::path& target_root,
                                     const ServerConfig& config) {
    // A client set in the config takes precedence over the shared one.
    const std::shared_ptr<HttpClient> client = config.download_client ? config.download_client : shared_http_client();
    for (const DownloadItemReq& item : items) {
        auto clean = paths::sanitize_name(item.filename, paths::FILE_NAME_MAX_CHARS);
        if (!clean) {
            // An unusable name finishes the item under its raw filename, without start_item.
            finish_item(*job, item.filename, clean.error().message);
            continue;
        }
        const std::string name = *clean;
        start_item(*job, name);
        std::optional<std::string> reason =
            co_await download_one(*client, item, name, batch_folder, target_root, config);
        // A reason of nullopt marks the item as downloaded.
        finish_item(*job, name, std::move(reason));
    }
}

}  // namespace dedu
