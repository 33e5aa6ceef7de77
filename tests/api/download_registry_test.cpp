// The task registry seen through the API: ids, the cap of 50 and eviction.
#include <gtest/gtest.h>

#include <regex>

#include "support/api_fixture.hpp"

namespace dedu {
namespace {

using testing::ApiEnv;
using testing::json_of;

std::string start_batch(const ApiEnv& env) {
    const auto r =
        env.post("/api/downloads", R"({"folder_name":"b","items":[{"url":"http://127.0.0.1:9/x","filename":"x"}]})");
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r)["data"]["task_id"].get<std::string>();
}

TEST(DownloadRegistryApi, IdsCountInHexAndTheOldestIsEvictedPastFifty) {
    ApiEnv env;  // no desktop: every batch ends at once in state "error"
    std::vector<std::string> ids;
    for (int i = 0; i < 51; ++i) ids.push_back(start_batch(env));

    const std::regex form("dl_([0-9]+)_([0-9a-f]+)");
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(ids[i], m, form)) << ids[i];
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx", i);
        EXPECT_EQ(m[2].str(), hex);
    }
    EXPECT_EQ(ids[10].substr(ids[10].rfind('_')), "_a");

    // The 51st registration found 50 tasks and evicted the first.
    const auto gone = env.get("/api/downloads/" + ids[0]);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, R"({"code":107,"data":null,"message":"下载任务不存在: )" + ids[0] + R"("})");
    const auto events = env.get("/api/downloads/" + ids[0] + "/events");
    EXPECT_EQ(events.status, 404);
    EXPECT_EQ(events.body, gone.body);
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(env.get("/api/downloads/" + ids[i]).status, 200) << ids[i];

    // A refused request registers nothing and evicts nothing.
    EXPECT_EQ(env.post("/api/downloads", R"({"folder_name":" ","items":[]})").status, 400);
    EXPECT_EQ(env.get("/api/downloads/" + ids[1]).status, 200);
}

TEST(DownloadRegistryApi, UnknownIdsAndPathParameters) {
    ApiEnv env;
    struct Case {
        std::string target;
        unsigned status;
        std::string message;
    } cases[] = {
        {"/api/downloads/nope", 404, "下载任务不存在: nope"},
        {"/api/downloads/%E4%B8%AD", 404, "下载任务不存在: 中"},  // the parameter is percent-decoded
        {"/api/downloads/a%20b/events", 404, "下载任务不存在: a b"},
    };
    for (const auto& c : cases) {
        const auto r = env.get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(json_of(r)["message"], c.message) << c.target;
    }
    EXPECT_EQ(env.get("/api/downloads/").status, 404);     // empty segment: no route
    EXPECT_EQ(env.get("/api/downloads/a/b").status, 404);  // two segments: no route
    const auto bad = env.get("/api/downloads/%FF");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace dedu
