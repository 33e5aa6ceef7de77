/*
 * Serves the three batch-download routes. start_download checks the JSON body, registers a job for
 * the item count, spawns run_download_job without awaiting it, and answers at once with the task
 * id. download_status and download_events look the job up by task_id. The status route answers
 * with one snapshot. The events route subscribes to the job's updates and returns a response whose
 * stream callback runs stream_snapshots as server-sent events.
 */
#include "api/handlers/downloads.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/handlers/batch_task.hpp"
#include "api/reply.hpp"
#include "api/requests.hpp"
#include "api/server_state.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "core/jobs.hpp"
#include "core/runtime.hpp"

namespace dedu {

namespace asio = boost::asio;
// Completion token that hands back the error code inside a tuple instead of throwing, so the race
// in stream_snapshots can tell a failed receive from a value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

bool is_http_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

Response unknown_task(std::string_view id) {
    return error_reply(ApiError::not_found("下载任务不存在: " + std::string(id)));
}

}  // namespace

// ---------------------------------------------------------------- request

asio::awaitable<Response> start_download(Request& req) {
    auto body = co_await req.read_body();
    if (!body) co_return std::move(body).error();
    auto bad = [](std::string m) { return error_reply(ApiError::bad_request(std::move(m))); };

    auto parsed = json_read::read_record<DownloadRequest>(*body);
    std::string().swap(*body);  // the record holds what is needed of it
    if (!parsed) co_return bad("请求体解析失败: " + std::move(parsed).error());
    DownloadRequest& r = *parsed;
    if (text::trim(r.folder_name).empty()) co_return bad("folder_name 不能为空");
    const std::size_t n = r.items.count;
    // Both zero items and more than MAX_DOWNLOAD_ITEMS are refused, and the message names the
    // count and the allowed range.
    if (n == 0 || n > MAX_DOWNLOAD_ITEMS)
        co_return bad(text::fill("items 数量非法（{}，允许 1..={}）", n, MAX_DOWNLOAD_ITEMS));
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_http_url(r.items.kept[i].url)) {
            // The address is moved into the text, the rest let go first: it
            // may be as long as the body.
            std::string url = std::move(r.items.kept[i].url);
            r = DownloadRequest{};
            co_return bad(text::fill("items[{}].url 仅允许 http(s) 协议: ", i) + std::move(url));
        }
    }

    const ServerState& state = req.state();
    // The job is registered before the task starts, so its id can be returned and polled at once.
    // The task is spawned rather than awaited, so the reply waits for neither the folder dialog
    // nor any download.
    RegisteredJob reg = register_job(*state.jobs, n);
    runtime().spawn(
        run_download_job(state.app_handle, reg.job, std::move(r.folder_name), std::move(r.items.kept), state.config));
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
    // One timer serves the whole stream and is re-armed on each pass, so a keep-alive comment
    // comes only after a full quiet interval.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    SnapshotPtr next = std::move(initial);
    for (;;) {
        if (next) {
            const bool final_state = is_final(next->snapshot.state);
            const std::string event = snapshot_event(*next);
            // A final snapshot is written before the stream ends, so the client receives the final
            // state; a failed write also ends the stream.
            if (!co_await out.write(event) || final_state) co_return;
            next.reset();
        }
        timer.expires_after(keep_alive);
        // The race yields a variant whose index names the winner: 0 a broadcast message, 1 the
        // keep-alive timer, 2 the client leaving. The operations that lose are cancelled.
        auto got = co_await (rx->async_recv(use_tuple) || timer.async_wait(use_tuple) || out.client_gone());
        if (got.index() == 1) {
            if (!co_await out.write(":\n\n")) co_return;
            continue;
        }
        if (got.index() == 2) co_return;  // the client went away
        auto& [ec, received] = std::get<0>(got);
        if (ec || received.is_closed()) co_return;
        // After a lag the missed messages are not replayed; a fresh snapshot of the job stands in
        // for them.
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
    // The stream keeps its own references to the job and the receiver, so they live as long as the
    // response is being sent.
    r.stream = [job, rx, initial = std::move(initial), keep_alive = req.state().config->sse_keep_alive](
                   ResponseStream& out) { return stream_snapshots(job, rx, initial, keep_alive, out); };
    co_return r;
}

}  // namespace dedu
