// Parameters of the coin networks.  Exactly one set is active in a process;
// it is chosen once at start-up, before any wallet, network or header code
// runs, and read everywhere else through net().
#pragma once

#include <string>

namespace vantorel {

// One network's parameter set.  The four sets are built once; a set derived
// from another starts as a copy of it and changes only what differs.
struct AbstractNet {
  std::string NET_NAME;   // "mainnet", "testnet", "regtest", "simnet"
  bool TESTNET = false;
};

const AbstractNet& BitcoinMainnet();
const AbstractNet& BitcoinTestnet();
const AbstractNet& BitcoinRegtest();  // derives from testnet
const AbstractNet& BitcoinSimnet();   // derives from testnet

// The active set (mainnet unless changed).
const AbstractNet& net();

void set_mainnet();
void set_testnet();
void set_regtest();
void set_simnet();

}  // namespace vantorel
