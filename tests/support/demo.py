#!/usr/bin/env python3
"""A guided run of Vantorel-LTC on a private regtest chain (`make demo`).

It starts a `litecoind -regtest` node, the test wallet server
(tests/support/wallet_server.py) over it and the wallet daemon, all on free
loopback ports and in one throw-away directory; creates a wallet, has the
node pay it, waits until the wallet shows the payment confirmed and proved
by its Merkle branch, pays part of it back, shows the wallet's history and
the node's view of that payment.  Then Lightning: a second wallet daemon
listens for Lightning peers on loopback, the first one opens a channel to
it, pays its Lightning invoice and closes the channel, and both wallets
show the coins back on chain.  Finally everything is stopped again.

Nothing leaves this machine: the node makes no outside connections and every
port is on 127.0.0.1.  Whatever happens (a failed step, Ctrl-C, SIGTERM),
every process started here is stopped and the directory is removed.

Only the Python standard library is used.  Exit status: 0 when every step
passed, 1 when one failed, 130 after Ctrl-C, 143 after SIGTERM.
"""

import argparse
import base64
import ctypes
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
WALLET_SERVER = os.path.join(HERE, "wallet_server.py")

# How much the node pays the wallet and how much the wallet pays back.
PAYMENT = Decimal("1.5")
PAYBACK = Decimal("0.5")
# The Lightning channel's capacity and the invoice paid over it.
CHANNEL = Decimal("0.1")
INVOICE = Decimal("0.01")

# Bounds of the waits (seconds).
NODE_START_LIMIT = 60
SERVER_START_LIMIT = 40
DAEMON_START_LIMIT = 30
SYNC_LIMIT = 120
COMMAND_LIMIT = 90
STOP_LIMIT = 20

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


class DemoFailure(Exception):
    """A step that did not give what it should; the text says what."""


class Interrupted(Exception):
    """Ctrl-C or a termination signal."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


_output_closed = False


def say(text=""):
    """One line for the user.  Should the reader go away (a closed pipe),
    the demo goes on quietly: the clean-up must still run."""
    global _output_closed
    if _output_closed:
        return
    try:
        print(text, flush=True)
    except OSError:
        _output_closed = True
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass


def step(number, total, text):
    say()
    say("[%d/%d] %s" % (number, total, text))


def detail(text):
    say("      " + text)


def coins(value):
    """Decimal coins as the user reads them: no trailing zeros."""
    value = Decimal(value)
    text = format(value.normalize(), "f") if value != 0 else "0"
    return text + " LTC"


def _libc():
    try:
        return ctypes.CDLL(None, use_errno=True)
    except OSError:
        return None


LIBC = _libc()


def become_subreaper():
    """Makes the detached daemon (whose parent exits at once) our child, so
    that we can wait for it and reap it."""
    if LIBC is not None and sys.platform.startswith("linux"):
        LIBC.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def die_with_parent():
    """Run in a child before exec: it gets SIGTERM should this script die
    without stopping it (for instance by SIGKILL)."""
    if LIBC is not None and sys.platform.startswith("linux"):
        LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def process_alive(pid):
    """Whether the process runs (a zombie counts as gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0] != "Z"
    except (OSError, IndexError):
        try:
            os.kill(pid, 0)
            return True
        except ProcessLookupError:
            return False
        except PermissionError:
            return True


def reap(pid):
    """Reaps the process if it is an ended child of ours (the detached daemon
    becomes one through the subreaper setting); never blocks."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def wait_gone(pid, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        reap(pid)
        if not process_alive(pid):
            return True
        time.sleep(0.1)
    reap(pid)
    return not process_alive(pid)


def poll_until(what, limit, probe, interval=0.5):
    """Calls probe() until it returns a true value; that value.  DemoFailure
    after `limit` seconds, naming `what` and the last value seen."""
    deadline = time.monotonic() + limit
    last = None
    while True:
        last = probe()
        if last and not isinstance(last, Pending):
            return last
        if time.monotonic() > deadline:
            seen = last.seen if isinstance(last, Pending) else last
            raise DemoFailure("timed out after %d s waiting for %s (last seen: %s)" % (limit, what, seen))
        time.sleep(interval)


class Pending:
    """A false probe result that remembers what it saw."""

    def __init__(self, seen):
        self.seen = seen

    def __bool__(self):
        return False


# ---------------------------------------------------------------------------
# The node


class NodeError(Exception):
    pass


class Node:
    """litecoind -regtest in its own directory, on loopback only."""

    def __init__(self, program, workdir):
        self.program = program
        self.datadir = os.path.join(workdir, "node")
        self.home = os.path.join(self.datadir, "home")
        os.makedirs(self.home)
        self.user = "demo"
        self.password = base64.b16encode(os.urandom(16)).decode().lower()
        self.rpc_port = self.p2p_port = 0
        self.proc = None

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def write_config(self):
        self.rpc_port = free_port()
        self.p2p_port = free_port()
        while self.p2p_port == self.rpc_port:
            self.p2p_port = free_port()
        lines = [
            "regtest=1", "server=1", "txindex=1", "fallbackfee=0.0001", "dnsseed=0", "upnp=0",
            "natpmp=0", "discover=0", "listenonion=0", "printtoconsole=0", "keypool=10",
            "[regtest]",
            "port=%d" % self.p2p_port, "rpcport=%d" % self.rpc_port,
            "listen=1", "bind=127.0.0.1", "connect=0", "rpcbind=127.0.0.1", "rpcallowip=127.0.0.1",
            "rpcuser=%s" % self.user, "rpcpassword=%s" % self.password,
            # The MWEB soft fork would activate on regtest at height 432,
            # after which plain block generation fails.
            "vbparams=mweb:-2:0",
        ]
        with open(os.path.join(self.datadir, "litecoin.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self):
        last = ""
        for _ in range(3):
            self.write_config()
            out = open(os.path.join(self.datadir, "litecoind.out"), "wb")
            env = dict(os.environ, HOME=self.home)
            self.proc = subprocess.Popen([self.program, "-datadir=" + self.datadir], stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True,
                                         preexec_fn=die_with_parent)
            out.close()
            deadline = time.monotonic() + NODE_START_LIMIT
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    break
                try:
                    self.rpc("getblockchaininfo", timeout=2)
                    return
                except (OSError, NodeError, http.client.HTTPException) as e:
                    last = str(e)
                time.sleep(0.1)
            tail = self.output_tail()
            if self.proc.poll() is None:
                self.stop()
                raise DemoFailure("litecoind did not answer within %d s (%s)\n%s" % (NODE_START_LIMIT, last, tail))
            if "Unable to bind" in tail or "Unable to start HTTP server" in tail:
                last = tail  # a port was taken meanwhile: new ports
                continue
            raise DemoFailure("litecoind exited at start (status %s)\n%s" % (self.proc.returncode, tail))
        raise DemoFailure("litecoind could not bind its ports\n" + last)

    def output_tail(self):
        text = ""
        for name in ("litecoind.out", os.path.join("regtest", "debug.log")):
            try:
                with open(os.path.join(self.datadir, name), "rb") as f:
                    text += f.read()[-1500:].decode("utf-8", "replace") + "\n"
            except OSError:
                pass
        return text

    def rpc(self, method, *params, wallet=None, timeout=60):
        body = json.dumps({"jsonrpc": "1.0", "id": 1, "method": method, "params": list(params)},
                          default=str)
        auth = base64.b64encode(("%s:%s" % (self.user, self.password)).encode()).decode()
        path = "/" if wallet is None else "/wallet/" + wallet
        conn = http.client.HTTPConnection("127.0.0.1", self.rpc_port, timeout=timeout)
        try:
            conn.request("POST", path, body, {"Authorization": "Basic " + auth,
                                              "Content-Type": "application/json"})
            response = conn.getresponse()
            data = response.read()
        finally:
            conn.close()
        try:
            reply = json.loads(data, parse_float=Decimal)
        except ValueError:
            raise NodeError("%s: HTTP %d %s" % (method, response.status, data[:200]))
        if reply.get("error"):
            raise NodeError("%s: %s" % (method, reply["error"].get("message", reply["error"])))
        return reply.get("result")

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            self.rpc("stop", timeout=10)
        except Exception:
            self.proc.terminate()
        try:
            self.proc.wait(STOP_LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)


# ---------------------------------------------------------------------------
# The wallet server


class WalletServer:
    def __init__(self, python, node, workdir):
        self.python = python
        self.node = node
        self.dir = os.path.join(workdir, "server")
        os.makedirs(self.dir)
        self.ports_file = os.path.join(self.dir, "ports.json")
        self.log = os.path.join(self.dir, "wallet_server.log")
        self.proc = None
        self.tcp_port = 0

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def start(self):
        out = open(self.log, "wb")
        # The node's password goes by the environment, not the process list.
        env = dict(os.environ, WALLET_SERVER_RPC_PASSWORD=self.node.password)
        self.proc = subprocess.Popen(
            [self.python, "-u", WALLET_SERVER, "--rpc-url", "http://127.0.0.1:%d/" % self.node.rpc_port,
             "--rpc-user", self.node.user, "--ports-file", self.ports_file],
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True,
            preexec_fn=die_with_parent)
        out.close()
        deadline = time.monotonic() + SERVER_START_LIMIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise DemoFailure("the wallet server exited at start (status %s)\n%s"
                                  % (self.proc.returncode, self.log_tail()))
            try:
                with open(self.ports_file) as f:
                    self.tcp_port = json.load(f)["tcp_port"]
                return
            except (OSError, ValueError, KeyError):
                time.sleep(0.05)
        raise DemoFailure("the wallet server did not come up within %d s\n%s" % (SERVER_START_LIMIT, self.log_tail()))

    def log_tail(self):
        try:
            with open(self.log, "rb") as f:
                return f.read()[-2000:].decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(STOP_LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)


# ---------------------------------------------------------------------------
# The wallet program


class Vantorel:
    """The program on regtest with the demo's data directory."""

    def __init__(self, binary, workdir, name=""):
        self.binary = binary
        suffix = "-" + name if name else ""
        self.name = name or "wallet"
        self.datadir = os.path.join(workdir, "vantorel" + suffix)
        self.home = os.path.join(workdir, "home" + suffix)
        os.makedirs(self.home)
        self.daemon_pid = None
        self.env = dict(os.environ, HOME=self.home, LANG="C")
        self.env.pop("VANTORELDIR", None)

    def run(self, *args, check=True, new_session=False):
        cmd = [self.binary, "--regtest", "-D", self.datadir] + list(args)
        try:
            r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=self.env,
                               timeout=COMMAND_LIMIT, start_new_session=new_session)
        except subprocess.TimeoutExpired:
            raise DemoFailure("vantorel-ltc %s gave no answer within %d s" % (" ".join(args), COMMAND_LIMIT))
        except OSError as e:
            raise DemoFailure("cannot run %s: %s" % (self.binary, e))
        # A forwarded command whose call failed prints "Error: ..." with
        # status 0; a command result with an "error" goes to stderr, status 1.
        if check and (r.returncode != 0 or r.stdout.startswith("Error: ")):
            raise DemoFailure("vantorel-ltc %s failed (status %d): %s%s"
                              % (" ".join(args), r.returncode, r.stdout, r.stderr))
        return r

    def text(self, *args):
        return self.run(*args).stdout.strip()

    def json(self, *args):
        out = self.run(*args).stdout
        try:
            return json.loads(out, parse_float=Decimal)
        except ValueError:
            raise DemoFailure("vantorel-ltc %s did not print JSON: %r" % (" ".join(args), out[:300]))

    def start_daemon(self, server, settings=()):
        # The daemon's log goes to a file, shown should a step fail.
        self.run("--offline", "setconfig", "log_to_file", "true")
        for key, value in settings:
            self.run("--offline", "setconfig", key, value)
        # A session of its own: Ctrl-C in the terminal reaches this script,
        # which then stops the daemon in order.
        r = self.run("daemon", "-d", "--server", server, "--oneserver", new_session=True)
        m = re.search(r"starting daemon \(PID (\d+)\)", r.stderr)
        if not m:
            raise DemoFailure("unexpected answer of daemon -d: %r %r" % (r.stdout, r.stderr))
        self.daemon_pid = int(m.group(1))
        lockfile = os.path.join(self.datadir, "regtest", "daemon")

        def answering():
            if not process_alive(self.daemon_pid):
                raise DemoFailure("the daemon ended at start")
            if not os.path.exists(lockfile):
                return False
            return self.run("getinfo", check=False).returncode == 0

        poll_until("the daemon to answer", DAEMON_START_LIMIT, answering, 0.2)
        return self.daemon_pid

    def log_tail(self):
        logs = os.path.join(self.datadir, "regtest", "logs")
        text = b""
        try:
            for name in sorted(os.listdir(logs)):
                with open(os.path.join(logs, name), "rb") as f:
                    text += f.read()
        except OSError:
            pass
        return text[-3000:].decode("utf-8", "replace")

    def stop_daemon(self):
        pid = self.daemon_pid
        if pid is None or not process_alive(pid):
            if pid is not None:
                reap(pid)
            return
        try:
            self.run("stop", check=False)
        except DemoFailure:
            pass
        if not wait_gone(pid, STOP_LIMIT):
            os.kill(pid, signal.SIGTERM)
            if not wait_gone(pid, 5):
                os.kill(pid, signal.SIGKILL)
                wait_gone(pid, 5)


# ---------------------------------------------------------------------------
# The demo


def show_history(history):
    """The wallet's on-chain history as a small table."""
    items = history.get("transactions", []) if isinstance(history, dict) else history
    if not isinstance(items, list):
        detail(json.dumps(history, default=str))
        return []
    detail("%-7s %-5s %-64s %12s %12s" % ("height", "conf", "txid", "amount", "balance"))
    for item in items:
        detail("%-7s %-5s %-64s %12s %12s" % (item.get("height", "?"), item.get("confirmations", "?"),
                                            item.get("txid", "?"), item.get("bc_value", "?"),
                                            item.get("bc_balance", "?")))
    return items


def run_demo(args, workdir, started):
    node = Node(args.litecoind, workdir)
    server = WalletServer(args.python, node, workdir)
    wallet = Vantorel(args.binary, workdir)
    started.extend([wallet, server, node])  # stopped in this order
    # The Lightning part runs where the program has its commands (a program
    # that cannot even list them fails at its first real step below).
    lightning = LIGHTNING_COMMANDS <= set(wallet.run("--offline", "commands", check=False).stdout.split())
    total = 12 if lightning else 8

    step(1, total, "Starting a private Litecoin node (litecoind -regtest, loopback only)")
    node.start()
    detail("litecoind started (PID %d), RPC on 127.0.0.1:%d, no outside connections" % (node.pid, node.rpc_port))
    node.rpc("createwallet", "miner")
    miner = node.rpc("getnewaddress", "", "bech32", wallet="miner")
    node.rpc("generatetoaddress", 101, miner)
    detail("mined 101 blocks: the node's wallet has %s to spend"
           % coins(node.rpc("getbalance", wallet="miner")))

    step(2, total, "Starting the wallet server over the node")
    server.start()
    detail("wallet server started (PID %d) on 127.0.0.1:%d (plain TCP)" % (server.pid, server.tcp_port))

    step(3, total, "Starting the Vantorel daemon against that server")
    detail("every command below runs as: vantorel-ltc --regtest -D %s <command>" % wallet.datadir)
    server_string = "127.0.0.1:%d:t" % server.tcp_port
    detail("$ vantorel-ltc daemon -d --server %s --oneserver" % server_string)
    pid = wallet.start_daemon(server_string)
    detail("daemon started (PID %d)" % pid)
    available = set(wallet.text("--offline", "commands").split())

    step(4, total, "Creating a wallet and loading it into the daemon")
    detail("$ vantorel-ltc create")
    created = wallet.json("create")
    detail("new wallet file: %s" % created.get("path"))
    detail("(its seed phrase is not shown: this wallet is thrown away at the end)")
    detail("$ vantorel-ltc load_wallet")
    if wallet.text("load_wallet") != "true":
        raise DemoFailure("load_wallet did not open the wallet")
    detail("wallet loaded; it subscribes to its addresses at the server")
    detail("$ vantorel-ltc getunusedaddress")
    address = wallet.text("getunusedaddress")
    if not address:
        raise DemoFailure("getunusedaddress gave no address")
    detail("receiving address: %s" % address)

    step(5, total, "The node pays %s to the wallet and mines a block" % coins(PAYMENT))
    txid = node.rpc("sendtoaddress", address, str(PAYMENT), wallet="miner")
    detail("payment sent by the node: txid %s" % txid)
    node.rpc("generatetoaddress", 1, miner)
    height = node.rpc("getblockcount")
    detail("mined block %d holding it" % height)

    step(6, total, "Waiting until the wallet shows the payment confirmed and SPV-verified")
    detail("$ vantorel-ltc getbalance")

    def balance_is(expected):
        def probe():
            b = wallet.json("getbalance")
            return b if b == expected else Pending(b)
        return probe

    balance = poll_until("the confirmed balance", SYNC_LIMIT, balance_is({"confirmed": str(PAYMENT)}))
    detail("balance: %s" % json.dumps(balance, sort_keys=True))
    confirmations = wait_verified(wallet, txid, available)
    detail("SPV check passed: the wallet fetched the Merkle branch of %s from the server and checked" % txid[:16])
    detail("it against block %d of its own header chain; the payment counts %d confirmation(s)"
           % (height, confirmations))

    if not {"payto", "broadcast"} <= available:
        say()
        say("This build has no payto/broadcast commands yet: the demo ends after the confirmed payment.")
        return
    step(7, total, "Paying %s back to the node" % coins(PAYBACK))
    back_address = node.rpc("getnewaddress", "", "bech32", wallet="miner")
    detail("$ vantorel-ltc payto %s %s" % (back_address, PAYBACK))
    raw = wallet.text("payto", back_address, str(PAYBACK))
    accepted = node.rpc("testmempoolaccept", [raw])[0]
    if not accepted.get("allowed"):
        raise DemoFailure("the node refuses the wallet's transaction: %s" % accepted.get("reject-reason"))
    detail("signed transaction of %d bytes; the node's testmempoolaccept allows it" % (len(raw) // 2))
    detail("$ vantorel-ltc broadcast <that transaction>")
    back_txid = wallet.text("broadcast", raw)
    if back_txid != accepted["txid"]:
        raise DemoFailure("broadcast answered %s, the node computed %s" % (back_txid, accepted["txid"]))
    entry = node.rpc("getmempoolentry", back_txid)
    fee = Decimal(entry["fees"]["base"])
    detail("broadcast: txid %s, in the node's mempool, fee %s" % (back_txid, coins(fee)))
    node.rpc("generatetoaddress", 1, miner)
    back_height = node.rpc("getblockcount")
    detail("mined block %d holding it" % back_height)

    expected = PAYMENT - PAYBACK - fee
    balance = poll_until("the balance after paying back", SYNC_LIMIT,
                         balance_is({"confirmed": format(expected.normalize(), "f")}))
    detail("$ vantorel-ltc getbalance")
    detail("balance: %s  (= %s - %s - fee %s)" % (json.dumps(balance, sort_keys=True), PAYMENT, PAYBACK,
                                                  format(fee.normalize(), "f")))
    back_confirmations = wait_verified(wallet, back_txid, available)
    detail("the payment back is proved by its Merkle branch too: %d confirmation(s)" % back_confirmations)

    step(8, total, "The wallet's history and the node's view of the payment back")
    if "onchain_history" in available:
        detail("$ vantorel-ltc onchain_history")
        items = show_history(wallet.json("onchain_history"))
        by_txid = {i.get("txid"): i for i in items if isinstance(i, dict)}
        # The wallet's figures are the node's: what it was paid, and what it
        # paid back with the fee the node's mempool reported.
        for which, expected_value, expected_height in ((txid, PAYMENT, height),
                                                       (back_txid, -(PAYBACK + fee), back_height)):
            item = by_txid.get(which)
            if item is None:
                raise DemoFailure("onchain_history lacks %s" % which)
            if Decimal(str(item.get("bc_value"))) != expected_value or item.get("height") != expected_height:
                raise DemoFailure("onchain_history shows %s at height %s for %s; the node: %s at height %d"
                                  % (item.get("bc_value"), item.get("height"), which, expected_value,
                                     expected_height))
        detail("amounts and heights agree with the node's")
    else:
        detail("(this build has no onchain_history command yet)")
    node_tx = node.rpc("gettransaction", back_txid, wallet="miner")
    received = [d for d in node_tx.get("details", []) if d.get("category") == "receive"
                and d.get("address") == back_address]
    if not received or Decimal(received[0]["amount"]) != PAYBACK:
        raise DemoFailure("the node does not see %s received: %s" % (coins(PAYBACK), node_tx.get("details")))
    if node_tx.get("blockheight") != back_height:
        raise DemoFailure("the node has the payment back in block %s, not %d" % (node_tx.get("blockheight"),
                                                                              back_height))
    detail("node: %s received at %s, %d confirmation(s), block %s"
           % (coins(received[0]["amount"]), back_address, node_tx["confirmations"], node_tx.get("blockheight")))

    if not lightning:
        say()
        say("This build has no Lightning commands yet: the demo ends here.")
        return
    run_lightning(args, workdir, started, node, miner, wallet, server_string, total)


# The commands the Lightning part uses.
LIGHTNING_COMMANDS = {"open_channel", "list_channels", "add_lightning_request", "lnpay", "close_channel",
                      "lightning_history", "nodeid"}


def run_lightning(args, workdir, started, node, miner, alice, server_string, total):
    """Alice (the wallet above) opens a channel to Bob, a second daemon,
    pays his Lightning invoice over it and closes it again."""
    bob = Vantorel(args.binary, workdir, "bob")
    started.insert(0, bob)  # stopped first

    step(9, total, "Starting a second wallet daemon, Bob, who listens for Lightning peers on loopback")
    port = free_port()
    listen = "127.0.0.1:%d" % port
    detail("every command for Bob runs as: vantorel-ltc --regtest -D %s <command>" % bob.datadir)
    detail("$ vantorel-ltc setconfig lightning_listen %s" % listen)
    detail("$ vantorel-ltc daemon -d --server %s --oneserver" % server_string)
    pid = bob.start_daemon(server_string, [("lightning_listen", listen)])
    detail("Bob's daemon started (PID %d)" % pid)
    bob.json("create")
    if bob.text("load_wallet") != "true":
        raise DemoFailure("load_wallet did not open Bob's wallet")
    detail("$ vantorel-ltc nodeid")
    bob_node = bob.text("nodeid")
    if "@" not in bob_node:
        raise DemoFailure("Bob's nodeid names no address to connect to: %r" % bob_node)
    detail("Bob's Lightning node: %s" % bob_node)

    step(10, total, "The first wallet (Alice) opens a channel of %s to Bob" % coins(CHANNEL))
    detail("$ vantorel-ltc open_channel %s %s" % (bob_node, CHANNEL))
    point = alice.text("open_channel", bob_node, str(CHANNEL))
    funding_txid = point.split(":")[0]
    detail("channel point %s (funding transaction and output)" % point)
    poll_until("the funding transaction in the node's mempool", SYNC_LIMIT,
               lambda: funding_txid in node.rpc("getrawmempool"))
    node.rpc("generatetoaddress", 3, miner)
    detail("funding transaction sent by Alice's wallet; the node mined 3 blocks over it")

    def channel_of(wallet):
        for c in wallet.json("list_channels"):
            if c.get("channel_point") == point:
                return c
        return None

    def both_open():
        seen = [channel_of(w) for w in (alice, bob)]
        states = [c.get("state") if c else None for c in seen]
        return seen if states == ["OPEN", "OPEN"] else Pending(states)

    a_chan, b_chan = poll_until("the channel to be open on both sides", SYNC_LIMIT, both_open)
    detail("$ vantorel-ltc list_channels")
    detail("Alice: state %s, short channel id %s, can send %s, can receive %s"
           % (a_chan["state"], a_chan.get("short_channel_id"), sats(a_chan["local_balance"]),
              sats(a_chan["remote_balance"])))
    detail("Bob:   state %s, can send %s, can receive %s"
           % (b_chan["state"], sats(b_chan["local_balance"]), sats(b_chan["remote_balance"])))

    step(11, total, "Bob asks for %s over Lightning and Alice pays his invoice" % coins(INVOICE))
    detail('$ vantorel-ltc add_lightning_request %s --memo "demo coffee"' % INVOICE)
    request = bob.json("add_lightning_request", str(INVOICE), "--memo", "demo coffee")
    invoice = request.get("lightning_invoice") or request.get("invoice")
    if not invoice:
        raise DemoFailure("add_lightning_request gave no invoice: %s" % json.dumps(request, default=str))
    detail("invoice: %s..." % invoice[:60])
    detail("$ vantorel-ltc lnpay <that invoice>")
    paid = alice.json("lnpay", invoice)
    if paid.get("success") is not True:
        raise DemoFailure("the payment failed: %s" % json.dumps(paid, default=str))
    detail("paid: payment hash %s..., preimage %s..." % (paid["payment_hash"][:16], str(paid.get("preimage"))[:16]))

    def settled():
        a, b = channel_of(alice), channel_of(bob)
        moved = b is not None and Decimal(b["local_balance"]) == INVOICE * 100000000
        quiet = a is not None and a.get("local_unsettled_sent") == 0 and b.get("remote_unsettled_sent") == 0
        return (a, b) if moved and quiet else Pending((a, b))

    a_chan, b_chan = poll_until("Bob's side of the channel to hold the payment", SYNC_LIMIT, settled)
    detail("Alice can now send %s, Bob %s" % (sats(a_chan["local_balance"]), sats(b_chan["local_balance"])))
    for who, wallet, direction in (("Alice", alice, "sent"), ("Bob", bob, "received")):
        items = [i for i in wallet.json("lightning_history") if i.get("payment_hash") == paid["payment_hash"]]
        if len(items) != 1 or items[0].get("direction") != direction:
            raise DemoFailure("%s's lightning_history does not show the payment %s once: %s"
                              % (who, direction, json.dumps(items, default=str)))
        detail("%s's lightning_history: %s %s msat, \"%s\"" % (who, direction, items[0].get("amount_msat"),
                                                               items[0].get("label", "")))

    step(12, total, "Alice closes the channel; the coins go back on chain")
    alice_before = wallet_confirmed(alice)
    detail("$ vantorel-ltc close_channel %s" % point)
    closing = alice.text("close_channel", point)
    poll_until("the closing transaction in the node's mempool", SYNC_LIMIT,
               lambda: closing in node.rpc("getrawmempool"))
    node.rpc("generatetoaddress", 1, miner)
    detail("closing transaction %s, mined" % closing)
    closing_tx = node.rpc("getrawtransaction", closing, True)
    outputs = {}
    for out in closing_tx["vout"]:
        spk = out["scriptPubKey"]
        address = spk.get("address") or (spk.get("addresses") or [None])[0]
        for who, wallet in (("Alice", alice), ("Bob", bob)):
            if address and wallet.text("ismine", address) == "true":
                outputs[who] = outputs.get(who, Decimal(0)) + Decimal(out["value"])
    if outputs.get("Bob") != INVOICE:
        raise DemoFailure("the closing transaction pays Bob %s, not %s" % (outputs.get("Bob"), INVOICE))
    bob_balance = poll_until("Bob's confirmed on-chain balance", SYNC_LIMIT,
                             lambda: wallet_confirmed(bob) == INVOICE or Pending(wallet_confirmed(bob)))
    alice_after = poll_until("Alice's confirmed on-chain balance", SYNC_LIMIT,
                             lambda: (wallet_confirmed(alice) == alice_before + outputs.get("Alice", 0)
                                      and wallet_confirmed(alice)) or Pending(wallet_confirmed(alice)))
    detail("$ vantorel-ltc getbalance   (each wallet)")
    detail("Bob's on-chain balance: %s, the invoice he was paid" % coins(INVOICE if bob_balance else 0))
    detail("Alice's on-chain balance: %s (her side of the channel less the closing fee came back)"
           % coins(alice_after))


def sats(value):
    """Base units as coins."""
    return coins(Decimal(value) / 100000000)


def wallet_confirmed(wallet):
    """The confirmed on-chain balance; None while anything is unconfirmed."""
    balance = wallet.json("getbalance")
    if "unconfirmed" in balance or "unmatured" in balance:
        return None
    return Decimal(balance.get("confirmed", "0"))


def wait_verified(wallet, txid, available):
    """Waits until the wallet has proved the transaction by its Merkle
    branch; its number of confirmations."""
    if "get_tx_status" in available:
        def probe():
            # "Transaction not in wallet." until the wallet has fetched it.
            r = wallet.run("get_tx_status", txid, check=False)
            try:
                status = json.loads(r.stdout) if r.returncode == 0 else None
            except ValueError:
                status = None
            n = status.get("confirmations") if isinstance(status, dict) else None
            return n if isinstance(n, int) and n > 0 else Pending((r.stdout + r.stderr).strip())
        detail("$ vantorel-ltc get_tx_status %s" % txid)
        return poll_until("the SPV proof of %s" % txid, SYNC_LIMIT, probe)

    # Without get_tx_status: the wallet's own table of proved transactions.
    def probe_table():
        verified = wallet.json("get", "verified_tx3")
        return verified[txid] if isinstance(verified, dict) and txid in verified else Pending(verified)
    detail("$ vantorel-ltc get verified_tx3")
    record = poll_until("the SPV proof of %s" % txid, SYNC_LIMIT, probe_table)
    return 1 if record else 0


def show_logs(started):
    """The tails of the logs, to see why a step failed."""
    for thing in started:
        tail = thing.log_tail() if not isinstance(thing, Node) else thing.output_tail()
        if tail.strip():
            say("----- %s log (end) -----" % type(thing).__name__)
            say(tail.rstrip())
    if started:
        say("----- end of logs -----")


def stop_everything(started):
    """Stops what runs, last started first; never raises."""
    for thing in started:
        name = type(thing).__name__
        try:
            if isinstance(thing, Vantorel):
                if thing.daemon_pid is not None:
                    thing.stop_daemon()
                    say("      daemon stopped")
            else:
                was_running = thing.proc is not None and thing.proc.poll() is None
                thing.stop()
                if was_running:
                    say("      %s stopped" % ("wallet server" if name == "WalletServer" else "litecoind"))
        except Exception as e:  # keep going: the others must stop too
            say("      could not stop %s cleanly: %s" % (name, e))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True, help="the vantorel-ltc program to run")
    parser.add_argument("--litecoind", default=shutil.which("litecoind") or "/usr/bin/litecoind",
                        help="the litecoind program (default: from PATH)")
    parser.add_argument("--python", default=sys.executable, help="python3 for the wallet server")
    args = parser.parse_args(argv)
    args.binary = os.path.abspath(args.binary)

    for what, path in (("vantorel-ltc", args.binary), ("litecoind", args.litecoind)):
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            say("Cannot run the demo: %s not found at %s" % (what, path))
            return 1

    def on_signal(signum, frame):
        raise Interrupted(signum)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    become_subreaper()

    say("Vantorel-LTC demo: a wallet on a private regtest chain, everything on this machine.")
    workdir = tempfile.mkdtemp(prefix="vantorel-demo-")
    say("Working directory (removed at the end): %s" % workdir)
    started = []
    status = 0
    try:
        run_demo(args, workdir, started)
    except Interrupted as e:
        say()
        say("Interrupted (%s): stopping everything." % e)
        status = 128 + e.signum
    except DemoFailure as e:
        say()
        say("FAILED: %s" % e)
        show_logs(started)
        status = 1
    except Exception as e:  # an unexpected fault is a failed demo, not a traceback left running
        say()
        say("FAILED: %s: %s" % (type(e).__name__, e))
        show_logs(started)
        status = 1
    finally:
        # Further signals must not cut the clean-up short; every wait in it
        # is bounded.
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        say()
        say("Stopping everything")
        stop_everything(started)
        shutil.rmtree(workdir, ignore_errors=True)
        if os.path.exists(workdir):
            say("      could not remove %s" % workdir)
            status = status or 1
        else:
            say("      removed %s" % workdir)
    if status == 0:
        say()
        say("Demo finished: every step passed and nothing is left running.")
    return status


if __name__ == "__main__":
    sys.exit(main())
