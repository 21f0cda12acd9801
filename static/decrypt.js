// End-to-end encrypted shares. The key travels only in the link's fragment (after "#"), which
// the browser never sends to a server; the share's server and whoever relays it see nothing
// but ciphertext. The stream is an "aes128gcm" stream (RFC 8188): a header (salt, record size,
// key id), then records sealed with AES-128-GCM under keys derived with HKDF-SHA-256. Record 0
// holds the file's description ({"name", "type", "size"}), records 1 … D the file, each
// (record size - 17) bytes but the last, and the last, short record {"sha256": hex} of the file.
// Every record but the last has the record size, so a byte range of the stream maps onto whole
// records and a download continues from any record boundary.
//
// The page decrypts with WebCrypto alone. A record that does not authenticate (altered, moved,
// cut short or from another share) stops the download: nothing after it is written, and the
// file is never offered as complete.

const SALT_LENGTH = 16;
const FIXED_HEADER = SALT_LENGTH + 4 + 1;
const TAG_LENGTH = 16;
const KEY_LENGTH = 16;
// A larger record size is not one of ours: the page would hold too much at once.
const MAX_RECORD_SIZE = 16 * 1024 * 1024;
// Records opened at the same time: WebCrypto works off the page's thread.
const RECORDS_IN_FLIGHT = 8;
const encoder = new TextEncoder();
// The stream's first bytes that hold its header (with the longest key id) and record 0, at the
// program's record size.
export const SEALED_DESCRIPTION_LENGTH = FIXED_HEADER + 255 + 65536 + 17;

// The stream is not the sender's: what arrived was altered, reordered or cut short, or the
// link's key is not this share's.
export class IntegrityError extends Error {
  constructor(detail) {
    super("The file did not arrive as the sender encrypted it (" + detail + "). It may have "
      + "been altered on the way, or the link is not complete; nothing was kept as complete.");
    this.name = "IntegrityError";
    this.kind = "integrity";
    this.detail = detail;
  }
}

// The key in the page's fragment: null without one, an IntegrityError when it is not a whole
// key (a link cut short when it was copied).
export function keyFromFragment(hash) {
  const text = (hash || "").replace(/^#/, "");
  if (!text) {
    return null;
  }
  if (!/^[A-Za-z0-9_-]{22}$/.test(text)) {
    throw new IntegrityError("the key after \"#\" in the link is not complete");
  }
  const binary = atob(text.replace(/-/g, "+").replace(/_/g, "/") + "==");
  const key = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  if (key.length !== KEY_LENGTH) {
    throw new IntegrityError("the key after \"#\" in the link is not complete");
  }
  return key;
}

// The header's salt, record size and key id, once `bytes` holds all of it; null before.
export function parseHeader(bytes) {
  if (bytes.length < FIXED_HEADER) {
    return null;
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  const recordSize = view.getUint32(SALT_LENGTH);
  const idLength = bytes[SALT_LENGTH + 4];
  if (recordSize <= TAG_LENGTH + 1 || recordSize > MAX_RECORD_SIZE) {
    throw new IntegrityError("the stream's record size " + recordSize + " is not one of ours");
  }
  if (bytes.length < FIXED_HEADER + idLength) {
    return null;
  }
  return {
    salt: bytes.slice(0, SALT_LENGTH),
    recordSize: recordSize,
    length: FIXED_HEADER + idLength,
  };
}

async function hkdf(key, salt, label, length) {
  const material = await crypto.subtle.importKey("raw", key, "HKDF", false, ["deriveBits"]);
  const info = encoder.encode("Content-Encoding: " + label + "\0");
  return new Uint8Array(await crypto.subtle.deriveBits(
    { name: "HKDF", hash: "SHA-256", salt: salt, info: info }, material, length * 8));
}

// The AES-GCM key and the nonce base of a stream with this salt.
async function streamKeys(key, salt) {
  const cek = await hkdf(key, salt, "aes128gcm", 16);
  const nonceBase = await hkdf(key, salt, "nonce", 12);
  const aesKey = await crypto.subtle.importKey("raw", cek, "AES-GCM", false, ["decrypt"]);
  return { aesKey: aesKey, nonceBase: nonceBase };
}

// The nonce base with the record's sequence number XORed into its last bytes.
function nonceFor(base, sequence) {
  const nonce = base.slice();
  let rest = sequence;
  for (let i = nonce.length - 1; i >= nonce.length - 6 && rest > 0; i--) {
    nonce[i] ^= rest % 256;
    rest = Math.floor(rest / 256);
  }
  return nonce;
}

// A record's content and whether it is the last; IntegrityError when it does not authenticate
// or its padding is not RFC 8188's.
async function openRecord(keys, sequence, sealed) {
  let plain;
  try {
    plain = new Uint8Array(await crypto.subtle.decrypt(
      { name: "AES-GCM", iv: nonceFor(keys.nonceBase, sequence), tagLength: 128 },
      keys.aesKey, sealed));
  } catch (error) {
    throw new IntegrityError("record " + sequence + " does not authenticate");
  }
  let end = plain.length - 1;
  while (end >= 0 && plain[end] === 0) {
    end--;
  }
  if (end < 0 || (plain[end] !== 1 && plain[end] !== 2)) {
    throw new IntegrityError("record " + sequence + " has no delimiter");
  }
  return { content: plain.subarray(0, end), last: plain[end] === 2 };
}

function parseJsonRecord(content, what) {
  let value;
  try {
    value = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(content));
  } catch (error) {
    value = null;
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) {
    throw new IntegrityError("the " + what + " record is not a description");
  }
  return value;
}

function parseDescription(content) {
  const value = parseJsonRecord(content, "first");
  if (typeof value.name !== "string" || typeof value.type !== "string"
      || !Number.isSafeInteger(value.size) || value.size < 0) {
    throw new IntegrityError("the first record is not a description");
  }
  return { name: value.name, type: value.type, size: value.size };
}

function parseDigest(content) {
  const value = parseJsonRecord(content, "last");
  if (typeof value.sha256 !== "string" || !/^[0-9a-f]{64}$/.test(value.sha256)) {
    throw new IntegrityError("the last record carries no SHA-256");
  }
  return value.sha256;
}

function concat(a, b) {
  if (a.length === 0) {
    return b;
  }
  const joined = new Uint8Array(a.length + b.length);
  joined.set(a);
  joined.set(b, a.length);
  return joined;
}

// The description sealed in record 0, from the stream's first bytes (the header and record 0
// whole, or the whole stream when it is shorter).
export async function openDescription(key, firstBytes) {
  const header = parseHeader(firstBytes);
  if (!header) {
    throw new IntegrityError("the stream was cut short before its first record");
  }
  const sealed = firstBytes.subarray(header.length, header.length + header.recordSize);
  if (sealed.length <= TAG_LENGTH) {
    throw new IntegrityError("the stream was cut short before its first record");
  }
  const keys = await streamKeys(key, header.salt);
  const record = await openRecord(keys, 0, sealed);
  if (record.last) {
    throw new IntegrityError("the stream ends at its first record");
  }
  return parseDescription(record.content);
}

// Takes the encrypted stream in order, as the download brings it, and hands the file's bytes
// to `sink` (which hashes them: digest()) record by record, each only once it authenticated.
// `size` is the stream's bytes taken, so a download cut off goes on from there. finish()
// fails, before `sink` is finished, unless the last record came, nothing followed, and the
// file has the size record 0 announced and the SHA-256 the last record carries.
export class DecryptingSink {
  constructor(sink, key) {
    this.sink = sink;
    this.key = key;
    this.restart();
  }

  restart() {
    this.taken = 0;
    this.pending = new Uint8Array(0);
    this.header = null;
    this.keys = null;
    this.sequence = 0;
    this.description = null;
    this.written = 0;
    this.sha256 = null;
    this.ended = false;
    this.received = null;
    this.inFlight = [];
  }

  get size() { return this.taken; }

  async write(chunk) {
    if (this.ended) {
      throw new IntegrityError("bytes follow the last record");
    }
    this.taken += chunk.length;
    this.pending = concat(this.pending, chunk);
    if (!this.header) {
      this.header = parseHeader(this.pending);
      if (!this.header) {
        return;
      }
      this.keys = await streamKeys(this.key, this.header.salt);
      this.pending = this.pending.slice(this.header.length);
    }
    // Whole records are never the last one, which is shorter. They are opened as they come,
    // several at once, while the download goes on; each is written once those before it are.
    const size = this.header.recordSize;
    const count = Math.floor(this.pending.length / size);
    for (let i = 0; i < count; i++) {
      const opening = openRecord(this.keys, this.sequence + this.inFlight.length,
        this.pending.subarray(i * size, (i + 1) * size));
      opening.catch(() => {});  // awaited in order below; not an unhandled rejection meanwhile
      this.inFlight.push(opening);
    }
    if (count > 0) {
      this.pending = this.pending.slice(count * size);
    }
    while (this.inFlight.length > RECORDS_IN_FLIGHT) {
      await this.acceptNext();
    }
  }

  async acceptNext() {
    const record = await this.inFlight[0];
    this.inFlight.shift();
    await this.accept(record);
  }

  // Every record opened so far is written to the sink.
  async drain() {
    while (this.inFlight.length > 0) {
      await this.acceptNext();
    }
  }

  async accept(record) {
    const sequence = this.sequence++;
    if (sequence === 0) {
      if (record.last) {
        throw new IntegrityError("the stream ends at its first record");
      }
      this.description = parseDescription(record.content);
      return;
    }
    if (record.last) {
      this.sha256 = parseDigest(record.content);
      this.ended = true;
      return;
    }
    if (this.written + record.content.length > this.description.size) {
      throw new IntegrityError("the file is longer than its description says");
    }
    this.written += record.content.length;
    await this.sink.write(record.content);
  }

  // The stream's end: the short last record must be what is left.
  async close() {
    await this.drain();
    if (!this.ended && this.header && this.pending.length > 0) {
      const record = await openRecord(this.keys, this.sequence, this.pending);
      this.pending = new Uint8Array(0);
      if (!record.last) {
        throw new IntegrityError("the stream was cut short");
      }
      await this.accept(record);
    }
    if (!this.ended || !this.description) {
      throw new IntegrityError("the stream was cut short");
    }
    if (this.written !== this.description.size) {
      throw new IntegrityError("the file is " + this.written + " bytes, its description says "
        + this.description.size);
    }
  }

  async reset() {
    this.restart();
    await this.sink.reset();
  }

  async finish() {
    await this.close();
    const received = this.digest();
    if (received !== this.sha256) {
      throw new IntegrityError("its SHA-256 is " + received + ", the sender's " + this.sha256);
    }
    return this.sink.finish();
  }

  abort() { return this.sink.abort(); }

  // The received file's SHA-256, once close() or finish() took every record (asking ends the
  // hash).
  digest() {
    if (this.received === null) {
      this.received = this.sink.digest();
    }
    return this.received;
  }
}
