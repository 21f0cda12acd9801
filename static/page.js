// The download page's flow: what the share's state shows, and what a click on Download does.
// The file goes directly from the sender's device where WebRTC is allowed and works, over the
// link otherwise, and from where the direct transfer stopped when it breaks off; every byte
// the page sees is checked against the sender's SHA-256. An end-to-end encrypted share is
// decrypted on the way to the disk, with the key in the link's fragment.
import {
  DecryptingSink, IntegrityError, SEALED_DESCRIPTION_LENGTH, keyFromFragment, openDescription,
} from "./decrypt.js";
import { downloadWebRtc } from "./direct-transfer.js";
import { showEncryptedCommands, startFacts } from "./facts.js";
import { downloadHttp } from "./http-download.js";
import {
  DISABLE_WEBRTC, DownloadError, FILE_SIZE, SHARE_STATE, endpoint, log, useSealedDescription,
} from "./share.js";
import { chooseSink, releaseSaved, saveAgain, saveUrl } from "./sinks.js";
import { CheckedSink, reportUnchecked, verifyDigest } from "./verify.js";
import {
  $, ProgressView, describeFile, show, showDone, showError, showIncompleteLink, showInvalid,
} from "./view.js";

let busy = false;
// The link's key, for an end-to-end encrypted share.
let shareKey = null;
// Whether the page can download: false once it explained that it cannot.
let opened = Promise.resolve(true);

// For a file too large to hold, without a file stream: the browser downloads it itself.
function browserDownload() {
  saveUrl(endpoint("download"));
  showDone({
    title: "Your browser is downloading the file",
    detail: "Its progress shows in the browser's downloads list.",
    canSaveAgain: false,
  });
  reportUnchecked();
}

async function start() {
  if (busy) {
    return;
  }
  busy = true;
  if (!await opened) {
    busy = false;
    return;
  }
  let sink = null;
  const useWebRtc = !DISABLE_WEBRTC && typeof window.RTCPeerConnection === "function";
  try {
    try {
      // An encrypted file cannot be handed to the browser's own download: it would keep the
      // ciphertext. It streams through the page's worker instead.
      const chosen = await chooseSink(useWebRtc || shareKey !== null);
      sink = chosen && new CheckedSink(chosen);
      if (sink && shareKey) {
        sink = new DecryptingSink(sink, shareKey);
      }
    } catch (error) {
      if (error && error.name === "AbortError") {
        log("CLIENT", "Save dialog cancelled");
        show("view-ready");
        return;
      }
      log("CLIENT", "No file stream available: " + error);
      sink = null;
    }
    if (!sink && shareKey) {
      throw new IntegrityError("this browser cannot save an encrypted file this large; "
        + "download it from a terminal with pwg get");
    }
    if (!sink) {
      log("CLIENT", "Handing the download to the browser");
      browserDownload();
      return;
    }
    const progress = new ProgressView();
    let direct = false;
    let fellBackFrom = null;
    if (useWebRtc) {
      progress.connecting("Connecting to the sender…");
      try {
        await downloadWebRtc(sink, progress);
        direct = true;
      } catch (error) {
        if (error instanceof IntegrityError
            || (error instanceof DownloadError && error.kind === "save")) {
          throw error;
        }
        // What arrived directly is a correct start of the file; HTTP continues from there.
        log("CLIENT", "Falling back to HTTP after " + sink.size + " bytes: " + error.message);
        if (error.peerId && !error.opened) {
          fellBackFrom = error.peerId;
        }
      }
    } else {
      log("CLIENT", "Direct transfer is off; downloading over HTTP");
    }
    if (!direct) {
      progress.connecting("Starting download…");
      await downloadHttp(sink, progress, fellBackFrom);
    }
    progress.update(sink.size, true);
    if (shareKey) {
      // The records still being opened are written before the file's digest is taken.
      await sink.close();
    }
    const received = sink.digest();
    let outcome;
    try {
      outcome = await sink.finish();
    } catch (error) {
      throw error instanceof DownloadError || error instanceof IntegrityError ? error
        : new DownloadError(String(error), "save");
    }
    log("CLIENT", "Download finished: " + sink.size + " bytes " + (direct ? "directly"
      : "over the link") + ", SHA-256 " + received);
    showDone(outcome);
    await verifyDigest(received, shareKey ? sink.sha256 : null);
  } catch (error) {
    log("CLIENT", "Download failed: " + (error && error.message));
    if (sink) {
      await sink.abort();
    }
    showError(error);
  } finally {
    busy = false;
  }
}

// The first SEALED_DESCRIPTION_LENGTH bytes of a response, even from a server that ignored the
// range and sends everything.
async function readFirst(response) {
  const first = new Uint8Array(SEALED_DESCRIPTION_LENGTH);
  let length = 0;
  const reader = response.body.getReader();
  while (length < first.length) {
    const step = await reader.read();
    if (step.done) {
      break;
    }
    const piece = step.value.subarray(0, first.length - length);
    first.set(piece, length);
    length += piece.length;
  }
  reader.cancel().catch(() => {});
  return first.subarray(0, length);
}

// An end-to-end encrypted share (the link has a key, or the share says it is one): the name
// and size shown come from its sealed first record. False when the page cannot go on.
async function openEncryptedShare(facts) {
  let key = null;
  try {
    key = keyFromFragment(location.hash);
  } catch (error) {
    key = undefined;
  }
  if (key === null || key === undefined) {
    // A fragment that is no key on a share that is not encrypted is not ours to judge.
    const info = await facts;
    if (!info || info.kind !== "encrypted") {
      return true;
    }
    log("CLIENT", "Encrypted share opened without its key");
    showIncompleteLink();
    return false;
  }
  try {
    const response = await fetch(endpoint("download"), {
      headers: { Range: "bytes=0-" + (SEALED_DESCRIPTION_LENGTH - 1) }, cache: "no-store",
    });
    if (response.status === 403 || response.status === 404 || response.status === 410) {
      show("view-ended");
      return false;
    }
    if (!response.ok || !response.body) {
      throw new DownloadError("download answered " + response.status, "network");
    }
    useSealedDescription(await openDescription(key, await readFirst(response)));
  } catch (error) {
    // A key of another share and an altered first record look the same: the integrity
    // message names both.
    log("CLIENT", "Encrypted share not opened: " + error);
    showError(error);
    return false;
  }
  shareKey = key;
  describeFile();
  showEncryptedCommands();
  return true;
}

function main() {
  if (SHARE_STATE === "invalid") {
    showInvalid();
    return;
  }
  describeFile();
  if (SHARE_STATE === "ended") {
    show("view-ended");
    return;
  }
  opened = openEncryptedShare(startFacts());
  $("download-button").onclick = start;
  $("retry-button").addEventListener("click", start);
  $("save-again-button").addEventListener("click", saveAgain);
  window.addEventListener("beforeunload", (event) => {
    if (busy) {
      event.preventDefault();
      event.returnValue = "";
    }
  });
  window.addEventListener("pagehide", releaseSaved);
  log("CLIENT", "Page ready for " + (FILE_SIZE === null ? "?" : FILE_SIZE) + " bytes; direct "
    + (DISABLE_WEBRTC ? "off" : "allowed"));
}

main();
