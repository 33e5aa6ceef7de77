#include "api/handlers/batch_task.hpp"

#include <ctime>
#include <exception>
#include <functional>
#include <utility>
#include <variant>

#include "api/handlers/batch_items.hpp"
#include "api/server_state.hpp"
#include "base/format.hpp"
#include "core/jobs.hpp"
#include "core/local_time.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "os/os.hpp"

namespace dedu {

namespace fs = std::filesystem;
namespace asio = boost::asio;

asio::awaitable<FolderPick> pick_download_folder(std::shared_ptr<AppHandle> app, std::optional<fs::path> start,
                                                 std::stop_token stop) {
    auto open = [app, start, stop](std::function<void(FolderPick)> done) {
        app->pick_folder(DOWNLOAD_FOLDER_DIALOG_TITLE, start, MAIN_WINDOW_LABEL, stop, std::move(done));
    };
    FolderPick pick = co_await await_callback<FolderPick>(std::move(open));
    co_return pick;
}

Result<std::shared_ptr<SettingsStore>, std::string> open_settings_store(AppHandle& app) {
    return app.store(SETTINGS_STORE_FILE);
}

namespace {

// Where the dialog opens: the remembered folder, else the Pictures folder.
// The store blocks, so this runs on the blocking pool.
std::optional<fs::path> dialog_start(AppHandle& app) {
    if (auto store = open_settings_store(app)) {
        if (auto v = (*store)->get(LAST_DOWNLOAD_DIR_KEY); v && v->is_string())
            return os::path_from_utf8(v->get<std::string>());
    }
    return os::known_folder(os::KnownFolder::Pictures);
}

// The batch folder, made in the target root held open and checked to lie
// inside it: the items are written through it, whatever becomes of its path.
// Temporary files that earlier runs left there are removed.
ApiResult<BatchFolder> make_batch_folder(const os::OpenDir& target_root, const fs::path& name) {
    auto dir = paths::open_folder_under_root(target_root, name);
    if (!dir) return unexpected(std::move(dir).error());
    dir->remove_stale_temp_files();
    return std::make_shared<const os::OpenDir>(std::move(*dir));
}

// The system notification of a finished batch; one that fails is logged.
asio::awaitable<void> notify_finished(AppHandle& app, const std::string& batch_name, BatchCounts counts) {
    const std::size_t s = counts.succeeded, f = counts.failed;
    const std::string body = f == 0 ? text::fill("{}：{} 个素材已全部下载完成", batch_name, s)
                                    : text::fill("{}：{} 个成功，{} 个失败，请检查", batch_name, s, f);
    auto show = [a = &app, body] { return a->notify(COMPLETION_NOTIFICATION_TITLE, body); };
    auto shown = co_await run_blocking_or(runtime(), BATCH_WORK, "发送完成通知", std::move(show), [] {
        return Status<std::string>(unexpected(std::string(BACKGROUND_FAILED)));
    });
    if (!shown) log_line("完成系统通知发送失败: " + shown.error());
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

    auto read_start = [a = app.get()] { return dialog_start(*a); };
    const std::optional<fs::path> start = co_await run_blocking_or(
        runtime(), BATCH_WORK, "读取上次目录", std::move(read_start), [] { return std::optional<fs::path>(); });
    // The dialog holds no thread while the user decides. A job dropped from
    // the registry before its dialog came up gives the dialog up; one whose
    // dialog is on screen goes on to its end.
    std::optional<FolderPick> pick;
    try {
        pick = co_await pick_download_folder(app, start, job->evicted.get_token());
    } catch (const std::exception& e) {
        log_line(std::string("打开目录选择窗失败: ") + e.what());
    }

    if (!pick) {
        fail(std::string("打开目录选择窗失败: ") + BACKGROUND_FAILED);
        co_return;
    }
    fs::path picked;
    if (std::holds_alternative<FolderDismissed>(*pick)) {
        cancel_job(*job);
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

    // The picked folder held open: its canonical path is read from what was
    // opened, and the batch folder is made in it.
    auto open = [picked] { return os::OpenDir::open(picked); };
    auto root = co_await run_blocking_or(runtime(), BATCH_WORK, "canonicalize 授权目录", std::move(open), [] {
        return os::OsResult<os::OpenDir>(unexpected(os::OsError{0, BACKGROUND_FAILED}));
    });
    if (!root) {
        fail("canonicalize 授权目录失败: " + root.error().message);
        co_return;
    }
    const auto target_root = std::make_shared<const os::OpenDir>(std::move(*root));

    // A store that does not open or save is ignored.
    auto remember = [a = app.get(), picked] {
        auto store = open_settings_store(*a);
        if (!store) return false;
        (*store)->set(LAST_DOWNLOAD_DIR_KEY, os::path_to_text(picked));
        return (*store)->save().has_value();
    };
    (void)co_await run_blocking_or(runtime(), BATCH_WORK, "记住所选目录", std::move(remember), [] { return false; });

    const std::time_t now = config->batch_clock ? config->batch_clock() : std::time(nullptr);
    const std::string date = format_local_time(now, DOWNLOAD_DATE_FORMAT);
    auto clean = paths::sanitize_name(folder_name, paths::FOLDER_NAME_MAX_CHARS);
    if (!clean) {
        fail_job(*job, clean.error());
        co_return;
    }
    const std::string batch_name = *clean + "_" + date;

    auto make = [target_root, batch_name] { return make_batch_folder(*target_root, os::path_from_utf8(batch_name)); };
    auto made = co_await run_blocking_or(runtime(), BATCH_WORK, "创建批次目录", std::move(make), [] {
        return ApiResult<BatchFolder>(
            unexpected(ApiError::internal(std::string("创建目录失败: ") + BACKGROUND_FAILED)));
    });
    if (!made) {
        fail_job(*job, made.error());
        co_return;
    }
    // Where the batch folder is: a link in the picked folder is followed.
    mark_running(*job, os::path_to_text((*made)->path()));
    co_await download_items(job, items, std::move(*made), target_root->path(), *config);
    co_await notify_finished(*app, batch_name, finish_batch(*job));
}

}  // namespace dedu
