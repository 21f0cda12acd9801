// Whether the saved file is exactly the sender's. Every byte the page saves passes through a
// CheckedSink in file order, whatever brought it (the link, the direct transfer, or both after
// a switch), and the digest is compared with the one the sender announces.
import { Sha256 } from "./sha256.js";
import { sleep } from "./share.js";
import { currentShareInfo, fetchShareInfo } from "./facts.js";
import { showCheck } from "./view.js";

// How long the page asks again for a digest the sender is still computing.
const DIGEST_WAIT_TRIES = 30;

export class CheckedSink {
  constructor(sink) {
    this.sink = sink;
    this.hasher = new Sha256();
  }

  get size() { return this.sink.size; }

  // Hashed before it is handed on: a sink may take the chunk's buffer away.
  write(chunk) {
    this.hasher.update(chunk);
    return this.sink.write(chunk);
  }

  async reset() {
    this.hasher = new Sha256();
    await this.sink.reset();
  }

  finish() { return this.sink.finish(); }

  abort() { return this.sink.abort(); }

  digest() { return this.hasher.hex(); }
}

// `sealed`: the SHA-256 an encrypted share's last record carried, already compared.
export async function verifyDigest(received, sealed) {
  showCheck("", "Checking the file…");
  let expected = sealed || (currentShareInfo() && currentShareInfo().sha256);
  for (let tries = 0; typeof expected !== "string" && tries < DIGEST_WAIT_TRIES; tries++) {
    await sleep(tries === 0 ? 0 : 1000);
    const info = await fetchShareInfo();
    expected = info && info.sha256;
  }
  if (typeof expected !== "string") {
    showCheck("", "Not verified: the sender's SHA-256 is not ready yet.");
  } else if (expected === received) {
    showCheck("ok", "SHA-256 verified: the file is exactly the sender's.");
  } else {
    showCheck("err", "SHA-256 mismatch: received " + received + ", the sender's is "
      + expected + ". Download the file again.");
  }
}

// The browser's own download: its bytes never pass through the page.
export function reportUnchecked() {
  const info = currentShareInfo();
  const expected = info && typeof info.sha256 === "string" ? info.sha256 : null;
  showCheck("", "Not checked: the browser saves this file without the page seeing it."
    + (expected ? " The sender's SHA-256 is " + expected + "." : ""));
}
