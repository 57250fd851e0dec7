  /* ---------- Browse ---------- */

  const DIMENSIONS = [
    ["repository", "Repository", "repositories"], ["type", "Type", "types"], ["year", "Year", "years"],
    ["month", "Month", "months"], ["camera", "Camera", "cameras"], ["location", "Place", "places"],
    ["folder", "Folder", "folders"],
  ];
  const DIM_LABEL = Object.fromEntries(DIMENSIONS.map(([k, l]) => [k, l]));
  const PAGE_SIZE = 48;
  const browseState = { dim: null, facets: [], prevOffsets: [] };

  function renderTabs(dim) {
    $("browse-tabs").replaceChildren(...DIMENSIONS.map(([key, label]) => el("a", {
      href: "#/browse/" + key, "aria-current": key === dim ? "page" : null, text: label,
    })));
  }

  function facetLabel(dim, f) {
    if (dim === "month" && /^\d{4}-\d{2}$/.test(f.value)) {
      const [y, m] = f.value.split("-").map(Number);
      return new Date(Date.UTC(y, m - 1, 1)).toLocaleDateString(undefined, { year: "numeric", month: "long", timeZone: "UTC" });
    }
    if (dim === "repository" || dim === "folder") return shortLabel(f.label) || f.label;
    return f.label;
  }

  function emptyFacetText(dim, ctx) {
    const c = ctx || {};
    if (dim === "location" && c.pending_enrichment) {
      return plural(c.pending_enrichment, "file has", "files have") + " GPS coordinates but no place name yet. Open a file's details to name its place.";
    }
    if (!c.total_files) return "Nothing is catalogued yet. Scan a folder first.";
    const what = { camera: "No photo names its camera.", location: "No file carries a place.", year: "No file has a date.", month: "No file has a date." };
    return what[dim] || "There is nothing to group here yet.";
  }

  VIEWS.browse = {
    title: "Browse",
    async show(args, params, current) {
      const dim = DIM_LABEL[args[0]] ? args[0] : "year";
      const value = args.length > 1 ? args.slice(1).join("/") : null;
      renderTabs(dim);
      showViewError("browse-error", "");
      // Entries are read afresh when the grouping is opened, and kept while paging through it.
      if (browseState.dim !== dim || value === null) {
        browseState.dim = dim;
        browseState.facets = null;
        $("facets").replaceChildren(el("li", { class: "muted small", style: "padding:8px", text: "Loading…" }));
        $("facets").setAttribute("aria-busy", "true");
        try {
          const data = await api("GET", "/browse/facets?dimension=" + encodeURIComponent(dim));
          if (!current()) return;
          browseState.facets = data.facets || [];
          browseState.context = data.context || null;
        } catch (err) {
          if (!current()) return;
          browseState.dim = null;
          if (err.kind === "network") setOnline(false);
          $("facets").replaceChildren();
          showViewError("browse-error", describe(err, "Could not load the " + DIM_LABEL[dim].toLowerCase() + " list."));
          return;
        } finally {
          $("facets").setAttribute("aria-busy", "false");
        }
      }
      renderFacets(dim, value);
      $("scope-box").hidden = dim !== "folder" || value === null;
      $("browse-tree").checked = params.get("scope") === "tree";
      $("browse-media").value = params.get("media") || "";
      $("browse-media").hidden = value === null;
      if (value === null) {
        const first = browseState.facets[0];
        $("bucket-title").textContent = first ? "Choose " + (dim === "location" ? "a place" : "an entry") + " on the left" : "Nothing to show";
        $("tiles").replaceChildren(browseState.facets.length ? el("p", { class: "empty", text: "Pick one of the " + plural(browseState.facets.length, DIM_LABEL[dim].toLowerCase(), DIMENSIONS.find((d) => d[0] === dim)[2]) + " to see its files." })
          : el("p", { class: "empty", text: emptyFacetText(dim, browseState.context) }));
        $("browse-pager").hidden = true;
        $("bucket-crumbs").hidden = true;
        $("bucket-place").hidden = true;
        showViewError("bucket-error", "");
        announceView("Browse by " + DIM_LABEL[dim].toLowerCase() + ": " + $("tiles").textContent);
        return;
      }
      await loadBucket(dim, value, params, current);
    },
  };

  function renderFacets(dim, value) {
    const list = $("facets");
    const facets = browseState.facets || [];
    if (!facets.length) {
      list.replaceChildren(el("li", { class: "muted small", style: "padding:8px", text: emptyFacetText(dim, browseState.context) }));
      return;
    }
    if (dim === "location") { list.replaceChildren(...placeTree(facets, value)); return; }
    if (dim === "folder") { list.replaceChildren(...folderTree(facets, value)); return; }
    list.replaceChildren(...facets.map((f) => el("li", {}, el("a", {
      href: browseHash(dim, f.value), title: f.label, "aria-current": f.value === value ? "true" : null,
      "aria-label": facetLabel(dim, f) + ", " + plural(f.count, "file", "files"),
    }, el("span", { class: "fl", text: facetLabel(dim, f) }), el("span", { class: "fc", text: fmt(f.count) })))));
  }

  /* Places grouped by country, region and town, folders as a tree: the entries stay the
     server's buckets; the page only arranges them. */

  function facetLink(dim, f, label, value, extra) {
    return el("a", {
      href: browseHash(dim, f.value) + (extra || ""), title: f.value, "aria-current": f.value === value ? "true" : null,
      "aria-label": (f.ariaLabel || label) + ", " + plural(f.count, "file", "files"),
    }, el("span", { class: "fl", text: label }), el("span", { class: "fc", text: fmt(f.count) }));
  }

  // A group that opens and closes; `open` when it holds the chosen entry or is small enough.
  function facetGroup(label, count, depth, open, kids, title) {
    const d = el("details", { open: open || null },
      el("summary", { title: title || label }, el("span", { class: "fl", text: label }), el("span", { class: "fc", text: fmt(count) })),
      el("ul", { class: "plain-list" }, ...kids));
    return el("li", { class: "tree-node", style: "--depth:" + depth }, d);
  }

  function placeTree(facets, value) {
    const countries = new Map();
    const loose = [];
    for (const f of facets) {
      const p = f.place;
      if (!p || !(p.country || p.region || p.locality)) { loose.push(f); continue; }
      const c = p.country || "Unknown country";
      const r = p.region || "";
      const town = p.admin2 || p.locality || "";
      if (!countries.has(c)) countries.set(c, new Map());
      const regions = countries.get(c);
      if (!regions.has(r)) regions.set(r, new Map());
      const towns = regions.get(r);
      if (!towns.has(town)) towns.set(town, []);
      towns.get(town).push(f);
    }
    const sum = (fs) => fs.reduce((n, f) => n + (f.count || 0), 0);
    const holds = (fs) => fs.some((f) => f.value === value);
    const leaf = (f, depth, town, alone) => {
      const p = f.place || {};
      let name = p.locality || town || f.label;
      // An entry alone in its town is named with the town, which has no row of its own then.
      if (alone && town && town !== name) name += ", " + town;
      return el("li", { class: "tree-node", style: "--depth:" + depth }, facetLink("location", { ...f, ariaLabel: f.label }, name, value));
    };
    const out = [];
    // A short list opens whole; a long one opens only where the chosen place is.
    const openAll = facets.length <= 40;
    const byCount = (a, b) => b[1] - a[1] || String(a[0]).localeCompare(String(b[0]));
    const countryRows = [...countries].map(([c, regions]) => {
      const all = [...regions.values()].flatMap((t) => [...t.values()].flat());
      return [c, sum(all), regions, all];
    }).sort(byCount);
    for (const [c, n, regions, all] of countryRows) {
      const regionRows = [...regions].map(([r, towns]) => [r, sum([...towns.values()].flat()), towns]).sort(byCount);
      const regionKids = regionRows.map(([r, rn, towns]) => {
        const townRows = [...towns].map(([t, fs]) => [t, sum(fs), fs]).sort(byCount);
        const townKids = townRows.map(([t, tn, fs]) => fs.length === 1 ? leaf(fs[0], 2, t, true)
          : facetGroup(t || "Elsewhere in " + (r || c), tn, 2, openAll || holds(fs), fs.map((f) => leaf(f, 3, t)), t));
        return r ? facetGroup(r, rn, 1, openAll || holds([...towns.values()].flat()) || regionRows.length === 1, townKids) : townKids;
      }).flat();
      out.push(facetGroup(c, n, 0, openAll || holds(all) || countryRows.length <= 3, regionKids));
    }
    if (loose.length) {
      out.push(facetGroup("Other places", sum(loose), 0, holds(loose) || !countryRows.length,
        loose.map((f) => el("li", { class: "tree-node", style: "--depth:1" }, facetLink("location", f, f.label, value)))));
    }
    return out;
  }

  // Folder paths as a tree: each node counts its files and those below it; a chain of folders
  // that hold nothing but one folder is shown as one path.
  function folderTree(facets, value) {
    const sep = facets.some((f) => /^[A-Za-z]:\\/.test(f.value)) ? "\\" : "/";
    const root = { name: "", path: "", own: null, kids: new Map(), total: 0 };
    for (const f of facets) {
      const parts = f.value.split(/[\\/]/);
      let node = root;
      let acc = "";
      parts.forEach((part, i) => {
        acc = i === 0 ? part : acc + sep + part;
        if (!node.kids.has(part)) node.kids.set(part, { name: part, path: acc || sep, own: null, kids: new Map(), total: 0 });
        node = node.kids.get(part);
        node.total += f.count || 0;
      });
      node.own = f;
    }
    const rows = [];
    const walk = (node, depth, label) => {
      // Fold a folder that holds no files and one folder into its child.
      while (!node.own && node.kids.size === 1) {
        const only = [...node.kids.values()][0];
        label = label ? (label.endsWith(sep) ? label : label + sep) + only.name : only.name;
        node = only;
      }
      const name = label || node.name || sep;
      const link = node.own ? facetLink("folder", node.own, name, value)
        : facetLink("folder", { value: node.path, count: node.total }, name, value, "?scope=tree");
      if (node.own && node.total !== node.own.count) link.querySelector(".fc").textContent = fmt(node.own.count) + " · " + fmt(node.total);
      link.title = node.path + (node.own ? "" : " (files in the folders below)");
      rows.push(el("li", { class: "tree-node", style: "--depth:" + depth }, link));
      const kids = [...node.kids.values()].sort((a, b) => a.name.localeCompare(b.name, undefined, { numeric: true, sensitivity: "base" }));
      for (const k of kids) walk(k, depth + 1, k.name);
    };
    for (const k of [...root.kids.values()]) walk(k, 0, k.name === "" ? sep : k.name);
    return rows;
  }

  // The chosen folder's full path as breadcrumbs; each folder above opens with its subfolders.
  function renderBucketCrumbs(dim, value) {
    const nav = $("bucket-crumbs");
    nav.hidden = dim !== "folder";
    if (dim !== "folder") { nav.replaceChildren(); return; }
    const win = /^[A-Za-z]:[\\/]/.test(value);
    const sep = win ? "\\" : "/";
    const parts = value.split(/[\\/]/);
    const nodes = [];
    let acc = "";
    parts.forEach((part, i) => {
      acc = i === 0 ? part : acc + sep + part;
      const label = part || (i === 0 ? sep : "");
      if (!label) return;
      if (nodes.length) nodes.push(el("span", { class: "sep", "aria-hidden": "true", text: "›" }));
      if (i === parts.length - 1) nodes.push(el("span", { class: "mono", "aria-current": "location", text: label }));
      else nodes.push(el("a", { class: "mono", href: browseHash("folder", acc || sep) + "?scope=tree", title: (acc || sep) + " and the folders below it", text: label }));
    });
    nav.replaceChildren(...nodes);
  }

  async function loadBucket(dim, value, params, current) {
    renderBucketCrumbs(dim, value);
    $("bucket-place").hidden = dim !== "location";
    $("bucket-place").href = placeHash(value);
    const offset = Math.max(0, parseInt(params.get("offset") || "0", 10) || 0);
    const q = new URLSearchParams({ dimension: dim, value, limit: String(PAGE_SIZE), offset: String(offset) });
    if (params.get("media")) q.set("media", params.get("media"));
    if (dim === "folder" && params.get("scope") === "tree") q.set("scope", "tree");
    const facet = (browseState.facets || []).find((f) => f.value === value);
    const label = facet ? facetLabel(dim, facet) : (dim === "folder" || dim === "repository" ? shortLabel(value) : value);
    $("bucket-title").textContent = label;
    $("tiles").setAttribute("aria-busy", "true");
    showViewError("bucket-error", "");
    let data;
    try {
      data = await api("GET", "/browse/files?" + q);
    } catch (err) {
      if (!current()) return;
      if (err.kind === "network") setOnline(false);
      $("tiles").replaceChildren();
      $("browse-pager").hidden = true;
      showViewError("bucket-error", describe(err, "Could not load these files."));
      return;
    } finally {
      $("tiles").setAttribute("aria-busy", "false");
    }
    if (!current()) return;
    const folded = foldCopies(data.results || []);
    const results = folded.rows;
    rememberList(results.map((r) => r.file_id));
    $("tiles").replaceChildren(...(results.length ? results.map(fileTile)
      : [el("p", { class: "empty", text: data.scan_capped ? "No file of this kind among the next files; try the next page." : "No files here" + (params.get("media") ? " of this kind." : ".") })]));
    const shown = (data.results || []).length;
    const filtered = !!params.get("media");
    $("browse-range").textContent = (filtered
      ? plural(shown, "file", "files") + " of this kind on this page, from " + plural(data.total, "file", "files")
      : (shown ? fmt(offset + 1) + "–" + fmt(offset + shown) + " of " + fmt(data.total) : "0 of " + fmt(data.total))) +
      (folded.folded ? "; the counts include every copy, and " + plural(folded.folded, "copy is", "copies are") + " shown on the card of " + (folded.folded === 1 ? "its" : "their") + " first copy" : "");
    $("browse-pager").hidden = !(data.has_more || offset > 0);
    $("browse-prev").disabled = offset <= 0;
    $("browse-next").disabled = !data.has_more;
    browseState.bucket = { dim, value, offset, next: data.next_offset, params };
    announceView(label + ": " + plural(data.total, "file", "files") + ".");
  }

  function browseTo(patch) {
    const b = browseState.bucket;
    if (!b) return;
    const p = new URLSearchParams(b.params);
    for (const [k, v] of Object.entries(patch)) { if (v === null || v === "" || v === 0) p.delete(k); else p.set(k, String(v)); }
    const qs = p.toString();
    go(browseHash(b.dim, b.value) + (qs ? "?" + qs : ""));
  }

  $("browse-next").addEventListener("click", () => {
    const b = browseState.bucket;
    if (!b) return;
    browseState.prevOffsets.push(b.offset);
    browseTo({ offset: b.next });
  });
  $("browse-prev").addEventListener("click", () => {
    const b = browseState.bucket;
    if (!b) return;
    const prev = browseState.prevOffsets.length ? browseState.prevOffsets.pop() : Math.max(0, b.offset - PAGE_SIZE);
    browseTo({ offset: prev });
  });
  $("browse-media").addEventListener("change", () => { browseState.prevOffsets = []; browseTo({ media: $("browse-media").value, offset: 0 }); });
  $("browse-tree").addEventListener("change", () => { browseState.prevOffsets = []; browseTo({ scope: $("browse-tree").checked ? "tree" : "", offset: 0 }); });
