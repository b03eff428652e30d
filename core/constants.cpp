#include "core/constants.h"

#include <atomic>

namespace vantorel {

namespace {

AbstractNet make_mainnet() {
  AbstractNet n;
  n.NET_NAME = "mainnet";
  n.TESTNET = false;
  return n;
}

AbstractNet make_testnet() {
  AbstractNet n = make_mainnet();
  n.NET_NAME = "testnet";
  n.TESTNET = true;
  return n;
}

AbstractNet make_regtest() {
  AbstractNet n = make_testnet();
  n.NET_NAME = "regtest";
  return n;
}

AbstractNet make_simnet() {
  AbstractNet n = make_testnet();
  n.NET_NAME = "simnet";
  return n;
}

std::atomic<const AbstractNet*> active_net{nullptr};

}  // namespace

const AbstractNet& BitcoinMainnet() {
  static const AbstractNet value = make_mainnet();
  return value;
}

const AbstractNet& BitcoinTestnet() {
  static const AbstractNet value = make_testnet();
  return value;
}

const AbstractNet& BitcoinRegtest() {
  static const AbstractNet value = make_regtest();
  return value;
}

const AbstractNet& BitcoinSimnet() {
  static const AbstractNet value = make_simnet();
  return value;
}

const AbstractNet& net() {
  const AbstractNet* current = active_net.load(std::memory_order_acquire);
  return current ? *current : BitcoinMainnet();
}

void set_mainnet() { active_net.store(&BitcoinMainnet(), std::memory_order_release); }
void set_testnet() { active_net.store(&BitcoinTestnet(), std::memory_order_release); }
void set_regtest() { active_net.store(&BitcoinRegtest(), std::memory_order_release); }
void set_simnet() { active_net.store(&BitcoinSimnet(), std::memory_order_release); }

}  // namespace vantorel
