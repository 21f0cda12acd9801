// The file over the link: one GET of "download", continued with a byte range after a dropped
// connection. The next piece is read only once the sink has taken the last one, so a slow disk
// slows the transfer instead of filling memory.
import { IntegrityError } from "./decrypt.js";
import { DownloadError, FILE_SIZE, endpoint, log, sleep } from "./share.js";

const HTTP_ATTEMPTS = 4;

// Fetches the file into the sink from the sink's size on. `fellBackFrom` names a direct
// attempt that never connected: the sender is told, with the request, that this recipient
// switched to the link.
export async function downloadHttp(sink, progress, fellBackFrom) {
  progress.setRoute("Downloading through the share link");
  const url = endpoint("download")
    + (fellBackFrom ? "?peer=" + encodeURIComponent(fellBackFrom) : "");
  let failures = 0;
  for (;;) {
    const offset = sink.size;
    if (FILE_SIZE !== null && offset >= FILE_SIZE && offset > 0) {
      return;
    }
    const headers = offset > 0 ? { Range: "bytes=" + offset + "-" } : {};
    let response;
    try {
      response = await fetch(url, { headers: headers, cache: "no-store" });
    } catch (error) {
      failures = await retryOrThrow(progress, failures, error);
      continue;
    }
    if (response.status === 403 || response.status === 404 || response.status === 410) {
      throw new DownloadError("download answered " + response.status, "gone");
    }
    if (response.status === 416 && offset > 0) {
      log("CLIENT", "Range from " + offset + " refused; starting over");
      await sink.reset();
      continue;
    }
    if (!response.ok || !response.body) {
      failures = await retryOrThrow(progress, failures,
        new Error("download answered " + response.status));
      continue;
    }
    if (offset > 0 && !rangeStartsAt(response, offset)) {
      log("CLIENT", "Server sent the whole file instead of a range; starting over");
      await sink.reset();
    }
    const reader = response.body.getReader();
    try {
      for (;;) {
        const step = await reader.read();
        if (step.done) {
          break;
        }
        await writeOrThrow(sink, step.value);
        progress.update(sink.size);
      }
    } catch (error) {
      if (error instanceof DownloadError || error instanceof IntegrityError) {
        throw error;
      }
      failures = await retryOrThrow(progress, failures, error);
      continue;
    }
    if (FILE_SIZE === null || sink.size === FILE_SIZE) {
      return;
    }
    if (sink.size > FILE_SIZE) {
      throw new DownloadError("received " + sink.size + " bytes of " + FILE_SIZE, "network");
    }
    failures = await retryOrThrow(progress, failures,
      new Error("connection ended at " + sink.size));
  }
}

// A chunk the sink cannot take ends the download: trying the network again would not help.
async function writeOrThrow(sink, chunk) {
  try {
    await sink.write(chunk);
  } catch (error) {
    throw error instanceof DownloadError || error instanceof IntegrityError ? error
      : new DownloadError(String(error), "save");
  }
}

function rangeStartsAt(response, offset) {
  if (response.status !== 206) {
    return false;
  }
  const match = /bytes (\d+)-/.exec(response.headers.get("Content-Range") || "");
  return match !== null && Number(match[1]) === offset;
}

async function retryOrThrow(progress, failures, error) {
  const count = failures + 1;
  log("CLIENT", "HTTP download attempt " + count + " failed: " + error);
  if (count >= HTTP_ATTEMPTS) {
    throw new DownloadError(String(error), "network");
  }
  progress.connecting("Connection lost, trying again…");
  await sleep(1000 * 2 ** (count - 1));
  return count;
}
