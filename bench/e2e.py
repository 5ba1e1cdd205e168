#!/usr/bin/env python3
"""End-to-end benchmark of the tavrin executable against a local dev node.

Run on demand, not by the test command:

  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=OFF
  cmake --build build-release -j8 --target tavrin
  TAVRIN_DEVNODE_DIR=$PWD/.tools/devnode/node_modules/@foundry-rs \\
      python3 bench/e2e.py [--exe build-release/cmd/tavrin/tavrin] [--runs 3] [--workload heavy|light|all]

For every run it starts a fresh dev node (chain id 44787, no auto-mining, one
unlocked account per sender), deploys a contract whose every call reverts with
a reason, starts tavrin (DEBUG=1) in a scratch directory, waits for its
connect record, and only then mines the workload, so every head arrives live.
After the last block is recorded it reads the process's CPU time and peak RSS,
stops it with SIGTERM and reads the timings out of its records.

CPU figures are user + system time. cpu_total_s, and the per-transaction and
per-block figures made from it, are the process's whole life, start-up and
shutdown included (wait4, to the microsecond); cpu_workload_s is the window
from the connect record to the last block recorded (the threads' run times in
/proc, in nanoseconds).

Workloads (deterministic: same accounts, same transactions):
  heavy: 40 blocks of 200 transactions, every fifth one reverting
  light: 500 blocks of one transaction, every fifth block's reverting
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime

REASON = "nope always"
CONNECTED = "realtime syncer connected to ws endpoint"
WORKLOADS = {"heavy": (40, 200), "light": (500, 1)}


def word(v):
    return v.to_bytes(32, "big")


def copy_out(blob, final_op):
    # PUSH1 size, PUSH1 offset, PUSH1 0, CODECOPY, PUSH1 size, PUSH1 0, REVERT|RETURN, then the blob.
    n = len(blob)
    return bytes([0x60, n, 0x60, 12, 0x60, 0x00, 0x39, 0x60, n, 0x60, 0x00, final_op]) + blob


def reverting_contract(reason):
    text = reason.encode()
    text += b"\0" * ((-len(text)) % 32)
    data = bytes([0x08, 0xC3, 0x79, 0xA0]) + word(32) + word(len(reason)) + text
    return copy_out(copy_out(data, 0xFD), 0xF3)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Rpc:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.id = 0

    def _post(self, body):
        self.conn.request("POST", "/", json.dumps(body), {"Content-Type": "application/json"})
        return json.loads(self.conn.getresponse().read())

    def call(self, method, *params):
        self.id += 1
        r = self._post({"jsonrpc": "2.0", "id": self.id, "method": method, "params": list(params)})
        if "error" in r:
            raise RuntimeError(f"{method}: {r['error']}")
        return r["result"]

    def batch(self, calls):
        body = []
        for method, params in calls:
            self.id += 1
            body.append({"jsonrpc": "2.0", "id": self.id, "method": method, "params": params})
        out = self._post(body)
        for r in out:
            if "error" in r:
                raise RuntimeError(f"batch: {r['error']}")
        return out


class Tavrin:
    """The executable with its records read as they come."""

    def __init__(self, exe, workdir, http_url, ws_url):
        with open(os.path.join(workdir, "config.toml"), "w") as f:
            f.write(f'[chain]\nrpc_endpoint = "{http_url}"\nws_endpoint = "{ws_url}"\n'
                    "testnet = true\nstart_block = 1\n")
        env = dict(os.environ, DEBUG="1")
        env.pop("DEV", None)
        self.proc = subprocess.Popen([exe, "-config", "config.toml"], cwd=workdir, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()
        with self.cv:
            self.cv.notify_all()

    def wait_for(self, pred, timeout):
        deadline = time.monotonic() + timeout
        with self.cv:
            while not pred(self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return pred(self.lines)
                self.cv.wait(min(left, 0.5))
        return True

    def cpu_seconds(self):
        """CPU time so far, user and system, of every live thread, from the
        nanosecond run times in /proc (a thread that has ended is not in it)."""
        total = 0
        task = f"/proc/{self.proc.pid}/task"
        for tid in os.listdir(task):
            try:
                with open(f"{task}/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except FileNotFoundError:
                pass
        return total / 1e9

    def peak_rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        """SIGTERM, then the exit status; reaped by wait4 so that the whole
        life's CPU time is known to the microsecond (/proc counts in ticks)."""
        self.proc.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 30
        while True:
            pid, status, ru = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                self.proc.kill()
                pid, status, ru = os.wait4(self.proc.pid, 0)
                break
            time.sleep(0.01)
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        self.usage = ru
        self.reader.join(5)
        return self.proc.returncode


# Debug records carry their source location before the message.
REC = re.compile(r'^time=(\S+) level=\S+ (?:source=\S+ )?msg=("(?:[^"\\]|\\.)*"|\S+)(.*)$')


def parse(line):
    m = REC.match(line)
    if not m:
        return None
    msg = m.group(2)
    if msg.startswith('"'):
        msg = json.loads(msg)
    stamp = datetime.fromisoformat(m.group(1).replace("Z", "+00:00")).timestamp()
    return stamp, msg, m.group(3)


def block_of(attrs):
    m = re.search(r" block=(\d+)", attrs)
    return int(m.group(1)) if m else None


def start_node(anvil, accounts, workdir):
    port = free_port()
    log = open(os.path.join(workdir, "anvil.log"), "w")
    node = subprocess.Popen([anvil, "--host", "127.0.0.1", "--port", str(port), "--chain-id", "44787",
                             "--no-mining", "--accounts", str(accounts), "--silent"],
                            stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 60
    while True:
        try:
            rpc = Rpc(port)
            rpc.call("eth_chainId")
            return node, port, rpc
        except (ConnectionError, OSError):
            if node.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("dev node did not start; see " + log.name)
            time.sleep(0.05)


def perf_syscalls(pid, workdir):
    if not shutil.which("perf"):
        return None
    out = os.path.join(workdir, "perf.txt")
    try:
        p = subprocess.Popen(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(pid), "-o", out],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    except OSError:
        return None
    return p, out


def perf_result(handle):
    if not handle:
        return None
    p, out = handle
    p.send_signal(signal.SIGINT)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return None
    try:
        for line in open(out):
            parts = line.split(",")
            if len(parts) > 2 and "raw_syscalls" in parts[2] and parts[0].strip().isdigit():
                return int(parts[0])
    except OSError:
        pass
    return None


def run_once(args, workload):
    blocks, per_block = WORKLOADS[workload]
    workdir = tempfile.mkdtemp(prefix=f"tavrin_e2e_{workload}.")
    anvil = os.path.join(args.devnode, "anvil-linux-amd64", "bin", "anvil")
    node, port, rpc = start_node(anvil, max(per_block, 2), workdir)
    tv = None
    try:
        accounts = rpc.call("eth_accounts")
        deploy = rpc.call("eth_sendTransaction", {"from": accounts[0], "data": "0x" + reverting_contract(REASON).hex(),
                                                 "gas": hex(200000)})
        rpc.call("evm_mine")
        contract = rpc.call("eth_getTransactionReceipt", deploy)["contractAddress"]
        sink = "0x000000000000000000000000000000000000beef"

        tv = Tavrin(args.exe, workdir, f"http://127.0.0.1:{port}", f"ws://127.0.0.1:{port}")
        if not tv.wait_for(lambda ls: any(CONNECTED in l for l in ls), 30):
            raise RuntimeError("no connect record:\n" + "\n".join(tv.lines[-20:]))
        perf = perf_syscalls(tv.proc.pid, workdir) if args.syscalls else None
        first_block = int(rpc.call("eth_blockNumber"), 16) + 1
        cpu_before = tv.cpu_seconds()

        # Mining: one batch of sends, then one block, per block; every fifth tx reverts.
        t0 = time.monotonic()
        k = 0
        for b in range(blocks):
            calls = []
            for i in range(per_block):
                frm = accounts[i % len(accounts)]
                if k % 5 == 4:
                    tx = {"from": frm, "to": contract, "gas": hex(100000), "data": "0x00ab" + f"{k:08x}"}
                else:
                    tx = {"from": frm, "to": sink, "gas": hex(21000), "value": hex(1 + k)}
                calls.append(("eth_sendTransaction", [tx]))
                k += 1
            if len(calls) == 1:
                rpc.call(calls[0][0], *calls[0][1])
            else:
                rpc.batch(calls)
            rpc.call("evm_mine")
        mine_s = time.monotonic() - t0
        last_block = first_block + blocks - 1
        if int(rpc.call("eth_blockNumber"), 16) != last_block:
            raise RuntimeError("dev node mined an unexpected number of blocks")
        want = {str(n) for n in range(first_block, last_block + 1)}

        def all_done(ls):
            done = set()
            for l in ls:
                if "successfully processed block" in l or "block processor error" in l:
                    b = block_of(" " + l.split(" msg=", 1)[1])
                    if b is not None:
                        done.add(str(b))
            return want <= done

        if not tv.wait_for(all_done, 120):
            raise RuntimeError("not every block was processed:\n" + "\n".join(tv.lines[-20:]))
        cpu = tv.cpu_seconds()
        rss = tv.peak_rss_kb()
        syscalls = perf_result(perf)
        rc = tv.stop()
        ru = tv.usage
        life = ru.ru_utime + ru.ru_stime
        if rc != 0:
            raise RuntimeError(f"tavrin exited with {rc}")
    finally:
        if tv and tv.proc.poll() is None:
            tv.proc.kill()
        node.terminate()
        node.wait()

    received, recorded, reverted, errors = {}, {}, 0, 0
    for l in tv.lines:
        r = parse(l)
        if not r:
            continue
        stamp, msg, attrs = r
        b = block_of(attrs)
        if msg == "received block" and b is not None:
            received.setdefault(b, stamp)
        elif msg == "successfully processed block" and b is not None:
            recorded[b] = stamp
        elif msg == "tx reverted":
            reverted += 1
        elif msg == "block processor error":
            errors += 1
    nums = range(first_block, last_block + 1)
    lat = sorted(recorded[n] - received[n] for n in nums if n in recorded and n in received)
    first_head = min(received[n] for n in nums if n in received)
    wall = max(recorded[n] for n in nums if n in recorded) - first_head
    txs = blocks * per_block
    shutil.rmtree(workdir, ignore_errors=True)
    return {
        "cpu_total_s": life,
        "cpu_workload_s": cpu - cpu_before,
        "cpu_per_tx_us": life / txs * 1e6,
        "cpu_per_block_us": life / blocks * 1e6,
        "wall_s": wall,
        "mine_s": mine_s,
        "lat_median_ms": statistics.median(lat) * 1e3,
        "lat_p99_ms": lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1e3,
        "lat_max_ms": lat[-1] * 1e3,
        "peak_rss_mb": rss / 1024,
        "syscalls_per_block": syscalls / blocks if syscalls else None,
        "faults_per_block": ru.ru_minflt / blocks,
        "switches_per_block": (ru.ru_nvcsw + ru.ru_nivcsw) / blocks,
        "recorded": len([n for n in nums if n in recorded]),
        "reverted": reverted,
        "errors": errors,
    }


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--exe", default=os.path.join(root, "build-release", "cmd", "tavrin", "tavrin"))
    ap.add_argument("--devnode", default=os.environ.get("TAVRIN_DEVNODE_DIR",
                                                        os.path.join(root, ".tools/devnode/node_modules/@foundry-rs")))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--workload", choices=["heavy", "light", "all"], default="all")
    ap.add_argument("--no-syscalls", dest="syscalls", action="store_false",
                    help="skip counting system calls with perf stat")
    args = ap.parse_args()
    names = ["heavy", "light"] if args.workload == "all" else [args.workload]
    for name in names:
        runs = []
        for i in range(args.runs):
            r = run_once(args, name)
            runs.append(r)
            print(f"{name} run {i + 1}: " + " ".join(
                f"{k}={v:.3f}" if isinstance(v, float) else f"{k}={v}" for k, v in r.items()), flush=True)
        print(f"{name} median of {len(runs)} (load {os.getloadavg()[0]:.1f}):")
        for k in runs[0]:
            vals = [r[k] for r in runs if r[k] is not None]
            if vals:
                print(f"  {k:20s} {statistics.median(vals):12.3f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
