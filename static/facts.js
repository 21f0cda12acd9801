// What the server says of the share before the recipient clicks: the file's SHA-256 (once the
// sender has it), the downloads left, the end of the share and the user name of a protected
// link; and the terminal commands that fetch the file without the page.
import { BASE, FILE_NAME, IS_MOBILE, endpoint, fetchWithTimeout, log } from "./share.js";
import { showFolder } from "./folder.js";
import { $ } from "./view.js";

const INFO_INTERVAL_MS = 10000;

let shareInfo = null;

export function currentShareInfo() { return shareInfo; }

export async function fetchShareInfo() {
  try {
    const response = await fetchWithTimeout(endpoint("info"), {}, 10000);
    if (response.ok) {
      shareInfo = await response.json();
      showShareInfo();
    }
  } catch (error) {
    log("CLIENT", "Share facts not available: " + error);
  }
  return shareInfo;
}

// Shows the facts and keeps them current: the downloads left change as others download.
// Answers the first facts (null when the server gave none).
export function startFacts() {
  showCommands();
  $("fast-lane").open = !IS_MOBILE;
  for (const button of document.querySelectorAll("[data-copy]")) {
    button.addEventListener("click", () => copyCommand(button));
  }
  const first = fetchShareInfo();
  setInterval(() => {
    if (!document.hidden) {
      fetchShareInfo();
    }
  }, INFO_INTERVAL_MS);
  return first;
}

function clockText(ms) {
  const end = new Date(ms);
  const time = end.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  if (end.toDateString() === new Date().toDateString()) {
    return time;
  }
  return end.toLocaleDateString([], { month: "short", day: "numeric" }) + " " + time;
}

function showShareInfo() {
  if (!shareInfo) {
    return;
  }
  const parts = [];
  if (typeof shareInfo.endsAt === "number") {
    parts.push("available until " + clockText(shareInfo.endsAt));
  }
  if (typeof shareInfo.downloadsLeft === "number") {
    const left = shareInfo.downloadsLeft;
    parts.push(left === 1 ? "1 download left" : left + " downloads left");
  }
  const text = parts.join(" · ");
  $("share-facts").textContent = text ? text.charAt(0).toUpperCase() + text.slice(1) : "";
  if (typeof shareInfo.sha256 === "string" && !encrypted) {
    $("checksum").textContent = shareInfo.sha256;
  }
  showFolder(shareInfo.content);
  showCommands();
}

// A word for a POSIX shell: single quotes, each ' inside written as '\''.
function shellQuote(text) {
  return "'" + String(text).replace(/'/g, "'\\''") + "'";
}

let encrypted = false;

// An end-to-end encrypted share: only pwg get decrypts it, given the whole link with its key
// (curl, wget and aria2c would save the ciphertext).
export function showEncryptedCommands() {
  encrypted = true;
  const link = shellQuote(BASE.slice(0, -1) + location.hash);
  $("command-curl").textContent = "pwg get " + link;
  for (const other of ["command-wget", "command-aria2c"]) {
    $(other).parentElement.hidden = true;
  }
  $("fast-lane-note").textContent = "The file is end-to-end encrypted: pwg get decrypts it, "
    + "checks it, and resumes where it stopped when run again (-c). The command holds the "
    + "link's key: share it only with whom you would give the link.";
  $("checksum").textContent = "sealed in the encrypted file; checked after the download";
}

// The commands never carry a password: with one, each asks for it.
function showCommands() {
  if (encrypted) {
    showEncryptedCommands();
    return;
  }
  const link = shellQuote(BASE.slice(0, -1));
  const name = shellQuote(FILE_NAME.trim() ? FILE_NAME : "download");
  const user = shareInfo && typeof shareInfo.authUser === "string" ? shareInfo.authUser : null;
  if (user === null) {
    $("command-curl").textContent = "curl -fL -C - -o " + name + " " + link;
    $("command-wget").textContent = "wget -c --content-disposition " + link;
    $("command-aria2c").textContent = "aria2c -x4 -s4 " + link;
    $("fast-lane-note").textContent =
      "Copy a command; each one resumes where it stopped when run again.";
    return;
  }
  const quotedUser = shellQuote(user);
  $("command-curl").textContent = "curl -fL -C - -u " + quotedUser + " -o " + name + " " + link;
  $("command-wget").textContent =
    "wget -c --content-disposition --user=" + quotedUser + " --ask-password " + link;
  // aria2c cannot ask for a password itself: the shell asks, and hands it over on aria2c's
  // standard input, never on a command line.
  $("command-aria2c").textContent = "read -rsp 'Password: ' PWG_PASS && echo && "
    + "printf '%s\\n  http-user=%s\\n  http-passwd=%s\\n' " + link + " " + quotedUser
    + " \"$PWG_PASS\" | aria2c -x4 -s4 -i -";
  $("fast-lane-note").textContent = "Copy a command; it asks for the link's password and "
    + "resumes where it stopped when run again.";
}

function copyCommand(button) {
  const text = $(button.dataset.copy).textContent;
  const done = () => {
    button.textContent = "Copied";
    setTimeout(() => { button.textContent = "Copy"; }, 1500);
  };
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(text).then(done, () => selectText(button));
  } else {
    selectText(button);
  }
}

// Where the clipboard is closed to the page (plain http), the command is selected for Ctrl+C.
function selectText(button) {
  const range = document.createRange();
  range.selectNodeContents($(button.dataset.copy));
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
}
