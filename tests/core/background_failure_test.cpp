// run_blocking_or: the work's result, or on an exception one diagnostic line
// naming what failed and the caller's failure answer; the awaiting coroutine
// goes on on its own loop either way.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "core/runtime.hpp"

namespace dedu {
namespace {

using Answer = Result<int, std::string>;

// Renders an Answer as a single string, such as "value 7" or "error <message>", so each row
// compares one value.
std::string text(const Answer& a) { return a ? "value " + std::to_string(*a) : "error " + a.error(); }

// An error value returned by the work is passed through as is, with nothing logged. A
// std::exception logs a line ending in its what() text. Any other thrown type logs fixed text in
// place of a message. Both exception cases answer with what the failure lambda builds.
TEST(RunBlockingOr, AnswersTheResultOrLogsOneLineAndAnswersTheFailure) {
    struct Row {
        const char* name;
        std::function<Answer()> work;
        std::string answer;
        std::string log;
    } rows[] = {
        {"a result", [] { return Answer(7); }, "value 7", ""},
        {"an error value is a result, not a failure", [] { return Answer(unexpected(std::string("磁盘已满"))); },
         "error 磁盘已满", ""},
        {"a standard exception", []() -> Answer { throw std::runtime_error("disk gone"); },
         "error 保存失败: background task failed", "[qvzu] 批量下载的后台操作失败（创建批次目录）: disk gone\n"},
        {"any other exception", []() -> Answer { throw 42; }, "error 保存失败: background task failed",
         "[qvzu] 批量下载的后台操作失败（创建批次目录）: 未知异常\n"},
    };
    Runtime rt(2);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each lambda records the thread it ran on. The ids are compared after the future
        // resolves, when both have been written.
        std::thread::id caller, worker;
        auto task = [&]() -> asio::awaitable<std::string> {
            caller = std::this_thread::get_id();
            auto work = [&] {
                worker = std::this_thread::get_id();
                return row.work();
            };
            auto answer = co_await run_blocking_or(rt, "批量下载", "创建批次目录", std::move(work), [] {
                return Answer(unexpected(std::string("保存失败: ") + BACKGROUND_FAILED));
            });
            EXPECT_EQ(std::this_thread::get_id(), caller) << "resumed on the caller's loop";
            co_return text(answer);
        };
        ::testing::internal::CaptureStderr();
        auto done = asio::co_spawn(rt.executor(), task(), asio::use_future);
        // Blocks the test thread until the coroutine has finished on the runtime's executor.
        const std::string got = done.get();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.log);
        EXPECT_EQ(got, row.answer);
        EXPECT_NE(worker, caller) << "the work ran on the blocking pool";
    }
}

}  // namespace
}  // namespace dedu
