  /* ---------- Duplicates ---------- */

  const MEDIA_LABEL = {
    images: "Images", videos: "Videos", pdfs: "PDFs", documents: "Documents", audio: "Audio", archives: "Archives",
    other: "Other", code: "Code", technical: "Technical", system: "System",
  };
  const DUP_PAGE = 20;

  VIEWS.duplicates = {
    title: "Duplicates",
    async show(args, params, current) {
      const media = params.get("media") || "all";
      const offset = Math.max(0, parseInt(params.get("offset") || "0", 10) || 0);
      const technical = params.get("technical") === "1";
      const sort = params.get("sort") || "wasted_space";
      $("dups-technical").checked = technical;
      $("dups-sort").value = sort;
      showViewError("dups-error", "");
      const q = new URLSearchParams({ media, limit: String(DUP_PAGE), offset: String(offset), sort });
      if (technical) q.set("show_technical", "1");
      const data = await loadForView("/duplicates?" + q, $("groups"), "dups-error",
        "Could not load the duplicates.", current);
      if (!data) return;
      dupState.params = params;
      const counts = data.category_counts || {};
      const chips = [["all", "All", data.grand_total]].concat(Object.keys(MEDIA_LABEL).filter((k) => counts[k]).map((k) => [k, MEDIA_LABEL[k], counts[k]]));
      $("dups-filters").replaceChildren(...chips.map(([key, label, n]) => el("button", {
        class: "chip", type: "button", "aria-pressed": key === media ? "true" : "false",
        onclick: () => dupGo({ media: key === "all" ? "" : key, offset: 0 }),
      }, label + " (" + fmt(n || 0) + ")")));
      const hidden = data.clutter_hidden ? " " + plural(data.clutter_hidden, "group", "groups") + " of technical files hidden." : "";
      $("dups-lead").textContent = data.total
        ? plural(data.total, "group", "groups") + " · " + formatBytes(data.recoverable_total) + " could be freed by keeping one copy of each." + hidden
        : "No duplicates" + (media !== "all" ? " of this kind" : "") + "." + hidden;
      const groups = data.groups || [];
      $("groups").replaceChildren(...(groups.length ? groups.map(groupItem) : [el("li", { class: "card empty", text: "No file in the catalog is stored twice." + (data.clutter_hidden ? " Technical files are hidden; tick “Show technical files” to see them." : "") })]));
      $("dups-pager").hidden = !(data.has_more || offset > 0);
      $("dups-range").textContent = groups.length ? fmt(offset + 1) + "–" + fmt(offset + groups.length) + " of " + fmt(data.total) : "";
      $("dups-prev").disabled = offset <= 0;
      $("dups-next").disabled = !data.has_more;
      dupState.offset = offset;
      announceView(plural(data.total, "duplicate group", "duplicate groups") + ", " + formatBytes(data.recoverable_total) + " recoverable.");
    },
  };
  const dupState = { params: new URLSearchParams(), offset: 0 };

  function dupGo(patch) {
    const p = new URLSearchParams(dupState.params);
    for (const [k, v] of Object.entries(patch)) { if (v === null || v === "" || v === 0) p.delete(k); else p.set(k, String(v)); }
    const qs = p.toString();
    go("#/duplicates" + (qs ? "?" + qs : ""));
  }
  $("dups-technical").addEventListener("change", () => dupGo({ technical: $("dups-technical").checked ? "1" : "", offset: 0 }));
  $("dups-sort").addEventListener("change", () => dupGo({ sort: $("dups-sort").value === "wasted_space" ? "" : $("dups-sort").value, offset: 0 }));
  $("dups-prev").addEventListener("click", () => dupGo({ offset: Math.max(0, dupState.offset - DUP_PAGE) }));
  $("dups-next").addEventListener("click", () => dupGo({ offset: dupState.offset + DUP_PAGE }));

  function groupItem(g) {
    const rep = g.representative || {};
    const kind = kindOf(g.rep_mime_type, g.rep_path || g.rep_filename);
    const bodyId = "group-" + g.group_id;
    const toggle = el("button", { class: "btn small", type: "button", "aria-expanded": "false", "aria-controls": bodyId, text: "Show copies" });
    const body = el("div", { class: "group-body", id: bodyId, hidden: true });
    toggle.addEventListener("click", async () => {
      const open = toggle.getAttribute("aria-expanded") === "true";
      toggle.setAttribute("aria-expanded", open ? "false" : "true");
      toggle.textContent = open ? "Show copies" : "Hide copies";
      body.hidden = open;
      if (!open && !body.dataset.loaded) await loadGroup(g.group_id, body);
    });
    return el("li", { class: "card group", "data-group": String(g.group_id) },
      el("div", { class: "group-head" },
        el("div", { class: "thumb" }, fallbackImage(g.rep_thumbnail_url && g.rep_has_preview !== false ? [g.rep_thumbnail_url] : [], kind, "")),
        el("div", { style: "min-width:0" },
          el("div", { class: "fn", text: g.rep_filename || baseName(g.rep_path) }),
          el("div", { class: "small muted", text: plural(g.live_member_count, "copy", "copies") + " of " + formatBytes(g.rep_size_bytes || rep.size_bytes) + (g.media_category ? " · " + (MEDIA_LABEL[g.media_category] || g.media_category) : "") }),
          el("div", { class: "wasted", title: fmt(g.wasted_bytes) + " bytes", text: formatBytes(g.wasted_bytes) + " wasted" })),
        toggle),
      body);
  }

  async function loadGroup(id, body) {
    body.replaceChildren(el("p", { class: "muted small", text: "Loading…" }));
    try {
      const d = await api("GET", "/duplicates/" + id);
      body.dataset.loaded = "1";
      body.replaceChildren(el("div", { class: "member-grid" }, ...(d.members || []).map((mem) => {
        const kind = kindOf(mem.mime_type, mem.path);
        return el("div", { class: "member" },
          el("div", { class: "thumb" }, fallbackImage(mem.thumbnail_url && mem.has_preview !== false ? [mem.thumbnail_url] : [], kind, "")),
          el("div", { class: "cap" },
            el("a", { class: "fn", href: "#/file/" + mem.file_id, text: mem.filename || baseName(mem.path) }),
            el("span", { class: "small muted mono", style: "overflow-wrap:anywhere", text: mem.path }),
            el("span", { class: "drive" }, icon("drive"), el("span", { text: shortLabel(mem.repo_display_name || mem.repository_name) }), statusBadge(mem.repository_status)),
            el("span", { class: "small muted", text: formatBytes(mem.size_bytes) + (mem.modified_at ? " · " + formatDay(mem.modified_at) : "") }),
            mem.status === "removed" ? el("span", { class: "badge bad", text: "Gone from disk" }) : null,
            mem.is_representative ? el("span", { class: "badge info", text: "First copy" }) : null));
      })));
    } catch (err) {
      body.replaceChildren(el("div", { class: "alert", role: "alert", text: describe(err, "Could not load the copies.", "This group is gone; a later scan changed it. Reload the list.") }));
    }
  }
