// The share this page belongs to, as the server filled it into the page (window.pwgShare, set
// by the page's own inline script), and the page's requests to the share's server.

const filled = window.pwgShare;

// "ready", "ended" or "invalid".
export const SHARE_STATE = filled.state;
const DEBUG = filled.debug;
export const DISABLE_WEBRTC = filled.disableWebRTC;
const SERVER_DEBUG = filled.serverDebug;
// The link with a final "/": every request goes below it (see the page's inline script).
export const BASE = filled.base;

// The server writes the name and the size into raw-text elements, where markup stays inert.
// FILE_SIZE is the length of what is downloaded; for an end-to-end encrypted share, the
// ciphertext's, while the name and the file's own size come from its sealed first record.
export let FILE_NAME = document.getElementById("shared-name").textContent;
export const FILE_SIZE = parseSize(document.getElementById("shared-size").textContent);
export let PLAIN_SIZE = FILE_SIZE;

export function useSealedDescription(description) {
  FILE_NAME = description.name;
  PLAIN_SIZE = description.size;
}

export const IS_MOBILE = /Android|iPhone|iPad|iPod|Mobile/i.test(navigator.userAgent);

export const SIGNAL_TIMEOUT_MS = 20000;

const SESSION_ID = randomHex(16);

export function endpoint(path) { return BASE + path; }

function parseSize(text) {
  const trimmed = text.trim();
  return /^\d+$/.test(trimmed) ? Number(trimmed) : null;
}

export function randomHex(bytes) {
  const data = new Uint8Array(bytes);
  window.crypto.getRandomValues(data);
  return Array.from(data, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

// The page's own debug output: the console with DEBUG, the sharer's terminal with SERVER_DEBUG.
export function log(category, message) {
  if (DEBUG) {
    console.log("[" + category + "] " + message);
  }
  if (SERVER_DEBUG) {
    const record = {
      category: category,
      message: String(message),
      timestamp: new Date().toISOString(),
      sessionId: SESSION_ID,
    };
    fetch(endpoint("debug/log"), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(record),
      cache: "no-store",
    }).catch(() => {});
  }
}

export function fetchWithTimeout(url, options, timeoutMs) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  return fetch(url, Object.assign({ cache: "no-store", signal: controller.signal }, options))
    .finally(() => clearTimeout(timer));
}

export function postJson(path, body, timeoutMs) {
  return fetchWithTimeout(endpoint(path), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  }, timeoutMs || SIGNAL_TIMEOUT_MS).then((response) => {
    if (!response.ok) {
      throw new Error("POST " + path + " answered " + response.status);
    }
    return response.text();
  });
}

// A download that cannot go on: "network" (the sender cannot be reached), "save" (this device
// cannot keep the file) or "gone" (the share has ended).
export class DownloadError extends Error {
  constructor(message, kind) {
    super(message);
    this.kind = kind || "network";
  }
}
