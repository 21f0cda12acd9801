// What the recipient sees: the file's name and size, one view at a time (ready, progress, done,
// error, ended, invalid), the progress of a download and its outcome.
import { FILE_NAME, FILE_SIZE, PLAIN_SIZE } from "./share.js";

export const $ = (id) => document.getElementById(id);

const VIEWS = ["view-ready", "view-progress", "view-done", "view-error", "view-ended",
  "view-invalid"];
const UI_INTERVAL_MS = 200;

export function show(id) {
  for (const view of VIEWS) {
    $(view).hidden = view !== id;
  }
}

// Sizes in binary units, named as such: 1 MiB is 1,048,576 bytes.
export function formatBytes(bytes) {
  const units = ["bytes", "KiB", "MiB", "GiB", "TiB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) {
    const whole = Math.round(value);
    return whole === 1 ? "1 byte" : whole + " bytes";
  }
  const digits = value < 10 ? 2 : value < 100 ? 1 : 0;
  return value.toFixed(digits) + " " + units[unit];
}

function formatDuration(seconds) {
  if (!isFinite(seconds) || seconds < 0) {
    return "";
  }
  if (seconds < 60) {
    return Math.max(1, Math.round(seconds)) + " s left";
  }
  if (seconds < 3600) {
    return Math.round(seconds / 60) + " min left";
  }
  const hours = Math.floor(seconds / 3600);
  return hours + " h " + Math.round((seconds - hours * 3600) / 60) + " min left";
}

export function describeFile() {
  const name = FILE_NAME.trim() ? FILE_NAME : "Shared file";
  $("file-name").textContent = name;
  document.title = name + " · Parcelwing";
  $("file-size").textContent = PLAIN_SIZE === null ? "" : formatBytes(PLAIN_SIZE);
  const dot = name.lastIndexOf(".");
  const extension = dot > 0 && dot < name.length - 1 ? name.slice(dot + 1) : "";
  $("file-badge").textContent = extension && extension.length <= 4 ? extension : "file";
}

export function showInvalid() {
  $("file-block").hidden = true;
  document.title = "Link not valid · Parcelwing";
  show("view-invalid");
}

// An end-to-end encrypted share opened without its key, or with a key cut short.
export function showIncompleteLink() {
  showInvalid();
  document.title = "Link not complete · Parcelwing";
  const lines = $("view-invalid").querySelectorAll("p");
  lines[0].textContent = "This link is not complete";
  lines[1].textContent = "The file is end-to-end encrypted, and its key is the last part of "
    + "the link, after \"#\". Copy the whole link, or ask the sender to send it again.";
}

// Tracks one download's progress and paints it at most a few times a second.
export class ProgressView {
  constructor() {
    this.received = 0;
    this.samples = [];
    this.painted = 0;
    show("view-progress");
    $("progress-route").hidden = true;
    $("progress-route").textContent = "";
  }

  connecting(text) {
    $("progress-label").textContent = text;
    $("progress-percent").textContent = "";
    $("progress-bytes").textContent = "";
    $("progress-speed").textContent = "";
    $("progress-bar").style.width = "";
    $("progress-track").classList.add("indeterminate");
    $("progress-track").removeAttribute("aria-valuenow");
  }

  setRoute(route) {
    $("progress-route").hidden = false;
    $("progress-route").textContent = route;
  }

  update(received, force) {
    this.received = received;
    const now = performance.now();
    this.samples.push([now, received]);
    while (this.samples.length > 2 && now - this.samples[0][0] > 4000) {
      this.samples.shift();
    }
    if (!force && now - this.painted < UI_INTERVAL_MS) {
      return;
    }
    this.painted = now;
    $("progress-label").textContent = "Downloading…";
    const track = $("progress-track");
    if (FILE_SIZE) {
      const fraction = Math.min(1, received / FILE_SIZE);
      const percent = Math.floor(fraction * 100);
      track.classList.remove("indeterminate");
      track.setAttribute("aria-valuenow", String(percent));
      $("progress-bar").style.width = (fraction * 100).toFixed(1) + "%";
      $("progress-percent").textContent = percent + "%";
      $("progress-bytes").textContent = formatBytes(received) + " of " + formatBytes(FILE_SIZE);
    } else {
      track.classList.add("indeterminate");
      $("progress-percent").textContent = "";
      $("progress-bytes").textContent = formatBytes(received);
    }
    const first = this.samples[0];
    const seconds = (now - first[0]) / 1000;
    if (seconds > 0.5) {
      const rate = (received - first[1]) / seconds;
      let text = formatBytes(rate) + "/s";
      if (FILE_SIZE && rate > 0) {
        text += " · " + formatDuration((FILE_SIZE - received) / rate);
      }
      $("progress-speed").textContent = text;
    }
  }
}

// The outcome of a download: `title` and `detail` say where the file is, `canSaveAgain`
// offers to save it once more.
export function showDone(outcome) {
  show("view-done");
  $("done-title").textContent = outcome.title;
  $("done-detail").textContent = outcome.detail;
  $("save-again-button").hidden = !outcome.canSaveAgain;
  showCheck(null);
}

// The line under the outcome that says whether the file was checked: `kind` "ok", "err" or ""
// (neither), null to hide it.
export function showCheck(kind, text) {
  const line = $("done-verify");
  line.hidden = kind === null;
  line.className = kind ? "verify " + kind : "verify";
  line.textContent = text || "";
}

export function showError(error) {
  // A share that is gone cannot be tried again: its own view, without "Try again".
  if (error && error.kind === "gone") {
    show("view-ended");
    return;
  }
  show("view-error");
  let title = "The download did not finish";
  let detail;
  if (error && error.kind === "integrity") {
    title = "The file did not arrive intact";
    detail = error.message;
  } else if (error && error.kind === "save") {
    title = "The file could not be saved";
    detail = "Check that there is enough free space on this device, then try again.";
  } else {
    detail = "The sender's computer could not be reached or the connection dropped. "
      + "Make sure the sender still has Parcelwing open, then try again.";
  }
  $("error-title").textContent = title;
  $("error-detail").textContent = detail;
}
