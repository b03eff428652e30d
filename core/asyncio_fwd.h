// The event loop's types for headers that only declare asynchronous
// operations: coroutine return types, the loop and its executor, all
// declared without a single Asio header.  A source that defines, starts or
// awaits such an operation includes core/asyncio.h.
#pragma once

#include <string_view>

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace vantorel {

namespace asio = boost::asio;

class EventLoop;

// Throws std::logic_error on the loop's own thread: a blocking bridge
// called there would wait for itself.
void assert_not_on_loop_thread(const EventLoop& loop, std::string_view what);

// asio::awaitable<T> with its default executor, spelled out because the
// default argument lives in Asio's own header.
template <typename T>
using Awaitable = asio::awaitable<T, asio::any_io_executor>;

}  // namespace vantorel
