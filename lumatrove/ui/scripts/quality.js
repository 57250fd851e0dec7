  /* ---------- Search quality ---------- */

  const QUALITY_SUITE_KEY = "lumatrove.quality.suite";
  const quality = { path: null, suite: null, pick: null, fresh: null };
  const QUALITY_MODE_LABELS = { classic: "Standard", intent_aware: "Intent-aware", auto: "Automatic" };

  function qualityStoredPath() {
    try { return localStorage.getItem(QUALITY_SUITE_KEY) || ""; } catch (e) { return ""; }
  }
  function qualityRemember(path) {
    try { localStorage.setItem(QUALITY_SUITE_KEY, path); } catch (e) { /* private window */ }
  }

  function qualityTable(head, rows) {
    return el("table", { class: "quality-table" },
      el("thead", {}, el("tr", {}, ...head.map((h) => el("th", { scope: "col", text: h })))),
      el("tbody", {}, ...rows));
  }
  function qualityRank(r) { return typeof r === "number" ? "#" + r : "–"; }
  function qualityBadge(kind, text) { return el("span", { class: "badge " + kind, text }); }

  function qualityButtons() {
    const ready = !!quality.suite;
    for (const id of ["quality-run", "quality-impact", "quality-compare"]) $(id).disabled = !ready;
  }

  async function qualityOpen(path, current) {
    quality.path = path;
    quality.suite = null;
    qualityButtons();
    showViewError("quality-error", "");
    $("quality-run-out").replaceChildren();
    $("quality-run-note").textContent = "";
    const box = $("quality-cases");
    if (!path) {
      $("quality-suite-note").textContent = "Open a suite file to see its cases.";
      box.replaceChildren();
      return;
    }
    const doc = await loadForView("/benchmark/suite?path=" + encodeURIComponent(path), box,
      "quality-error", "Could not open the suite.", current);
    if (!doc) { $("quality-suite-note").textContent = ""; return; }
    quality.suite = doc;
    qualityRemember(path);
    qualityButtons();
    $("quality-suite-note").textContent = plural(doc.case_count, "case", "cases") + " in " + doc.suite_path;
    qualityRenderCases();
  }

  function qualityRenderCases() {
    const doc = quality.suite;
    if (!doc) return;
    const rows = doc.cases.map((c) => el("tr", { class: c.case_id === quality.fresh ? "quality-new" : null, "data-case": c.case_id },
      el("td", { class: "mono", text: c.case_id }),
      el("td", { text: c.query }),
      el("td", { class: "mono", text: (c.expected || [{ file: c.expected_file }]).map((e) => e.file).join(", ") }),
      el("td", { class: "num", text: "≤ #" + c.acceptable_rank }),
      el("td", { text: c.search_mode }),
      el("td", { class: "small muted", text: c.notes || "" })));
    $("quality-cases").replaceChildren(qualityTable(["Case", "Query", "Expected file", "Acceptable", "Mode", "Notes"], rows));
  }

  // The acceptable rank of the entry that gave the rank: a run judges a case by that entry alone.
  function qualityAcceptable(c, matchedFile) {
    const entries = c.expected || [{ file: c.expected_file, acceptable_rank: c.acceptable_rank }];
    const entry = entries.find((e) => e.file === matchedFile) || entries[0];
    return entry.acceptable_rank;
  }

  async function qualityRun() {
    if (!quality.suite) return;
    const out = $("quality-run-out");
    $("quality-run-note").textContent = "Running " + plural(quality.suite.case_count, "case", "cases") + "…";
    const data = await loadForView("/benchmark/preview-impact?suite=" + encodeURIComponent(quality.path),
      out, "quality-error", "Could not run the suite.", () => currentView === "quality");
    if (!data) { $("quality-run-note").textContent = ""; return; }
    const byId = new Map(quality.suite.cases.map((c) => [c.case_id, c]));
    let passed = 0;
    const rows = data.cases.map((r) => {
      const c = byId.get(r.case_id) || { acceptable_rank: r.acceptable_rank };
      const limit = qualityAcceptable(c, r.expected_file);
      const ok = typeof r.actual_rank === "number" && r.actual_rank <= limit;
      if (ok) passed++;
      const reason = typeof r.actual_rank !== "number"
        ? "expected file not found within search window"
        : ok ? "ranked #" + r.actual_rank + ", within ≤ " + limit : "ranked #" + r.actual_rank + ", needed ≤ " + limit;
      return el("tr", { "data-case": r.case_id },
        el("td", { class: "mono", text: r.case_id }),
        el("td", { text: r.query }),
        el("td", { class: "num", text: qualityRank(r.actual_rank) }),
        el("td", { class: "num", text: "≤ #" + limit }),
        el("td", {}, qualityBadge(ok ? "ok" : "bad", ok ? "Pass" : "Fail")),
        el("td", { class: "small", text: reason }));
    });
    $("quality-run-note").textContent = passed + " of " + data.cases.length + " passed (standard ranking). Runs shown here are not recorded.";
    out.replaceChildren(qualityTable(["Case", "Query", "Rank", "Acceptable", "Result", "Reason"], rows));
    announceView(passed + " of " + data.cases.length + " cases passed.");
  }

  async function qualityImpact() {
    if (!quality.suite) return;
    const out = $("quality-run-out");
    $("quality-run-note").textContent = "Measuring what the ranking preview would change…";
    const data = await loadForView("/benchmark/preview-impact?suite=" + encodeURIComponent(quality.path),
      out, "quality-error", "Could not measure the preview impact.", () => currentView === "quality");
    if (!data) { $("quality-run-note").textContent = ""; return; }
    const s = data.summary;
    $("quality-run-note").textContent = "Preview impact: " + s.improved + " improved, " + s.worsened + " worsened, " +
      s.unchanged + " unchanged, " + s.unavailable + " not found; verdict " + s.verdict + ". Diagnostic only.";
    const rows = data.cases.map((r) => el("tr", { "data-case": r.case_id },
      el("td", { class: "mono", text: r.case_id }),
      el("td", { text: r.query }),
      el("td", { class: "num", text: qualityRank(r.actual_rank) }),
      el("td", { class: "num", text: qualityRank(r.preview_rank) }),
      el("td", {}, qualityBadge(r.impact === "improved" ? "ok" : r.impact === "worsened" ? "bad" : "info", r.impact)),
      el("td", { class: "small", text: r.adjustment_reason || "" })));
    out.replaceChildren(qualityTable(["Case", "Query", "Now", "Preview", "Impact", "Reason"], rows));
  }

  async function qualityCompare() {
    if (!quality.suite) return;
    const base = $("quality-baseline").value, cand = $("quality-candidate").value;
    const out = $("quality-run-out");
    $("quality-run-note").textContent = "Comparing " + QUALITY_MODE_LABELS[base] + " with " + QUALITY_MODE_LABELS[cand] + "…";
    const data = await loadForView("/benchmark/compare-modes?suite=" + encodeURIComponent(quality.path) +
      "&baseline=" + encodeURIComponent(base) + "&candidate=" + encodeURIComponent(cand),
      out, "quality-error", "Could not compare the ranking modes.", () => currentView === "quality");
    if (!data) { $("quality-run-note").textContent = ""; return; }
    const s = data.summary;
    $("quality-run-note").textContent = QUALITY_MODE_LABELS[data.candidate_mode] + " against " + QUALITY_MODE_LABELS[data.baseline_mode] +
      ": " + s.improved + " improved, " + s.worsened + " worsened, " + s.unchanged + " unchanged, " +
      s.unavailable + " not found; verdict " + s.verdict + ".";
    const rows = data.cases.map((r) => el("tr", { "data-case": r.case_id },
      el("td", { class: "mono", text: r.case_id }),
      el("td", { text: r.query }),
      el("td", { class: "num", text: qualityRank(r.baseline_rank) }),
      el("td", { class: "num", text: qualityRank(r.candidate_rank) }),
      el("td", { class: "num", text: typeof r.delta === "number" ? (r.delta > 0 ? "+" : "") + r.delta : "–" }),
      el("td", {}, qualityBadge(r.classification === "improved" ? "ok" : r.classification === "worsened" ? "bad" : "info", r.classification))));
    out.replaceChildren(qualityTable(["Case", "Query", QUALITY_MODE_LABELS[data.baseline_mode], QUALITY_MODE_LABELS[data.candidate_mode], "Moved", "Change"], rows));
  }

  // The pass rate of each run as a line, drawn in the page (no outside resources).
  function qualityChart(runs) {
    const NS = "http://www.w3.org/2000/svg";
    const W = 640, H = 200, L = 44, R = 16, T = 14, B = 30;
    const svg = document.createElementNS(NS, "svg");
    svg.setAttribute("viewBox", "0 0 " + W + " " + H);
    svg.setAttribute("role", "img");
    svg.setAttribute("aria-label", "Pass rate of the last " + runs.length + " runs");
    const add = (tag, attrs, text) => {
      const n = document.createElementNS(NS, tag);
      for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, v);
      if (text !== undefined) n.textContent = text;
      svg.append(n);
      return n;
    };
    const x = (i) => L + (runs.length === 1 ? (W - L - R) / 2 : i * (W - L - R) / (runs.length - 1));
    const y = (rate) => T + (1 - rate) * (H - T - B);
    for (const v of [0, 0.5, 1]) {
      add("line", { class: v === 0 ? "axis" : "grid-line", x1: L, x2: W - R, y1: y(v), y2: y(v) });
      add("text", { x: L - 6, y: y(v) + 4, "text-anchor": "end" }, Math.round(v * 100) + "%");
    }
    const pts = runs.map((r, i) => [x(i), y(typeof r.pass_rate === "number" ? r.pass_rate : 0)]);
    if (pts.length > 1) add("polyline", { class: "line", points: pts.map((p) => p.join(",")).join(" ") });
    runs.forEach((r, i) => {
      const c = add("circle", { class: "pt", cx: pts[i][0], cy: pts[i][1], r: 4, "data-run": r.run_id });
      const t = document.createElementNS(NS, "title");
      t.textContent = "Run " + r.run_id + " (" + r.run_at + "): " + r.passed_cases + "/" + r.total_cases + " passed";
      c.append(t);
      add("text", { x: pts[i][0], y: H - 10, "text-anchor": "middle" }, "#" + r.run_id);
    });
    return el("div", { class: "quality-chart" }, svg);
  }

  async function qualityHistory(current) {
    const box = $("quality-history");
    const data = await loadForView("/benchmark/history?limit=50", box, "quality-error",
      "Could not read the benchmark history.", current);
    if (!data) return;
    let runs = (data.recent_runs || []).slice().reverse();
    const name = quality.suite && runs.some((r) => r.suite_source_path === quality.suite.suite_path)
      ? quality.suite.suite_path : null;
    if (name) runs = runs.filter((r) => r.suite_source_path === name);
    if (!runs.length) {
      box.replaceChildren(el("p", { class: "empty", text: "No runs recorded yet. Run lumatrove benchmark-suite run with a suite file to record one." }));
      return;
    }
    const kids = [qualityChart(runs)];
    const latest = data.latest_run;
    if (latest && (!name || latest.suite_source_path === name)) {
      kids.push(el("p", { class: "small", text: "Latest run #" + latest.run_id + " of " + latest.suite_name + ": " +
        latest.passed_cases + " of " + latest.total_cases + " passed." }));
      if ((latest.failures || []).length) {
        kids.push(qualityTable(["Failed case", "Query", "Reason"], latest.failures.map((f) => el("tr", {},
          el("td", { class: "mono", text: f.case_id }), el("td", { text: f.query }), el("td", { class: "small", text: f.reason })))));
      }
    }
    box.replaceChildren(...kids);
  }

  function qualityShowCapture(pick) {
    quality.pick = pick;
    $("quality-capture-card").hidden = !pick;
    $("quality-capture-status").textContent = "";
    if (!pick) return;
    $("quality-capture-query").textContent = pick.q;
    $("quality-capture-file").textContent = pick.name || ("file " + pick.fileId);
    $("quality-capture-id").value = "";
    $("quality-capture-notes").value = "";
    $("quality-capture-rank").value = "5";
  }

  async function qualityCapture() {
    const pick = quality.pick;
    if (!pick) return;
    if (!quality.suite) {
      $("quality-capture-status").textContent = "Open the suite file to add the case to first.";
      $("quality-path").focus();
      return;
    }
    const body = { suite_path: quality.path, query: pick.q, file_id: pick.fileId,
      acceptable_rank: parseInt($("quality-capture-rank").value, 10) || 5 };
    const id = $("quality-capture-id").value.trim();
    const notes = $("quality-capture-notes").value.trim();
    if (id) body.case_id = id;
    if (notes) body.notes = notes;
    $("quality-capture-status").textContent = "Adding…";
    try {
      const res = await api("POST", "/benchmark/capture", body);
      quality.fresh = res.case_id;
      $("quality-capture-status").textContent = "";
      qualityShowCapture(null);
      history.replaceState(null, "", "#/quality");
      await qualityOpen(quality.path, () => currentView === "quality");
      $("quality-suite-note").textContent += " · added case " + res.case_id;
      announceView("Added case " + res.case_id + " to the suite.");
    } catch (err) {
      $("quality-capture-status").textContent = describe(err, "The case was not added.");
    }
  }

  // On a search result: make it the expected file of a new case.
  function qualityPickButton(r) {
    const q = search.state && search.state.q;
    if (!q || !r.file_id) return null;
    return el("button", { class: "linkish small quality-pick", type: "button", title: "Add this search to a search-quality suite",
      text: "This is the file I wanted", onclick: () => {
        go("#/quality?capture=" + encodeURIComponent(r.file_id) + "&q=" + encodeURIComponent(q) +
          "&name=" + encodeURIComponent(r.filename || baseName(r.path || "")));
      } });
  }

  VIEWS.quality = {
    title: "Search quality",
    async show(args, params, current) {
      const fileId = parseInt(params.get("capture") || "", 10);
      qualityShowCapture(fileId > 0 && params.get("q") ? { fileId, q: params.get("q"), name: params.get("name") || "" } : null);
      const path = quality.path || qualityStoredPath();
      $("quality-path").value = path;
      if (path && (!quality.suite || quality.path !== path)) await qualityOpen(path, current);
      else if (!path) await qualityOpen("", current);
      else qualityRenderCases();
      if (current()) await qualityHistory(current);
    },
  };

  $("quality-open-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    quality.fresh = null;
    await qualityOpen($("quality-path").value.trim(), () => currentView === "quality");
    if (currentView === "quality") await qualityHistory(() => currentView === "quality");
  });
  $("quality-run").addEventListener("click", qualityRun);
  $("quality-impact").addEventListener("click", qualityImpact);
  $("quality-compare").addEventListener("click", qualityCompare);
  $("quality-capture-form").addEventListener("submit", (ev) => { ev.preventDefault(); qualityCapture(); });
  $("quality-capture-cancel").addEventListener("click", () => { qualityShowCapture(null); history.replaceState(null, "", "#/quality"); });
