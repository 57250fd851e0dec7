  /* ---------- Overview ---------- */

  function card(title, ...children) {
    const id = "c-" + title.toLowerCase().replace(/[^a-z]+/g, "-");
    return el("section", { class: "card", "aria-labelledby": id }, el("h3", { id, class: "card-title", text: title }), ...children);
  }

  function barRow(href, label, pct, num, title) {
    const meter = el("span", { class: "meter", "aria-hidden": "true" }, el("span", { style: "width:" + Math.max(0, Math.min(100, pct || 0)) + "%" }));
    const kids = [el("span", { class: "label", text: label, title: title || label }), meter, el("span", { class: "num", text: num })];
    return href ? el("a", { class: "bar-row", href }, ...kids) : el("div", { class: "bar-row empty-row" }, ...kids);
  }

  function browseHash(dim, value) { return "#/browse/" + dim + "/" + encodeURIComponent(value); }

  VIEWS.overview = {
    title: "Overview",
    async show(args, params, current) {
      const body = $("overview-body");
      showViewError("overview-error", "");
      const o = await loadForView("/overview", body, "overview-error",
        "Could not load the overview.", current);
      if (!o) return;
      if (!o.total_files) {
        body.replaceChildren(el("div", { class: "card empty" },
          el("p", { text: "Nothing is catalogued yet." }),
          el("a", { class: "btn primary", href: "#/scan", text: "Scan a folder" })),
          previewJobCard());
        announceView("The catalog is empty.");
        return;
      }
      const stats = el("div", { class: "stats" },
        stat(fmt(o.total_files), "Files"), stat(formatBytes(o.total_size_bytes), "In total"),
        stat(fmt(o.repository_count), o.repository_count === 1 ? "Repository" : "Repositories"),
        stat(fmt(o.unsupported_files), "Files of unsupported types"));

      const types = el("ul", { class: "bars" }, ...(o.categories || []).map((c) => el("li", {},
        barRow(c.count ? browseHash("type", c.key) : null, c.label, c.pct,
          fmt(c.count) + " · " + formatBytes(c.size_bytes)))));

      const repos = el("ul", { class: "plain-list" }, ...(o.repositories || []).map((r) => el("li", {},
        el("a", { class: "repo-line", href: browseHash("repository", String(r.repository_id)), title: r.root_path || "" },
          icon("drive"),
          el("span", { class: "who" }, el("strong", { text: shortLabel(r.name) }),
            el("span", { text: [plural(r.total_files, "file", "files"), formatBytes(r.total_size_bytes),
              r.dominant_type_label ? "mostly " + r.dominant_type_label.toLowerCase() : "",
              r.last_scan_at ? "scanned " + formatDay(r.last_scan_at) : ""].filter(Boolean).join(" · ") })),
          statusBadge(r.status)))));

      const timeline = o.timeline || [];
      const years = timeline.length
        ? el("div", { class: "years" }, ...timeline.map((y) => el("a", {
          class: "year", href: browseHash("year", y.year), title: plural(y.count, "file", "files") + " from " + y.year,
          "aria-label": y.year + ": " + plural(y.count, "file", "files"),
        }, el("span", { class: "n", text: fmt(y.count) }),
          el("span", { class: "col", style: "height:" + Math.max(2, y.pct_of_peak || 0) * 0.9 + "%" }),
          el("span", { class: "y", text: y.year }))))
        : el("p", { class: "muted small", text: "No file has a modification date." });
      const span = o.timeline_span || {};
      const spanLine = el("p", { class: "small", id: "overview-span", style: "margin:10px 0 0" },
        el("a", { href: "#/timeline", text: span.dated_files
          ? "Timeline: " + plural(span.dated_files, "dated file", "dated files") + (span.oldest_year === span.newest_year ? " from " + span.oldest_year : " from " + span.oldest_year + " to " + span.newest_year)
          : "Timeline" }),
        span.undated_files ? el("span", { class: "muted", text: " · " + plural(span.undated_files, "file has", "files have") + " no date" }) : null);

      const cams = (o.cameras || []).length
        ? el("ul", { class: "bars" }, ...o.cameras.map((c) => el("li", {},
          barRow(browseHash("camera", c.label), c.label, (100 * c.count) / o.cameras[0].count, plural(c.count, "file", "files")))))
        : el("p", { class: "muted small", text: "No photo names its camera." });

      body.replaceChildren(stats,
        el("div", { class: "two-col" },
          el("div", { class: "stack" }, card("By type", types), card("Files per year", years, spanLine)),
          el("div", { class: "stack" }, card("Repositories", repos), card("Top cameras", cams), previewJobCard())));
      announceView("Overview loaded: " + plural(o.total_files, "file", "files") + ".");
    },
  };

  function stat(value, label) {
    return el("div", { class: "stat" }, el("div", { class: "v", text: value }), el("div", { class: "k", text: label }));
  }

  /* ---------- Preview jobs ---------- */

  const job = { timer: null, box: null, capsRead: false, repairs: [] };

  function previewJobCard() {
    const box = el("div", { id: "job" });
    job.box = box;
    const c = card("Previews", el("p", { class: "lead", text: "Thumbnails and previews are made from the original files, which must be connected." }), box);
    // The card is placed in the page right after this returns.
    queueMicrotask(() => refreshJob());
    return c;
  }

  async function refreshJob(message) {
    clearTimeout(job.timer);
    const box = job.box;
    if (!box || !box.isConnected || $("view-overview").hidden) return;
    let st, est = null;
    try {
      if (!job.capsRead) {
        const caps = await api("GET", "/enrichment/preview/capabilities");
        // Refreshing chosen formats needs a choice of formats, which this card does not offer.
        job.repairs = (caps.operations || []).filter((op) => op.group === "maintenance" && op.operation !== "refresh_formats");
        job.capsRead = true;
      }
      st = await api("GET", "/enrichment/preview/status");
      if (!st.running) {
        est = await api("GET", "/enrichment/preview/estimate?operation=generate_missing").catch(() => null);
      }
    } catch (err) {
      box.replaceChildren(el("div", { class: "alert", role: "alert", text: describe(err, "Could not read the preview job.") }));
      return;
    }
    if (!box.isConnected) return;
    const kids = [];
    const badge = st.running ? ["Running", "info"] : st.status === "complete" ? ["Finished", "ok"]
      : st.status === "cancelled" ? ["Cancelled", "warn"] : st.status === "error" || st.status === "interrupted" ? ["Stopped", "bad"] : ["Idle", ""];
    kids.push(el("div", { class: "progress-head" },
      el("span", { class: "progress-title", text: st.operation_label || "Preview job" }),
      el("span", { id: "job-badge", class: "badge " + badge[1], text: badge[0] })));
    if (st.running || st.total_estimated) {
      const total = st.total_estimated || 0;
      const pct = total ? Math.min(100, Math.floor((100 * (st.processed || 0)) / total)) : 0;
      kids.push(el("div", { class: "track", role: "progressbar", "aria-label": "Preview job progress", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(st.running ? pct : 100), "data-tone": st.running ? "" : "ok" },
        el("div", { class: "fill", style: "width:" + (st.running ? pct : 100) + "%" })));
    }
    kids.push(el("p", { id: "job-summary", class: "small", text: jobLine(st) }));
    if (est && typeof est.actionable === "number") {
      kids.push(el("p", { class: "small muted", text: est.actionable
        ? plural(est.actionable, "file has", "files have") + " no preview yet" + (est.offline ? "; " + fmt(est.offline) + " more wait for their drive" : "") + "."
        : "Every file that can have a preview has one." }));
    }
    const actions = el("div", { class: "job-actions" });
    if (st.running) {
      actions.append(el("button", { class: "btn danger", type: "button", id: "job-cancel", onclick: cancelJob, text: "Cancel" }));
    } else {
      actions.append(
        el("button", { class: "btn primary", type: "button", id: "job-generate", onclick: () => startJob("generate_missing"), text: "Make missing previews" }),
        el("button", { class: "btn", type: "button", id: "job-retry", onclick: () => startJob("retry_failed"), text: "Retry failed previews" }));
    }
    kids.push(actions);
    if (job.repairs.length) {
      // Repairs that need no choice of formats, with the server's own labels and descriptions;
      // the section stays as the person left it, open or closed, while jobs come and go.
      const repairs = el("details", { class: "repairs", open: job.repairsOpen }, el("summary", { text: "Repairs" }),
        el("ul", { class: "plain-list" }, ...job.repairs.map((op) => el("li", {},
          el("button", { class: "btn small", type: "button", "data-operation": op.operation, disabled: st.running, onclick: () => startJob(op.operation), text: op.label }),
          el("span", { class: "small muted", text: op.description })))));
      repairs.addEventListener("toggle", () => { job.repairsOpen = repairs.open; });
      kids.push(repairs);
    }
    kids.push(el("div", { id: "job-error", class: "alert", role: "alert", text: message || "" }));
    box.replaceChildren(...kids);
    if (st.running) job.timer = setTimeout(() => refreshJob(), 1000);
  }

  // One plain line for the job: what it is doing or did, and why files were passed over.
  function jobLine(st) {
    const op = st.operation || "";
    if (st.status === "idle" || !op) return "No preview job has run yet.";
    const made = op === "repair_orientation" ? ["thumbnail turned upright", "thumbnails turned upright"]
      : op === "repair_locations" ? ["place confirmed", "places confirmed"] : ["preview made", "previews made"];
    const skippedWhy = op === "repair_orientation" ? "were already upright or could not be read"
      : op === "repair_locations" ? "needed no repair or are on a drive that is not connected"
      : "are of a kind that has no preview";
    const parts = [plural(st.succeeded || 0, made[0], made[1])];
    if (st.offline) parts.push(fmt(st.offline) + " passed over because their drive is not connected");
    if (st.skipped) parts.push(fmt(st.skipped) + " passed over because they " + skippedWhy);
    if (st.failed) parts.push(plural(st.failed, "could not be made", "could not be made"));
    if (st.running) {
      return "Working: " + fmt(st.processed || 0) + " of " + plural(st.total_estimated || 0, "file", "files") + " done so far — " + parts.join(", ") + ".";
    }
    const head = st.status === "cancelled" ? "Cancelled after" : st.status === "interrupted" ? "Interrupted after"
      : st.status === "error" ? "Stopped after" : "Finished:";
    const at = typeof st.completed_at === "number" ? formatWhen(st.completed_at)
      : typeof st.completed_at === "string" && !isNaN(Date.parse(st.completed_at)) ? formatWhen(Date.parse(st.completed_at) / 1000) : "";
    const when = at ? " (" + at + ")" : "";
    return head + " " + plural(st.processed || 0, "file", "files") + " looked at" + when + " — " + parts.join(", ") + "." +
      (st.status === "error" && st.last_error ? " " + sentence(String(st.last_error)) : "");
  }

  async function startJob(operation) {
    try {
      await api("POST", "/enrichment/preview/start", { operation });
      announceView("Preview job started.");
      refreshJob();
    } catch (err) {
      refreshJob(describe(err, "Could not start the preview job."));
    }
  }

  async function cancelJob() {
    try {
      await api("POST", "/enrichment/preview/cancel");
      announceView("Cancelling the preview job.");
      refreshJob();
    } catch (err) {
      refreshJob(describe(err, "Could not cancel the preview job."));
    }
  }
