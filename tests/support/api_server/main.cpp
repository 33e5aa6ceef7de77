// The loopback API without a desktop, for tests and benchmarks: records the
// start, serves 127.0.0.1:18923 until SIGINT or SIGTERM.
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <future>

#include "api/server.hpp"
#include "core/app_start.hpp"
#include "core/runtime.hpp"
#include "os/os.hpp"

int main() {
    const dedu::AppStart& start = dedu::record_app_start();
    dedu::os::raise_open_file_limit();
    dedu::Runtime& rt = dedu::runtime();

    boost::asio::signal_set signals(rt.io(), SIGINT, SIGTERM);
    std::promise<void> stop;
    signals.async_wait([&](const boost::system::error_code&, int) { stop.set_value(); });

    rt.spawn(dedu::run_server(nullptr, start.running_since));
    stop.get_future().wait();
    rt.shutdown();
    return 0;
}
