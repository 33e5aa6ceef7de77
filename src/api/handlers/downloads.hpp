#pragma once
// Batch downloads: the request that starts a job, and the status and
// progress-event routes.
#include "api/http_types.hpp"

namespace dedu {

// POST /api/downloads
boost::asio::awaitable<Response> start_download(Request& req);
// GET /api/downloads/{task_id}
boost::asio::awaitable<Response> download_status(Request& req);
// GET /api/downloads/{task_id}/events
boost::asio::awaitable<Response> download_events(Request& req);

}  // namespace dedu
