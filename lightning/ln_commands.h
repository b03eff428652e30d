// The commands that drive the Lightning node: peers, channels, channel
// backups, the gossip graph and a few developer commands (fee estimates,
// the settle switch, the current commitment, the local watchtower).
//
// They act on the wallet's node (LNWallet), its backup worker (LNBackups)
// and the network's Lightning objects (gossip worker, gossip store, path
// finder, local watchtower).  A wallet without a node makes the node
// commands fail with "Lightning is not available for this wallet.".
#pragma once

namespace vantorel::ln {

// Adds the Lightning commands to the command table (app/commands.h), after
// the built-in ones.  Called once at program start (app/main.cpp); further
// calls do nothing.
void register_lightning_commands();

// Adds the swap commands `normal_swap` and `reverse_swap`
// (ln_swap_commands.cpp); register_lightning_commands calls it.
void register_swap_commands();

}  // namespace vantorel::ln
