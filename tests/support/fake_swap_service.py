#!/usr/bin/env python3
"""A fake submarine-swap service for tests (Python 3 standard library only).

It answers the two calls a wallet makes, GET /getpairs and POST /createswap,
builds its lockup scripts itself, reads the heights and funds reverse-swap
lockups through litecoind's JSON-RPC, and reaches its Lightning side through
a small HTTP interface the test provides (--lightning-url):

    POST <lightning-url>/addinvoice {"payment_hash", "amount_sat"} -> {"invoice"}
    POST <lightning-url>/pay        {"invoice"}                     -> {"preimage"}

The test drives it through a control path:

    POST /test/htlc      {"payment_hash"}  our HTLC of a reverse swap arrived:
                                           fund its lockup -> {"txid"}
    POST /test/pay       {"address", "txid"} a normal swap's lockup was funded by
                                           txid: check it, pay the invoice
                                           -> {"preimage"}
    POST /test/misbehave {"mode"}          the next /createswap (or lockup)
                                           misbehaves once (modes below)
    POST /test/fees      {...}             new figures for /getpairs

Modes: wrong_script, wrong_address, wrong_hash, wrong_key, wrong_locktime,
amount_high (normal), locktime_far (normal), amount_low (reverse),
locktime_close (reverse), wrong_invoice_hash (reverse), invoice_amount
(reverse), undersized_lockup (reverse: the lockup pays less than agreed).

It prints "PORT <n>" on standard output once it listens on 127.0.0.1.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import sys
import threading
import urllib.request
from decimal import Decimal, ROUND_DOWN

COIN = 100_000_000
PAIR = "LTC/LTC"

# ---------------------------------------------------------------------------
# bech32 (BIP 173)

CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def bech32_polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        b = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if ((b >> i) & 1) else 0
    return chk


def hrp_expand(hrp):
    return [ord(x) >> 5 for x in hrp] + [0] + [ord(x) & 31 for x in hrp]


def bech32_encode(hrp, data):
    values = hrp_expand(hrp) + data
    polymod = bech32_polymod(values + [0] * 6) ^ 1
    checksum = [(polymod >> 5 * (5 - i)) & 31 for i in range(6)]
    return hrp + "1" + "".join(CHARSET[d] for d in data + checksum)


def bech32_decode(text):
    text = text.lower()
    pos = text.rfind("1")
    hrp, data = text[:pos], [CHARSET.find(c) for c in text[pos + 1:]]
    if pos < 1 or -1 in data or bech32_polymod(hrp_expand(hrp) + data) != 1:
        raise ValueError("bad bech32")
    return hrp, data[:-6]


def convertbits(data, frombits, tobits, pad=True):
    acc, bits, out = 0, 0, []
    for v in data:
        acc = (acc << frombits) | v
        bits += frombits
        while bits >= tobits:
            bits -= tobits
            out.append((acc >> bits) & ((1 << tobits) - 1))
    if pad and bits:
        out.append((acc << (tobits - bits)) & ((1 << tobits) - 1))
    return out


def p2wsh_address(script, hrp):
    return bech32_encode(hrp, [0] + convertbits(hashlib.sha256(script).digest(), 8, 5))


def decode_invoice(text):
    """(payment hash, amount in sat) of a BOLT 11 invoice."""
    hrp, data = bech32_decode(text)
    if not hrp.startswith("ln"):
        raise ValueError("not an invoice")
    i = 2
    while i < len(hrp) and not hrp[i].isdigit():
        i += 1
    amount = hrp[i:]
    sat = None
    if amount:
        units = {"m": Decimal("0.001"), "u": Decimal("0.000001"), "n": Decimal("0.000000001"),
                 "p": Decimal("0.000000000001")}
        mult = Decimal(1)
        if amount[-1] in units:
            mult = units[amount[-1]]
            amount = amount[:-1]
        sat = int(Decimal(amount) * mult * COIN)
    data = data[7:-104]  # timestamp, signature
    payment_hash = None
    while len(data) >= 3:
        tag, length = data[0], data[1] * 32 + data[2]
        field = data[3:3 + length]
        data = data[3 + length:]
        if tag == 1 and length == 52:
            payment_hash = bytes(convertbits(field, 5, 8, False)[:32])
    if payment_hash is None:
        raise ValueError("invoice without payment hash")
    return payment_hash, sat


# ---------------------------------------------------------------------------
# Scripts

OP_0, OP_PUSHDATA1 = 0x00, 0x4C
OP_IF, OP_ELSE, OP_ENDIF, OP_DROP, OP_SIZE = 0x63, 0x67, 0x68, 0x75, 0x82
OP_EQUAL, OP_EQUALVERIFY, OP_HASH160, OP_CHECKSIG, OP_CLTV = 0x87, 0x88, 0xA9, 0xAC, 0xB1


def push(data):
    if len(data) < OP_PUSHDATA1:
        return bytes([len(data)]) + data
    return bytes([OP_PUSHDATA1, len(data)]) + data


def script_num(n):
    out = bytearray()
    while n:
        out.append(n & 0xFF)
        n >>= 8
    if out and out[-1] & 0x80:
        out.append(0)
    return bytes(out)


def hash160(data):
    return hashlib.new("ripemd160", hashlib.sha256(data).digest()).digest()


def normal_script(h160, claim_key, locktime, refund_key, equal=OP_EQUAL):
    return (bytes([OP_HASH160]) + push(h160) + bytes([equal, OP_IF]) + push(claim_key) + bytes([OP_ELSE]) +
            push(script_num(locktime)) + bytes([OP_CLTV, OP_DROP]) + push(refund_key) +
            bytes([OP_ENDIF, OP_CHECKSIG]))


def reverse_script(h160, claim_key, locktime, refund_key, equalverify=OP_EQUALVERIFY):
    return (bytes([OP_SIZE]) + push(bytes([32])) + bytes([OP_EQUAL, OP_IF, OP_HASH160]) + push(h160) +
            bytes([equalverify]) + push(claim_key) + bytes([OP_ELSE, OP_DROP]) + push(script_num(locktime)) +
            bytes([OP_CLTV, OP_DROP]) + push(refund_key) + bytes([OP_ENDIF, OP_CHECKSIG]))


# ---------------------------------------------------------------------------
# The service


class Service:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.swaps = {}
        self.mode = None
        self.counter = 0
        self.fees = {"percentage": "0.5", "normal": 1000, "lockup": 500, "minimal": 10000, "maximal": 4000000}
        self.normal_timeout = 50
        self.reverse_timeout = 80

    # litecoind
    def rpc(self, method, params=None, wallet=True):
        url = self.args.rpc_url.rstrip("/")
        if wallet and self.args.wallet:
            url += "/wallet/" + self.args.wallet
        body = json.dumps({"jsonrpc": "1.0", "id": 1, "method": method, "params": params or []}).encode()
        req = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"})
        auth = base64.b64encode(f"{self.args.rpc_user}:{self.args.rpc_password}".encode()).decode()
        req.add_header("Authorization", "Basic " + auth)
        with urllib.request.urlopen(req, timeout=30) as r:
            reply = json.loads(r.read(), parse_float=Decimal)
        if reply.get("error"):
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply["result"]

    def lightning(self, path, body):
        req = urllib.request.Request(self.args.lightning_url.rstrip("/") + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def take_mode(self):
        with self.lock:
            mode, self.mode = self.mode, None
            return mode

    def new_id(self):
        with self.lock:
            self.counter += 1
            return f"swap{self.counter}"

    def pairs(self):
        f = self.fees
        return {"pairs": {PAIR: {
            "fees": {"percentage": Decimal(str(f["percentage"])),
                     "minerFees": {"baseAsset": {"normal": f["normal"], "reverse": {"lockup": f["lockup"]}}}},
            "limits": {"minimal": f["minimal"], "maximal": f["maximal"]}}}}

    def create_normal(self, req, mode):
        payment_hash, amount_sat = decode_invoice(req["invoice"])
        refund_key = bytes.fromhex(req["refundPublicKey"])
        pct = Decimal(str(self.fees["percentage"]))
        expected = int((Decimal(amount_sat) * (100 + pct) / 100).to_integral_value(ROUND_DOWN)) + 1 + \
            self.fees["normal"]
        height = self.rpc("getblockcount", wallet=False)
        locktime = height + (SWAP_FAR if mode == "locktime_far" else self.normal_timeout)
        h160 = hashlib.new("ripemd160", payment_hash).digest()
        if mode == "wrong_hash":
            h160 = bytes(20)
        if mode == "wrong_key":
            refund_key = bytes.fromhex(self.args.refund_pubkey)
        # wrong_script: OP_EQUALVERIFY where the template has OP_EQUAL.
        script = normal_script(h160, bytes.fromhex(self.args.claim_pubkey),
                               locktime + (1 if mode == "wrong_locktime" else 0), refund_key,
                               OP_EQUALVERIFY if mode == "wrong_script" else OP_EQUAL)
        address = p2wsh_address(script, self.args.hrp)
        if mode == "wrong_address":
            address = p2wsh_address(script + bytes([OP_DROP]), self.args.hrp)
        if mode == "amount_high":
            expected += 1000
        swap_id = self.new_id()
        with self.lock:
            self.swaps[swap_id] = {"type": "submarine", "invoice": req["invoice"], "address": address,
                                   "expected": expected, "script": script.hex()}
        return {"id": swap_id, "acceptZeroConf": False, "expectedAmount": expected, "timeoutBlockHeight": locktime,
                "address": address, "redeemScript": script.hex()}

    def create_reverse(self, req, mode):
        amount = int(req["invoiceAmount"])
        payment_hash = bytes.fromhex(req["preimageHash"])
        claim_key = bytes.fromhex(req["claimPublicKey"])
        pct = Decimal(str(self.fees["percentage"]))
        onchain = int((Decimal(amount) * (100 - pct) / 100).to_integral_value(ROUND_DOWN)) - self.fees["lockup"]
        height = self.rpc("getblockcount", wallet=False)
        locktime = height + (SWAP_CLOSE if mode == "locktime_close" else self.reverse_timeout)
        h160 = hash160(b"") if mode == "wrong_hash" else hashlib.new("ripemd160", payment_hash).digest()
        if mode == "wrong_key":
            claim_key = bytes.fromhex(self.args.claim_pubkey)
        # wrong_script: OP_EQUAL where the template has OP_EQUALVERIFY.
        script = reverse_script(h160, claim_key, locktime + (1 if mode == "wrong_locktime" else 0),
                                bytes.fromhex(self.args.refund_pubkey),
                                OP_EQUAL if mode == "wrong_script" else OP_EQUALVERIFY)
        address = p2wsh_address(script, self.args.hrp)
        if mode == "wrong_address":
            address = p2wsh_address(script + bytes([OP_DROP]), self.args.hrp)
        invoice_hash = hashlib.sha256(payment_hash).digest() if mode == "wrong_invoice_hash" else payment_hash
        invoice_amount = amount + 1 if mode == "invoice_amount" else amount
        invoice = self.lightning("/addinvoice", {"payment_hash": invoice_hash.hex(),
                                                 "amount_sat": invoice_amount})["invoice"]
        reported = onchain // 2 if mode == "amount_low" else onchain
        swap_id = self.new_id()
        with self.lock:
            self.swaps[swap_id] = {"type": "reversesubmarine", "payment_hash": payment_hash.hex(),
                                   "address": address, "onchain": onchain, "script": script.hex(),
                                   "undersized": mode == "undersized_lockup"}
        return {"id": swap_id, "invoice": invoice, "lockupAddress": address, "redeemScript": script.hex(),
                "timeoutBlockHeight": locktime, "onchainAmount": reported}

    def htlc_arrived(self, body):
        with self.lock:
            swap = next((s for s in self.swaps.values() if s.get("payment_hash") == body["payment_hash"]), None)
        if swap is None:
            raise KeyError("unknown payment hash")
        amount = swap["onchain"] - (1000 if swap["undersized"] else 0)
        coins = (Decimal(amount) / COIN).quantize(Decimal("0.00000001"))
        txid = self.rpc("sendtoaddress", [swap["address"], str(coins)])
        return {"txid": txid}

    def pay_normal(self, body):
        with self.lock:
            swap = next(s for s in self.swaps.values() if s["address"] == body["address"])
        tx = self.rpc("getrawtransaction", [body["txid"], True], wallet=False)
        # Newer nodes give "address", older ones a list "addresses".
        paid = sum(int(Decimal(str(o["value"])) * COIN) for o in tx["vout"]
                   if swap["address"] in [o["scriptPubKey"].get("address")] + o["scriptPubKey"].get("addresses", []))
        if paid < swap["expected"]:
            raise ValueError(f"lockup underpaid: {paid} < {swap['expected']}")
        return self.lightning("/pay", {"invoice": swap["invoice"]})


SWAP_FAR = 600    # a normal-swap locktime too far ahead
SWAP_CLOSE = 30   # a reverse-swap locktime too close


class Json(json.JSONEncoder):
    def default(self, o):
        if isinstance(o, Decimal):
            return float(o) if o != o.to_integral_value() else int(o)
        return super().default(o)


def make_handler(service):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            sys.stderr.write("fake_swap_service: " + fmt % args + "\n")

        def reply(self, status, obj):
            body = json.dumps(obj, cls=Json).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/getpairs":
                return self.reply(200, service.pairs())
            self.reply(404, {"error": "not found"})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            try:
                body = json.loads(self.rfile.read(length) or b"{}")
                if self.path == "/createswap":
                    mode = service.take_mode()
                    if body.get("pairId") != PAIR:
                        return self.reply(400, {"error": "unknown pair"})
                    if body.get("type") == "submarine" and body.get("orderSide") == "sell":
                        return self.reply(201, service.create_normal(body, mode))
                    if body.get("type") == "reversesubmarine" and body.get("orderSide") == "buy":
                        return self.reply(201, service.create_reverse(body, mode))
                    return self.reply(400, {"error": "unknown swap type"})
                if self.path == "/test/htlc":
                    return self.reply(200, service.htlc_arrived(body))
                if self.path == "/test/pay":
                    return self.reply(200, service.pay_normal(body))
                if self.path == "/test/misbehave":
                    with service.lock:
                        service.mode = body["mode"]
                    return self.reply(200, {})
                if self.path == "/test/fees":
                    with service.lock:
                        service.fees.update(body)
                    return self.reply(200, {})
                self.reply(404, {"error": "not found"})
            except Exception as e:  # the test sees the reason
                self.reply(500, {"error": repr(e)})

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rpc-url", required=True)
    p.add_argument("--rpc-user", required=True)
    p.add_argument("--rpc-password", required=True)
    p.add_argument("--wallet", default="")
    p.add_argument("--claim-pubkey", required=True, help="the service's claim key (normal swaps)")
    p.add_argument("--refund-pubkey", required=True, help="the service's refund key (reverse swaps)")
    p.add_argument("--lightning-url", required=True)
    p.add_argument("--hrp", default="rltc")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(Service(args)))
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    main()
