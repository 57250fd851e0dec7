  /* ---------- Folder picker ---------- */

  function placeIcon(type) { return type === "drive" ? "drive" : type === "home" ? "home" : "folder"; }

  function showPickerError(text) { $("picker-error").textContent = text || ""; }

  // How long a listing opened by a mouse click waits before it replaces the rows, so that a
  // double-click's second click still finds the row it chose.
  const DOUBLE_CLICK_HOLD_MS = 250;

  // Lists `path` in the picker, after at least `holdMs`; true when the folder could be opened.
  function browse(path, holdMs) {
    const done = listFolder(path, holdMs);
    ui.browsing = done;
    return done;
  }
  async function listFolder(path, holdMs) {
    const held = holdMs ? new Promise((r) => setTimeout(r, holdMs)) : null;
    // Navigating removes the button that had focus; keyboard users continue in the new listing.
    const card = $("picker-title").closest(".card");
    const keepFocus = card.contains(document.activeElement) && document.activeElement !== $("show-hidden");
    showPickerError("");
    const params = new URLSearchParams();
    if (path) params.set("path", path);
    if ($("show-hidden").checked) params.set("show_hidden", "1");
    const list = $("folders");
    list.setAttribute("aria-busy", "true");
    try {
      const data = await api("GET", "/browse" + (params.toString() ? "?" + params : ""));
      if (held) await held;
      setOnline(true);
      renderPlaces(data.shortcuts || []);
      renderListing(data);
      if (keepFocus) {
        const first = $("folders").querySelector("button");
        (first || $("choose")).focus();
      }
      return true;
    } catch (err) {
      if (err.kind === "network") setOnline(false);
      showPickerError(describe(err, "Could not open this folder."));
      return false;
    } finally {
      list.setAttribute("aria-busy", "false");
    }
  }

  let places = [];
  function renderPlaces(shortcuts) {
    places = shortcuts;
    const box = $("places");
    box.replaceChildren(...shortcuts.map((s) => el("button", {
      class: "chip", type: "button", title: s.path,
      "aria-current": ui.browsePath === s.path ? "true" : "false",
      onclick: () => browse(s.path),
    }, icon(placeIcon(s.type)), s.name)));
  }

  function renderCrumbs(path) {
    const nav = $("crumbs");
    if (!path) {
      nav.replaceChildren(el("span", { class: "here", text: "Places" }));
      return;
    }
    // Breadcrumb segments: the root ("/" or "C:\") first, then each folder below it.
    const win = /^[A-Za-z]:[\\/]/.test(path);
    const sepChar = win ? "\\" : "/";
    const root = win ? path.slice(0, 3) : "/";
    const rest = path.slice(root.length).split(/[\\/]/).filter(Boolean);
    const segs = [{ label: win ? root : "Computer", path: root }];
    let acc = root;
    for (const part of rest) {
      acc = acc.endsWith(sepChar) ? acc + part : acc + sepChar + part;
      segs.push({ label: part, path: acc });
    }
    const nodes = [el("button", { class: "linkish", type: "button", onclick: () => browse(null), text: "Places" })];
    segs.forEach((s, i) => {
      nodes.push(el("span", { class: "sep", "aria-hidden": "true", text: "›" }));
      if (i === segs.length - 1) nodes.push(el("span", { class: "here", "aria-current": "location", text: s.label }));
      else nodes.push(el("button", { class: "linkish", type: "button", onclick: () => browse(s.path), text: s.label }));
    });
    nav.replaceChildren(...nodes);
  }

  function renderListing(data) {
    ui.browsePath = data.path || null;
    ui.browseParent = data.parent || null;
    renderCrumbs(ui.browsePath);
    renderPlaces(places);
    $("up").disabled = !ui.browsePath;
    $("choose").disabled = !ui.browsePath;
    if (ui.browsePath) $("typed-path").value = ui.browsePath;
    const list = $("folders");
    const items = [];
    if (!ui.browsePath) {
      for (const s of places) {
        items.push(el("li", {}, el("button", { class: "row", type: "button", onclick: () => browse(s.path) },
          icon(placeIcon(s.type)), el("span", { class: "name", text: s.name }),
          el("span", { class: "note mono", text: s.path }))));
      }
      if (!items.length) items.push(el("li", { class: "empty", text: "No places found. Type a folder path below." }));
    } else {
      for (const e of data.entries || []) {
        items.push(el("li", {}, el("button", {
          class: "row", type: "button", title: e.path + " (double-click to choose it)", "aria-label": "Open folder " + e.name,
          // A double-click chooses this folder. The listing it opens on the first click is held
          // back for a moment, so the second click still lands on this row.
          onclick: (ev) => {
            if (ev.detail >= 2 && ui.pendingOpen === e.path) { pickerChoose(e.path); return; }
            ui.pendingOpen = e.path;
            clearTimeout(ui.pendingTimer);
            ui.pendingTimer = setTimeout(() => { ui.pendingOpen = null; }, 600);
            browse(e.path, ev.detail ? DOUBLE_CLICK_HOLD_MS : 0);
          },
        }, icon("folder"), el("span", { class: "name", text: e.name }),
          e.is_symlink ? el("span", { class: "note", text: "link" }) : null,
          el("span", { class: "chev", "aria-hidden": "true", text: "›" }))));
      }
      if (!items.length) items.push(el("li", { class: "empty", text: "This folder has no folders inside. You can still choose it." }));
      if (data.truncated) items.push(el("li", { class: "empty small", text: "Only the first 500 folders are shown. Type a path below to reach the others." }));
    }
    list.replaceChildren(...items);
    list.scrollTop = 0;
  }

  // Choosing a folder from the list or a typed path: the picker opens it, and only a folder that
  // could be opened is chosen; a failed choice leaves nothing chosen, so Start cannot scan a stale one.
  async function pickerChoose(path) {
    if (await browse(path)) {
      choose(ui.browsePath || path);
      $("start").focus();
    } else {
      choose(null);
    }
  }

  function choose(path) {
    ui.chosen = path;
    const box = $("chosen");
    box.classList.toggle("none", !path);
    $("chosen-path").textContent = path || "No folder chosen yet";
    $("chosen-path").classList.toggle("mono", !!path);
    $("scan-error").textContent = "";
    $("scan-error").className = "alert";
    updateControls();
  }

  /* ---------- Scan controls ---------- */

  function updateControls() {
    const running = ui.scanState === "running";
    $("start").disabled = !ui.chosen || running || ui.starting || ui.online === false || ui.setupRequired;
    $("stop").disabled = !running || ui.stopping || ui.online === false;
    $("stop").textContent = ui.stopping ? "Stopping…" : "Stop";
    $("start").textContent = ui.starting ? "Starting…" : ui.chosen ? "Start scan of “" + baseName(ui.chosen) + "”" : "Start scan";
    $("start").title = ui.chosen ? "Scan " + ui.chosen : "Choose a folder first";
  }

  function showScanMessage(text, info) {
    const box = $("scan-error");
    box.textContent = text || "";
    box.className = info ? "alert info" : "alert";
  }

  async function startScan() {
    if (!ui.chosen) return;
    ui.starting = true;
    showScanMessage("");
    updateControls();
    try {
      const res = await api("POST", "/scan", {
        path: ui.chosen,
        force_reextract: $("opt-reextract").checked,
        enable_ocr: $("opt-ocr").checked,
      }, 60000);
      ui.scanState = res.state || "running";
      ui.lastBucket = -1;
      announce("Scan started for " + ui.chosen + ".");
      renderProgress({ state: "running", root_path: res.root_path || ui.chosen, discovered: 0 });
    } catch (err) {
      if (err.kind === "network") setOnline(false);
      showScanMessage(describe(err, "Could not start the scan."));
      // A folder the server refused is no choice any more; a busy server keeps it for later.
      if (err.kind === "http" && (err.status === 404 || (err.status === 400 && /^(Path does not exist|Not a directory|Invalid path)/.test(err.message)))) {
        const msg = $("scan-error").textContent;
        choose(null);
        showScanMessage(msg);
      }
    } finally {
      ui.starting = false;
      updateControls();
      schedulePoll(200);
    }
  }

  async function stopScan() {
    ui.stopping = true;
    updateControls();
    try {
      const res = await api("POST", "/scan/stop");
      if (!res.stopped) {
        ui.stopping = false;
        showScanMessage(res.reason ? sentence(res.reason) : "There was nothing to stop.", true);
      } else {
        showScanMessage("Stopping the scan. Files found so far stay in the catalog.", true);
      }
    } catch (err) {
      ui.stopping = false;
      if (err.kind === "network") setOnline(false);
      showScanMessage(describe(err, "Could not stop the scan."));
    }
    updateControls();
    schedulePoll(200);
  }

  function announce(text) {
    if (text === ui.lastAnnounced) return;
    ui.lastAnnounced = text;
    $("announcer").textContent = text;
  }

  function counter(label, value) {
    return el("div", { class: "counter" }, el("div", { class: "v", text: fmt(value) }), el("div", { class: "k", text: label }));
  }

  function setBar(percent, tone, indeterminate) {
    const track = $("track");
    track.dataset.tone = tone || "";
    track.classList.toggle("indeterminate", !!indeterminate);
    $("fill").style.width = indeterminate ? "" : Math.max(0, Math.min(100, percent)) + "%";
    if (indeterminate) track.removeAttribute("aria-valuenow");
    else track.setAttribute("aria-valuenow", String(Math.round(percent)));
  }

  // Files a scan did not read, time-outs included, as the server counts them ("not_read" on the
  // status, "files_not_read" on a scan's row); null where it gives no count.
  function unreadCount(s, prefix) {
    const count = s[(prefix || "") + "not_read"];
    return typeof count === "number" ? count : null;
  }

  function renderProgress(s) {
    const state = s.state || "idle";
    const title = $("progress-title");
    const badge = $("progress-badge");
    const text = $("progress-text");
    const where = s.root_path ? baseName(s.root_path) : "";
    const discovered = s.discovered || 0;
    // "hashed" counts every file past its first stage; only the catalog-backed snapshot carries it.
    const done = typeof s.hashed === "number" ? s.hashed : (s.extracted || 0);
    const counters = [];
    counters.push(counter("Found", discovered));
    if (typeof s.hashed === "number") counters.push(counter("Processed", s.hashed));
    counters.push(counter("Read", s.extracted || 0));
    const unread = unreadCount(s);
    if (unread !== null) counters.push(counter("Not read", unread));
    if (typeof s.skipped === "number") counters.push(counter("Skipped", s.skipped));
    counters.push(counter("Unchanged", s.unchanged || 0));
    counters.push(counter("Duplicates", s.duplicates || 0));
    if (s.missing) counters.push(counter("Gone from disk", s.missing));

    const elapsed = typeof s.elapsed_secs === "number" ? formatDuration(s.elapsed_secs) : "";
    ui.titlePrefix = state === "running"
      ? (discovered ? Math.min(99, Math.floor((100 * done) / discovered)) + "% scanned · " : "Scanning · ")
      : "";
    setTitle();
    $("after-scan").hidden = state !== "complete";
    $("after-scan-unread").hidden = !(state === "complete" || state === "stopped") || !unread;
    $("after-scan-unread").textContent = unread ? "See the " + plural(unread, "file", "files") + " not read" : "";
    if (state === "idle") {
      title.textContent = "No scan running";
      badge.className = "badge"; badge.textContent = "Idle";
      setBar(0, "");
      text.textContent = "Choose a folder and start a scan to add its files to the catalog.";
      $("counters").replaceChildren();
      return;
    }
    $("counters").replaceChildren(...counters);
    if (state === "running") {
      title.textContent = "Scanning " + (where || "folder") + "…";
      badge.className = "badge info"; badge.textContent = "Running";
      if (!discovered) {
        setBar(0, "", true);
        text.textContent = "Looking for files…" + (elapsed ? " · " + elapsed : "");
      } else {
        // The walk keeps finding files, so hold the bar short of full until the scan reports completion.
        const pct = Math.min(99, Math.floor((100 * done) / discovered));
        setBar(pct, "");
        text.textContent = "Processed " + fmt(done) + " of " + fmt(discovered) + " files found so far" + (elapsed ? " · " + elapsed : "");
        const bucket = Math.floor(pct / 25);
        if (bucket !== ui.lastBucket) { ui.lastBucket = bucket; announce("Scan " + pct + " percent done."); }
      }
    } else if (state === "complete") {
      title.textContent = "Scan of " + (where || "folder") + " finished";
      badge.className = "badge ok"; badge.textContent = "Complete";
      setBar(100, "ok");
      const errs = unread ? ", " + fmt(unread) + " not read (open the list below to see why and how to read them again)" : "";
      // elapsed_secs keeps counting after the end, so only the start is shown here.
      const started = typeof s.started_at === "number" ? " · started " + formatWhen(s.started_at) : "";
      text.textContent = fmt(discovered) + (discovered === 1 ? " file" : " files") + " catalogued" + errs + started + ".";
      announce("Scan complete. " + text.textContent);
    } else if (state === "stopped") {
      title.textContent = "Scan of " + (where || "folder") + " stopped";
      badge.className = "badge warn"; badge.textContent = "Stopped";
      setBar(100, "warn");
      text.textContent = "The scan was stopped before the end. Files found so far stay in the catalog; scan the folder again to finish.";
      announce("Scan stopped.");
    } else if (state === "error") {
      title.textContent = "Scan of " + (where || "folder") + " failed";
      badge.className = "badge bad"; badge.textContent = "Failed";
      setBar(100, "bad");
      text.textContent = "The scan could not finish: " + sentence(s.error_message || "an unknown error") + " The server's log file has the details.";
      announce("Scan failed.");
    } else {
      title.textContent = "Scan " + state;
      badge.className = "badge"; badge.textContent = state;
      setBar(0, "");
      text.textContent = "";
    }
  }

  function renderTotals(s) {
    $("t-files").textContent = fmt(s.total_files_indexed);
    $("t-images").textContent = fmt(s.total_images);
    $("t-size").textContent = s.db_size_bytes === null || s.db_size_bytes === undefined ? "–" : formatBytes(s.db_size_bytes);
    $("t-path").textContent = s.db_path || "–";
    const cur = typeof s.total_vision_embeddings_current_model === "number" ? s.total_vision_embeddings_current_model : s.total_vision_embeddings;
    $("t-vision").textContent = fmt(cur);
    let vision;
    switch (s.vision_load_state) {
      case "disabled": {
        // A reason such as "off (model not downloaded yet; …)" already says "off": keep its words only.
        const reason = s.vision_disabled_reason || "";
        const bare = /^off \((.*)\)$/s.exec(reason);
        vision = bare ? "Off (" + bare[1] + ")" : reason ? "Off: " + reason : "Off (start the server with --enable-vision to search images by content)";
        break;
      }
      case "loading": vision = "Loading the image model…"; break;
      case "ready": vision = "On" + (s.vision_current_model ? " (" + s.vision_current_model + ")" : "") + (s.vision_enrichment_running ? ", indexing new images" : ""); break;
      case "failed": vision = "Could not start"; break;
      default: vision = "–";
    }
    const dl = s.vision_download;
    const progress = dl && dl.progress;
    if (progress && (progress.state === "downloading" || progress.state === "verifying")) {
      vision = (progress.state === "verifying" ? "Checking " : "Downloading ") + "the image model: " +
        formatBytes(progress.bytes_done || 0) + " of " + formatBytes(progress.bytes_total || 0);
    } else {
      const help = visionHelp(s);
      if (help && s.vision_load_state !== "disabled") vision += ". " + help;
      else if (help && dl && Array.isArray(dl.missing) && dl.missing.length) vision += ". " + help;
    }
    $("t-vision-state").textContent = vision;
    $("t-vision-state").title = s.vision_load_state === "failed" && s.vision_load_error ? "The loader said: " + s.vision_load_error : "";
  }

  /* ---------- Recent scans ---------- */

  const SCAN_STATUS = {
    complete: ["Complete", "ok"], running: ["Running", "info"], paused: ["Paused", "warn"],
    partial: ["Partly done", "warn"], stopped: ["Stopped", "warn"], interrupted: ["Interrupted", "warn"],
    failed: ["Failed", "bad"],
  };

  // `name` is the repository's current name (its display name once the user gave one).
  function scanItem(where, status, tone, sub, name) {
    const label = name && name !== where ? shortLabel(name) : baseName(where) || where || "Folder";
    return el("li", {}, el("div", { class: "scan-line" },
      el("span", { class: "where", title: where, text: label }),
      el("span", { class: "badge " + tone, text: status })),
      el("div", { class: "scan-sub", text: sub }),
      where ? el("div", { class: "scan-sub mono", text: where }) : null);
  }

  async function refreshScans(statusDoc) {
    const list = $("scans");
    if (ui.scansRoute && !ui.setupRequired) {
      try {
        const data = await api("GET", "/scans?limit=5");
        const rows = Array.isArray(data.scans) ? data.scans : [];
        if (!rows.length) {
          list.replaceChildren(el("li", { class: "muted small", text: "No scans yet. Your first scan will appear here." }));
          return;
        }
        list.replaceChildren(...rows.map((r) => {
          const [label, tone] = SCAN_STATUS[r.status] || [r.status || "Unknown", ""];
          const where = r.root_path || r.repository_root_path || "";
          const dur = r.completed_at && r.started_at ? formatDuration(r.completed_at - r.started_at) : "";
          const parts = [formatWhen(r.started_at), fmt(r.files_discovered || 0) + " files"];
          const unread = unreadCount(r, "files_");
          if (dur) parts.push(dur);
          if (r.error_summary) parts.push(r.error_summary);
          const item = scanItem(where, label, tone, parts.filter(Boolean).join(" · "), r.repository_display_name);
          if (unread) item.querySelector(".scan-sub").append(" · ", el("a", { href: "#/unread" + (r.repository_id ? "/" + r.repository_id : ""), text: fmt(unread) + " not read" }));
          return item;
        }));
        return;
      } catch (err) {
        if (err.kind === "http" && err.status === 404) ui.scansRoute = false;
        else if (err.kind === "network") return;
      }
    }
    // Without the scan list, show the scan this server ran last.
    const s = statusDoc || {};
    if (!s.state || s.state === "idle") {
      list.replaceChildren(el("li", { class: "muted small", text: "No scan has run since the server started." }));
      return;
    }
    const map = { complete: "complete", stopped: "stopped", error: "failed", running: "running" };
    const [label, tone] = SCAN_STATUS[map[s.state]] || [s.state, ""];
    const parts = [formatWhen(s.started_at), fmt(s.discovered || 0) + " files"].filter(Boolean);
    if (unreadCount(s)) parts.push(fmt(unreadCount(s)) + " not read");
    if (s.error_message) parts.push(s.error_message);
    list.replaceChildren(scanItem(s.root_path || "", label, tone, parts.join(" · ")));
  }
