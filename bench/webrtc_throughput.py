#!/usr/bin/python3
"""Data-channel throughput: pwg's WebRTC sender to headless Chromium, next to Chromium itself.

    /usr/bin/python3 bench/webrtc_throughput.py --build-dir build/dev [--size-mib 100] [--runs 3]
                                               [--pwg-env NAME=VALUE ...] [--with-local-pacing]
                                               [--delay-ms 10 [--relay-rate-mbit R]] [--skip-window]
                                               [--pwg-only] [--stripes 4]

In one run, with one Chromium, it moves the same number of bytes over a data channel
"filetransfer" and times each transfer at the receiving page, from the channel's opening to
the text message "EOF" (in stripes: to the file's last byte):

  pwg            pwg-serve-tool (the real download server and WebRTC manager) sends its file to a
                 page that does the download page's signalling (offer, answer, candidates both
                 ways, completion notice) on one connection. The page is opened under a host
                 name that is not a local address, as a recipient across the tunnel would, so
                 the sender does not pace itself.
  pwg, stripes   the same with the offer asked for in --stripes connections, as the download
                 page asks for large files; every message then carries its file offset first.
  pwg, local     (--with-local-pacing) the same page opened at 127.0.0.1: the sender then adds
                 its 47 ms pause after every chunk for Chromium on a local connection.
  browser        a second page of the same browser sends to the receiving page, with the same
                 chunking (262,144-byte messages) and the same flow control (stop-and-wait: the
                 next chunk only once the buffered-amount-low event, at threshold 0, says the
                 send buffer drained).
  browser, window  the same without stop-and-wait: keep sending while less than 4 MiB is
                 buffered, wait for the low event at 1 MiB otherwise.

The rows print the median of --runs runs (taken in rounds, one run of every row per round;
the paced row runs once), MiB/s, and the ratio to the "browser" row.
--pwg-env passes variables to the server (e.g. a sender switch, should the manager offer one).
It ends with pwg-serve-tool's peak resident memory (VmHWM) over the whole run.

--delay-ms D sends every row through pwg-delay-relay (bench/delay_relay, built under --build-dir),
which holds each datagram D ms in each direction (2D ms round trip; the kernel has no netem): the
pages rewrite every candidate either side learns to the relay's port for it, so no direct path is
known to either end. The relay keeps a sender's bursts as they came, as netem's delay does;
--relay-rate-mbit R spaces them as a link of R Mbit/s each way would. bench/delay_relay_check.py
measures the relay's own rate, added delay and loss. Datagrams the relay dropped (its queue full,
or a send refused) are printed with the figures: a run with drops is not a clean measurement. So
are datagrams any socket in the namespace dropped for a full receive buffer (pwg's, Chromium's or
the relay's), printed per row: on a delayed path a receiver that falls behind a burst loses
datagrams there, and the association's window shrinks for it.

It runs itself inside tests/support/netns-run (a private network namespace: WebRTC gathers no
candidates on loopback, and nothing leaves the machine). STUN is off (PWG_STUN_SERVERS empty).
Needs Debian's chromium, chromium-driver and python3-selenium; build target pwg-serve-tool.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from page_support import netns  # noqa: E402
from page_support.browser import Browser  # noqa: E402
from page_support.real_server import RealShare  # noqa: E402

CHUNK = 256 * 1024
BENCH_HOST = "bench.pwg.test"
TRANSFER_TIMEOUT_S = 600

# Counts what arrives on "filetransfer" and times it from the first channel's opening to the
# last byte: "EOF" on one connection; in stripes (each message led by its 8-byte file offset),
# once the file's every byte came on one stripe or another.
RECEIVER = r"""
window.__bench = (function (args) {
  const result = {bytes: 0, messages: 0, largest: 0};
  let opened = null;
  let striped = false;
  let expected = 0;
  let finish = null;
  const finished = new Promise((resolve) => { finish = resolve; });
  function done() {
    if (result.seconds === undefined) {
      result.seconds = (performance.now() - opened) / 1000;
      finish();
    }
  }
  function receiveOn(pc) {
    return new Promise((resolve, reject) => {
      pc.onconnectionstatechange = () => {
        if (pc.connectionState === "failed") reject(new Error("connection failed"));
      };
      pc.ondatachannel = (event) => {
        const channel = event.channel;
        channel.binaryType = "arraybuffer";
        const mark = () => { if (opened === null) opened = performance.now(); };
        if (channel.readyState === "open") mark();
        channel.onopen = mark;
        channel.onmessage = (message) => {
          if (typeof message.data === "string") {
            if (message.data === "EOF") {
              if (!striped) done();
              resolve(channel);
            } else {
              reject(new Error("sender said " + message.data));
            }
            return;
          }
          result.bytes += message.data.byteLength - (striped ? 8 : 0);
          result.messages += 1;
          result.largest = Math.max(result.largest, message.data.byteLength);
          if (striped && result.bytes === expected) done();
        };
      };
    });
  }
  function gathered(pc) {
    return new Promise((resolve) => {
      if (pc.iceGatheringState === "complete") { resolve(); return; }
      pc.addEventListener("icegatheringstatechange", () => {
        if (pc.iceGatheringState === "complete") resolve();
      });
    });
  }
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // With a delay relay, every candidate either side learns is the relay's port for the
  // candidate's own address, so both directions cross the relay; TCP candidates are dropped.
  const relay = args[1];
  const relayed = new Map();
  async function viaRelay(line) {
    if (!relay) return line;
    const fields = line.split(" ");
    if (fields.length < 8 || fields[2].toLowerCase() !== "udp") return null;
    const key = fields[4] + " " + fields[5];
    if (!relayed.has(key)) {
      relayed.set(key, fetch(relay + "/relay?host=" + fields[4] + "&port=" + fields[5])
        .then((r) => r.json()).then((reply) => reply.port));
    }
    fields[4] = new URL(relay).hostname;
    fields[5] = String(await relayed.get(key));
    return fields.join(" ");
  }
  async function sdpViaRelay(sdp) {
    if (!relay) return sdp;
    const lines = [];
    for (const line of sdp.split("\r\n")) {
      if (!line.startsWith("a=candidate:")) { lines.push(line); continue; }
      const rewritten = await viaRelay(line.slice(2));
      if (rewritten) lines.push("a=" + rewritten);
    }
    return lines.join("\r\n");
  }

  // One connection of the transfer: answered, candidates traded both ways until its end.
  async function receivePart(endpoint, post, part, isLocal) {
    const pc = new RTCPeerConnection();
    const receiving = receiveOn(pc);
    let answered = false;
    const early = [];
    pc.onicecandidate = async (event) => {
      if (!event.candidate || !event.candidate.candidate) return;
      const line = await viaRelay(event.candidate.candidate);
      if (!line) return;
      const body = {peerId: part.peerId, candidate: line,
                    sdpMid: event.candidate.sdpMid, sdpMLineIndex: event.candidate.sdpMLineIndex};
      if (answered) post("candidate", body); else early.push(body);
    };
    await pc.setRemoteDescription({type: "offer", sdp: await sdpViaRelay(part.sdp)});
    await pc.setLocalDescription(await pc.createAnswer());
    const word = await post("answer", {
      peerId: part.peerId, sdp: await sdpViaRelay(pc.localDescription.sdp),
      type: pc.localDescription.type,
      clientInfo: {browser: "chrome", domain: location.hostname, protocol: "http",
                   userAgent: navigator.userAgent, isLocalConnection: isLocal}});
    if (word !== "OK") throw new Error("answer answered " + word);
    answered = true;
    early.forEach((body) => post("candidate", body));
    let polling = true;
    (async () => {
      while (polling) {
        const reply = await fetch(endpoint("candidate?peer=" + part.peerId), {cache: "no-store"});
        if (reply.status === 204) { await sleep(100); continue; }
        if (!reply.ok) return;
        const candidate = await reply.json();
        if (candidate.candidate === "end-of-candidates") return;
        candidate.candidate = await viaRelay(candidate.candidate);
        if (candidate.candidate) await pc.addIceCandidate(candidate).catch(() => {});
      }
    })();
    // Resolves with the channel at its "EOF" (a stripe the sender did not use gets none).
    receiving.then(() => { polling = false; }, () => { polling = false; });
    return {pc: pc, receiving: receiving};
  }

  async function fromPwg(uid, isLocal, stripes, size) {
    const endpoint = (path) => "/" + uid + "/" + path;
    const post = (path, body) => fetch(endpoint(path), {
      method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body),
    }).then((r) => r.text());
    const offer = await (await fetch(endpoint(stripes > 1 ? "offer?stripes=" + stripes : "offer"),
                                     {cache: "no-store"})).json();
    const parts = stripes > 1 && Array.isArray(offer.stripes) ? offer.stripes : [offer];
    striped = parts.length > 1;
    expected = size;
    result.stripes = parts.length;
    const received = await Promise.all(parts.map(
      (part) => receivePart(endpoint, post, part, isLocal)));
    // Any connection's failure or "ERROR" ends the run.
    const failed = new Promise((resolve, reject) => {
      received.forEach((part) => part.receiving.catch(reject));
    });
    await Promise.race([finished, failed]);
    await post("complete", {peerId: offer.peerId});
    received.forEach((part) => part.pc.close());
    return result;
  }

  async function fromPeer() {
    const signal = new BroadcastChannel("bench-signal");
    const offer = await new Promise((resolve) => {
      signal.onmessage = (message) => { if (message.data.type === "offer") resolve(message.data); };
    });
    const pc = new RTCPeerConnection();
    const receiving = receiveOn(pc);
    await pc.setRemoteDescription({type: "offer", sdp: await sdpViaRelay(offer.sdp)});
    await pc.setLocalDescription(await pc.createAnswer());
    await gathered(pc);
    signal.postMessage({type: "answer", sdp: await sdpViaRelay(pc.localDescription.sdp)});
    const channel = await receiving;
    channel.close();
    pc.close();
    signal.close();
    return result;
  }

  const run = args[0] === "pwg" ? fromPwg(args[2], args[3], args[4], args[5]) : fromPeer();
  return run.catch((error) => ({error: String(error)}));
})(arguments);
"""

# Sends `total` bytes on "filetransfer" in 262,144-byte messages, then "EOF".
SENDER = r"""
const total = arguments[0], chunkSize = arguments[1], flow = arguments[2];
const signal = new BroadcastChannel("bench-signal");
const pc = new RTCPeerConnection();
const channel = pc.createDataChannel("filetransfer", {ordered: true});
const data = new Uint8Array(chunkSize * 4);
for (let offset = 0; offset < data.length; offset += 65536) {
  crypto.getRandomValues(data.subarray(offset, offset + 65536));
}
window.__sent = {bytes: 0, pc: pc, channel: channel};
let wake = null;
let flushed = true;
channel.onbufferedamountlow = () => { flushed = true; if (wake) { wake(); wake = null; } };
const drained = () => new Promise((resolve) => { wake = resolve; });
channel.onopen = async () => {
  try {
    let sent = 0;
    let index = 0;
    if (flow === "stop-and-wait") {
      channel.bufferedAmountLowThreshold = 0;
    } else {
      channel.bufferedAmountLowThreshold = 1024 * 1024;
    }
    while (sent < total) {
      const size = Math.min(chunkSize, total - sent);
      const start = (index % 4) * chunkSize;
      if (flow === "stop-and-wait") {
        while (!flushed) await drained();
      } else {
        while (channel.bufferedAmount > 4 * 1024 * 1024) await drained();
      }
      channel.send(data.subarray(start, start + size));
      flushed = false;
      sent += size;
      index += 1;
    }
    channel.send("EOF");
    window.__sent.bytes = sent;
  } catch (error) {
    window.__sent.error = String(error);
  }
};
signal.onmessage = (message) => {
  if (message.data.type === "answer") pc.setRemoteDescription(message.data);
};
const gathered = () => new Promise((resolve) => {
  if (pc.iceGatheringState === "complete") { resolve(); return; }
  pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === "complete") resolve(); };
});
pc.createOffer().then((offer) => pc.setLocalDescription(offer)).then(gathered)
  .then(() => signal.postMessage({type: "offer", sdp: pc.localDescription.sdp}));
"""

# The delay relay's control address ("http://10.231.0.2:PORT") when --delay-ms is set.
RELAY_URL = None

AWAIT = "const done = arguments[arguments.length - 1]; window.__bench.then(done);"


class Failed(Exception):
    pass


def check(result, size, label):
    if "error" in result:
        raise Failed(f"{label}: {result['error']}")
    if result["bytes"] != size or result["largest"] > CHUNK:
        raise Failed(f"{label}: received {result['bytes']} bytes of {size}, "
                     f"largest message {result['largest']}")
    return size / result["seconds"] / (1024 * 1024)


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_mib(pid):
    """The process's peak resident memory so far (VmHWM), in MiB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return None


def start_relay(build_dir, delay_ms, rate_mbit):
    """Starts pwg-delay-relay on the namespace's second veth address."""
    global RELAY_URL
    binary = build_dir / "bench" / "pwg-delay-relay"
    if not binary.exists():
        sys.exit(f"{binary} is not built (target pwg-delay-relay): --delay-ms needs it")
    relay = subprocess.Popen(
        [str(binary), "--listen", "10.231.0.2", "--delay-ms", str(delay_ms),
         *(["--rate-mbit", str(rate_mbit)] if rate_mbit else [])],
        stdout=subprocess.PIPE, text=True)
    line = relay.stdout.readline()
    if not line.startswith("CONTROL "):
        relay.kill()
        sys.exit(f"the delay relay did not start (status {relay.wait()}, printed {line!r})")
    RELAY_URL = f"http://10.231.0.2:{int(line.split()[1])}"
    return relay


def udp_receive_drops():
    """Datagrams the network namespace's sockets dropped for a full receive buffer."""
    lines = [line.split() for line in Path("/proc/net/snmp").read_text().splitlines()
             if line.startswith("Udp:")]
    return int(dict(zip(lines[0][1:], lines[1][1:]))["RcvbufErrors"])


def relay_stats():
    # Straight to the relay, whatever proxy the environment names.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"{RELAY_URL}/stats", timeout=10) as reply:
        return json.load(reply)


def from_pwg(browser, server, page_origin, size, is_local, cpu, stripes=1):
    """Also appends the server's CPU seconds for the transfer to `cpu`."""
    driver = browser.driver
    driver.get(f"{page_origin}/{server.uid}?webrtc=off")
    before = cpu_seconds(server.process.pid)
    driver.execute_script(RECEIVER, "pwg", RELAY_URL, server.uid, is_local, stripes, size)
    result = driver.execute_async_script(AWAIT)
    cpu.append(cpu_seconds(server.process.pid) - before)
    if stripes > 1 and result.get("stripes") != stripes:
        raise Failed(f"pwg offered {result.get('stripes')} stripes of {stripes}")
    return check(result, size, "pwg")


def from_peer(browser, server, page_origin, size, flow):
    driver = browser.driver
    page = f"{page_origin}/{server.uid}?webrtc=off"
    driver.get(page)
    receiver = driver.current_window_handle
    driver.execute_script(RECEIVER, "peer", RELAY_URL)
    driver.switch_to.new_window("tab")
    driver.get(page)
    driver.execute_script(SENDER, size, CHUNK, flow)
    sender = driver.current_window_handle
    driver.switch_to.window(receiver)
    try:
        return check(driver.execute_async_script(AWAIT), size, f"browser ({flow})")
    finally:
        driver.switch_to.window(sender)
        driver.close()
        driver.switch_to.window(receiver)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", type=Path, default=REPO / "build" / "dev")
    parser.add_argument("--size-mib", type=int, default=100)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--pwg-env", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("--with-local-pacing", action="store_true")
    parser.add_argument("--delay-ms", type=float, default=0,
                        help="one-way delay per direction through a UDP relay (round trip: twice)")
    parser.add_argument("--relay-rate-mbit", type=float, default=0,
                        help="with --delay-ms: each direction through the relay as a link of this "
                             "rate (default: bursts kept as they came, as netem's delay does)")
    parser.add_argument("--skip-window", action="store_true",
                        help="leave out the Chromium 4 MiB window row")
    parser.add_argument("--stripes", type=int, default=4,
                        help="stripes for pwg's striped row, as the download page asks for "
                             "large files (1: leave the row out)")
    parser.add_argument("--pwg-only", action="store_true",
                        help="only pwg's row (e.g. for its peak memory on a large file)")
    args = parser.parse_args()

    if os.environ.get("PWG_IN_NETNS") != "1":
        os.execv(str(netns.NETNS_RUN), [str(netns.NETNS_RUN), sys.executable, *sys.argv])

    os.environ["PWG_BUILD_DIR"] = str(args.build_dir.resolve())
    size = args.size_mib * 1024 * 1024
    extra_env = {"PWG_STUN_SERVERS": ""}
    for item in args.pwg_env:
        name, _, value = item.partition("=")
        extra_env[name] = value

    relay = (start_relay(args.build_dir.resolve(), args.delay_ms, args.relay_rate_mbit)
             if args.delay_ms > 0 else None)
    try:
        with tempfile.TemporaryDirectory(prefix="pwg-webrtc-bench-") as work:
            shared = Path(work) / "payload.bin"
            with open(shared, "wb") as out:
                for _ in range(args.size_mib):
                    out.write(os.urandom(1024 * 1024))
            with RealShare(shared, env=extra_env) as server:
                browser = Browser([
                    f"--host-resolver-rules=MAP {BENCH_HOST} 127.0.0.1:{server.port}",
                    "--disable-features=WebRtcHideLocalIpsWithMdns",
                    "--disable-background-timer-throttling",
                    "--disable-renderer-backgrounding",
                    "--disable-backgrounding-occluded-windows",
                ])
                try:
                    browser.driver.set_script_timeout(TRANSFER_TIMEOUT_S)
                    remote = f"http://{BENCH_HOST}"
                    pwg_cpu = []
                    striped_cpu = []
                    rows = [
                        ("pwg -> Chromium, one connection",
                         lambda: from_pwg(browser, server, remote, size, False, pwg_cpu)),
                    ]
                    if args.stripes > 1:
                        rows.append((f"pwg -> Chromium, {args.stripes} stripes",
                                     lambda: from_pwg(browser, server, remote, size, False,
                                                      striped_cpu, args.stripes)))
                    if not args.pwg_only:
                        rows.append(("Chromium -> Chromium, stop-and-wait",
                                     lambda: from_peer(browser, server, remote, size,
                                                       "stop-and-wait")))
                    if not args.skip_window and not args.pwg_only:
                        rows.append(("Chromium -> Chromium, 4 MiB window",
                                     lambda: from_peer(browser, server, remote, size, "window")))
                    if args.with_local_pacing:
                        rows.append(("pwg -> Chromium, local (47 ms pause)",
                                     lambda: from_pwg(browser, server, server.origin, size, True,
                                                      [])))
                    # Rounds of one run per row, so a machine whose load drifts weighs on all rows.
                    measured = {label: [] for label, _ in rows}
                    failures = {}
                    relay_dropped = {}
                    overflowed = {}
                    for round_index in range(args.runs):
                        for label, measure in rows:
                            if label in failures or ("local" in label and round_index > 0):
                                continue
                            dropped_before = relay_stats()["dropped"] if relay else 0
                            overflowed_before = udp_receive_drops()
                            try:
                                measured[label].append(measure())
                            except Failed as error:
                                failures[label] = str(error)
                            if relay:
                                relay_dropped[label] = (relay_dropped.get(label, 0)
                                                        + relay_stats()["dropped"] - dropped_before)
                            overflowed[label] = (overflowed.get(label, 0) + udp_receive_drops()
                                                 - overflowed_before)
                            time.sleep(0.5)
                    figures = {label: (None, failures[label]) if label in failures
                               else (statistics.median(runs), runs)
                               for label, runs in measured.items()}
                    peak_rss = peak_rss_mib(server.process.pid)
                finally:
                    browser.close()

    finally:
        if relay is not None:
            relay.kill()
            relay.wait()

    reference = figures.get("Chromium -> Chromium, stop-and-wait", (None,))[0]
    print(f"{args.size_mib} MiB over a data channel, 262,144-byte messages, "
          f"median of {args.runs} run(s)"
          + (f", {2 * args.delay_ms:g} ms round trip through a relay" if relay else "")
          + (f" paced at {args.relay_rate_mbit:g} Mbit/s" if relay and args.relay_rate_mbit else "")
          + f"; load {os.getloadavg()[0]:.2f}")
    print(f"{'sender -> receiver, flow control':<42} {'MiB/s':>8} {'vs browser':>11}  runs")
    for label, (median, runs) in figures.items():
        if median is None:
            print(f"{label:<42} {'failed':>8} {'':>11}  {runs}")
        elif reference is None:
            print(f"{label:<42} {median:>8.1f} {'':>11}  " + ", ".join(f"{r:.1f}" for r in runs))
        else:
            print(f"{label:<42} {median:>8.1f} {median / reference:>10.2f}x  "
                  + ", ".join(f"{r:.1f}" for r in runs))
    if pwg_cpu:
        print(f"pwg-serve-tool CPU per {args.size_mib} MiB (one connection): "
              + ", ".join(f"{seconds:.1f} s" for seconds in pwg_cpu))
    if striped_cpu:
        print(f"pwg-serve-tool CPU per {args.size_mib} MiB ({args.stripes} stripes): "
              + ", ".join(f"{seconds:.1f} s" for seconds in striped_cpu))
    if peak_rss is not None:
        print(f"pwg-serve-tool peak RSS (VmHWM): {peak_rss:.0f} MiB")
    if any(relay_dropped.values()):
        print("NOT CLEAN: the delay relay dropped datagrams (all runs of the row): "
              + "; ".join(f"{label}: {count}" for label, count in relay_dropped.items()))
    if any(overflowed.values()):
        print("UDP datagrams dropped for a full socket receive buffer (all runs of the row; "
              "the relay's, pwg's or Chromium's): "
              + "; ".join(f"{label}: {count}" for label, count in overflowed.items()))
    return 0 if all(median is not None for median, _ in figures.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
