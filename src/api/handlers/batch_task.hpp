#pragma once
// The batch task of a download job: the folder dialog, the batch folder, the
// item phase and the notice at its end.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/requests.hpp"
#include "desktop/app_handle.hpp"

namespace dedu {

struct DownloadJob;
struct ServerConfig;

inline constexpr std::string_view SETTINGS_STORE_FILE = "settings.json";
inline constexpr std::string_view LAST_DOWNLOAD_DIR_KEY = "last_download_dir";
inline constexpr std::string_view DOWNLOAD_FOLDER_DIALOG_TITLE = "选择素材保存位置";
inline constexpr const char* DOWNLOAD_DATE_FORMAT = "%y%m%d";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view COMPLETION_NOTIFICATION_TITLE = "dedu · 下载完成";

// The batch task, from the folder dialog to the end of the item phase.
boost::asio::awaitable<void> run_download_job(std::shared_ptr<AppHandle> app, std::shared_ptr<DownloadJob> job,
                                              std::string folder_name, std::vector<DownloadItemReq> items,
                                              std::shared_ptr<const ServerConfig> config);

// The folder dialog's answer, awaited without holding a thread, with window
// "main" shown around the dialog while it is on screen; dismissed when `stop`
// is requested before the dialog came up.
boost::asio::awaitable<FolderPick> pick_download_folder(std::shared_ptr<AppHandle> app,
                                                        std::optional<std::filesystem::path> start,
                                                        std::stop_token stop);
Result<std::shared_ptr<SettingsStore>, std::string> open_settings_store(AppHandle& app);

}  // namespace dedu
