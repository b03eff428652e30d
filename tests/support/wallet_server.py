#!/usr/bin/env python3
"""A wallet server for tests, serving the wallet-server protocol 1.4 from a
Litecoin node.

The server keeps its own index of the node's chain and mempool (histories,
unspent outputs and statuses of script hashes, block transaction lists for
Merkle branches) and follows the node by polling it a few times per second.
It speaks newline-delimited JSON-RPC 2.0 over plain TCP and, when given a
certificate and key, over TLS, on loopback.

For tests it can be told to misbehave through a separate control port that
takes one JSON object per line and a secret token; the wallet-protocol ports
never accept control commands.  See CONTROL_HELP below (or --help).

Only the Python standard library is used.
"""

import argparse
import asyncio
import base64
import hashlib
import http.client
import json
import os
import secrets
import signal
import ssl
import sys
import threading
import time
import urllib.parse
from decimal import Decimal, InvalidOperation

PROTOCOL_VERSION = "1.4"
SERVER_SOFTWARE = "vantorel-test-server 1.0"
MAX_HEADERS_PER_REPLY = 2016
# Longest request line accepted from a client; a longer one ends the session.
MAX_REQUEST_LINE = 1_000_000
# Default size of the result of an "oversized" reply: the whole line is then
# longer than 1,000,000 bytes.
OVERSIZED_BYTES = 1_000_100
COIN = 100_000_000

# JSON-RPC error codes of the replies.
JSONRPC_PARSE_ERROR = -32700
JSONRPC_INVALID_REQUEST = -32600
JSONRPC_METHOD_NOT_FOUND = -32601
JSONRPC_INVALID_PARAMS = -32602
BAD_REQUEST = 1      # a well-formed request the server cannot answer
DAEMON_ERROR = 2     # the node refused or failed

CONTROL_HELP = """\
control channel (127.0.0.1:<control port>, one JSON object per line):
  request:  {"token": "<token>", "command": "<name>", "args": {...}}
  reply:    {"ok": true, "result": ...} or {"ok": false, "error": "<text>"}
commands:
  ping                      -> "pong"
  status                    -> {"height", "tip", "mempool": [txids], "updates",
                                "tcp_port", "ssl_port"}
  wait_synced {timeout}     -> status, once the index has the node's tip and
                                mempool (error after timeout seconds, default 30)
  sessions                  -> [{"id", "protocol", "peer_port", "requests",
                                "scripthashes", "headers", "client"}]
  history {scripthash}      -> {"history": [...], "status": ...} as served
  misbehave {mode, scope, ...} -> {"rule": id}
      scope: "all" (default; every session, present and future),
             "next" (the next `count` new sessions, default 1),
             "session" (with "session": id or "peer_port": port)
      "method": limits a rule to one method (where it applies to requests)
      "times": how many times the rule fires before it is dropped (default
               unlimited)
      modes:
        wrong_version  {"version": "1.3"}  server.version answers another
                       protocol version
        garbage        {"text": ...}       the reply is replaced by a line that
                       is not JSON
        no_reply                           the request is never answered
        delay          {"seconds": 1.0}    the reply comes after a delay
        close_after    {"requests": N}     the first N requests are answered,
                       then the connection is closed
        bad_merkle                         get_merkle (and id_from_pos with a
                       branch) give a wrong branch
        fake_chain     {"height": H, "field": "nonce", "relink": true,
                        "extend": 0}
                       headers from height H on have a modified field
                       (nonce, timestamp, bits, version or merkle_root); with
                       relink each later header points at the modified one
                       (a coherent other branch), else the chain does not
                       link; extend adds that many made-up headers above
                       the node's tip
        oversized      {"bytes": 1000100}  the reply is one line longer than
                       1,000,000 bytes
        error          {"code": 1, "message": "..."}  the request is answered
                       with that JSON-RPC error
        wrong_tx                           blockchain.transaction.get answers
                       with another transaction (the tip's coinbase)
  clear {rule}              -> drops one rule, or every rule without "rule"
  disconnect {session}      -> closes one session, or all without "session"
  send {session | peer_port, message | line}
                            -> sends one JSON message (or a raw line) to that
                               session, or to all without a session
  set_fees {estimatefee, relayfee, histogram}
                            -> fixed fee answers instead of the node's:
                               estimatefee: {"<blocks>": "<coins per kB>"} or
                               "<coins per kB>" for every target;
                               relayfee: "<coins per kB>";
                               histogram: [["<rate>", size], ...];
                               numbers as decimal text (exact); null resets
  poll                      -> polls the node at once; the new status
  flood {session | peer_port, kind, count, scripthash}
                            -> sends `count` messages nobody asked for to that
                               session, as fast as it reads them; kinds:
                               status (scripthash notifications with new
                               statuses each), same_tip (the served tip again
                               and again), junk_headers (header notifications
                               above the tip that link to nothing),
                               stale_replies (replies with ids no request
                               has); -> {"sent": n}
"""

MISBEHAVIOUR_MODES = ("wrong_version", "garbage", "no_reply", "delay", "close_after",
                      "bad_merkle", "fake_chain", "oversized", "error", "wrong_tx")


# ---------------------------------------------------------------------------
# JSON writing with exact decimals

def to_json(value):
    """JSON text of a value; Decimal numbers are written exactly as JSON
    numbers, binary floats are refused."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, Decimal):
        if not value.is_finite():
            raise ValueError("not a finite number")
        text = format(value, "f")
        return text
    if isinstance(value, float):
        raise TypeError("binary floating point is never written")
    if isinstance(value, str):
        return json.dumps(value)
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(to_json(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(str(k)) + ":" + to_json(v) for k, v in value.items()) + "}"
    raise TypeError("cannot write %r as JSON" % type(value))


def parse_json(text):
    return json.loads(text, parse_float=Decimal)


def decimal_text(value, what):
    """A decimal given as text (or an integer) by the control channel."""
    if isinstance(value, bool) or not isinstance(value, (str, int, Decimal)):
        raise ValueError("%s must be a decimal text" % what)
    try:
        d = Decimal(value)
    except InvalidOperation:
        raise ValueError("%s is not a decimal: %r" % (what, value)) from None
    if not d.is_finite():
        raise ValueError("%s is not a finite decimal" % what)
    return d


# ---------------------------------------------------------------------------
# Hashes and block data

def sha256(data):
    return hashlib.sha256(data).digest()


def double_sha256(data):
    return sha256(sha256(data))


def script_hash(script_hex):
    return sha256(bytes.fromhex(script_hex))[::-1].hex()


def header_hash(header_hex):
    return double_sha256(bytes.fromhex(header_hex))[::-1].hex()


def status_of(history):
    """The status hash of a history of (tx_hash, height) pairs; None when
    empty."""
    if not history:
        return None
    text = "".join("%s:%d:" % (tx_hash, height) for tx_hash, height in history)
    return hashlib.sha256(text.encode("ascii")).hexdigest()


def merkle_branch(txids, pos):
    """The Merkle branch (display-order hashes) of the transaction at `pos`
    among a block's transaction ids."""
    level = [bytes.fromhex(t)[::-1] for t in txids]
    branch = []
    index = pos
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        branch.append(level[index ^ 1][::-1].hex())
        level = [double_sha256(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
        index >>= 1
    return branch


def to_satoshis(coins):
    return int((Decimal(coins) * COIN).to_integral_value())


def is_hash_hex(value):
    if not isinstance(value, str) or len(value) != 64:
        return False
    try:
        bytes.fromhex(value)
    except ValueError:
        return False
    return True


def is_nonneg_int(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


# ---------------------------------------------------------------------------
# The node's RPC interface

class NodeError(Exception):
    def __init__(self, method, code, message):
        super().__init__("%s: %s (code %s)" % (method, message, code))
        self.method = method
        self.code = code
        self.message = message


class NodeRpc:
    """Blocking JSON-RPC client of the node, one HTTP connection per thread."""

    def __init__(self, url, user, password, timeout=60):
        parsed = urllib.parse.urlsplit(url)
        if parsed.scheme not in ("http", ""):
            raise ValueError("the node's RPC URL must be http://host:port/")
        self.host = parsed.hostname or "127.0.0.1"
        self.port = parsed.port or 19443
        self.path = parsed.path or "/"
        self.timeout = timeout
        auth = ("%s:%s" % (user, password)).encode("utf-8")
        self.auth_header = "Basic " + base64.b64encode(auth).decode("ascii")
        self.local = threading.local()
        self.next_id = 0
        self.id_lock = threading.Lock()

    def _connection(self):
        conn = getattr(self.local, "conn", None)
        if conn is None:
            conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
            self.local.conn = conn
        return conn

    def _post(self, body):
        for attempt in (0, 1):
            conn = self._connection()
            try:
                conn.request("POST", self.path, body=body,
                             headers={"Authorization": self.auth_header,
                                      "Content-Type": "application/json"})
                response = conn.getresponse()
                data = response.read()
                return response.status, data
            except (http.client.HTTPException, OSError):
                conn.close()
                self.local.conn = None
                if attempt:
                    raise

    def _id(self):
        with self.id_lock:
            self.next_id += 1
            return self.next_id

    def call(self, method, *params):
        body = to_json({"jsonrpc": "1.0", "id": self._id(), "method": method, "params": list(params)})
        status, data = self._post(body.encode("utf-8"))
        try:
            reply = parse_json(data.decode("utf-8"))
        except ValueError:
            raise NodeError(method, status, "not a JSON-RPC reply (HTTP %d)" % status) from None
        if not isinstance(reply, dict):
            raise NodeError(method, status, "not a JSON-RPC reply (HTTP %d)" % status)
        error = reply.get("error")
        if error:
            raise NodeError(method, error.get("code"), error.get("message", ""))
        return reply.get("result")

    def batch(self, method, param_lists):
        """One batch of calls of the same method; the results in order.  An
        error in any of them raises NodeError."""
        if not param_lists:
            return []
        ids = [self._id() for _ in param_lists]
        body = to_json([{"jsonrpc": "1.0", "id": i, "method": method, "params": list(p)}
                        for i, p in zip(ids, param_lists)])
        status, data = self._post(body.encode("utf-8"))
        try:
            replies = parse_json(data.decode("utf-8"))
        except ValueError:
            raise NodeError(method, status, "not a JSON-RPC reply (HTTP %d)" % status) from None
        if not isinstance(replies, list):
            if isinstance(replies, dict) and replies.get("error"):
                e = replies["error"]
                raise NodeError(method, e.get("code"), e.get("message", ""))
            raise NodeError(method, status, "not a JSON-RPC batch reply")
        by_id = {r.get("id"): r for r in replies if isinstance(r, dict)}
        out = []
        for i in ids:
            r = by_id.get(i)
            if r is None:
                raise NodeError(method, None, "reply missing from batch")
            if r.get("error"):
                e = r["error"]
                raise NodeError(method, e.get("code"), e.get("message", ""))
            out.append(r.get("result"))
        return out

    def try_batch(self, method, param_lists):
        """Like batch, but an error gives None in its place."""
        if not param_lists:
            return []
        ids = [self._id() for _ in param_lists]
        body = to_json([{"jsonrpc": "1.0", "id": i, "method": method, "params": list(p)}
                        for i, p in zip(ids, param_lists)])
        status, data = self._post(body.encode("utf-8"))
        replies = parse_json(data.decode("utf-8"))
        if not isinstance(replies, list):
            raise NodeError(method, status, "not a JSON-RPC batch reply")
        by_id = {r.get("id"): r for r in replies if isinstance(r, dict)}
        return [None if (by_id.get(i) is None or by_id[i].get("error")) else by_id[i].get("result")
                for i in ids]


# ---------------------------------------------------------------------------
# Index of the chain and mempool

class BlockData:
    """What the index keeps of one block."""
    __slots__ = ("hash", "prev", "header", "txids", "txs")

    def __init__(self, block, header_hex):
        self.hash = block["hash"]
        self.prev = block.get("previousblockhash")
        self.header = header_hex
        self.txids = []
        self.txs = []       # (txid, [prevouts], [(n, script hex, value)])
        for tx in block["tx"]:
            txid = tx["txid"]
            self.txids.append(txid)
            self.txs.append(parse_tx(tx))


def parse_tx(tx):
    prevouts = [(i["txid"], i["vout"]) for i in tx.get("vin", []) if "txid" in i and "vout" in i]
    outputs = []
    for o in tx.get("vout", []):
        spk = o.get("scriptPubKey", {})
        script = spk.get("hex")
        if script is None:
            continue
        outputs.append((o["n"], script, to_satoshis(o["value"])))
    return (tx["txid"], prevouts, outputs)


class MempoolTx:
    __slots__ = ("txid", "prevouts", "outputs", "fee", "vsize")

    def __init__(self, parsed, fee, vsize):
        self.txid, self.prevouts, self.outputs = parsed
        self.fee = fee
        self.vsize = vsize


class Index:
    """The node's chain and mempool as the server serves them."""

    def __init__(self):
        self.hashes = []        # block hash by height
        self.headers = []       # header hex by height
        self.block_txids = []   # txids by height, block order
        self.undo = []          # per height: (spent [(op, utxo)], created [op], touched [sh])
        self.tx_height = {}     # confirmed txid -> height
        self.history = {}       # sh -> [(tx_hash, height)] in block order
        self.utxos = {}         # (txid, n) -> (sh, value, height)
        self.utxos_by_sh = {}   # sh -> set of (txid, n) unspent
        self.mempool = {}       # txid -> MempoolTx
        self.mempool_by_sh = {}  # sh -> set of txids
        self.mempool_spent = {}  # (txid, n) -> spending mempool txid
        self.updates = 0

    @property
    def height(self):
        return len(self.hashes) - 1

    @property
    def tip(self):
        return self.hashes[-1] if self.hashes else None

    def apply_block(self, data):
        height = len(self.hashes)
        spent, created, touched_all = [], [], []
        for txid, prevouts, outputs in data.txs:
            touched = []
            for op in prevouts:
                entry = self.utxos.pop(op, None)
                if entry is not None:
                    self._drop_utxo_of(entry[0], op)
                    spent.append((op, entry))
                    if entry[0] not in touched:
                        touched.append(entry[0])
            for n, script, value in outputs:
                sh = script_hash(script)
                if not script.startswith("6a"):  # OP_RETURN outputs are never spendable
                    self.utxos[(txid, n)] = (sh, value, height)
                    self.utxos_by_sh.setdefault(sh, set()).add((txid, n))
                    created.append((txid, n))
                if sh not in touched:
                    touched.append(sh)
            for sh in touched:
                self.history.setdefault(sh, []).append((txid, height))
                touched_all.append(sh)
            self.tx_height[txid] = height
        self.hashes.append(data.hash)
        self.headers.append(data.header)
        self.block_txids.append(data.txids)
        self.undo.append((spent, created, touched_all))

    def _drop_utxo_of(self, sh, op):
        ops = self.utxos_by_sh.get(sh)
        if ops is not None:
            ops.discard(op)
            if not ops:
                del self.utxos_by_sh[sh]

    def undo_block(self):
        height = self.height
        spent, created, touched = self.undo.pop()
        for sh in reversed(touched):
            hist = self.history[sh]
            hist.pop()
            if not hist:
                del self.history[sh]
        for op in created:
            entry = self.utxos.pop(op, None)
            if entry is not None:
                self._drop_utxo_of(entry[0], op)
        for op, entry in reversed(spent):
            self.utxos[op] = entry
            self.utxos_by_sh.setdefault(entry[0], set()).add(op)
        for txid in self.block_txids.pop():
            if self.tx_height.get(txid) == height:
                del self.tx_height[txid]
        self.hashes.pop()
        self.headers.pop()

    def set_mempool(self, mempool):
        self.mempool = mempool
        by_sh, spent = {}, {}
        outputs = {}
        for tx in mempool.values():
            for n, script, value in tx.outputs:
                outputs[(tx.txid, n)] = script_hash(script)
        for tx in mempool.values():
            shs = set()
            for n, script, value in tx.outputs:
                shs.add(script_hash(script))
            for op in tx.prevouts:
                spent[op] = tx.txid
                entry = self.utxos.get(op)
                if entry is not None:
                    shs.add(entry[0])
                elif op in outputs:
                    shs.add(outputs[op])
            for sh in shs:
                by_sh.setdefault(sh, set()).add(tx.txid)
        self.mempool_by_sh = by_sh
        self.mempool_spent = spent

    def mempool_height(self, tx):
        """0 when every input's transaction is confirmed, else -1."""
        return -1 if any(op[0] in self.mempool for op in tx.prevouts) else 0

    def get_history(self, sh):
        """[(tx_hash, height, fee or None)]: confirmed in block order, then the
        mempool (height 0 before -1, each by tx_hash)."""
        items = [(tx_hash, height, None) for tx_hash, height in self.history.get(sh, ())]
        pending = []
        for txid in self.mempool_by_sh.get(sh, ()):
            tx = self.mempool[txid]
            pending.append((txid, self.mempool_height(tx), tx.fee))
        pending.sort(key=lambda item: (-item[1], item[0]))
        return items + pending

    def status(self, sh):
        return status_of([(t, h) for t, h, _ in self.get_history(sh)])

    def unspent(self, sh):
        """Unspent outputs [(tx_hash, tx_pos, height, value)]: confirmed ones
        not spent in the mempool (by height, tx_hash, tx_pos), then mempool
        outputs not spent in the mempool (height 0)."""
        out = []
        for op in self.utxos_by_sh.get(sh, ()):
            if op not in self.mempool_spent:
                _, value, height = self.utxos[op]
                out.append((op[0], op[1], height, value))
        out.sort(key=lambda u: (u[2], u[0], u[1]))
        pending = []
        for txid in self.mempool_by_sh.get(sh, ()):
            tx = self.mempool[txid]
            for n, script, value in tx.outputs:
                if (txid, n) not in self.mempool_spent and not script.startswith("6a") and script_hash(script) == sh:
                    pending.append((txid, n, 0, value))
        pending.sort()
        return out + pending


# ---------------------------------------------------------------------------
# Misbehaviour rules

class Rule:
    _next_id = 0

    def __init__(self, mode, args):
        if mode not in MISBEHAVIOUR_MODES:
            raise ValueError("unknown misbehaviour mode %r (known: %s)" % (mode, ", ".join(MISBEHAVIOUR_MODES)))
        Rule._next_id += 1
        self.id = Rule._next_id
        self.mode = mode
        self.method = args.get("method")
        if self.method is not None and not isinstance(self.method, str):
            raise ValueError("method must be a text")
        times = args.get("times")
        if times is not None and not is_nonneg_int(times):
            raise ValueError("times must be a non-negative integer")
        self.times = times
        self.version = args.get("version", "1.3")
        self.text = args.get("text", "this is not JSON {")
        if not isinstance(self.text, str) or "\n" in self.text:
            raise ValueError("text must be one line of text")
        seconds = args.get("seconds", 1.0)
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float, Decimal)) or not 0 <= seconds <= 3600:
            raise ValueError("seconds must be a number from 0 to 3600")
        self.seconds = float(seconds)
        self.requests = args.get("requests", 0)
        if not is_nonneg_int(self.requests):
            raise ValueError("requests must be a non-negative integer")
        self.bytes = args.get("bytes", OVERSIZED_BYTES)
        if not is_nonneg_int(self.bytes) or self.bytes > 64_000_000:
            raise ValueError("bytes must be a non-negative integer of at most 64000000")
        self.height = args.get("height", 1)
        if not is_nonneg_int(self.height):
            raise ValueError("height must be a non-negative integer")
        self.field = args.get("field", "nonce")
        if self.field not in ("version", "merkle_root", "timestamp", "bits", "nonce"):
            raise ValueError("field must be one of version, merkle_root, timestamp, bits, nonce")
        self.relink = bool(args.get("relink", True))
        self.extend = args.get("extend", 0)
        if not is_nonneg_int(self.extend) or self.extend > 10_000:
            raise ValueError("extend must be an integer from 0 to 10000")
        self.code = args.get("code", BAD_REQUEST)
        if isinstance(self.code, bool) or not isinstance(self.code, int):
            raise ValueError("code must be an integer")
        self.message = args.get("message", "error chosen by the test")
        if not isinstance(self.message, str):
            raise ValueError("message must be a text")
        self.memo = {}          # fake_chain: (real header, prev hash) -> (fake header, its hash)
        self.seen = {}          # close_after: session id -> requests received since the rule
        self.answered = {}      # close_after: session id -> requests answered since the rule

    def matches(self, method):
        return self.method is None or self.method == method

    def fire(self):
        """Counts one use; False when the rule is used up."""
        if self.times is None:
            return True
        if self.times <= 0:
            return False
        self.times -= 1
        return True

    def describe(self):
        return {"rule": self.id, "mode": self.mode, "method": self.method, "times": self.times}


def modify_header(header_hex, field, new_prev=None):
    raw = bytearray(bytes.fromhex(header_hex))
    if new_prev is not None:
        raw[4:36] = bytes.fromhex(new_prev)[::-1]
    offsets = {"version": 0, "merkle_root": 36, "timestamp": 68, "bits": 72, "nonce": 76}
    if field is not None:
        raw[offsets[field]] ^= 0x01
    return raw.hex()


# ---------------------------------------------------------------------------
# Sessions

class Session:
    _next_id = 0

    def __init__(self, server, reader, writer, protocol):
        Session._next_id += 1
        self.id = Session._next_id
        self.server = server
        self.reader = reader
        self.writer = writer
        self.protocol = protocol
        peer = writer.get_extra_info("peername")
        self.peer_port = peer[1] if peer else None
        self.requests = 0
        self.scripthashes = {}   # sh -> last status sent
        self.headers_subscribed = False
        self.last_tip = None     # (height, hex) last sent
        self.rules = []
        self.client = None
        self.version_done = False
        self.closing = False
        self.tasks = set()

    def send_line(self, text):
        if self.closing:
            return
        try:
            self.writer.write(text.encode("utf-8") + b"\n")
        except (ConnectionError, RuntimeError):
            self.close()

    def send(self, message):
        self.send_line(to_json(message))

    def notify(self, method, params):
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    def close(self):
        if self.closing:
            return
        self.closing = True
        try:
            self.writer.close()
        except Exception:
            pass

    def active_rules(self):
        return [r for r in self.server.global_rules + self.rules if r.times is None or r.times > 0]

    def rule(self, mode, method=None):
        """The first rule of the mode that applies (without counting it)."""
        for r in self.active_rules():
            if r.mode == mode and (method is None or r.matches(method)):
                return r
        return None


class RpcError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


# ---------------------------------------------------------------------------
# The server

class WalletServer:
    def __init__(self, args, node):
        self.args = args
        self.node = node
        self.index = Index()
        self.sessions = {}
        self.global_rules = []
        self.next_rules = []     # [rule, remaining sessions]
        self.fees = {"estimatefee": None, "relayfee": None, "histogram": None}
        self.tcp_port = None
        self.ssl_port = None
        self.control_port = None
        self.token = secrets.token_hex(16)
        self.poll_wakeup = None
        self.synced = None
        self.poll_lock = None
        self.genesis = None
        self.stopping = None
        self.last_poll_error = None
        self.frozen = False      # "freeze": the index stops following the node

    # -- following the node ------------------------------------------------

    def fetch_changes(self):
        """Runs on a worker thread: reads the node and returns (fork height,
        new blocks, mempool) for the loop to apply; None parts mean no change.
        Only reads the index, which only the loop changes, and only between
        fetches."""
        idx = self.index
        best = self.node.call("getbestblockhash")
        fork = None
        blocks = []
        if best != idx.tip:
            node_height = self.node.call("getblockcount")
            h = min(idx.height, node_height)
            # Walk down until our block at h is the node's block at h.
            while h >= 0:
                lo = max(0, h - 31)
                node_hashes = self.node.batch("getblockhash", [[i] for i in range(lo, h + 1)])
                found = None
                for i in range(h, lo - 1, -1):
                    if node_hashes[i - lo] == idx.hashes[i]:
                        found = i
                        break
                if found is not None:
                    h = found
                    break
                h = lo - 1
            fork = h
            prev = idx.hashes[fork] if fork >= 0 else None
            height = fork + 1
            while height <= node_height:
                top = min(node_height, height + 199)
                hashes = self.node.batch("getblockhash", [[i] for i in range(height, top + 1)])
                raw_blocks = self.node.batch("getblock", [[bh, 2] for bh in hashes])
                headers = self.node.batch("getblockheader", [[bh, False] for bh in hashes])
                stop = False
                for block, header_hex in zip(raw_blocks, headers):
                    if block.get("previousblockhash") != prev:
                        stop = True   # the chain changed under us; the next round sees it
                        break
                    blocks.append(BlockData(block, header_hex))
                    prev = block["hash"]
                if stop:
                    break
                height = top + 1
        txids = self.node.call("getrawmempool")
        known = idx.mempool
        new = [t for t in txids if t not in known]
        mempool = None
        if new or len(txids) != len(known) or blocks or fork is not None:
            entries = self.node.try_batch("getmempoolentry", [[t] for t in new])
            raws = self.node.try_batch("getrawtransaction", [[t, True] for t in new])
            mempool = {t: known[t] for t in txids if t in known}
            for t, entry, raw in zip(new, entries, raws):
                if entry is None or raw is None:
                    continue  # left the mempool meanwhile
                fees = entry.get("fees", {})
                fee = fees.get("base", entry.get("fee"))
                mempool[t] = MempoolTx(parse_tx(raw), to_satoshis(fee), entry.get("vsize", entry.get("size", 0)))
        # Publish the mempool only together with the tip it was read at.
        if blocks:
            expected_tip = blocks[-1].hash
        elif fork is not None:
            expected_tip = idx.hashes[fork] if fork >= 0 else None
        else:
            expected_tip = idx.tip
        if self.node.call("getbestblockhash") != expected_tip:
            mempool = None
        return fork, blocks, mempool

    def apply_changes(self, fork, blocks, mempool):
        idx = self.index
        changed = False
        if fork is not None:
            while idx.height > fork:
                idx.undo_block()
                changed = True
            for b in blocks:
                idx.apply_block(b)
                changed = True
        if mempool is None and changed:
            # The chain moved but the mempool read did not match it: keep the
            # old mempool without what is now confirmed, until the next round.
            mempool = {t: tx for t, tx in idx.mempool.items() if t not in idx.tx_height}
        if mempool is not None:
            idx.set_mempool(mempool)
            changed = True
        if changed:
            idx.updates += 1
            if idx.hashes and self.genesis is None:
                self.genesis = idx.hashes[0]
        return changed

    async def poll_once(self):
        async with self.poll_lock:
            if self.frozen:
                # The served chain and mempool stay as they are (a lagging
                # server); waiters are woken so they can see that.
                self.synced.set()
                self.synced = asyncio.Event()
                return
            fork, blocks, mempool = await asyncio.to_thread(self.fetch_changes)
            if self.apply_changes(fork, blocks, mempool):
                self.notify_all()
            self.synced.set()
            self.synced = asyncio.Event()

    async def follow_node(self):
        while True:
            try:
                await self.poll_once()
                self.last_poll_error = None
            except asyncio.CancelledError:
                raise
            except Exception as e:  # the node may be restarting; keep trying
                if str(e) != self.last_poll_error:
                    print("wallet_server: polling the node failed: %s" % e, file=sys.stderr, flush=True)
                self.last_poll_error = str(e)
            try:
                await asyncio.wait_for(self.poll_wakeup.wait(), self.args.poll_interval)
            except asyncio.TimeoutError:
                pass
            self.poll_wakeup.clear()

    # -- served headers ----------------------------------------------------

    def served_height(self, session):
        rule = session.rule("fake_chain") if session else None
        return self.index.height + (rule.extend if rule else 0)

    def served_headers(self, session, start, count):
        """The header hexes this session is served from a height on (only
        those up to the served tip)."""
        idx = self.index
        top = min(start + count - 1, self.served_height(session))
        if start < 0 or top < start:
            return []
        rule = session.rule("fake_chain") if session else None
        if rule is None or top < rule.height:
            return idx.headers[start:top + 1]
        # A fake branch from rule.height (or made-up headers above the
        # node's tip), computed upwards; each step is remembered per (real
        # header, fake predecessor), so a whole range costs one pass.
        begin = min(rule.height, idx.height + 1)
        prev_hash = idx.hashes[begin - 1] if begin > 0 else None
        out = idx.headers[start:begin] if start < begin else []
        for h in range(begin, top + 1):
            if h <= idx.height:
                real = idx.headers[h]
                link = prev_hash if (rule.relink and h > rule.height) else None
                key = (real, link)
                made = rule.memo.get(key)
                if made is None:
                    fake = modify_header(real, rule.field, link)
                    made = rule.memo[key] = (fake, header_hash(fake))
            else:
                last = idx.headers[idx.height] if idx.height >= 0 else "00" * 80
                k = h - idx.height
                raw = bytearray(bytes.fromhex(last))
                raw[4:36] = bytes.fromhex(prev_hash)[::-1] if prev_hash else bytes(32)
                raw[36:68] = sha256(b"made-up block %d" % h)
                ts = int.from_bytes(raw[68:72], "little") + 150 * k
                raw[68:72] = (ts & 0xffffffff).to_bytes(4, "little")
                raw[76:80] = k.to_bytes(4, "little")
                fake = raw.hex()
                made = (fake, header_hash(fake))
            if h >= start:
                out.append(made[0])
            prev_hash = made[1]
        return out

    def served_header(self, session, height):
        """The header hex this session is served at a height (None above the
        served tip)."""
        headers = self.served_headers(session, height, 1)
        return headers[0] if headers else None

    def served_tip(self, session):
        height = self.served_height(session)
        return {"height": height, "hex": self.served_header(session, height)}

    # -- notifications -----------------------------------------------------

    def notify_all(self):
        statuses = {}
        for session in list(self.sessions.values()):
            if session.closing:
                continue
            if session.headers_subscribed:
                tip = self.served_tip(session)
                key = (tip["height"], tip["hex"])
                if key != session.last_tip:
                    session.last_tip = key
                    session.notify("blockchain.headers.subscribe", [tip])
            for sh, last in list(session.scripthashes.items()):
                if sh not in statuses:
                    statuses[sh] = self.index.status(sh)
                status = served_status(self, session, sh, statuses[sh])
                if status != last:
                    session.scripthashes[sh] = status
                    session.notify("blockchain.scripthash.subscribe", [sh, status])

    # -- wallet-protocol sessions -------------------------------------------

    async def handle_client(self, reader, writer, protocol):
        session = Session(self, reader, writer, protocol)
        self.sessions[session.id] = session
        for entry in self.next_rules:
            if entry[1] > 0:
                session.rules.append(entry[0])
                entry[1] -= 1
        self.next_rules = [e for e in self.next_rules if e[1] > 0]
        try:
            while not session.closing:
                try:
                    line = await reader.readline()
                except (ValueError, asyncio.LimitOverrunError):
                    break  # a request line over the limit ends the session
                except (ConnectionError, ssl.SSLError, OSError):
                    break
                if not line:
                    break
                line = line.strip()
                if not line:
                    continue
                self.handle_line(session, line)
        finally:
            session.close()
            for task in list(session.tasks):
                task.cancel()
            self.sessions.pop(session.id, None)

    def handle_line(self, session, line):
        try:
            message = parse_json(line.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            session.send({"jsonrpc": "2.0", "error": {"code": JSONRPC_PARSE_ERROR, "message": "invalid JSON"},
                          "id": None})
            return
        if isinstance(message, list):
            if not message:
                session.send({"jsonrpc": "2.0", "error": {"code": JSONRPC_INVALID_REQUEST,
                                                          "message": "empty batch"}, "id": None})
                return
            self.spawn(session, self.handle_batch(session, message))
            return
        self.spawn(session, self.handle_message(session, message))

    def spawn(self, session, coro):
        task = asyncio.get_running_loop().create_task(coro)
        session.tasks.add(task)
        task.add_done_callback(session.tasks.discard)

    async def handle_batch(self, session, messages):
        replies = []
        for m in messages:
            reply = await self.answer(session, m)
            if reply is not None:
                replies.append(reply)
        if replies:
            session.send(replies)

    async def handle_message(self, session, message):
        if not isinstance(message, dict):
            session.send({"jsonrpc": "2.0", "error": {"code": JSONRPC_INVALID_REQUEST,
                                                      "message": "not a request object"}, "id": None})
            return
        if "method" not in message:
            return  # a reply or something else from the client: nothing to answer
        session.requests += 1
        method = message.get("method")
        close_rule = session.rule("close_after")
        if close_rule is not None:
            seen = close_rule.seen[session.id] = close_rule.seen.get(session.id, 0) + 1
            if seen > close_rule.requests:
                close_rule.fire()
                await self.flush_and_close(session)
                return
        if session.rule("no_reply", method) is not None:
            session.rule("no_reply", method).fire()
            return
        delay = session.rule("delay", method)
        if delay is not None and delay.fire():
            await asyncio.sleep(delay.seconds)
        reply = await self.answer(session, message)
        if reply is None or session.closing:
            return
        error = session.rule("error", method)
        if error is not None and error.fire():
            reply = {"jsonrpc": "2.0", "error": {"code": error.code, "message": error.message}, "id": reply.get("id")}
        garbage = session.rule("garbage", method)
        oversized = session.rule("oversized", method)
        if garbage is not None and garbage.fire():
            session.send_line(garbage.text)
        elif oversized is not None and oversized.fire():
            session.send({"jsonrpc": "2.0", "result": "x" * oversized.bytes, "id": reply.get("id")})
        else:
            session.send(reply)
        if close_rule is not None:
            done = close_rule.answered[session.id] = close_rule.answered.get(session.id, 0) + 1
            if done >= close_rule.requests:
                close_rule.fire()
                await self.flush_and_close(session)

    async def flush_and_close(self, session):
        try:
            await asyncio.wait_for(session.writer.drain(), 5)
        except Exception:
            pass
        session.close()

    async def answer(self, session, message):
        """The reply object to one request, or None for a notification."""
        if not isinstance(message, dict):
            return {"jsonrpc": "2.0", "error": {"code": JSONRPC_INVALID_REQUEST, "message": "not a request object"},
                    "id": None}
        has_id = "id" in message
        msg_id = message.get("id")
        method = message.get("method")
        params = message.get("params", [])
        try:
            if not isinstance(method, str):
                raise RpcError(JSONRPC_INVALID_REQUEST, "method must be a text")
            if not isinstance(params, (list, dict)):
                raise RpcError(JSONRPC_INVALID_PARAMS, "params must be an array or an object")
            handler = METHODS.get(method)
            if handler is None:
                raise RpcError(JSONRPC_METHOD_NOT_FOUND, "unknown method %r" % method)
            func, names, required = handler
            if isinstance(params, dict):
                unknown = set(params) - set(names)
                if unknown:
                    raise RpcError(JSONRPC_INVALID_PARAMS, "unknown parameters %s" % sorted(unknown))
                values = [params.get(n, _MISSING) for n in names]
            else:
                if len(params) > len(names):
                    raise RpcError(JSONRPC_INVALID_PARAMS, "%s takes at most %d parameters" % (method, len(names)))
                values = list(params) + [_MISSING] * (len(names) - len(params))
            if any(v is _MISSING for v in values[:required]):
                raise RpcError(JSONRPC_INVALID_PARAMS, "%s needs %d parameters" % (method, required))
            values = [v for v in values if v is not _MISSING]
            result = await func(self, session, *values)
        except RpcError as e:
            if not has_id:
                return None
            return {"jsonrpc": "2.0", "error": {"code": e.code, "message": e.message}, "id": msg_id}
        except NodeError as e:
            if not has_id:
                return None
            return {"jsonrpc": "2.0", "error": {"code": DAEMON_ERROR, "message": e.message}, "id": msg_id}
        except Exception as e:  # a fault of this server: still an error reply
            print("wallet_server: %s failed: %r" % (method, e), file=sys.stderr, flush=True)
            if not has_id:
                return None
            return {"jsonrpc": "2.0", "error": {"code": BAD_REQUEST, "message": "internal error"}, "id": msg_id}
        if not has_id:
            return None
        return {"jsonrpc": "2.0", "result": result, "id": msg_id}

    async def node_call(self, method, *params):
        return await asyncio.to_thread(self.node.call, method, *params)

    # -- the control channel -----------------------------------------------

    async def handle_control(self, reader, writer):
        try:
            while True:
                try:
                    line = await reader.readline()
                except (ValueError, ConnectionError, OSError):
                    break
                if not line:
                    break
                try:
                    request = parse_json(line.decode("utf-8"))
                    if not isinstance(request, dict):
                        raise ValueError("a request is a JSON object")
                    if not isinstance(request.get("token"), str) or \
                            not secrets.compare_digest(request["token"], self.token):
                        writer.write((to_json({"ok": False, "error": "bad token"}) + "\n").encode())
                        break
                    args = request.get("args") or {}
                    if not isinstance(args, dict):
                        raise ValueError("args must be an object")
                    result = await self.control(request.get("command"), args)
                    reply = {"ok": True, "result": result}
                except Exception as e:
                    reply = {"ok": False, "error": str(e) or type(e).__name__}
                writer.write((to_json(reply) + "\n").encode())
                await writer.drain()
        finally:
            writer.close()

    def status(self):
        idx = self.index
        return {"height": idx.height, "tip": idx.tip, "mempool": sorted(idx.mempool), "updates": idx.updates,
                "tcp_port": self.tcp_port, "ssl_port": self.ssl_port}

    def find_session(self, args):
        if "session" in args:
            s = self.sessions.get(args["session"])
        elif "peer_port" in args:
            s = next((x for x in self.sessions.values() if x.peer_port == args["peer_port"]), None)
        else:
            raise ValueError("give \"session\" or \"peer_port\"")
        if s is None:
            raise ValueError("no such session")
        return s

    async def control(self, command, args):
        if command == "ping":
            return "pong"
        if command == "status":
            return self.status()
        if command == "poll":
            await self.poll_once()
            return self.status()
        if command == "wait_synced":
            timeout = float(args.get("timeout", 30))
            deadline = time.monotonic() + timeout
            while True:
                best = await self.node_call("getbestblockhash")
                pool = set(await self.node_call("getrawmempool"))
                if self.index.tip == best and set(self.index.mempool) == pool:
                    return self.status()
                if time.monotonic() > deadline:
                    raise ValueError("index not in step with the node after %g s" % timeout)
                event = self.synced
                self.poll_wakeup.set()
                try:
                    await asyncio.wait_for(event.wait(), max(0.01, min(1.0, deadline - time.monotonic())))
                except asyncio.TimeoutError:
                    pass
        if command == "sessions":
            return [{"id": s.id, "protocol": s.protocol, "peer_port": s.peer_port, "requests": s.requests,
                     "scripthashes": sorted(s.scripthashes), "headers": s.headers_subscribed,
                     "client": s.client}
                    for s in self.sessions.values()]
        if command == "history":
            sh = args.get("scripthash")
            if not is_hash_hex(sh):
                raise ValueError("scripthash must be 64 hex digits")
            return {"history": history_reply(self.index, sh), "status": self.index.status(sh)}
        if command == "misbehave":
            rule = Rule(args.get("mode"), args)
            if rule.mode == "fake_payment":
                rule.fake = FakePayments(rule.id, args, self.index)
            scope = args.get("scope", "all")
            if scope == "all":
                self.global_rules.append(rule)
            elif scope == "next":
                count = args.get("count", 1)
                if not is_nonneg_int(count):
                    raise ValueError("count must be a non-negative integer")
                self.next_rules.append([rule, count])
            elif scope == "session":
                self.find_session(args).rules.append(rule)
            else:
                raise ValueError("scope must be all, next or session")
            self.notify_all()
            if rule.mode == "fake_payment":
                return {"rule": rule.id, "txids": list(rule.fake.raw), "height": rule.fake.height}
            return {"rule": rule.id}
        if command == "clear":
            rid = args.get("rule")
            keep = (lambda r: False) if rid is None else (lambda r: r.id != rid)
            self.global_rules = [r for r in self.global_rules if keep(r)]
            self.next_rules = [e for e in self.next_rules if keep(e[0])]
            for s in self.sessions.values():
                s.rules = [r for r in s.rules if keep(r)]
            self.notify_all()
            return True
        if command == "disconnect":
            targets = [self.find_session(args)] if args else list(self.sessions.values())
            for s in targets:
                s.close()
            return len(targets)
        if command == "send":
            if "message" in args:
                line = to_json(args["message"])
            elif isinstance(args.get("line"), str) and "\n" not in args["line"]:
                line = args["line"]
            else:
                raise ValueError("give \"message\" (JSON) or \"line\" (one line of text)")
            targets = [self.find_session(args)] if ("session" in args or "peer_port" in args) \
                else list(self.sessions.values())
            for s in targets:
                s.send_line(line)
            return len(targets)
        if command == "set_fees":
            self.set_fees(args)
            return True
        if command == "freeze":
            frozen = args.get("frozen", True)
            if not isinstance(frozen, bool):
                raise ValueError("frozen must be true or false")
            # Under the poll lock: a poll already under way may have read the
            # node after the caller's next step (new blocks) and must not
            # apply that once the freeze has been confirmed.
            async with self.poll_lock:
                self.frozen = frozen
            if not frozen:
                self.poll_wakeup.set()
            return self.status()
        if command == "flood":
            return await self.flood(args)
        raise ValueError("unknown control command %r" % (command,))

    # -- floods (misbehaviour: many messages nobody asked for) --------------

    async def flood(self, args):
        """Sends `count` messages of one kind to a session as fast as it
        reads them; returns how many were sent before the session closed."""
        session = self.find_session(args)
        kind = args.get("kind")
        count = args.get("count", 1000)
        if not is_nonneg_int(count) or count > 2_000_000:
            raise ValueError("count must be an integer from 0 to 2000000")
        sh = args.get("scripthash")
        if kind == "status":
            if not is_hash_hex(sh):
                raise ValueError("status floods need a scripthash (64 hex digits)")
            make = lambda i: {"jsonrpc": "2.0", "method": "blockchain.scripthash.subscribe",
                              "params": [sh, sha256(b"flood status %d" % i).hex()]}
        elif kind == "same_tip":
            tip = self.served_tip(session)
            make = lambda i: {"jsonrpc": "2.0", "method": "blockchain.headers.subscribe", "params": [tip]}
        elif kind == "junk_headers":
            base = self.served_height(session)

            def make(i):
                raw = bytearray(sha256(b"junk prev %d" % i) + sha256(b"junk merkle %d" % i))
                header = (bytes(4) + bytes(raw) + bytes(12)).hex()   # version, prev, merkle, time, bits, nonce
                return {"jsonrpc": "2.0", "method": "blockchain.headers.subscribe",
                        "params": [{"height": base + 1 + i, "hex": header}]}
        elif kind == "stale_replies":
            make = lambda i: {"jsonrpc": "2.0", "result": None, "id": 1_000_000_000 + i}
        else:
            raise ValueError("kind must be status, same_tip, junk_headers or stale_replies")
        sent = 0
        for i in range(count):
            if session.closing:
                break
            session.send(make(i))
            sent += 1
            if sent % 500 == 0:
                try:
                    await session.writer.drain()
                except (ConnectionError, RuntimeError, OSError):
                    break
                # Let the session answer what the client asks meanwhile.
                await asyncio.sleep(0)
        try:
            await session.writer.drain()
        except (ConnectionError, RuntimeError, OSError):
            pass
        return {"sent": sent}

    def set_fees(self, args):
        if "estimatefee" in args:
            v = args["estimatefee"]
            if v is None:
                self.fees["estimatefee"] = None
            elif isinstance(v, dict):
                table = {}
                for k, x in v.items():
                    if not str(k).isdigit():
                        raise ValueError("estimatefee targets are block counts")
                    table[int(k)] = decimal_text(x, "estimatefee")
                self.fees["estimatefee"] = table
            else:
                self.fees["estimatefee"] = decimal_text(v, "estimatefee")
        if "relayfee" in args:
            v = args["relayfee"]
            self.fees["relayfee"] = None if v is None else decimal_text(v, "relayfee")
        if "histogram" in args:
            v = args["histogram"]
            if v is None:
                self.fees["histogram"] = None
            else:
                if not isinstance(v, list) or not all(isinstance(p, list) and len(p) == 2 for p in v):
                    raise ValueError("histogram is a list of [rate, size] pairs")
                self.fees["histogram"] = [[decimal_text(r, "rate"), int(s)] for r, s in v]

    # -- start and stop ----------------------------------------------------

    async def run(self):
        self.poll_wakeup = asyncio.Event()
        self.synced = asyncio.Event()
        self.poll_lock = asyncio.Lock()
        self.stopping = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, self.stopping.set)

        # Index the node's chain before serving, so the first tip is the node's.
        deadline = time.monotonic() + self.args.start_timeout
        while True:
            try:
                await self.poll_once()
                break
            except Exception as e:
                if time.monotonic() > deadline:
                    print("wallet_server: cannot read the node: %s" % e, file=sys.stderr, flush=True)
                    return 1
                await asyncio.sleep(0.2)

        host = self.args.host
        servers = []

        def client_handler(protocol):
            async def handler(reader, writer):
                await self.handle_client(reader, writer, protocol)
            return handler

        tcp = await asyncio.start_server(client_handler("t"), host, self.args.tcp_port, limit=MAX_REQUEST_LINE + 1)
        servers.append(tcp)
        self.tcp_port = tcp.sockets[0].getsockname()[1]
        if self.args.cert_file:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(self.args.cert_file, self.args.key_file)
            tls = await asyncio.start_server(client_handler("s"), host, self.args.ssl_port, ssl=context,
                                             limit=MAX_REQUEST_LINE + 1, ssl_handshake_timeout=10)
            servers.append(tls)
            self.ssl_port = tls.sockets[0].getsockname()[1]
        control = await asyncio.start_server(self.handle_control, "127.0.0.1", self.args.control_port)
        servers.append(control)
        self.control_port = control.sockets[0].getsockname()[1]

        ports = {"tcp_port": self.tcp_port, "ssl_port": self.ssl_port, "control_port": self.control_port,
                 "pid": os.getpid()}
        if self.args.ports_file:
            tmp = self.args.ports_file + ".tmp"
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(to_json(dict(ports, control_token=self.token)) + "\n")
            os.replace(tmp, self.args.ports_file)
            print("wallet_server: listening " + to_json(ports) + " (control token in %s)" % self.args.ports_file,
                  flush=True)
        else:
            print("wallet_server: listening " + to_json(dict(ports, control_token=self.token)), flush=True)

        follower = loop.create_task(self.follow_node())
        await self.stopping.wait()
        follower.cancel()
        for s in servers:
            s.close()
        for session in list(self.sessions.values()):
            session.close()
        return 0


_MISSING = object()


# ---------------------------------------------------------------------------
# Protocol methods

METHODS = {}


def method(name, params=(), required=0):
    def register(func):
        METHODS[name] = (func, list(params), required)
        return func
    return register


def need_hash(value, what):
    if not is_hash_hex(value):
        raise RpcError(JSONRPC_INVALID_PARAMS, "%s is not a %s" % (to_json_safe(value), what))
    return value.lower()


def need_height(value, what="height"):
    if not is_nonneg_int(value):
        raise RpcError(JSONRPC_INVALID_PARAMS, "%s is not a valid %s" % (to_json_safe(value), what))
    return value


def to_json_safe(value):
    try:
        return to_json(value)
    except (TypeError, ValueError):
        return repr(value)


def history_reply(index, sh):
    out = []
    for tx_hash, height, fee in index.get_history(sh):
        item = {"tx_hash": tx_hash, "height": height}
        if fee is not None:
            item["fee"] = fee
        out.append(item)
    return out


@method("server.version", ("client_name", "protocol_version"))
async def m_server_version(server, session, client_name="", protocol_version=PROTOCOL_VERSION):
    if session.version_done:
        raise RpcError(BAD_REQUEST, "server.version already sent")
    if not isinstance(client_name, str):
        raise RpcError(JSONRPC_INVALID_PARAMS, "client_name must be a text")
    if isinstance(protocol_version, str):
        low = high = protocol_version
    elif isinstance(protocol_version, list) and len(protocol_version) == 2 and \
            all(isinstance(v, str) for v in protocol_version):
        low, high = protocol_version
    else:
        raise RpcError(JSONRPC_INVALID_PARAMS, "protocol_version must be a version text or [min, max]")

    def key(v):
        try:
            return tuple(int(p) for p in v.split("."))
        except ValueError:
            raise RpcError(JSONRPC_INVALID_PARAMS, "invalid protocol version %r" % v) from None

    if not key(low) <= key(PROTOCOL_VERSION) <= key(high):
        raise RpcError(BAD_REQUEST, "unsupported protocol version: %s" % to_json_safe(protocol_version))
    session.version_done = True
    session.client = client_name
    rule = session.rule("wrong_version")
    if rule is not None and rule.fire():
        return [SERVER_SOFTWARE, rule.version]
    return [SERVER_SOFTWARE, PROTOCOL_VERSION]


@method("server.ping")
async def m_server_ping(server, session):
    return None


@method("server.banner")
async def m_server_banner(server, session):
    return server.args.banner


@method("server.donation_address")
async def m_server_donation_address(server, session):
    return server.args.donation_address


@method("server.peers.subscribe")
async def m_server_peers(server, session):
    return []


@method("server.add_peer", ("features",), 1)
async def m_server_add_peer(server, session, features):
    return False  # this server keeps no peer list


@method("server.features")
async def m_server_features(server, session):
    hosts = {}
    ports = {}
    if server.tcp_port:
        ports["tcp_port"] = server.tcp_port
    if server.ssl_port:
        ports["ssl_port"] = server.ssl_port
    hosts[server.args.host] = ports
    return {"genesis_hash": server.genesis, "hosts": hosts, "protocol_max": PROTOCOL_VERSION,
            "protocol_min": PROTOCOL_VERSION, "pruning": None, "server_version": SERVER_SOFTWARE,
            "hash_function": "sha256"}


@method("blockchain.headers.subscribe")
async def m_headers_subscribe(server, session):
    tip = server.served_tip(session)
    session.headers_subscribed = True
    session.last_tip = (tip["height"], tip["hex"])
    return tip


@method("blockchain.block.header", ("height", "cp_height"), 1)
async def m_block_header(server, session, height, cp_height=0):
    need_height(height)
    if cp_height != 0:
        raise RpcError(BAD_REQUEST, "checkpoint proofs are not supported (cp_height must be 0)")
    header = server.served_header(session, height)
    if header is None:
        raise RpcError(BAD_REQUEST, "height %d out of range" % height)
    return header


@method("blockchain.block.headers", ("start_height", "count", "cp_height"), 2)
async def m_block_headers(server, session, start_height, count, cp_height=0):
    need_height(start_height, "start height")
    need_height(count, "count")
    if cp_height != 0:
        raise RpcError(BAD_REQUEST, "checkpoint proofs are not supported (cp_height must be 0)")
    headers = server.served_headers(session, start_height, min(count, MAX_HEADERS_PER_REPLY))
    return {"count": len(headers), "hex": "".join(headers), "max": MAX_HEADERS_PER_REPLY}


@method("blockchain.estimatefee", ("number",), 1)
async def m_estimatefee(server, session, number):
    need_height(number, "number of blocks")
    fixed = server.fees["estimatefee"]
    if isinstance(fixed, dict):
        if number in fixed:
            return fixed[number]
    elif fixed is not None:
        return fixed
    try:
        reply = await server.node_call("estimatesmartfee", number)
    except NodeError:
        return -1
    rate = reply.get("feerate") if isinstance(reply, dict) else None
    return rate if rate is not None else -1


@method("blockchain.relayfee")
async def m_relayfee(server, session):
    if server.fees["relayfee"] is not None:
        return server.fees["relayfee"]
    info = await server.node_call("getnetworkinfo")
    return info["relayfee"]


@method("mempool.get_fee_histogram")
async def m_fee_histogram(server, session):
    if server.fees["histogram"] is not None:
        return server.fees["histogram"]
    # Whole base units per virtual byte, highest first; equal rates merged.
    sizes = {}
    for tx in server.index.mempool.values():
        if tx.vsize > 0:
            rate = tx.fee // tx.vsize
            sizes[rate] = sizes.get(rate, 0) + tx.vsize
    return [[rate, sizes[rate]] for rate in sorted(sizes, reverse=True)]


@method("blockchain.scripthash.subscribe", ("scripthash",), 1)
async def m_sh_subscribe(server, session, scripthash):
    sh = need_hash(scripthash, "scripthash")
    status = served_status(server, session, sh)
    session.scripthashes[sh] = status
    return status


@method("blockchain.scripthash.unsubscribe", ("scripthash",), 1)
async def m_sh_unsubscribe(server, session, scripthash):
    sh = need_hash(scripthash, "scripthash")
    return session.scripthashes.pop(sh, _MISSING) is not _MISSING


@method("blockchain.scripthash.get_history", ("scripthash",), 1)
async def m_sh_history(server, session, scripthash):
    return served_history(server, session, need_hash(scripthash, "scripthash"))


@method("blockchain.scripthash.listunspent", ("scripthash",), 1)
async def m_sh_listunspent(server, session, scripthash):
    sh = need_hash(scripthash, "scripthash")
    return [{"tx_hash": t, "tx_pos": n, "height": h, "value": v} for t, n, h, v in server.index.unspent(sh)]


@method("blockchain.scripthash.get_balance", ("scripthash",), 1)
async def m_sh_balance(server, session, scripthash):
    sh = need_hash(scripthash, "scripthash")
    confirmed = unconfirmed = 0
    for _, _, height, value in server.index.unspent(sh):
        if height > 0:
            confirmed += value
        else:
            unconfirmed += value
    return {"confirmed": confirmed, "unconfirmed": unconfirmed}


@method("blockchain.transaction.get", ("tx_hash", "verbose"), 1)
async def m_tx_get(server, session, tx_hash, verbose=False):
    txid = need_hash(tx_hash, "transaction id")
    if not isinstance(verbose, bool):
        raise RpcError(JSONRPC_INVALID_PARAMS, "verbose must be true or false")
    fake = fake_payment_raw(session, txid)
    if fake is not None:
        return {"hex": fake, "txid": txid} if verbose else fake
    rule = session.rule("wrong_tx")
    if rule is not None and rule.fire():
        idx = server.index
        coinbase = idx.block_txids[idx.height][0]
        if coinbase == txid and idx.height > 0:
            coinbase = idx.block_txids[idx.height - 1][0]
        txid = coinbase
    height = server.index.tx_height.get(txid)
    if height is not None:
        # With the block's hash the node finds it without a transaction index.
        return await server.node_call("getrawtransaction", txid, verbose, server.index.hashes[height])
    return await server.node_call("getrawtransaction", txid, verbose)


@method("blockchain.transaction.broadcast", ("raw_tx",), 1)
async def m_tx_broadcast(server, session, raw_tx):
    if not isinstance(raw_tx, str):
        raise RpcError(JSONRPC_INVALID_PARAMS, "raw_tx must be hex text")
    try:
        txid = await server.node_call("sendrawtransaction", raw_tx)
    except NodeError as e:
        raise RpcError(BAD_REQUEST, e.message) from None
    server.poll_wakeup.set()
    return txid


def find_in_block(server, txid, height):
    idx = server.index
    if height > idx.height:
        raise RpcError(BAD_REQUEST, "block at height %d not found" % height)
    txids = idx.block_txids[height]
    try:
        return txids, txids.index(txid)
    except ValueError:
        raise RpcError(BAD_REQUEST, "tx %s not in block at height %d" % (txid, height)) from None


def spoil_branch(branch, txid):
    """A wrong branch: the first item changed, or a made-up item for a
    block of one transaction."""
    if not branch:
        return [sha256(b"not a branch " + bytes.fromhex(txid)).hex()]
    first = bytearray(bytes.fromhex(branch[0]))
    first[0] ^= 0x01
    return [first.hex()] + branch[1:]


@method("blockchain.transaction.get_merkle", ("tx_hash", "height"), 2)
async def m_tx_merkle(server, session, tx_hash, height):
    txid = need_hash(tx_hash, "transaction id")
    need_height(height)
    fake = fake_payment_merkle(session, txid, height)
    if fake is not None:
        return fake
    txids, pos = find_in_block(server, txid, height)
    branch = merkle_branch(txids, pos)
    rule = session.rule("bad_merkle")
    if rule is not None and rule.fire():
        branch = spoil_branch(branch, txid)
    return {"block_height": height, "merkle": branch, "pos": pos}


@method("blockchain.transaction.id_from_pos", ("height", "tx_pos", "merkle"), 2)
async def m_tx_id_from_pos(server, session, height, tx_pos, merkle=False):
    need_height(height)
    need_height(tx_pos, "position")
    if not isinstance(merkle, bool):
        raise RpcError(JSONRPC_INVALID_PARAMS, "merkle must be true or false")
    idx = server.index
    if height > idx.height:
        raise RpcError(BAD_REQUEST, "block at height %d not found" % height)
    txids = idx.block_txids[height]
    if tx_pos >= len(txids):
        raise RpcError(BAD_REQUEST, "no transaction at position %d in block %d" % (tx_pos, height))
    txid = txids[tx_pos]
    if not merkle:
        return txid
    branch = merkle_branch(txids, tx_pos)
    rule = session.rule("bad_merkle")
    if rule is not None and rule.fire():
        branch = spoil_branch(branch, txid)
    return {"tx_hash": txid, "merkle": branch}


# ---------------------------------------------------------------------------
# Made-up payments (misbehaviour "fake_payment")
#
# A rule of this mode puts transactions the node has never seen into the
# histories of some output scripts, as if mined: each spends an outpoint
# that does not exist and pays the script.  The server serves them like real
# ones (histories, statuses and their notifications, blockchain.transaction
# .get), except that no proof holds: the proof request is answered with an
# error or with a made-up branch.

FAKE_PAYMENT_HELP = """\
        fake_payment   {"script": hex or [hex, ...], "value": 50000000,
                        "count": 1, "above_tip": 0, "proof": "error"}
                       the histories of those output scripts also list
                       `count` made-up transactions each (an input that does
                       not exist, one output of `value` base units to the
                       script), claimed mined `above_tip` blocks above the
                       tip the server had when the rule was made; they are
                       served by blockchain.transaction.get, and their
                       get_merkle is answered with an error ("error") or a
                       made-up branch ("bad_branch"); the reply also has
                       "txids" (script by script) and the claimed "height"
"""
CONTROL_HELP = CONTROL_HELP.replace("  clear {rule}", FAKE_PAYMENT_HELP + "  clear {rule}", 1)
MISBEHAVIOUR_MODES = MISBEHAVIOUR_MODES + ("fake_payment",)
MAX_FAKE_PAYMENTS = 100_000


def compact_size(n):
    if n < 0xfd:
        return bytes([n])
    if n <= 0xffff:
        return b"\xfd" + n.to_bytes(2, "little")
    return b"\xfe" + n.to_bytes(4, "little")


class FakePayments:
    """The made-up transactions of one rule: txid -> raw hex, and per script
    hash the txids it lists."""

    def __init__(self, rule_id, args, index):
        scripts = args.get("script")
        if isinstance(scripts, str):
            scripts = [scripts]
        if not isinstance(scripts, list) or not scripts or \
                not all(isinstance(x, str) and x and len(x) % 2 == 0 and len(x) < 20_000 for x in scripts):
            raise ValueError("script must be the hex of an output script, or a list of them")
        try:
            raw_scripts = [bytes.fromhex(x) for x in scripts]
        except ValueError:
            raise ValueError("script must be hex") from None
        value = args.get("value", 50_000_000)
        count = args.get("count", 1)
        above_tip = args.get("above_tip", 0)
        if not is_nonneg_int(value) or value > 84_000_000 * COIN:
            raise ValueError("value must be a non-negative number of base units")
        if not is_nonneg_int(count) or not 1 <= count * len(scripts) <= MAX_FAKE_PAYMENTS:
            raise ValueError("count must be a positive integer (at most %d transactions in all)" % MAX_FAKE_PAYMENTS)
        if not is_nonneg_int(above_tip) or above_tip > 1_000_000:
            raise ValueError("above_tip must be an integer from 0 to 1000000")
        self.proof = args.get("proof", "error")
        if self.proof not in ("error", "bad_branch"):
            raise ValueError("proof must be error or bad_branch")
        self.height = max(index.height, 0) + above_tip
        self.raw = {}
        self.by_sh = {}
        for k, script in enumerate(raw_scripts):
            sh = sha256(script)[::-1].hex()
            for i in range(count):
                prevout = sha256(b"made-up outpoint %d %d %d" % (rule_id, k, i))
                tx = ((2).to_bytes(4, "little") + b"\x01" + prevout + (0).to_bytes(4, "little") + b"\x00" +
                      b"\xff\xff\xff\xff" + b"\x01" + value.to_bytes(8, "little") + compact_size(len(script)) +
                      script + (0).to_bytes(4, "little"))
                txid = double_sha256(tx)[::-1].hex()
                self.raw[txid] = tx.hex()
                self.by_sh.setdefault(sh, []).append(txid)


def fake_payment_rules(session):
    if session is None:
        return []
    return [r for r in session.active_rules() if r.mode == "fake_payment" and getattr(r, "fake", None)]


def served_history(server, session, sh):
    """The history reply this session is served for a script hash."""
    out = history_reply(server.index, sh)
    for rule in fake_payment_rules(session):
        for txid in rule.fake.by_sh.get(sh, ()):
            out.append({"tx_hash": txid, "height": rule.fake.height})
    return out


def served_status(server, session, sh, real=_MISSING):
    """The status this session is served for a script hash; `real`: the
    index's status when the caller has it already."""
    if not any(sh in rule.fake.by_sh for rule in fake_payment_rules(session)):
        return server.index.status(sh) if real is _MISSING else real
    return status_of([(item["tx_hash"], item["height"]) for item in served_history(server, session, sh)])


def fake_payment_raw(session, txid):
    """The raw hex of a made-up transaction of this session, or None."""
    for rule in fake_payment_rules(session):
        if txid in rule.fake.raw:
            return rule.fake.raw[txid]
    return None


def fake_payment_merkle(session, txid, height):
    """The get_merkle answer for a made-up transaction (an error is
    raised), or None for any other transaction."""
    for rule in fake_payment_rules(session):
        if txid in rule.fake.raw:
            if rule.fake.proof == "error":
                raise RpcError(BAD_REQUEST, "tx %s not in block at height %d" % (txid, height))
            return {"block_height": height, "merkle": spoil_branch([], txid), "pos": 0}
    return None


# ---------------------------------------------------------------------------
# Command line

def main(argv=None):
    parser = argparse.ArgumentParser(
        description="A wallet server (protocol %s, newline JSON-RPC over TCP and TLS) for tests, serving "
                    "the chain and mempool of a litecoind (-regtest) node read over its RPC interface. "
                    "Example: %%(prog)s --rpc-url http://127.0.0.1:19443/ --rpc-user u --rpc-password p "
                    "--tcp-port 50001 --ssl-port 50002 --cert-file cert.pem --key-file key.pem" % PROTOCOL_VERSION,
        epilog=CONTROL_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rpc-url", required=True, help="the node's RPC URL, http://127.0.0.1:<rpcport>/")
    parser.add_argument("--rpc-user", required=True, help="the node's RPC user name")
    parser.add_argument("--rpc-password",
                        help="the node's RPC password (default: the environment variable WALLET_SERVER_RPC_PASSWORD, "
                             "which keeps it out of the process list)")
    parser.add_argument("--host", default="127.0.0.1",
                        help="loopback address to serve on (default 127.0.0.1; only loopback addresses are accepted)")
    parser.add_argument("--tcp-port", type=int, default=0, help="plain TCP port (default 0: a free port)")
    parser.add_argument("--ssl-port", type=int, default=0, help="TLS port (default 0: a free port); needs --cert-file")
    parser.add_argument("--cert-file", help="PEM certificate served over TLS (without it no TLS port is opened)")
    parser.add_argument("--key-file", help="PEM private key of the certificate")
    parser.add_argument("--control-port", type=int, default=0,
                        help="control port on 127.0.0.1 (default 0: a free port)")
    parser.add_argument("--ports-file",
                        help="write the chosen ports and the control token there as one JSON object (mode 0600)")
    parser.add_argument("--poll-interval", type=float, default=0.1,
                        help="seconds between polls of the node (default 0.1)")
    parser.add_argument("--start-timeout", type=float, default=30,
                        help="seconds to wait for the node at start (default 30)")
    parser.add_argument("--banner", default="Vantorel test server", help="text of server.banner")
    parser.add_argument("--donation-address", default="", help="text of server.donation_address (default empty)")
    args = parser.parse_args(argv)

    if args.rpc_password is None:
        args.rpc_password = os.environ.get("WALLET_SERVER_RPC_PASSWORD")
        if args.rpc_password is None:
            parser.error("give --rpc-password or set WALLET_SERVER_RPC_PASSWORD")
    if args.host not in ("127.0.0.1", "::1", "localhost"):
        parser.error("--host must be a loopback address (127.0.0.1, ::1 or localhost)")
    if bool(args.cert_file) != bool(args.key_file):
        parser.error("--cert-file and --key-file go together")
    if not 0.01 <= args.poll_interval <= 10:
        parser.error("--poll-interval must lie between 0.01 and 10 seconds")
    for name in ("tcp_port", "ssl_port", "control_port"):
        if not 0 <= getattr(args, name) <= 65535:
            parser.error("--%s must lie between 0 and 65535" % name.replace("_", "-"))

    node = NodeRpc(args.rpc_url, args.rpc_user, args.rpc_password)
    server = WalletServer(args, node)
    try:
        return asyncio.run(server.run())
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
