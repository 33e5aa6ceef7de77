/*
 * Lists the API's routes in the order resolve checks them; the image and download routes exist
 * only when built with DEDU_WITH_FETCH, leaving just /health and /api/folders otherwise.
 */
#include "api/routes.hpp"

#include "api/handlers/folders.hpp"
#include "api/reply.hpp"
#ifdef DEDU_WITH_FETCH
#include "api/handlers/downloads.hpp"
#include "api/handlers/images.hpp"
#endif

namespace dedu {

std::vector<Route> api_routes() {
    return {
        {"/health", http::verb::get, health},
        {"/api/folders", http::verb::post, create_folder},
#ifdef DEDU_WITH_FETCH
        {"/api/images/save", http::verb::post, save_image},
        {"/api/downloads", http::verb::post, start_download},
        {"/api/downloads/{task_id}", http::verb::get, download_status},
        {"/api/downloads/{task_id}/events", http::verb::get, download_events},
#endif
    };
}

}  // namespace dedu
