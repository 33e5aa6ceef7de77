#include "api/handlers/downloads.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <type_traits>

#include "base/format.hpp"
#include "core/http_client.hpp"
#include "core/local_time.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/jobs.hpp"
#include "core/paths.hpp"
#include "platform/os/os.hpp"
#include "api/reply.hpp"
#include "api/server_state.hpp"

namespace dedu {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::use_awaitable;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

bool is_http_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

Response unknown_task(std::string_view id) {
    return error_reply(ApiError::not_found("下载任务不存在: " + std::string(id)));
}

// Runs a blocking call of the batch (file system, settings store, window,
// notification) on the blocking pool, by the rule of run_blocking_or.
template <class F, class Fail>
asio::awaitable<std::invoke_result_t<F&>> blocking_op(const char* what, F f, Fail on_failure) {
    auto result = co_await run_blocking_or(runtime(), "批量下载", what, std::move(f), on_failure);
    co_return std::move(result);
}

}  // namespace

// ---------------------------------------------------------------- request

asio::awaitable<Response> start_download(Request& req) {
    auto body = co_await req.read_body();
    if (!body) co_return std::move(body).error();
    auto bad = [](std::string m) { return error_reply(ApiError::bad_request(std::move(m))); };

    auto parsed = json_read::read_record<DownloadRequest>(*body);
    if (!parsed) co_return bad("请求体解析失败: " + parsed.error());
    DownloadRequest& r = *parsed;
    if (text::trim(r.folder_name).empty()) co_return bad("folder_name 不能为空");
    const std::size_t n = r.items.size();
    if (n == 0 || n > MAX_DOWNLOAD_ITEMS)
        co_return bad(text::fill("items 数量非法（{}，允许 1..={}）", n, MAX_DOWNLOAD_ITEMS));
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_http_url(r.items[i].url))
            co_return bad(text::fill("items[{}].url 仅允许 http(s) 协议: {}", i, r.items[i].url));
    }

    const ServerState& state = req.state();
    RegisteredJob reg = register_job(*state.jobs, n);
    runtime().spawn(run_download_job(state.app_handle, reg.job, std::move(r.folder_name), std::move(r.items), state.config));
    co_return ok_reply(sorted_object({{"task_id", reg.id}}));
}

// ---------------------------------------------------------------- status and events

asio::awaitable<Response> download_status(Request& req) {
    const std::string& id = *req.param("task_id");
    auto job = find_job(*req.state().jobs, id);
    if (!job) co_return unknown_task(id);
    co_return ok_reply(job_snapshot(*job).to_json());
}

namespace {

std::string snapshot_event(const PublishedSnapshot& s) { return "event: snapshot\ndata: " + s.json + "\n\n"; }

// The event stream of one job: the snapshot taken when it was opened, every
// later change in order (a fresh snapshot after a lag), a keep-alive comment
// after each quiet interval, and the end after the first final state.
asio::awaitable<void> stream_snapshots(std::shared_ptr<DownloadJob> job,
                                       std::shared_ptr<BroadcastReceiver<SnapshotPtr>> rx, SnapshotPtr initial,
                                       std::chrono::milliseconds keep_alive, ResponseStream& out) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    SnapshotPtr next = std::move(initial);
    for (;;) {
        if (next) {
            const bool final_state = is_final(next->snapshot.state);
            const std::string event = snapshot_event(*next);
            if (!co_await out.write(event) || final_state) co_return;
            next.reset();
        }
        timer.expires_after(keep_alive);
        auto got = co_await (rx->async_recv(use_tuple) || timer.async_wait(use_tuple) || out.client_gone());
        if (got.index() == 1) {
            if (!co_await out.write(":\n\n")) co_return;
            continue;
        }
        if (got.index() == 2) co_return;  // the client went away
        auto& [ec, received] = std::get<0>(got);
        if (ec || received.is_closed()) co_return;
        if (received.is_lagged())
            next = publish(job_snapshot(*job));
        else if (received.is_value())
            next = std::move(*received.value);
    }
}

}  // namespace

asio::awaitable<Response> download_events(Request& req) {
    const std::string& id = *req.param("task_id");
    auto job = find_job(*req.state().jobs, id);
    if (!job) co_return unknown_task(id);
    // Subscribe before taking the snapshot, so no change falls in between.
    auto rx = std::make_shared<BroadcastReceiver<SnapshotPtr>>(job->updates.subscribe());
    SnapshotPtr initial = publish(job_snapshot(*job));

    Response r = empty_response(http::status::ok);
    r.msg.set(http::field::content_type, "text/event-stream");
    r.msg.set(http::field::cache_control, "no-cache");
    r.stream = [job, rx, initial = std::move(initial), keep_alive = req.state().config->sse_keep_alive](
                   ResponseStream& out) { return stream_snapshots(job, rx, initial, keep_alive, out); };
    co_return r;
}

// ---------------------------------------------------------------- the task

asio::awaitable<FolderPick> pick_download_folder(std::shared_ptr<AppHandle> app, std::optional<fs::path> start,
                                                 std::stop_token stop) {
    auto open = [app, start, stop](std::function<void(FolderPick)> done) {
        app->pick_folder(DOWNLOAD_FOLDER_DIALOG_TITLE, start, stop, std::move(done));
    };
    FolderPick pick = co_await await_callback<FolderPick>(std::move(open));
    co_return pick;
}

Result<std::shared_ptr<SettingsStore>, std::string> open_settings_store(AppHandle& app) {
    return app.store(SETTINGS_STORE_FILE);
}

namespace {

// The batch folder, held open while its items are written.
using BatchFolder = std::shared_ptr<const os::OpenDir>;

asio::awaitable<void> download_items(AppHandle& app, std::shared_ptr<DownloadJob> job,
                                     const std::vector<DownloadItemReq>& items, BatchFolder batch_folder,
                                     const fs::path& target_root, const std::string& batch_name,
                                     const ServerConfig& config);

// What the task learns before the dialog: where it opens, and window "main"
// as it was before the task showed it.
struct BeforeDialog {
    std::optional<fs::path> start;
    std::shared_ptr<AppWindow> window;
    bool was_visible = false;
};

// Reads the remembered folder (else the Pictures folder) and brings window
// "main" forward; the store and the window calls block, so this runs on the
// blocking pool.
BeforeDialog before_dialog(AppHandle& app) {
    BeforeDialog b;
    if (auto store = open_settings_store(app)) {
        if (auto v = (*store)->get(LAST_DOWNLOAD_DIR_KEY); v && v->is_string())
            b.start = os::path_from_utf8(v->get<std::string>());
    }
    if (!b.start) b.start = os::known_folder(os::KnownFolder::Pictures);
    b.window = app.get_window(MAIN_WINDOW_LABEL);
    if (b.window) {
        auto v = b.window->is_visible();
        b.was_visible = v && *v;
        (void)b.window->show();
        (void)b.window->set_focus();
    }
    return b;
}

// The batch folder created under the target root, checked to lie inside it
// and held open: the items are written through it, whatever becomes of its
// path. Temporary files that earlier runs left there are removed.
ApiResult<BatchFolder> make_batch_folder(const fs::path& target_root, const fs::path& batch_folder) {
    if (auto made = os::create_dir_all(batch_folder); !made)
        return unexpected(ApiError::internal("创建目录失败: " + made.error().message));
    if (auto inside = paths::ensure_under_root(target_root, batch_folder); !inside)
        return unexpected(std::move(inside).error());
    auto dir = os::OpenDir::open_no_follow(batch_folder);
    if (!dir) return unexpected(ApiError::internal("创建目录失败: " + dir.error().message));
    dir->remove_stale_temp_files();
    return std::make_shared<const os::OpenDir>(std::move(*dir));
}

}  // namespace

asio::awaitable<void> run_download_job(std::shared_ptr<AppHandle> app, std::shared_ptr<DownloadJob> job,
                                       std::string folder_name, std::vector<DownloadItemReq> items,
                                       std::shared_ptr<const ServerConfig> config) {
    auto fail = [&](std::string text) { fail_job(*job, ApiError::internal(std::move(text))); };
    if (!app) {
        fail("无桌面环境（app handle 缺失）");
        co_return;
    }

    auto prepare = [a = app.get()] { return before_dialog(*a); };
    const BeforeDialog before =
        co_await blocking_op("读取上次目录并显示主窗口", std::move(prepare), [] { return BeforeDialog{}; });
    // The dialog holds no thread while the user decides; a job dropped from
    // the registry meanwhile gives its dialog up.
    std::optional<FolderPick> pick;
    try {
        pick = co_await pick_download_folder(app, before.start, job->evicted.get_token());
    } catch (const std::exception& e) {
        log_line(std::string("打开目录选择窗失败: ") + e.what());
    }
    if (before.window && !before.was_visible) {
        auto hide = [w = before.window] { return w->hide(); };
        (void)co_await blocking_op("隐藏主窗口", std::move(hide), [] { return Status<std::string>(Ok{}); });
    }

    if (!pick) {
        fail(std::string("打开目录选择窗失败: ") + BACKGROUND_FAILED);
        co_return;
    }
    fs::path picked;
    if (std::holds_alternative<FolderDismissed>(*pick)) {
        update_job(*job, [](JobProgress& p) { p.state = JobState::Cancelled; });
        co_return;
    } else if (auto* failed = std::get_if<FolderFailed>(&*pick)) {
        fail("打开目录选择窗失败: " + failed->error);
        co_return;
    } else if (auto* url = std::get_if<FolderUrl>(&*pick)) {
        auto p = file_url_to_path(url->url);
        if (!p) {
            fail("所选路径无法解析: " + p.error());
            co_return;
        }
        picked = std::move(*p);
    } else {
        picked = std::get<fs::path>(*pick);
    }

    auto canonicalize = [picked] { return os::canonicalize(picked); };
    auto root = co_await blocking_op("canonicalize 授权目录", std::move(canonicalize), [] {
        return os::OsResult<fs::path>(unexpected(os::OsError{0, BACKGROUND_FAILED}));
    });
    if (!root) {
        fail("canonicalize 授权目录失败: " + root.error().message);
        co_return;
    }
    const fs::path target_root = std::move(*root);

    // A store that does not open or save is ignored.
    auto remember = [a = app.get(), picked] {
        auto store = open_settings_store(*a);
        if (!store) return false;
        (*store)->set(LAST_DOWNLOAD_DIR_KEY, os::path_to_text(picked));
        return (*store)->save().has_value();
    };
    (void)co_await blocking_op("记住所选目录", std::move(remember), [] { return false; });

    const std::string date = format_local_time(std::time(nullptr), DOWNLOAD_DATE_FORMAT);
    auto clean = paths::sanitize_name(folder_name, paths::FOLDER_NAME_MAX_CHARS);
    if (!clean) {
        fail_job(*job, clean.error());
        co_return;
    }
    const std::string batch_name = *clean + "_" + date;
    const fs::path batch_folder = target_root / os::path_from_utf8(batch_name);

    auto make = [target_root, batch_folder] { return make_batch_folder(target_root, batch_folder); };
    auto made = co_await blocking_op("创建批次目录", std::move(make), [] {
        return ApiResult<BatchFolder>(unexpected(ApiError::internal(std::string("创建目录失败: ") + BACKGROUND_FAILED)));
    });
    if (!made) {
        fail_job(*job, made.error());
        co_return;
    }
    mark_running(*job, os::path_to_text(batch_folder));
    co_await download_items(*app, job, items, std::move(*made), target_root, batch_name, *config);
}

// ---------------------------------------------------------------- items

std::optional<fs::path> free_target_path(const os::OpenDir& dir, const std::string& name) {
    // A name whose existence cannot be determined counts as free.
    auto is_free = [&dir](const fs::path& p) {
        auto e = dir.exists(p.filename());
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
    bool on_head(unsigned status, std::optional<std::uint64_t>) override { return status >= 200 && status <= 299; }
    bool on_data(std::string_view chunk) override {
        if (!file) {
            auto created = os::TempFile::create_in(*folder_);
            if (!created) {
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
        std::optional<os::TempFile> gone = std::move(f);  // removed when this returns
        return true;
    };
    file.reset();
    (void)co_await blocking_op("删除临时文件", std::move(drop), [] { return false; });
}

// Up to three attempts; a status below 500 is not tried again. A retry
// starts without the file of the failed attempt.
asio::awaitable<std::optional<FetchFailure>> fetch_item_bytes(HttpClient& client, const std::string& url,
                                                              FileSink& sink, const ServerConfig& config) {
    const std::string target = normalize_url(url).value_or(url);
    std::optional<FetchFailure> failure;
    for (int attempt = 0; attempt < MAX_FETCH_ATTEMPTS; ++attempt) {
        if (attempt > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, config.fetch_retry_delays[attempt - 1]);
            co_await t.async_wait(use_tuple);
            co_await discard(sink.file);
        }
        const GetResult r = co_await client.get(target, sink);
        using O = GetResult::Outcome;
        if (sink.error) co_return FetchFailure{FetchFailure::Kind::Write, 0, *sink.error};
        if ((r.outcome == O::Complete || r.outcome == O::StoppedAtHead) && (r.status < 200 || r.status > 299)) {
            failure = FetchFailure{FetchFailure::Kind::Status, r.status, {}};
            if (r.status < 500) co_return failure;
            continue;
        }
        if (r.outcome == O::Complete) co_return std::nullopt;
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
    for (int tries = 0; tries <= MAX_DUPLICATE_SUFFIX + 1; ++tries) {
        auto target = free_target_path(dir, name);
        if (!target)
            return unexpected(text::fill("写文件失败: {} 及其 {} 个编号名称均已存在", name, MAX_DUPLICATE_SUFFIX));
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
        if (!file) {
            auto created = os::TempFile::create_in(*batch_folder);
            if (!created) return unexpected("写文件失败: " + created.error().message);
            file.emplace(std::move(*created));
        }
        return place_file(*file, *batch_folder, name);
    };
    sink.file.reset();
    auto placed = co_await blocking_op("保存下载文件", std::move(place), [] {
        return Result<fs::path, std::string>(unexpected(std::string("写文件失败: ") + BACKGROUND_FAILED));
    });
    if (!placed) co_return placed.error();
    auto contain = [target_root, p = *placed] { return paths::ensure_under_root(target_root, p); };
    auto inside = co_await blocking_op("检查文件位置", std::move(contain), [] {
        return ApiResult<fs::path>(unexpected(ApiError::internal(BACKGROUND_FAILED)));
    });
    if (!inside) co_return inside.error().message;
    co_return std::nullopt;
}

asio::awaitable<void> download_items(AppHandle& app, std::shared_ptr<DownloadJob> job,
                                     const std::vector<DownloadItemReq>& items, BatchFolder batch_folder,
                                     const fs::path& target_root, const std::string& batch_name,
                                     const ServerConfig& config) {
    const std::shared_ptr<HttpClient> client = config.download_client ? config.download_client : shared_http_client();
    for (const DownloadItemReq& item : items) {
        auto clean = paths::sanitize_name(item.filename, paths::FILE_NAME_MAX_CHARS);
        if (!clean) {
            update_job(*job, [&](JobProgress& p) {
                ++p.done;
                p.current.reset();
                p.failed.push_back({item.filename, clean.error().message});
            });
            continue;
        }
        const std::string name = *clean;
        update_job(*job, [&](JobProgress& p) { p.current = name; });
        const std::optional<std::string> reason =
            co_await download_one(*client, item, name, batch_folder, target_root, config);
        update_job(*job, [&](JobProgress& p) {
            ++p.done;
            p.current.reset();
            if (reason)
                p.failed.push_back({name, *reason});
            else
                p.succeeded.push_back(name);
        });
    }

    const JobSnapshot counted = job_snapshot(*job);
    const std::size_t s = counted.succeeded.size(), f = counted.failed.size();
    update_job(*job, [](JobProgress& p) { p.state = JobState::Done; });
    const std::string body = f == 0 ? text::fill("{}：{} 个素材已全部下载完成", batch_name, s)
                                    : text::fill("{}：{} 个成功，{} 个失败，请检查", batch_name, s, f);
    auto show = [a = &app, body] { return a->notify(COMPLETION_NOTIFICATION_TITLE, body); };
    auto shown = co_await blocking_op("发送完成通知", std::move(show), [] {
        return Status<std::string>(unexpected(std::string(BACKGROUND_FAILED)));
    });
    if (!shown) log_line("完成系统通知发送失败: " + shown.error());
}

}  // namespace

}  // namespace dedu
