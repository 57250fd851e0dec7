  // The address the page was opened with carries the server's key once; the server traded it for
  // the page's cookie, so it leaves the address bar and the history before anything else runs.
  (function dropKey() {
    const params = new URLSearchParams(location.search);
    if (!params.has("key")) return;
    params.delete("key");
    const qs = params.toString();
    history.replaceState(history.state, "", location.pathname + (qs ? "?" + qs : "") + location.hash);
  })();

  const $ = (id) => document.getElementById(id);
  const numberFormat = new Intl.NumberFormat();
  const fmt = (n) => (typeof n === "number" && isFinite(n) ? numberFormat.format(n) : "–");

  // Poll intervals in milliseconds.
  const POLL_RUNNING = 1000;
  const POLL_IDLE = 5000;
  const POLL_OFFLINE = 3000;
  const HEALTH_EVERY = 15000;

  const ui = {
    browsePath: null,      // directory the picker shows, null for places only
    browseParent: null,
    chosen: null,          // folder picked for the next scan
    scanState: "idle",
    stopping: false,
    starting: false,
    setupRequired: false,
    online: null,
    scansRoute: true,      // false once the server says it has no scan list
    lastAnnounced: "",
    lastBucket: -1,
    warningsDismissed: false,
    titlePrefix: "",       // scan progress shown in the window title
    viewTitle: "",
    routed: false,         // true after the first view was shown
    lastListView: null,    // the view a file detail was opened from
    listHash: null,
  };

  function setTitle() {
    document.title = ui.titlePrefix + (ui.viewTitle ? ui.viewTitle + " · " : "") + "Lumatrove";
  }

  class ApiError extends Error {
    constructor(kind, status, message, code) {
      super(message || "");
      this.kind = kind;    // "network" or "http"
      this.status = status;
      this.code = code || null;
    }
  }

  async function api(method, path, body, timeoutMs) {
    const ctrl = new AbortController();
    const timer = setTimeout(() => ctrl.abort(), timeoutMs || 15000);
    const init = { method, signal: ctrl.signal, headers: {}, cache: "no-store" };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch (e) {
      throw new ApiError("network", 0, e && e.name === "AbortError" ? "timeout" : "unreachable");
    } finally {
      clearTimeout(timer);
    }
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    if (!res.ok) {
      const msg = data && typeof data.error === "string" ? data.error : "";
      const code = data && typeof data.code === "string" ? data.code : null;
      throw new ApiError("http", res.status, msg, code);
    }
    return data || {};
  }

  // One place that turns a failed request into a sentence for a person.
  // `notFound` is the sentence for a 404 of this particular request.
  function describe(err, action, notFound) {
    const prefix = action ? action + " " : "";
    if (!(err instanceof ApiError)) return prefix + "Something unexpected happened in the page: " + String(err && err.message || err);
    if (err.kind === "network") {
      return err.message === "timeout"
        ? prefix + "The server took too long to answer. It may be busy; try again in a moment."
        : prefix + "The Lumatrove server is not answering. It may have been stopped; start it again and try once more.";
    }
    const msg = err.message;
    switch (err.status) {
      case 400:
        return prefix + (msg ? sentence(msg) : "The server did not accept the request.");
      case 403:
        if (/^Permission denied/.test(msg)) return sentence(msg);
        return prefix + "The server refused the request because it did not come from this page. " +
          "Open Lumatrove at the address the server printed (for example http://127.0.0.1:8765/) and try again.";
      case 404:
        if (notFound && !/^Not found: /.test(msg)) return prefix + notFound;
        return prefix + (msg && /^Path does not exist/.test(msg)
          ? "That folder does not exist (any more): " + msg.replace(/^Path does not exist:\s*/, "") + "."
          : "The server does not know this request. Reload the page; if it stays, the server may be a different version.");
      case 409:
        if (err.code === "setup-required") return prefix + "Lumatrove is not set up yet: choose or create a catalog first.";
        if (/already running/i.test(msg) && /enrichment job/i.test(msg)) return prefix + "Another preview job is running. Wait for it to finish, or cancel it, before starting another.";
        if (/already running/i.test(msg)) return prefix + "A scan is already running. Wait for it to finish, or stop it, before starting another.";
        return prefix + (msg ? sentence(msg) : "The server cannot do this right now.");
      case 416:
        return prefix + "The file is shorter than the part that was asked for. It may have changed since it was catalogued; scan its folder again.";
      case 413:
        return prefix + "The request was too large for the server to accept.";
      case 500:
        return prefix + "The server ran into a problem" + (msg ? " (" + msg + ")" : "") +
          ". Try again; if it keeps happening, the server's log file has the details.";
      case 503:
        return prefix + (msg ? sentence(msg) : "A component the server needs is not available.");
      default:
        return prefix + "The server answered with an unexpected error (HTTP " + err.status + ")" + (msg ? ": " + msg : ".");
    }
  }
  function sentence(text) { return /[.!?]$/.test(text) ? text : text + "."; }

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === null || v === undefined || v === false) continue;
      if (k === "class") node.className = v;
      else if (k === "text") node.textContent = v;
      else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v === true ? "" : v);
    }
    for (const c of children) if (c !== null && c !== undefined) node.append(c);
    return node;
  }
  function icon(name) {
    const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
    svg.setAttribute("aria-hidden", "true");
    const use = document.createElementNS("http://www.w3.org/2000/svg", "use");
    use.setAttribute("href", "#i-" + name);
    svg.append(use);
    return svg;
  }

  function formatBytes(n) {
    if (typeof n !== "number" || !isFinite(n)) return "–";
    const units = ["bytes", "KB", "MB", "GB", "TB"];
    let i = 0, v = n;
    while (v >= 1000 && i < units.length - 1) { v /= 1000; i++; }
    return (i === 0 ? fmt(v) : v.toFixed(v < 100 ? 1 : 0)) + " " + units[i];
  }
  function formatDuration(secs) {
    if (typeof secs !== "number" || !isFinite(secs) || secs < 0) return "";
    secs = Math.round(secs);
    if (secs < 60) return secs + " s";
    const m = Math.floor(secs / 60), s = secs % 60;
    if (m < 60) return m + " min" + (s ? " " + s + " s" : "");
    const h = Math.floor(m / 60);
    return h + " h " + (m % 60) + " min";
  }
  function formatWhen(epoch) {
    if (typeof epoch !== "number" || !isFinite(epoch)) return "";
    const d = new Date(epoch * 1000);
    const now = new Date();
    const time = d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
    if (d.toDateString() === now.toDateString()) return "today " + time;
    return d.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" }) + " " + time;
  }
  function baseName(path) {
    if (!path) return "";
    const trimmed = path.replace(/[\\/]+$/, "");
    const parts = trimmed.split(/[\\/]/);
    return parts[parts.length - 1] || path;
  }

  /* ---------- Health ---------- */

  function setHealth(level, text) {
    $("health").dataset.level = level;
    $("health-text").textContent = text;
  }

  async function refreshHealth() {
    try {
      const h = await api("GET", "/health");
      setOnline(true);
      ui.setupRequired = !!h.setup_required;
      $("setup").hidden = !ui.setupRequired;
      if (ui.setupRequired && !setup.shown) enterSetup();
      $("safe-mode").hidden = !h.safe_mode;
      ui.health = h;
      const warnings = renderNotices(ui.noticesPinned);
      if (ui.setupRequired) setHealth("warn", "Waiting for a catalog");
      else if (h.status === "ready" || (h.status === "ready_with_warnings" && !warnings.length)) setHealth("ok", "Server ready");
      else if (h.status === "ready_with_warnings") {
        setHealth("warn", "Ready, " + warnings.length + (warnings.length === 1 ? " notice" : " notices"));
      } else setHealth("warn", "Server answering");
      const commit = h.build_commit && h.build_commit !== "unknown" ? " (" + h.build_commit + ")" : "";
      const version = h.app_version ? "Lumatrove " + h.app_version + commit : "Lumatrove";
      // In setup mode the server names only the suggested file; no catalog is open yet.
      const db = !ui.setupRequired && h.database && h.database.basename ? " · catalog " + h.database.basename : "";
      $("footer").textContent = version + db + " · served from this computer only";
      updateControls();
    } catch (err) {
      if (err.kind === "network") setOnline(false);
      else setHealth("warn", "Health unknown");
    }
  }

  /* ---------- Start-up notices ---------- */

  // The notices that still hold: the server's start-up warnings, less those that the catalog has
  // outgrown since, plus a plain account of image search when it failed to start.
  function currentNotices() {
    const h = ui.health || {};
    const st = ui.status;
    const out = [];
    const v = h.vision || {};
    const visionFailed = v.state === "failed" && !(st && st.vision_load_state === "ready");
    for (const w of Array.isArray(h.warnings) ? h.warnings : []) {
      const text = String(w);
      // A catalog created empty stops being news once it holds files.
      if (/did not exist and was created empty/i.test(text) && st && st.total_files_indexed > 0) continue;
      // The raw loader message is replaced by the plain account below.
      if (visionFailed && /^(vision|\[vision\])|provider load failed/i.test(text)) continue;
      out.push({ key: "w:" + text, text });
    }
    if (visionFailed) {
      out.push({ key: "vision-failed", text: "Image search could not start. " + (visionHelp() || visionFallbackText()), detail: v.error || "" });
    }
    return out;
  }

  function dismissedNotices() {
    try { return new Set(JSON.parse(storedValue(noticeStoreKey()) || "[]")); } catch (e) { return new Set(); }
  }
  // Dismissals belong to one catalog: another catalog's notices are news again.
  function noticeStoreKey() { return "lumatrove.dismissedNotices:" + ((ui.status && ui.status.db_path) || (ui.health && ui.health.database && ui.health.database.basename) || ""); }

  // Shows the notices not dismissed for good (all of them when `all`); returns those that hold.
  function renderNotices(all) {
    const notices = currentNotices();
    const gone = dismissedNotices();
    const shown = all ? notices : notices.filter((n) => !gone.has(n.key));
    $("warning-list").replaceChildren(...shown.map((n) => el("li", { class: "notice-item" },
      el("span", {}, n.text, n.detail ? el("span", { class: "small muted", style: "display:block", text: "The loader said: " + n.detail }) : null),
      gone.has(n.key) ? null : el("button", { class: "btn small", type: "button", text: "Don't show again",
        onclick: () => {
          const keep = dismissedNotices();
          keep.add(n.key);
          storeValue(noticeStoreKey(), JSON.stringify([...keep]));
          renderNotices();
          refreshHealthBadge();
        } }))));
    if (!ui.noticesPinned) $("warnings").hidden = shown.length === 0 || ui.warningsDismissed;
    else $("warnings").hidden = shown.length === 0;
    return notices;
  }

  function refreshHealthBadge() {
    const h = ui.health;
    if (!h || ui.setupRequired || h.status !== "ready_with_warnings") return;
    const n = currentNotices().length;
    if (n) setHealth("warn", "Ready, " + n + (n === 1 ? " notice" : " notices"));
    else setHealth("ok", "Server ready");
  }

  // The badge opens the notices, those dismissed for good included.
  $("health").addEventListener("click", () => {
    ui.warningsDismissed = false;
    ui.noticesPinned = true;
    renderNotices(true);
    if ($("warnings").hidden) {
      announceView(ui.online === false ? "The server is not answering." : "The server has no notices.");
      return;
    }
    $("warnings").scrollIntoView({ block: "nearest" });
    $("warnings").focus({ preventScroll: true });
  });

  /* ---------- Image search in plain words ---------- */

  // What image search lacks, from the status document; null when it works or is still loading.
  function visionHelp(st) {
    st = st || ui.status;
    if (!st) return null;
    const state = st.vision_load_state;
    if (state === "ready" || state === "loading") return null;
    const dl = st.vision_download;
    const missing = dl && Array.isArray(dl.missing) ? dl.missing.map(String) : [];
    const where = dl && dl.target_dir ? dl.target_dir : "the model folder";
    if (missing.length) {
      const tokenizer = missing.filter((n) => /vocab|token|bpe/i.test(n));
      const weights = missing.filter((n) => !tokenizer.includes(n));
      const named = [];
      if (weights.length) named.push("the weights file (" + weights.join(", ") + ")");
      if (tokenizer.length) named.push("the tokenizer file (" + tokenizer.join(", ") + ")");
      const one = missing.length === 1;
      return "Image search needs " + named.join(" and ") + ", which " + (one ? "is" : "are") + " not on this computer yet. " +
        "Put " + (one ? "it" : "them") + " in " + where + ", or start Lumatrove once with --vision on to download " +
        (one ? "it" : "them") + " (" + formatBytes(dl.bytes || 0) + ", a one-time download).";
    }
    if (state === "failed") return visionFallbackText(where);
    if (state === "disabled") return "Image search is switched off on this server. Start Lumatrove with --vision on to find images by what they show.";
    return null;
  }
  function visionFallbackText(where) {
    return "Check that the weights file and the tokenizer file in " + (where || "the model folder") +
      " are complete, or start Lumatrove once with --vision on to download them again.";
  }
  function visionOff() {
    const st = ui.status;
    return !!st && st.vision_load_state !== "ready" && st.vision_load_state !== "loading";
  }

  function setOnline(online) {
    if (ui.online === online) return;
    const reconnected = online && ui.online === false;
    ui.online = online;
    $("offline").hidden = online;
    if (!online) setHealth("bad", "Server not answering");
    updateControls();
    if (reconnected) {
      // Messages about the lost connection are stale now.
      showScanMessage("");
      showPickerError("");
      refreshHealth();
      browse(ui.browsePath);
    }
  }
