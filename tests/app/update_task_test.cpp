// The update task ends in its one line, whatever way the update fails.
#include "src/lib/update_task.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <new>
#include <stdexcept>

#include "files.hpp"
#include "run.hpp"

namespace dh::app {
namespace {

using Result = std::expected<void, update::UpdateError>;

asio::awaitable<Result> nothing_newer() {
    co_return Result{};
}
asio::awaitable<Result> fails() {
    co_return std::unexpected(
        update::UpdateError::of(update::UpdateErrorKind::HttpClient, "connection refused"));
}
// A failure whose text is empty (a system message that came back blank).
asio::awaitable<Result> fails_without_text() {
    co_return std::unexpected(update::UpdateError::of(update::UpdateErrorKind::Io, ""));
}
asio::awaitable<Result> throws_without_text() {
    throw std::runtime_error("");
    co_return Result{};
}
asio::awaitable<Result> heap_exhausted() {
    throw std::bad_alloc();
    co_return Result{};
}
asio::awaitable<Result> conversion_fails() {
    throw std::filesystem::filesystem_error("cannot convert", std::error_code());
    co_return Result{};
}
asio::awaitable<Result> throws_anything() {
    throw 42;
    co_return Result{};
}

// What the task wrote to standard error.
std::string stderr_of(asio::awaitable<Result> job) {
    test::TempDir dir;
    const std::string file = dir.file("stderr");
    std::fflush(stderr);
    int saved = ::dup(2);
    std::FILE* out = std::fopen(file.c_str(), "w");
    ::dup2(::fileno(out), 2);
    test::run_sync(report_update(std::move(job)));
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(out);
    return test::read_file(file);
}

TEST(UpdateTask, EveryFailureEndsInOneLine) {
    EXPECT_EQ(stderr_of(nothing_newer()), "");
    EXPECT_EQ(stderr_of(fails()), "update check failed: connection refused\n");
    EXPECT_EQ(stderr_of(heap_exhausted()), "update check failed: out of memory\n");
    EXPECT_EQ(stderr_of(conversion_fails()),
              "update check failed: filesystem error: cannot convert: Success\n");
    EXPECT_EQ(stderr_of(throws_anything()), "update check failed: unknown error\n");
    // An empty text is still a failure, never the silence of "nothing newer".
    EXPECT_EQ(stderr_of(fails_without_text()), "update check failed: Io\n");
    EXPECT_EQ(stderr_of(throws_without_text()), "update check failed: unknown error\n");
}

}  // namespace
}  // namespace dh::app
