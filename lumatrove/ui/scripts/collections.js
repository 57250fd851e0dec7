  /* ---------- Collections, saved searches and relevance feedback ---------- */

  // The built-ins' marks, in characters every font has (their stored icons are emoji).
  const COLL_BUILTIN_MARKS = { "Favorites": "★", "Recent Imports": "↓", "Unsorted": "○", "Duplicates": "=", "Unsupported Files": "?" };
  const COLL_LABELS = [["correct", "Correct"], ["useful", "Useful"], ["not_useful", "Not useful"],
    ["wrong_modality", "Wrong type"], ["wrong_file", "Wrong file"]];
  // The sidebar as last loaded, what the collection view shows, and the files picked in a grid.
  const coll = { sidebar: null, current: null, picked: new Set(), searchNote: "" };

  // A small form in a dialog; resolves with its values, or null when cancelled.
  function collAsk(title, fields, okText, check) {
    const dlg = $("coll-dialog");
    $("coll-dialog-title").textContent = title;
    $("coll-dialog-ok").textContent = okText || "OK";
    $("coll-dialog-error").textContent = "";
    const inputs = {};
    $("coll-dialog-fields").replaceChildren(...fields.map((f) => {
      let input;
      if (f.options) {
        input = el("select", { class: "field", name: f.name });
        for (const [value, label] of f.options) input.append(el("option", { value, text: label }));
      } else {
        input = el("input", { class: "field", name: f.name, type: "text", placeholder: f.placeholder || "" });
      }
      input.value = f.value === undefined ? (f.options ? f.options[0][0] : "") : f.value;
      inputs[f.name] = input;
      return el("label", {}, el("span", { text: f.label }), input);
    }));
    return new Promise((resolve) => {
      const form = $("coll-dialog-form");
      const finish = (values) => {
        form.onsubmit = null; $("coll-dialog-cancel").onclick = null; dlg.onclose = null;
        if (dlg.open) dlg.close();
        resolve(values);
      };
      form.onsubmit = (ev) => {
        ev.preventDefault();
        const values = {};
        for (const [k, input] of Object.entries(inputs)) values[k] = input.value;
        const problem = check ? check(values) : "";
        if (problem) { $("coll-dialog-error").textContent = problem; return; }
        finish(values);
      };
      $("coll-dialog-cancel").onclick = () => finish(null);
      dlg.onclose = () => finish(null);
      dlg.showModal();
      const first = fields.length ? inputs[fields[0].name] : $("coll-dialog-ok");
      first.focus();
      if (first.select) first.select();
    });
  }
  const collNeedsName = (v) => (v.name || "").trim() ? "" : "Give it a name.";

  // A virtual built-in has no id: it is the collection: term of a search.
  function collTermHash(name) { return searchHash({ q: 'collection:"' + name + '"' }); }

  // The collections that files can be added to: Favorites and every fixed collection.
  function collStaticTargets() {
    const s = coll.sidebar;
    if (!s) return [];
    const all = [...s.builtins, ...s.collections, ...s.folders.flatMap((f) => f.collections)];
    return all.filter((c) => c.id !== null && c.kind === "static");
  }

  async function collLoadSidebar() {
    const data = await api("GET", "/collections");
    coll.sidebar = data;
    const item = (c) => {
      const href = c.id === null ? collTermHash(c.name) : "#/collections/" + c.id;
      const a = el("a", { href, "data-coll": c.id === null ? "" : String(c.id),
        title: c.kind === "static" ? "Files you chose" : c.query ? "Finds: " + c.query : c.name },
        el("span", { "aria-hidden": "true", class: "coll-mark", text: (c.is_builtin && COLL_BUILTIN_MARKS[c.name]) || c.icon || (c.kind === "static" ? "▣" : "⌕") }),
        el("span", { text: c.name + (c.pinned && !c.is_builtin ? " · pinned" : "") }),
        typeof c.member_count === "number" ? el("span", { class: "coll-count", text: fmt(c.member_count) }) : null);
      return el("li", {}, a);
    };
    const parts = [el("h3", { text: "Library" }), el("ul", {}, ...data.builtins.map(item)),
      el("h3", { text: "My collections" })];
    if (!data.count) parts.push(el("p", { class: "small muted", style: "margin:0 8px", text: "None yet. Make one from a search, or with New collection." }));
    if (data.collections.length) parts.push(el("ul", {}, ...data.collections.map(item)));
    for (const f of data.folders) {
      parts.push(el("details", { open: true }, el("summary", { text: f.name }), el("ul", {}, ...f.collections.map(item))));
    }
    $("coll-sidebar").replaceChildren(...parts);
    collMarkCurrent();
    return data;
  }

  function collMarkCurrent() {
    const id = coll.current && coll.current.kind === "collection" ? String(coll.current.id) : null;
    for (const a of document.querySelectorAll("#coll-sidebar a")) {
      if (id && a.dataset.coll === id) a.setAttribute("aria-current", "page"); else a.removeAttribute("aria-current");
    }
  }

  // A checkbox on every result card of `box`; on search results also the "More" button, whose
  // panel holds the judgement labels and the search-quality pick.
  function collDecorate(box, opts) {
    [...box.querySelectorAll("article.result")].forEach((card, index) => {
      const id = Number(card.dataset.file);
      const foot = card.querySelector(".foot");
      if (!foot || !Number.isFinite(id)) return;
      const name = card.getAttribute("aria-label") || String(id);
      const cb = el("input", { type: "checkbox", class: "coll-check", tabindex: "-1", "aria-label": "Select " + name });
      cb.checked = coll.picked.has(id);
      card.classList.toggle("coll-picked", cb.checked);
      cb.addEventListener("change", () => {
        if (cb.checked) coll.picked.add(id); else coll.picked.delete(id);
        card.classList.toggle("coll-picked", cb.checked);
        collPickedChanged();
      });
      foot.prepend(el("label", { class: "coll-pick", title: "Select this file" }, cb, el("span", { class: "long", text: "Select" })));
      if (opts.feedback) collMorePanel(card, foot, id, index, name, opts);
      fitFoot(foot);
    });
    collPickedChanged();
  }

  // The "More" button of a search result and its panel: how good the result is, and whether it is
  // the file the search was meant to find.
  function collMorePanel(card, foot, id, index, name, opts) {
    const panelId = "more-" + id;
    const btn = el("button", { class: "act more-btn", type: "button", tabindex: "-1", "aria-expanded": "false", "aria-controls": panelId,
      "aria-label": "Judge " + name, title: "Judge this result, or pick it as the file the search should find", text: "⋯" });
    const said = el("span", { class: "coll-fb-done", "aria-live": "polite" });
    const labels = COLL_LABELS.map(([v, t]) => {
      const b = el("button", { class: "btn small coll-fb", type: "button", "aria-pressed": "false", "data-label": v, text: t });
      b.addEventListener("click", async () => {
        said.textContent = "";
        try {
          await api("POST", "/feedback/relevance", { query: opts.query, file_id: id, label: v,
            ranking_mode: opts.mode || "classic", original_rank: opts.offset + index + 1,
            file_path: (card.querySelector("a[title]") || {}).title || null });
          for (const o of labels) o.setAttribute("aria-pressed", String(o === b));
          btn.classList.add("judged");
          btn.title = "Judged: " + t;
          said.textContent = "✓ Noted";
        } catch (err) {
          $("search-error").textContent = describe(err, "The judgement could not be saved.");
        }
      });
      return b;
    });
    const pick = qualityPickButton({ file_id: id, filename: name, path: (card.querySelector("a[title]") || {}).title });
    const panel = el("div", { class: "more-panel", id: panelId, hidden: true },
      el("div", { class: "coll-fb-head", text: "How good is this result?" }),
      el("div", { class: "coll-fb-row", role: "group", "aria-label": "Judge " + name }, ...labels, said),
      el("p", { class: "small muted", style: "margin:0", text: "Judgements are kept for tuning; results do not change." }),
      pick ? el("div", { class: "quality-pick-row" }, pick) : null);
    btn.addEventListener("click", () => {
      const open = btn.getAttribute("aria-expanded") === "true";
      btn.setAttribute("aria-expanded", String(!open));
      panel.hidden = open;
      if (!open) labels[0].focus();
    });
    panel.addEventListener("keydown", (ev) => {
      if (ev.key !== "Escape") return;
      ev.stopPropagation();
      btn.setAttribute("aria-expanded", "false");
      panel.hidden = true;
      btn.focus();
    });
    foot.append(btn);
    card.append(panel);
  }

  function collPickedChanged() {
    const n = coll.picked.size;
    for (const b of document.querySelectorAll("[data-coll-picked]")) {
      b.disabled = n === 0;
      b.textContent = b.dataset.collPicked.replace("#", n ? " (" + fmt(n) + ")" : "");
    }
  }

  /* The search view's bar: save the search, make a collection of it, add the picked files. */
  function collSearchBar() {
    let bar = $("coll-search-bar");
    if (bar) return bar;
    const target = el("select", { id: "coll-target", class: "field", "aria-label": "Collection to add the selected files to" });
    bar = el("div", { id: "coll-search-bar", class: "coll-bar", role: "group", "aria-label": "Keep these results" },
      el("button", { class: "btn small", type: "button", id: "coll-save-search", onclick: collSaveSearch, text: "Save search" }),
      el("button", { class: "btn small", type: "button", id: "coll-from-search", onclick: collFromSearch, text: "New collection from search" }),
      el("button", { class: "btn small", type: "button", id: "coll-add-picked", "data-coll-picked": "Add selected#", onclick: () => collAddPicked(target.value), text: "Add selected" }),
      target,
      el("span", { id: "coll-search-note", class: "small muted", role: "status" }));
    $("search-results").before(bar);
    return bar;
  }

  function collFillTargets() {
    const sel = $("coll-target");
    if (!sel) return;
    const keep = sel.value;
    sel.replaceChildren(...collStaticTargets().map((c) => el("option", { value: String(c.id), text: "to " + c.name })),
      el("option", { value: "new", text: "to a new collection…" }));
    if ([...sel.options].some((o) => o.value === keep)) sel.value = keep;
  }

  function collSearchQuery() {
    const q = (search.state && search.state.q) || "";
    return { q, parsed: parseTerms(q) };
  }

  // Called by the search view after it drew a page of results.
  async function collDecorateSearch(ctx) {
    collSearchBar();
    $("coll-search-note").textContent = coll.searchNote;
    coll.searchNote = "";
    collDecorate($("search-results"), { feedback: !!(ctx.q || (search.state && search.state.q)), query: ctx.q || (search.state && search.state.q) || "",
      mode: search.state && search.state.mode, offset: ctx.offset || 0 });
    try { if (!coll.sidebar) await collLoadSidebar(); } catch (err) { /* the bar still offers a new collection */ }
    collFillTargets();
  }

  async function collSaveSearch() {
    const { q, parsed } = collSearchQuery();
    if (!q) { $("coll-search-note").textContent = "Search for something first."; return; }
    const v = await collAsk("Save this search", [{ name: "name", label: "Name", value: q }], "Save", collNeedsName);
    if (!v) return;
    try {
      await api("POST", "/saved-searches", { name: v.name, query: serverQuery(q, parsed) || q });
      $("coll-search-note").textContent = "Saved “" + v.name.trim() + "”. Find it under Collections.";
    } catch (err) { $("coll-search-note").textContent = describe(err, "The search could not be saved."); }
  }

  async function collFromSearch() {
    const { q, parsed } = collSearchQuery();
    if (!q) { $("coll-search-note").textContent = "Search for something first."; return; }
    const v = await collAsk("New collection from this search", [
      { name: "name", label: "Name", value: "" , placeholder: "For example: Lisbon trip" },
      { name: "parent", label: "Folder (optional)", value: "" },
      { name: "kind", label: "Keep", options: [["dynamic", "the search: new files join by themselves"], ["static", "the files found now"]] },
    ], "Create", collNeedsName);
    if (!v) return;
    const body = { name: v.name, parent: v.parent, kind: v.kind, query: serverQuery(q, parsed),
      filters: { include_types: parsed.types.include, exclude_types: parsed.types.exclude } };
    if (v.kind === "static") body.file_ids = ((search.data && search.data.results) || []).map((r) => r.file_id);
    try {
      const made = await api("POST", "/collections", body);
      await collLoadSidebar();
      collFillTargets();
      $("coll-search-note").replaceChildren("Made “" + made.name + "”. ", el("a", { href: "#/collections/" + made.id, text: "Open it" }));
    } catch (err) { $("coll-search-note").textContent = describe(err, "The collection could not be made."); }
  }

  // Adds the picked files to collection `target` ("new": one made for them).
  async function collAddPicked(target, where) {
    const ids = [...coll.picked];
    const note = (text) => { const n = $(where || "coll-search-note"); if (n) n.textContent = text; };
    if (!ids.length) return;
    try {
      let id = target, name;
      if (!target || target === "new") {
        const v = await collAsk("New collection for " + plural(ids.length, "file", "files"), [
          { name: "name", label: "Name", value: "" }, { name: "parent", label: "Folder (optional)", value: "" }], "Create", collNeedsName);
        if (!v) return;
        const made = await api("POST", "/collections", { name: v.name, parent: v.parent, kind: "static", file_ids: ids });
        id = made.id; name = made.name;
      } else {
        await api("POST", "/collections/" + id + "/members", { add: ids });
        name = (collStaticTargets().find((c) => String(c.id) === String(id)) || {}).name || "the collection";
      }
      coll.picked.clear();
      for (const cb of document.querySelectorAll(".coll-check")) { cb.checked = false; cb.closest(".result").classList.remove("coll-picked"); }
      collPickedChanged();
      await collLoadSidebar();
      collFillTargets();
      note("Added " + plural(ids.length, "file", "files") + " to “" + name + "”.");
    } catch (err) { note(describe(err, "The files could not be added.")); }
  }

  /* The collections view. */
  async function collShow(parts, params, current) {
    $("coll-error").textContent = "";
    coll.picked.clear();
    coll.current = parts[0] === "saved" ? { kind: "saved", id: parts[1] } : parts[0] ? { kind: "collection", id: parts[0] } : null;
    let data;
    try { data = await collLoadSidebar(); } catch (err) {
      showViewError("coll-error", describe(err, "The collections could not be loaded."));
      return;
    }
    if (!current()) return;
    collLoadSaved(current);
    collLoadFeedback(current);
    if (coll.current && coll.current.kind === "saved") return collRunSaved(coll.current.id, current);
    // Without a choice the view opens Favorites, found by its id.
    if (!coll.current && data.builtins[0] && data.builtins[0].id !== null) coll.current = { kind: "collection", id: data.builtins[0].id };
    collMarkCurrent();
    if (coll.current) await collOpen(coll.current.id, current);
  }

  async function collOpen(id, current) {
    let c, run;
    try {
      c = await api("GET", "/collections/" + encodeURIComponent(id));
      run = await api("GET", "/collections/" + encodeURIComponent(id) + "/results");
    } catch (err) {
      $("coll-head").hidden = true;
      $("coll-results").replaceChildren();
      $("coll-status").textContent = "";
      showViewError("coll-error", describe(err, "This collection could not be opened.", "This collection no longer exists."));
      return;
    }
    if (current && !current()) return;
    coll.current = { kind: "collection", id: c.id, c };
    collMarkCurrent();
    collRenderHead(c, run);
    if (c.kind === "static") collOverlaps(c);
    const rows = run.results || [];
    $("coll-results").replaceChildren(...(rows.length ? rows.map(resultCard)
      : [el("div", { class: "card empty", text: c.kind === "static"
        ? "No files here yet. Select results in a search and add them to “" + c.name + "”."
        : "Nothing in the catalog matches this collection right now." })]));
    collDecorate($("coll-results"), { feedback: false });
    $("coll-status").textContent = plural(run.count, "file", "files") + (rows.length >= 500 ? " (the first 500)." : ".");
  }

  function collRenderHead(c, run) {
    const head = $("coll-head");
    const act = (text, fn, cls) => el("button", { class: "btn small" + (cls ? " " + cls : ""), type: "button", onclick: fn, text });
    const what = c.kind === "static" ? "Files you chose" : c.query ? "Finds: " + c.query : "A smart collection without a search yet";
    const actions = el("div", { class: "coll-actions" },
      act(c.pinned ? "Unpin" : "Pin", () => collEdit(c, { pinned: !c.pinned })),
      c.is_builtin ? null : act("Rename", async () => {
        const v = await collAsk("Rename “" + c.name + "”", [{ name: "name", label: "Name", value: c.name }], "Rename", collNeedsName);
        if (v) collEdit(c, { name: v.name });
      }),
      c.is_builtin ? null : act("Move", async () => {
        const v = await collAsk("Move “" + c.name + "” to a folder", [{ name: "parent", label: "Folder (empty: top level)", value: c.parent || "" }], "Move");
        if (v) collEdit(c, { parent: v.parent });
      }),
      el("a", { class: "btn small", href: "/collections/" + c.id + "/export", download: "collection_" + c.id + ".json", text: "Export" }),
      c.kind === "static" ? el("button", { class: "btn small", type: "button", "data-coll-picked": "Remove selected#",
        onclick: () => collRemovePicked(c), text: "Remove selected" }) : null,
      c.is_builtin ? null : act("Delete", async () => {
        const v = await collAsk("Delete “" + c.name + "”?", [], "Delete");
        if (!v) return;
        try { await api("DELETE", "/collections/" + c.id); go("#/collections"); }
        catch (err) { showViewError("coll-error", describe(err, "The collection could not be deleted.")); }
      }, "danger"));
    const elsewhere = c.other_catalog_members || 0;
    head.replaceChildren(...[el("h3", { text: c.name }),
      el("p", { class: "small muted", style: "margin:0", text: what + (c.parent ? " · in " + c.parent : "") }),
      elsewhere || run.other_catalog ? el("p", { class: "coll-note", text: elsewhere
        ? plural(elsewhere, "file was", "files were") + " added while another catalog was open; they belong to that catalog and are not shown here."
        : "This collection was made while another catalog was open; what it holds there is not shown here." }) : null,
      actions].filter(Boolean));
    head.hidden = false;
  }

  async function collEdit(c, patch) {
    try { await api("POST", "/collections/" + c.id, patch); await collOpen(c.id); await collLoadSidebar(); }
    catch (err) { showViewError("coll-error", describe(err, "The change could not be saved.")); }
  }

  async function collRemovePicked(c) {
    const ids = [...coll.picked];
    if (!ids.length) return;
    try {
      await api("POST", "/collections/" + c.id + "/members", { remove: ids });
      coll.picked.clear();
      await collOpen(c.id);
      await collLoadSidebar();
    } catch (err) { showViewError("coll-error", describe(err, "The files could not be removed.")); }
  }

  async function collLoadSaved(current) {
    const box = $("coll-saved");
    let data;
    try { data = await api("GET", "/saved-searches"); } catch (err) {
      box.replaceChildren(el("p", { class: "alert", text: describe(err, "The saved searches could not be loaded.") }));
      return;
    }
    if (current && !current()) return;
    if (!data.count) {
      box.replaceChildren(el("p", { class: "small muted", text: "No saved searches yet. Search for something, then choose Save search." }));
      return;
    }
    const row = (s) => el("tr", {},
      el("td", {}, el("a", { href: "#/collections/saved/" + s.id, text: s.name })),
      el("td", { class: "mono small", text: s.query }),
      el("td", { class: "num", text: s.last_result_count === null ? "—" : fmt(s.last_result_count) }),
      el("td", { class: "small muted", text: s.last_run_at ? s.last_run_at.slice(0, 10) : "never run" }),
      el("td", {}, el("div", { class: "coll-actions" },
        el("a", { class: "btn small", href: "#/collections/saved/" + s.id, text: "Run" }),
        el("a", { class: "btn small", href: "/saved-searches/" + s.id + "/export?format=csv", download: "collection_" + s.id + ".csv", text: "CSV" }),
        el("a", { class: "btn small", href: "/saved-searches/" + s.id + "/export?format=txt", download: "collection_" + s.id + ".txt", text: "Text" }),
        el("button", { class: "btn small danger", type: "button", text: "Delete", onclick: async () => {
          const v = await collAsk("Delete the saved search “" + s.name + "”?", [], "Delete");
          if (!v) return;
          try { await api("DELETE", "/saved-searches/" + s.id); collLoadSaved(); }
          catch (err) { showViewError("coll-error", describe(err, "The saved search could not be deleted.")); }
        } }))));
    box.replaceChildren(el("table", { class: "coll-table" },
      el("thead", {}, el("tr", {}, ...["Name", "Search", "Results", "Last run", ""].map((t) => el("th", { text: t })))),
      el("tbody", {}, ...data.collections.map(row))));
  }

  async function collRunSaved(id, current) {
    let run;
    try { run = await api("GET", "/saved-searches/" + encodeURIComponent(id) + "/results"); } catch (err) {
      $("coll-head").hidden = true;
      $("coll-results").replaceChildren();
      showViewError("coll-error", describe(err, "The saved search could not be run.", "This saved search no longer exists."));
      return;
    }
    if (current && !current()) return;
    $("coll-head").replaceChildren(el("h3", { text: run.collection_name }),
      el("p", { class: "small muted", style: "margin:0", text: "Saved search: " + run.query }),
      el("div", { class: "coll-actions" }, el("a", { class: "btn small", href: searchHash({ q: run.query }), text: "Open in Search" })));
    $("coll-head").hidden = false;
    const rows = run.results || [];
    $("coll-results").replaceChildren(...(rows.length ? rows.map(resultCard)
      : [el("div", { class: "card empty", text: "Nothing matches this saved search right now." })]));
    collDecorate($("coll-results"), { feedback: false });
    $("coll-status").textContent = plural(run.count, "result", "results") + " · " + run.elapsed_ms + " ms.";
    collLoadSaved();
  }

  async function collLoadFeedback(current) {
    const box = $("coll-feedback");
    let data;
    try { data = await api("GET", "/feedback/summary?recent=0"); } catch (err) {
      box.replaceChildren(el("p", { class: "alert", text: describe(err, "The judgements could not be loaded.") }));
      return;
    }
    if (current && !current()) return;
    const names = Object.fromEntries(COLL_LABELS);
    box.replaceChildren(
      el("p", { class: "small muted", style: "margin-top:0", text: data.total
        ? plural(data.total, "judgement", "judgements") + " so far. They are kept for tuning; search results do not change."
        : "Judge a search result with the Judge menu under it; judgements are kept for tuning and never change results." }),
      el("div", { class: "coll-actions" }, ...data.labels.map((l) => el("span", { class: "badge", text: names[l] + ": " + fmt(data.by_label[l]) })),
        el("a", { class: "btn small", href: "/feedback/export?format=csv", download: "relevance_feedback.csv", text: "Export CSV" }),
        el("a", { class: "btn small", href: "/feedback/export?format=json", download: "relevance_feedback.json", text: "Export JSON" })));
  }

  // Import: each definition of the file is made through the create route; a name already taken
  // gets " (imported)".
  async function collImport(file) {
    let doc;
    try { doc = JSON.parse(await file.text()); } catch (e) {
      showViewError("coll-error", "That file is not a collection export (it is not JSON).");
      return;
    }
    const defs = doc && Array.isArray(doc.collections) ? doc.collections : doc && doc.schema === "lumatrove.collection/1" ? [doc] : null;
    if (!defs) { showViewError("coll-error", "That file is not a collection export."); return; }
    let made = 0;
    try {
      for (const d of defs) {
        if (!d || typeof d !== "object" || !d.name) continue;
        const body = { name: d.name, parent: d.parent, description: d.description, query: d.query, filters: d.filters,
          kind: d.kind, view_mode: d.view_mode, sort_order: d.sort_order, icon: d.icon, pinned: d.pinned, file_ids: d.file_ids };
        try { await api("POST", "/collections", body); }
        catch (err) {
          if (!(err instanceof ApiError) || err.status !== 409) throw err;
          await api("POST", "/collections", { ...body, name: d.name + " (imported)" });
        }
        made++;
      }
      $("coll-error").textContent = "";
      $("coll-status").textContent = "Imported " + plural(made, "collection", "collections") + ".";
    } catch (err) { showViewError("coll-error", describe(err, "The import stopped after " + plural(made, "collection", "collections") + ".")); }
    await collLoadSidebar();
  }

  async function collNew() {
    const v = await collAsk("New collection", [
      { name: "name", label: "Name", value: "" },
      { name: "parent", label: "Folder (optional)", value: "" },
      { name: "kind", label: "Kind", options: [["static", "Files I choose"], ["dynamic", "A search that stays current"]] },
      { name: "query", label: "Search (for a search that stays current)", value: "" },
    ], "Create", (x) => collNeedsName(x) || (x.kind === "dynamic" && !x.query.trim() ? "Give the search it should run." : ""));
    if (!v) return;
    try {
      const made = await api("POST", "/collections", { name: v.name, parent: v.parent, kind: v.kind, query: v.kind === "dynamic" ? v.query : "" });
      go("#/collections/" + made.id);
    } catch (err) { showViewError("coll-error", describe(err, "The collection could not be made.")); }
  }

  $("coll-new").addEventListener("click", collNew);
  $("coll-import-file").addEventListener("change", (ev) => {
    const file = ev.target.files && ev.target.files[0];
    ev.target.value = "";
    if (file) collImport(file);
  });
  VIEWS.collections = { title: "Collections", show: collShow };
