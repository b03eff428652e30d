// A fresh event loop made the process's loop (and the event bus's) while
// the scope lives; the previous one comes back at its end.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "core/asyncio.h"
#include "core/callback_mgr.h"

namespace vantorel::test_support {

class LoopScope {
 public:
  LoopScope() : loop(std::make_shared<EventLoop>()) {
    loop->start();
    previous_ = get_event_loop();
    set_event_loop(loop);
    callback_mgr().set_loop(loop);
  }
  ~LoopScope() {
    set_event_loop(previous_);
    if (previous_) callback_mgr().set_loop(previous_);
    loop->stop();
    loop->join();
  }
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;

  // Runs a task on the loop and waits for its result (20 s at most).
  template <typename T>
  T run(Awaitable<T> task) {
    return run_sync(*loop, std::move(task), std::chrono::seconds(20));
  }

  std::shared_ptr<EventLoop> loop;

 private:
  std::shared_ptr<EventLoop> previous_;
};

}  // namespace vantorel::test_support
