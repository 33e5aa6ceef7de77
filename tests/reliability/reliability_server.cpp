// The API server in a process of its own, for the load and fault tests: the
// product's server, with a stand-in desktop whose folder dialog answers one
// folder every time and whose settings store lives in a given folder.
//
//   dedu_reliability_server [--port N] [--pick DIR --data DIR]
//                           [--keep-alive-ms N] [--fetch-timeout-ms N]
//                           [--heap-report FILE]
//
// Without --pick it runs without a desktop, as the headless program does.
// The save root comes from QV_ASSISTANT_SAVE_ROOT as in the product. Prints
// "port N" on standard output once listening; ends on SIGTERM or SIGINT.
// With --heap-report, each SIGUSR1 replaces FILE with "<count> <bytes>":
// how many reports so far, and the bytes the heap has handed out and not
// got back (the memory in use, whatever the allocator keeps besides).
#include <boost/asio/signal_set.hpp>

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "api/server.hpp"
#include "core/runtime.hpp"
#include "support/fake_app_handle.hpp"

namespace {

boost::asio::awaitable<void> serve_then(dedu::ServerConfig config, std::shared_ptr<dedu::AppHandle> app,
                                        std::function<void(int)> done) {
    co_await dedu::serve(std::move(config), std::move(app), "2025-03-07T09:30:00+08:00");
    done(1);
}

}  // namespace

int main(int argc, char** argv) {
    dedu::ServerConfig config;
    config.endpoint.port(0);
    std::string pick, data, heap_report;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--port") {
            config.endpoint.port(static_cast<unsigned short>(std::stoi(value)));
        } else if (flag == "--pick") {
            pick = value;
        } else if (flag == "--data") {
            data = value;
        } else if (flag == "--keep-alive-ms") {
            config.sse_keep_alive = std::chrono::milliseconds(std::stol(value));
        } else if (flag == "--heap-report") {
            heap_report = value;
        } else if (flag == "--fetch-timeout-ms") {
            config.fetch_timeout = std::chrono::milliseconds(std::stol(value));
        } else {
            std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
            return 2;
        }
    }
    if (pick.empty() != data.empty()) {
        std::fprintf(stderr, "--pick and --data go together\n");
        return 2;
    }

    std::shared_ptr<dedu::testing::FakeAppHandle> app;
    if (!pick.empty()) {
        app = std::make_shared<dedu::testing::FakeAppHandle>(data);
        app->answer_all(std::filesystem::path(pick));
    }

    dedu::Runtime& rt = dedu::runtime();
    auto control = std::make_shared<dedu::ServerControl>();
    config.control = control;
    config.on_listening = [](std::uint16_t port) {
        std::printf("port %u\n", static_cast<unsigned>(port));
        std::fflush(stdout);
    };
    // Ends on a signal, or when serving ends by itself (a bind failure).
    std::promise<int> end;
    std::once_flag once;
    auto finish = [&](int code) { std::call_once(once, [&] { end.set_value(code); }); };
    boost::asio::signal_set report(rt.io(), SIGUSR1);
    int reports = 0;
    std::function<void()> await_report = [&] {
        report.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec) return;
            const struct mallinfo2 m = ::mallinfo2();
            const std::string tmp = heap_report + ".tmp";
            if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
                std::fprintf(f, "%d %zu\n", ++reports, m.uordblks + m.hblkhd);
                std::fclose(f);
                std::rename(tmp.c_str(), heap_report.c_str());
            }
            await_report();
        });
    };
    if (!heap_report.empty()) await_report();
    boost::asio::signal_set signals(rt.io(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { finish(0); });
    rt.spawn(serve_then(config, app, finish));
    const int code = end.get_future().get();
    control->stop();
    control->wait();
    rt.shutdown();
    return code;
}
