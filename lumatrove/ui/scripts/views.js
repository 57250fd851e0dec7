  /* ---------- Shared pieces of the archive views ---------- */

  const CATEGORY_ICON = { image: "image", video: "video", audio: "audio", pdf: "pdf", archive: "archive", document: "doc", other: "file" };
  const STATUS_BADGE = { ONLINE: ["Online", "ok"], OFFLINE: ["Offline", "warn"], MISSING: ["Missing", "bad"] };
  const REPO_TYPES = [
    ["USB_DRIVE", "USB drive"], ["EXTERNAL_SSD", "External SSD"], ["NAS", "Network storage (NAS)"],
    ["NETWORK_SHARE", "Network share"], ["INTERNAL_DRIVE", "Internal drive"], ["OTHER", "Other"],
  ];
  const REPO_TYPE_LABEL = Object.fromEntries(REPO_TYPES);

  function announceView(text) { $("live").textContent = text; }

  function kindOf(mime, path) {
    const m = String(mime || "").toLowerCase();
    const ext = String(path || "").toLowerCase().replace(/^.*\./, "");
    if (m.startsWith("image/")) return "image";
    if (m.startsWith("video/")) return "video";
    if (m.startsWith("audio/")) return "audio";
    if (m === "application/pdf" || ext === "pdf") return "pdf";
    if (/zip|tar|gzip|x-7z|rar|bzip|xz/.test(m)) return "archive";
    if (m.startsWith("text/") || /document|msword|opendocument|rtf|markdown/.test(m)) return "document";
    return "other";
  }

  function statusBadge(status) {
    const [label, tone] = STATUS_BADGE[status] || [status || "Unknown", ""];
    return el("span", { class: "badge " + tone, text: label });
  }

  // An image that falls back through `sources` in order, and to a type icon when none loads.
  function fallbackImage(sources, kind, alt) {
    const list = sources.filter(Boolean);
    const box = document.createDocumentFragment();
    const showIcon = (node) => {
      const i = icon(CATEGORY_ICON[kind] || kind || "file");
      i.setAttribute("class", "type-icon");
      if (node) node.replaceWith(i); else box.append(i);
    };
    if (!list.length) { showIcon(null); return box; }
    let at = 0;
    const img = el("img", { alt: alt || "", loading: "lazy", decoding: "async", src: list[0] });
    img.addEventListener("error", () => {
      at += 1;
      if (at < list.length) img.src = list[at];
      else showIcon(img);
    });
    box.append(img);
    return box;
  }

  function repoLabel(r) {
    if (!r) return "";
    return r.display_name || r.name || r.root_path || (r.repository_id ? "Repository " + r.repository_id : "");
  }
  // Labels that are whole paths read better by their last folder.
  function shortLabel(label) { return /^([A-Za-z]:)?[\\/]/.test(label || "") ? baseName(label) : label; }

  function formatDay(epoch) {
    if (typeof epoch !== "number" || !isFinite(epoch)) return "";
    return new Date(epoch * 1000).toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
  }
  function plural(n, one, many) { return fmt(n) + " " + (n === 1 ? one : many); }

  // One file card for any list of files; it opens the file's detail.
  function fileTile(f) {
    const kind = kindOf(f.mime_type, f.path || f.filename);
    const thumb = el("div", { class: "thumb k-" + kind },
      fallbackImage(f.thumbnail_url && f.has_preview !== false ? [f.thumbnail_url] : [], kind, ""));
    if (f.repository_status && f.repository_status !== "ONLINE") {
      const b = statusBadge(f.repository_status); b.classList.add("avail"); thumb.append(b);
    }
    const sub = [];
    if (f.duration_secs) sub.push(formatDuration(f.duration_secs));
    else if (f.page_count) sub.push(plural(f.page_count, "page", "pages"));
    else if (f.width && f.height) sub.push(f.width + " × " + f.height);
    sub.push(formatBytes(f.size_bytes));
    // The date a file is placed by is its modification time, so it is called that.
    if (f.modified_at) sub.push("modified " + formatDay(f.modified_at));
    const copies = copiesButton(f);
    return el("div", { class: "tile", "data-file": String(f.file_id) },
      el("a", { class: "tile-link", href: "#/file/" + f.file_id, title: f.path || f.filename, "aria-describedby": copies ? "card-keys" : null },
        thumb, el("span", { class: "cap" }, el("span", { class: "fn", text: f.filename || baseName(f.path) }),
          el("span", { class: "sub", text: sub.join(" · ") }))),
      copies);
  }

  // Exact copies on one page become one card, at the place of the first of them; the copy with
  // the shortest name (the original rather than "… copy") stands for the others. Returns the kept
  // rows and how many were folded into them.
  function foldCopies(rows) {
    const at = new Map();
    const kept = [];
    const nameOf = (r) => String(r.filename || baseName(r.path) || "");
    for (const r of rows) {
      const g = r.duplicate_group_id;
      if (g === null || g === undefined || !(r.duplicate_count > 1)) { kept.push(r); continue; }
      if (!at.has(g)) { at.set(g, kept.length); kept.push(r); continue; }
      const i = at.get(g);
      if (nameOf(r).length < nameOf(kept[i]).length) kept[i] = r;
    }
    return { rows: kept, folded: rows.length - kept.length };
  }

  // The "N copies" mark of a card: it opens the group's copies below the card, as the duplicates
  // view does.
  function copiesButton(r, compact) {
    if (!(r.duplicate_count > 1) || r.duplicate_group_id === null || r.duplicate_group_id === undefined) return null;
    const words = plural(r.duplicate_count, "copy", "copies");
    const btn = compact
      ? el("button", { class: "act copies-btn", type: "button", "aria-expanded": "false", "aria-label": words,
        title: "The same content is stored " + plural(r.duplicate_count, "time", "times") },
        icon("copies"), el("span", { text: fmt(r.duplicate_count) }), el("span", { class: "long", text: words.replace(/^\S+/, "") }))
      : el("button", { class: "btn small copies-btn", type: "button", "aria-expanded": "false", tabindex: "-1",
        title: "The same content is stored " + plural(r.duplicate_count, "time", "times"), text: words });
    btn.addEventListener("click", async () => {
      const card = btn.closest(".tile, .result");
      const next = card && card.nextElementSibling;
      if (next && next.classList.contains("copies-panel")) {
        next.remove();
        btn.setAttribute("aria-expanded", "false");
        return;
      }
      const body = el("div", { class: "group-body", style: "margin:0;border:0;padding:0" });
      const panel = el("section", { class: "card copies-panel", "aria-label": "Copies of " + (r.filename || baseName(r.path)) },
        el("div", { class: "card-head" }, el("h3", { class: "card-title", text: "Copies of " + (r.filename || baseName(r.path)) }),
          el("button", { class: "btn small", type: "button", text: "Close", onclick: () => { panel.remove(); btn.setAttribute("aria-expanded", "false"); btn.focus(); } })),
        body);
      card.after(panel);
      btn.setAttribute("aria-expanded", "true");
      await loadGroup(r.duplicate_group_id, body);
    });
    return btn;
  }

  function showViewError(id, text) { $(id).textContent = text || ""; }

  // The first lines of a stored text, for a text file's detail.
  function openingText(text) {
    const lines = String(text).split(/\r?\n/).slice(0, 40).join("\n");
    return lines.length > 3000 ? lines.slice(0, 3000) + "…" : lines;
  }

  // GET `path` for a view, with `box` marked busy meanwhile. A failure while the view is still
  // shown empties `box` and puts the wording into `errorId`; a failure, or a view left
  // meanwhile, gives null.
  async function loadForView(path, box, errorId, failText, current, notFound) {
    box.setAttribute("aria-busy", "true");
    try {
      const data = await api("GET", path);
      return current() ? data : null;
    } catch (err) {
      if (!current()) return null;
      if (err.kind === "network") setOnline(false);
      showViewError(errorId, describe(err, failText, notFound));
      box.replaceChildren();
      return null;
    } finally {
      box.setAttribute("aria-busy", "false");
    }
  }

  /* ---------- Views and the hash router ---------- */

  const VIEWS = {};
  // Views without a link of their own mark the section they belong to.
  const NAV_SECTION = { person: "people", event: "events", place: "browse", unread: "scan" };
  let currentView = null;
  let routeToken = 0;

  function parseHash() {
    const raw = location.hash.replace(/^#\/?/, "");
    const [pathPart, query] = raw.split("?");
    const parts = pathPart.split("/").filter((p) => p !== "").map((p) => {
      try { return decodeURIComponent(p); } catch (e) { return p; }
    });
    return { parts, params: new URLSearchParams(query || "") };
  }

  async function route() {
    // The first-run screen stays until a catalog is chosen; the views need one.
    if (setup.shown) return;
    const { parts, params } = parseHash();
    const name = VIEWS[parts[0]] ? parts[0] : "scan";
    const token = ++routeToken;
    const changed = currentView !== name;
    // Leaving a list for a file's detail remembers where the list was scrolled to.
    if (name === "file" && currentView && currentView !== "file") ui.listScroll = { hash: ui.listHash, y: window.scrollY };
    const back = currentView === "file" && name !== "file" && ui.listScroll && ui.listScroll.hash === (location.hash || "#/scan");
    // Leaving a file's detail for a list gives the focus back to that file's card.
    const cameFrom = currentView === "file" && name !== "file" ? [ui.detailId, ui.detailOpenedId] : null;
    if (name === "file" && currentView !== "file") ui.detailOpenedId = parts[1] || null;
    currentView = name;
    if (changed) $("live").textContent = "";
    for (const v of document.querySelectorAll("main > .view")) v.hidden = v.id !== "view-" + name;
    for (const a of document.querySelectorAll("#nav a")) {
      const shown = name === "file" ? ui.lastListView : name;
      const section = NAV_SECTION[shown] || shown;
      if (a.dataset.view === section) a.setAttribute("aria-current", "page");
      else a.removeAttribute("aria-current");
    }
    if (name !== "file") { ui.lastListView = name; ui.listHash = location.hash || "#/scan"; }
    ui.viewTitle = VIEWS[name].title;
    setTitle();
    if (changed && ui.routed) {
      const h = document.querySelector("#view-" + name + " h2");
      if (h && document.activeElement !== $("search-q")) h.focus({ preventScroll: true });
      window.scrollTo(0, 0);
    }
    ui.routed = true;
    if (VIEWS[name].show) await VIEWS[name].show(parts.slice(1), params, () => token === routeToken);
    if (back && token === routeToken) window.scrollTo(0, ui.listScroll.y);
    if (cameFrom && token === routeToken) focusCard(name, cameFrom);
  }

  function focusCard(name, ids) {
    const view = $("view-" + name);
    for (const id of ids) {
      if (!id) continue;
      const link = view && view.querySelector('[data-file="' + CSS.escape(String(id)) + '"] > a');
      if (!link) continue;
      link.focus({ preventScroll: true });
      link.scrollIntoView({ block: "nearest" });
      return;
    }
  }

  // The files a list shows, in order, so that a file's detail opened from it can walk it.
  function rememberList(ids) {
    ui.walkList = { hash: location.hash || "#/scan", ids: ids.map(Number) };
  }

  function walkTargets(id) {
    const list = ui.walkList;
    if (!list || list.hash !== ui.listHash) return null;
    const at = list.ids.indexOf(Number(id));
    if (at < 0) return null;
    return { at, count: list.ids.length, prev: at > 0 ? list.ids[at - 1] : null, next: at + 1 < list.ids.length ? list.ids[at + 1] : null };
  }

  function renderWalk(id) {
    const w = walkTargets(id);
    $("file-walk").hidden = !w || w.count < 2;
    if (!w) return;
    $("file-pos").textContent = fmt(w.at + 1) + " of " + fmt(w.count);
    $("file-prev").disabled = w.prev === null;
    $("file-next").disabled = w.next === null;
  }

  // Walking replaces the detail in the history, so Back still returns to the list.
  function walkTo(step) {
    const m = /^#\/file\/(\d+)/.exec(location.hash);
    const w = m && walkTargets(m[1]);
    const target = w && (step < 0 ? w.prev : w.next);
    if (target === null || target === undefined || !w) return;
    history.replaceState(null, "", "#/file/" + target);
    route();
  }
  $("file-prev").addEventListener("click", () => walkTo(-1));
  $("file-next").addEventListener("click", () => walkTo(1));
  document.addEventListener("keydown", (ev) => {
    if (currentView !== "file" || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const t = ev.target;
    if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT|AUDIO|VIDEO)$/.test(t.tagName))) return;
    if (ev.key === "ArrowLeft") { walkTo(-1); ev.preventDefault(); }
    else if (ev.key === "ArrowRight") { walkTo(1); ev.preventDefault(); }
    else if (ev.key === "Escape") { go(ui.listHash || "#/browse"); ev.preventDefault(); }
  });

  function go(hash) {
    if (location.hash === hash) route(); else location.hash = hash;
  }

  // "/" goes to the search box from anywhere but a field being typed in.
  document.addEventListener("keydown", (ev) => {
    if (ev.key !== "/" || ev.altKey || ev.ctrlKey || ev.metaKey || setup.shown) return;
    const t = ev.target;
    if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
    if (document.querySelector("dialog[open]")) return;
    ev.preventDefault();
    $("search-q").focus();
    $("search-q").select();
  });

  // The skip link goes to the first card (or the heading) of the view on show.
  $("skip-link").addEventListener("click", (ev) => {
    ev.preventDefault();
    const view = document.querySelector("main > .view:not([hidden])");
    if (!view) return;
    const first = view.querySelector(".results .card-link, .tiles .tile-link, .tl-grid a, .people-grid a, .ev-list a, .groups button, .repos button");
    const target = first || view.querySelector("h2");
    if (target) { target.focus(); target.scrollIntoView({ block: "nearest" }); }
  });

  // Narrow windows fold the sections into the menu button.
  $("menu-toggle").addEventListener("click", () => {
    const open = $("menu-toggle").getAttribute("aria-expanded") !== "true";
    $("menu-toggle").setAttribute("aria-expanded", String(open));
    $("nav").classList.toggle("open", open);
    if (open) { const a = $("nav").querySelector('a[aria-current="page"]') || $("nav").querySelector("a"); if (a) a.focus(); }
  });
  $("nav").addEventListener("click", (ev) => {
    if (!ev.target.closest("a")) return;
    $("menu-toggle").setAttribute("aria-expanded", "false");
    $("nav").classList.remove("open");
  });
  $("nav").addEventListener("keydown", (ev) => {
    if (ev.key !== "Escape" || !$("nav").classList.contains("open")) return;
    $("menu-toggle").setAttribute("aria-expanded", "false");
    $("nav").classList.remove("open");
    $("menu-toggle").focus();
  });

  VIEWS.scan = {
    title: "",
    // Repository names may have changed elsewhere since the list was read. An address with a
    // path (from a file that was not read) chooses that folder, and "reextract" ticks the box.
    show(args, params) {
      if (ui.status) refreshScans(ui.status);
      const path = params.get("path");
      if (path && ui.scanState !== "running") {
        choose(path);
        $("opt-reextract").checked = params.get("reextract") === "1";
        $("start").focus();
      }
    },
  };

  // The files a scan could not read, of one repository or of all: each status the catalog keeps
  // for them is listed by the full-text route's filter-only answer.
  const UNREAD_STATUSES = [["timeout", "Took too long"], ["error", "Could not be read"], ["io_error", "Drive could not be read"]];
  VIEWS.unread = {
    title: "Files not read",
    async show(args, params, current) {
      showViewError("unread-error", "");
      const repo = /^\d+$/.test(args[0] || "") ? args[0] : null;
      const box = $("unread-tiles");
      box.setAttribute("aria-busy", "true");
      const rows = [];
      try {
        for (const [status, words] of UNREAD_STATUSES) {
          const q = new URLSearchParams({ status, limit: "500" });
          if (repo) q.set("repository_id", repo);
          const data = await api("GET", "/search?" + q);
          if (!current()) return;
          for (const r of data.results || []) rows.push({ ...r, reading: words });
        }
      } catch (err) {
        if (!current()) return;
        if (err.kind === "network") setOnline(false);
        box.replaceChildren();
        showViewError("unread-error", describe(err, "Could not list the files that were not read."));
        return;
      } finally {
        box.setAttribute("aria-busy", "false");
      }
      rememberList(rows.map((r) => r.file_id));
      const timedOut = rows.filter((r) => r.status === "timeout").length;
      const place = repo && rows[0] ? shortLabel(rows[0].repo_display_name || rows[0].repo_root_path || "") : "";
      $("unread-lead").textContent = rows.length
        ? plural(rows.length, "file was", "files were") + " not read" + (place ? " in " + place : "") + (timedOut ? ", " + fmt(timedOut) + " of them because reading took too long" : "") + ". Only their names, sizes and dates are catalogued."
        : "Every file" + (repo ? " of this repository" : "") + " was read.";
      $("unread-how").textContent = rows.length
        ? "A file that took too long, or whose reader did not start, is tried again by the next scans of its folder. The others are read again when they change; to try them now, scan the folder with “Read every file again” (lumatrove scan --force-reextract FOLDER). Open a file to see why it was not read."
        : "";
      box.replaceChildren(...(rows.length ? rows.map((r) => {
        const t = fileTile(r);
        const sub = t.querySelector(".sub");
        if (sub) sub.textContent = r.reading + " · " + sub.textContent;
        return t;
      }) : [el("p", { class: "empty", text: "Nothing to show." })]));
      announceView($("unread-lead").textContent);
    },
  };

  /* ---------- Newcomer aids: tile size, remembered places in lists, walking a list ---------- */

  const TILE_SIZES = ["120", "170", "240", "340"];
  function storedValue(key) { try { return localStorage.getItem(key); } catch (e) { return null; } }
  function storeValue(key, value) { try { localStorage.setItem(key, value); } catch (e) { /* private mode */ } }
  function applyTileSize(px) {
    const size = TILE_SIZES.includes(px) ? px : "170";
    document.documentElement.style.setProperty("--tile", size + "px");
    for (const sel of document.querySelectorAll(".tile-size")) sel.value = size;
    return size;
  }
  applyTileSize(storedValue("lumatrove.tileSize"));
  for (const sel of document.querySelectorAll(".tile-size")) {
    sel.addEventListener("change", () => storeValue("lumatrove.tileSize", applyTileSize(sel.value)));
  }
