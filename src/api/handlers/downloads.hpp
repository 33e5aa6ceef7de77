#pragma once
// Batch downloads: the request, the task with its folder dialog, the item
// downloads, and the status and progress-event routes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/requests.hpp"
#include "api/http_types.hpp"
#include "desktop/app_handle.hpp"
#include "os/os.hpp"

namespace dedu {

struct DownloadJob;
struct ServerConfig;
class HttpClient;

inline constexpr std::size_t MAX_DOWNLOAD_ITEMS = 100;
inline constexpr std::string_view SETTINGS_STORE_FILE = "settings.json";
inline constexpr std::string_view LAST_DOWNLOAD_DIR_KEY = "last_download_dir";
inline constexpr std::string_view DOWNLOAD_FOLDER_DIALOG_TITLE = "选择素材保存位置";
inline constexpr const char* DOWNLOAD_DATE_FORMAT = "%y%m%d";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view COMPLETION_NOTIFICATION_TITLE = "dedu · 下载完成";
inline constexpr int MAX_DUPLICATE_SUFFIX = 999;
inline constexpr unsigned SHARED_CLIENT_REDIRECT_LIMIT = 5;

// POST /api/downloads
boost::asio::awaitable<Response> start_download(Request& req);
// GET /api/downloads/{task_id}
boost::asio::awaitable<Response> download_status(Request& req);
// GET /api/downloads/{task_id}/events
boost::asio::awaitable<Response> download_events(Request& req);

// The batch task, from the folder dialog to the end of the item phase.
boost::asio::awaitable<void> run_download_job(std::shared_ptr<AppHandle> app, std::shared_ptr<DownloadJob> job,
                                              std::string folder_name, std::vector<DownloadItemReq> items,
                                              std::shared_ptr<const ServerConfig> config);

// The folder dialog's answer, awaited without holding a thread; dismissed
// once `stop` is requested.
boost::asio::awaitable<FolderPick> pick_download_folder(std::shared_ptr<AppHandle> app,
                                                       std::optional<std::filesystem::path> start,
                                                       std::stop_token stop);
Result<std::shared_ptr<SettingsStore>, std::string> open_settings_store(AppHandle& app);

// The first free name for `name` in `dir`, joined with the folder's path:
// the name itself, else "stem (n).ext" / "name (n)" for n up to 999; nothing
// when all are taken.
std::optional<std::filesystem::path> free_target_path(const os::OpenDir& dir, const std::string& name);

// The process-wide client of batch downloads, built on first use.
std::shared_ptr<HttpClient> shared_http_client();

}  // namespace dedu
