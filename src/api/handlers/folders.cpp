/*
 * Creates a folder under the save root. create_folder reads the body on the connection and hands
 * it to create_folder_from_body on the blocking pool. That function parses the record, validates
 * the relative path, ensures the save root, and opens or makes the folder beneath it. It answers
 * with the folder's absolute path and whether it was made.
 */
#include "api/handlers/folders.hpp"

#include "api/reply.hpp"
#include "api/requests.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "os/os.hpp"

namespace dedu {

ApiResult<Json> create_folder_from_body(std::string body) {
    auto req = json_read::read_record<CreateFolderRequest>(body);
    std::string().swap(body);  // the record holds what is needed of it
    if (!req) return unexpected(ApiError::bad_request("请求体解析失败: " + std::move(req).error()));
    auto rel = paths::validate_relative_path(req->path);
    if (!rel) return unexpected(std::move(rel).error());
    auto root = paths::ensure_save_root();
    if (!root) return unexpected(std::move(root).error());
    bool created = false;
    // open_folder_under_root sets `created` through the pointer; it stays false when the folder
    // already existed.
    auto folder = paths::open_folder_under_root(*root, *rel, &created);
    if (!folder) return unexpected(std::move(folder).error());
    return sorted_object({{"absolute_path", os::path_to_text(folder->path())}, {"created", created}});
}

boost::asio::awaitable<Response> create_folder(Request& req) {
    auto body = co_await req.read_body();
    if (!body) co_return std::move(body).error();
    // File-system calls run on the blocking pool, not on the connection's loop.
    auto work = [text = std::move(*body)]() mutable { return create_folder_from_body(std::move(text)); };
    auto data = co_await runtime().run_blocking(std::move(work));
    co_return data ? ok_reply(std::move(*data)) : error_reply(std::move(data).error());
}

}  // namespace dedu
