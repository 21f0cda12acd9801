// A shared folder (or several files) arrives as one ZIP archive: the page says so, with the
// folder's name, its total size and number of files, and its first entries, as the share's
// info tells them.
import { $, formatBytes } from "./view.js";

let shown = false;

function plural(count, one, many) {
  return count === 1 ? "1 " + one : count + " " + many;
}

// `content` is the info's "content" member; only an archive changes the page.
export function showFolder(content) {
  if (shown || !content || content.kind !== "archive") {
    return;
  }
  shown = true;
  $("file-badge").textContent = "folder";
  const folders = content.entryCount - content.fileCount;
  const block = document.createElement("div");
  block.id = "folder-view";
  block.className = "folder";
  const summary = document.createElement("p");
  summary.id = "folder-summary";
  summary.textContent = plural(content.fileCount, "file", "files")
    + (folders > 0 ? " in " + plural(folders, "folder", "folders") : "") + ", "
    + formatBytes(content.contentSize) + ", as one ZIP archive";
  block.appendChild(summary);
  const list = document.createElement("ul");
  list.id = "folder-entries";
  list.style.cssText = "margin:0.25em 0 0;padding-left:1.2em;font-size:0.9em;"
    + "overflow-wrap:anywhere";
  for (const entry of content.firstEntries || []) {
    const item = document.createElement("li");
    item.textContent = entry.name.endsWith("/")
      ? entry.name : entry.name + " (" + formatBytes(entry.size) + ")";
    list.appendChild(item);
  }
  const more = content.entryCount - (content.firstEntries || []).length;
  if (more > 0) {
    const item = document.createElement("li");
    item.textContent = "and " + plural(more, "more entry", "more entries");
    list.appendChild(item);
  }
  block.appendChild(list);
  $("file-block").insertAdjacentElement("afterend", block);
}
