/*
 * Exercises the HttpServer helper with a real httplib client over loopback. A route is set first,
 * a request follows, and the test then reads the reply or the server's record of what arrived. The
 * hanging route is tried both with an explicit release and with destruction of the server while
 * its handler still waits.
 */
#include <future>

#include <gtest/gtest.h>

#include "support/http_server.h"

namespace {

using quellix::testing::HttpServer;

TEST(HttpServerFixture, ServesHandlersAndRecordsRequests) {
    HttpServer server;
    server.answer("/a", 201, "made", "text/plain");
    httplib::Client client("127.0.0.1", server.port());

    auto made = client.Post("/a", "hello", "text/plain");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, 201);
    EXPECT_EQ(made->body, "made");

    // No route matches, yet the request is recorded like the other one, which makes two.
    auto missing = client.Get("/nowhere");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/a");
    EXPECT_EQ(seen[0].body, "hello");
    EXPECT_EQ(seen[0].header("content-type"), "text/plain");
    EXPECT_EQ(seen[1].method, "GET");
}

TEST(HttpServerFixture, HangingHandlerReturnsOnRelease) {
    HttpServer server;
    server.on("GET", "/slow", server.hang());
    auto reply = std::async(std::launch::async, [&] {
        httplib::Client client("127.0.0.1", server.port());
        auto res = client.Get("/slow");
        return res ? res->status : -1;
    });
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    server.release();
    EXPECT_EQ(reply.get(), 503);
}

TEST(HttpServerFixture, DestroyedWhileAHandlerHangs) {
    // Declared outside the block so the reply can be collected after the server is gone.
    std::future<int> reply;
    {
        HttpServer server;
        server.on("GET", "/slow", server.hang());
        reply = std::async(std::launch::async, [port = server.port()] {
            httplib::Client client("127.0.0.1", port);
            auto res = client.Get("/slow");
            return res ? res->status : -1;
        });
        // Without this wait the server could be destroyed before the request reaches the handler,
        // and nothing would be hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server.request_count() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(server.request_count(), 1u);
    }
    EXPECT_EQ(reply.get(), 503);
}

}  // namespace
