  /* ---------- First-run setup ---------- */

  const setup = {
    shown: false,
    busy: false,
    suggested: "",
    found: [],
  };

  // What to do after each refusal of POST /setup/catalogue, by its code.
  const SETUP_NEXT = {
    missing: "Check the path, or choose “Create a new catalog” to start one there.",
    "wrong-type": "Choose the catalog file itself (usually called Lumatrove.db or lumatrove.db).",
    empty: "Choose the catalog file itself (usually called Lumatrove.db or lumatrove.db).",
    inaccessible: "Check the file's permissions, or choose another file.",
    "parent-unwritable": "Choose a folder you can write to, such as one in your home folder.",
    corrupt: "Open a backup copy of the catalog, or create a new one.",
    "init-failed": "Try again; if it keeps happening, the server's log file has the details.",
  };

  function setupAction() { return $("setup-open").checked ? "open" : "create"; }

  function describeSetup(err) {
    if (err instanceof ApiError && err.kind === "http" && err.message && err.status !== 500) {
      const next = err.code && SETUP_NEXT[err.code];
      return sentence(err.message) + (next ? " " + next : "");
    }
    if (err instanceof ApiError && err.kind === "http" && err.status === 500 && err.message) {
      return sentence(err.message) + " " + SETUP_NEXT["init-failed"];
    }
    return describe(err, setupAction() === "open" ? "Could not open the catalog." : "Could not create the catalog.");
  }

  function showSetupError(text) { $("setup-error").textContent = text || ""; }

  function renderSetupAction() {
    const open = setupAction() === "open";
    $("setup-path-label").textContent = open ? "The catalog file to open" : "Where to create the catalog file";
    $("setup-go").textContent = setup.busy ? (open ? "Opening…" : "Creating…") : (open ? "Open catalog" : "Create catalog");
    $("setup-hint").textContent = open
      ? "Type the full path of the catalog file, or pick one of the catalogs found below."
      : "A new catalog file is made here; missing folders are created. The suggested place is Lumatrove's own folder.";
    $("setup-suggested").hidden = open || !setup.suggested;
    $("setup-found-box").hidden = !open || setup.found.length === 0;
  }

  function renderFound() {
    $("setup-found").replaceChildren(...setup.found.map((c) => {
      const facts = [];
      if (typeof c.file_count === "number") facts.push(plural(c.file_count, "file", "files"));
      else facts.push("not a Lumatrove catalog, or unreadable");
      facts.push(formatBytes(c.size));
      if (c.modified) facts.push("changed " + formatWhen(c.modified));
      return el("li", {}, icon("file"),
        el("span", { class: "who" }, el("strong", { text: c.name }), el("span", { text: facts.join(" · ") }),
          el("span", { class: "mono", text: c.path })),
        el("button", { class: "btn small", type: "button", text: "Use this",
          "aria-label": "Use " + c.name + " (" + c.path + ")",
          onclick: () => { $("setup-path").value = c.path; showSetupError(""); $("setup-go").focus(); } }));
    }));
  }

  // Replaces the views with the first-run screen, filled from GET /setup/status.
  async function enterSetup(doc) {
    if (!doc) {
      try {
        doc = await api("GET", "/setup/status");
      } catch (err) {
        doc = { setup_required: true, default_catalogue: "", found_catalogues: [] };
      }
    }
    if (!doc.setup_required) return false;
    const first = !setup.shown;
    setup.shown = true;
    ui.setupRequired = true;
    setup.suggested = typeof doc.default_catalogue === "string" ? doc.default_catalogue : "";
    setup.found = Array.isArray(doc.found_catalogues) ? doc.found_catalogues : [];
    document.body.classList.add("in-setup");
    $("setup-screen").hidden = false;
    ui.viewTitle = "Set up";
    setTitle();
    const reason = String(doc.setup_reason || "");
    const prior = typeof doc.prior_catalogue === "string" ? doc.prior_catalogue : "";
    if (reason.startsWith("catalog-unusable: ")) {
      const detail = reason.slice("catalog-unusable: ".length);
      $("setup-prior").textContent = "The catalog Lumatrove used last time cannot be opened (" + detail + ")" +
        (prior ? ": " + prior : "") + ". If it is on a drive that is not connected, connect the drive and reload this page; otherwise open or create another catalog.";
      $("setup-prior").hidden = false;
    } else {
      $("setup-prior").hidden = true;
    }
    if (first) {
      if (prior && reason.startsWith("catalog-unusable: ")) {
        $("setup-open").checked = true;
        $("setup-path").value = prior;
      } else {
        $("setup-path").value = setup.suggested;
      }
      $("setup-path").placeholder = doc.platform && doc.platform.path_example ? doc.platform.path_example : "";
      $("setup-title").focus({ preventScroll: true });
      announceView("Lumatrove is not set up yet. Create a new catalog or open an existing one.");
    }
    renderFound();
    renderSetupAction();
    return true;
  }

  async function submitSetup(ev) {
    ev.preventDefault();
    if (setup.busy) return;
    const path = $("setup-path").value.trim();
    const action = setupAction();
    if (!path) {
      showSetupError(action === "open" ? "Type the path of the catalog file to open." : "Type where the new catalog file should be made.");
      $("setup-path").focus();
      return;
    }
    showSetupError("");
    setup.busy = true;
    $("setup-go").disabled = true;
    renderSetupAction();
    try {
      const done = await api("POST", "/setup/catalogue", { action, path }, 60000);
      leaveSetup(done);
    } catch (err) {
      if (err.kind === "network") setOnline(false);
      showSetupError(describeSetup(err));
      $("setup-path").focus();
    } finally {
      setup.busy = false;
      $("setup-go").disabled = false;
      renderSetupAction();
    }
  }

  // The server now serves the chosen catalog: the views come back, starting at the overview.
  function leaveSetup(done) {
    setup.shown = false;
    ui.setupRequired = false;
    document.body.classList.remove("in-setup");
    $("setup-screen").hidden = true;
    $("setup").hidden = true;
    const where = done && done.catalogue_path ? done.catalogue_path : "";
    const verb = done && done.action === "open" ? "Opened" : "Created";
    announceView(verb + " the catalog " + where + ".");
    if (done && done.persisted === false) {
      $("warning-list").replaceChildren(el("li", {
        text: "Lumatrove could not remember this choice, so it will ask again next time it starts. The catalog is " + where + "." }));
      $("warnings").hidden = false;
    }
    lastState = null;
    refreshHealth();
    pollStatus();
    browse(ui.browsePath);
    ui.routed = true;
    go("#/overview");
  }

  $("setup-form").addEventListener("submit", submitSetup);
  for (const r of document.querySelectorAll('input[name="setup-action"]')) {
    r.addEventListener("change", () => {
      showSetupError("");
      const open = setupAction() === "open";
      const value = $("setup-path").value.trim();
      if (open && value === setup.suggested && setup.found.length) $("setup-path").value = setup.found[0].path;
      if (!open && !value) $("setup-path").value = setup.suggested;
      renderSetupAction();
    });
  }
  $("setup-suggested").addEventListener("click", () => { $("setup-path").value = setup.suggested; showSetupError(""); $("setup-path").focus(); });

  /* ---------- Status polling ---------- */

  let pollTimer = null;
  let lastState = null;
  function schedulePoll(ms) {
    clearTimeout(pollTimer);
    pollTimer = setTimeout(pollStatus, ms);
  }

  async function pollStatus() {
    let next = POLL_IDLE;
    try {
      const s = await api("GET", "/status", undefined, 10000);
      setOnline(true);
      ui.setupRequired = false;
      $("setup").hidden = true;
      const state = s.state || "idle";
      ui.scanState = state;
      if (state !== "running" && ui.stopping) {
        // The stop went through; the progress panel now tells how the scan ended.
        ui.stopping = false;
        showScanMessage("");
      }
      ui.status = s;
      if (ui.health) { renderNotices(ui.noticesPinned); refreshHealthBadge(); }
      renderProgress(s);
      renderTotals(s);
      // The buttons follow the badge at once, not after the scans list is fetched.
      updateControls();
      if (state !== lastState) await refreshScans(s);
      lastState = state;
      next = state === "running" ? POLL_RUNNING : POLL_IDLE;
    } catch (err) {
      if (err.kind === "network") {
        setOnline(false);
        next = POLL_OFFLINE;
      } else if (err.status === 409 && err.code === "setup-required") {
        setOnline(true);
        ui.setupRequired = true;
        $("setup").hidden = false;
        if (!setup.shown) enterSetup();
      }
    }
    updateControls();
    schedulePoll(next);
  }
