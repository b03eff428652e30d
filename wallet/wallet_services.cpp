/*
 * Keeps one process-wide slot for each Lightning factory and hands out copies, so that a caller
 * runs its copy without holding the mutex. Both slots start as empty functions, which a caller has
 * to test before use. The fallback for creating a Lightning request also lives here.
 */
#include "wallet/wallet_services.h"

#include <mutex>

#include "core/asyncio.h"
#include "core/exceptions.h"
#include "core/i18n.h"

namespace vantorel {

namespace {

std::mutex& factories_mutex() {
  static std::mutex mutex;
  return mutex;
}
LightningWorkerFactory& worker_factory_slot() {
  static LightningWorkerFactory factory;
  return factory;
}
ChannelBackupsFactory& backups_factory_slot() {
  static ChannelBackupsFactory factory;
  return factory;
}

}  // namespace

Awaitable<std::string> LightningWorkerBase::_add_request_coro(std::int64_t amount_sat, std::string message,
                                                              std::int64_t expiry) {
  (void)amount_sat;
  (void)message;
  (void)expiry;
  // There is no co_return here, so this is an ordinary function: it throws at the call itself, not
  // when the result is awaited.
  throw VantorelError(_("Lightning is not enabled"));
}

void set_lightning_worker_factory(LightningWorkerFactory factory) {
  std::lock_guard guard(factories_mutex());
  worker_factory_slot() = std::move(factory);
}

void set_channel_backups_factory(ChannelBackupsFactory factory) {
  std::lock_guard guard(factories_mutex());
  backups_factory_slot() = std::move(factory);
}

LightningWorkerFactory lightning_worker_factory() {
  std::lock_guard guard(factories_mutex());
  return worker_factory_slot();
}

ChannelBackupsFactory channel_backups_factory() {
  std::lock_guard guard(factories_mutex());
  return backups_factory_slot();
}

}  // namespace vantorel
