#pragma once
// The listener of a server: binds, accepts connections while there is room
// for them, and ends with the stop control.
#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/server.hpp"

namespace dedu {

// What a ServerControl shares with the accept loop and the connections it
// started: stop() closes the listener and every connection through it.
struct ServerControl::Impl {
    std::mutex m;
    std::condition_variable cv;
    bool stopping = false;
    bool serving = false;
    std::size_t connections = 0;
    std::function<void()> close_listener;
    // Set while the accept loop waits for a connection to close.
    bool waiting_for_room = false;
    std::function<void()> wake_acceptor;
    std::vector<std::function<void()>> closers;  // indexed by slot
    std::set<std::size_t> free_slots;

    std::size_t add_connection(std::function<void()> closer) {
        std::lock_guard lk(m);
        ++connections;
        if (!free_slots.empty()) {
            const std::size_t s = *free_slots.begin();
            free_slots.erase(free_slots.begin());
            closers[s] = std::move(closer);
            return s;
        }
        closers.push_back(std::move(closer));
        return closers.size() - 1;
    }
    void remove_connection(std::size_t slot) {
        std::function<void()> wake;
        {
            std::lock_guard lk(m);
            closers[slot] = nullptr;
            free_slots.insert(slot);
            --connections;
            if (waiting_for_room) {
                waiting_for_room = false;
                wake = wake_acceptor;
            }
            cv.notify_all();
        }
        if (wake) wake();
    }
};

// Binds config.endpoint and serves each accepted connection on a worker's
// loop until config.control stops it. Runs on one loop (or a strand), so
// closing the listener from stop() is serialised with the accept loop.
boost::asio::awaitable<void> run_listener(ServerConfig config, std::shared_ptr<AppHandle> app_handle,
                                          std::string running_since);

}  // namespace dedu
