#pragma once
// The item phase of a batch download: each item fetched into a temporary
// file of the batch folder, then given its free name there.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/requests.hpp"
#include "os/os.hpp"

namespace dedu {

struct DownloadJob;
struct ServerConfig;
class HttpClient;

inline constexpr int MAX_DUPLICATE_SUFFIX = 999;
inline constexpr unsigned SHARED_CLIENT_REDIRECT_LIMIT = 5;
// What the batch's blocking calls name in their diagnostics.
inline constexpr std::string_view BATCH_WORK = "批量下载";

// The batch folder, held open while its items are written.
using BatchFolder = std::shared_ptr<const os::OpenDir>;

// Downloads the items one after another into the batch folder, each one
// `start_item` then `finish_item` of the job (an item whose name cannot be
// cleaned only the latter); the job's state is left as it is.
boost::asio::awaitable<void> download_items(std::shared_ptr<DownloadJob> job, const std::vector<DownloadItemReq>& items,
                                            BatchFolder batch_folder, const std::filesystem::path& target_root,
                                            const ServerConfig& config);

// The first free name for `name` in `dir`, joined with the folder's path:
// the name itself, else "stem (n).ext" / "name (n)" for n up to 999; nothing
// when all are taken.
std::optional<std::filesystem::path> free_target_path(const os::OpenDir& dir, const std::string& name);

// The process-wide client of batch downloads, built on first use.
std::shared_ptr<HttpClient> shared_http_client();

}  // namespace dedu
