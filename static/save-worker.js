"use strict";
// The download page's way to disk in browsers that cannot write a file themselves: the page
// hands over a MessagePort, sends what it receives through it, and opens <scope>stream/<token>
// in a hidden frame; this worker answers that navigation with a stream of those bytes, which
// the browser saves as a download of its own while they arrive. Registered by the page with
// the share's link as its scope; every other request goes to the network untouched.
//
// Messages on the port, page to worker: {type: "chunk", chunk: Uint8Array}, {type: "end"},
// {type: "abort", reason}. Worker to page: {type: "started"} once the browser asked for the
// stream, {type: "taken", bytes} with the running count the browser has read (the page stops
// sending ahead of it), {type: "closed"} once the browser has read everything after "end",
// {type: "cancelled"} when the browser dropped the download.

const pending = new Map();

self.addEventListener("install", () => {
  self.skipWaiting();
});

self.addEventListener("activate", (event) => {
  event.waitUntil(self.clients.claim());
});

self.addEventListener("message", (event) => {
  const data = event.data;
  // Anything else (the page's pings) only keeps the worker running.
  if (!data || data.type !== "stream" || !event.ports[0] || typeof data.token !== "string") {
    return;
  }
  pending.set(data.token, {
    port: event.ports[0],
    name: typeof data.name === "string" && data.name ? data.name : "download",
    size: Number.isSafeInteger(data.size) && data.size >= 0 ? data.size : null,
  });
  event.ports[0].postMessage({ type: "registered" });
});

self.addEventListener("fetch", (event) => {
  const url = new URL(event.request.url);
  const prefix = new URL("stream/", self.registration.scope).pathname;
  if (url.origin !== self.location.origin || !url.pathname.startsWith(prefix)) {
    return;
  }
  const entry = pending.get(url.pathname.slice(prefix.length));
  if (!entry) {
    return;
  }
  pending.delete(url.pathname.slice(prefix.length));
  event.respondWith(download(entry));
});

function download(entry) {
  const port = entry.port;
  const queue = [];
  let ended = false;
  let failure = null;
  let wake = null;
  let taken = 0;
  port.onmessage = (event) => {
    const message = event.data || {};
    if (message.type === "chunk" && message.chunk instanceof Uint8Array) {
      queue.push(message.chunk);
    } else if (message.type === "end") {
      ended = true;
    } else if (message.type === "abort") {
      failure = String(message.reason || "aborted");
    }
    if (wake) {
      wake();
      wake = null;
    }
  };
  // Pulled only as the browser reads (no queue of its own), so "taken" is what it has read.
  const body = new ReadableStream({
    async pull(controller) {
      while (queue.length === 0 && !ended && failure === null) {
        await new Promise((resolve) => { wake = resolve; });
      }
      if (failure !== null) {
        controller.error(new Error(failure));
        port.close();
        return;
      }
      if (queue.length > 0) {
        const chunk = queue.shift();
        controller.enqueue(chunk);
        taken += chunk.byteLength;
        port.postMessage({ type: "taken", bytes: taken });
        return;
      }
      controller.close();
      port.postMessage({ type: "closed" });
      port.close();
    },
    cancel() {
      port.postMessage({ type: "cancelled" });
      port.close();
    },
  }, { highWaterMark: 0 });
  const headers = new Headers({
    "Content-Type": "application/octet-stream",
    "Content-Disposition": "attachment; filename*=UTF-8''" + encodeURIComponent(entry.name)
      .replace(/['()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase()),
    "X-Content-Type-Options": "nosniff",
  });
  if (entry.size !== null) {
    headers.set("Content-Length", String(entry.size));
  }
  port.postMessage({ type: "started" });
  return new Response(body, { headers: headers });
}
