  /* ---------- How people, places and collections are related ---------- */

  // One ranked list: label (a link where it leads somewhere), its count, and its strength.
  function relList(title, rows, empty) {
    return card(title, rows.length ? el("ul", { class: "rel-list" }, ...rows.map((r) => el("li", {},
      r.href ? el("a", { class: "rl", href: r.href, title: r.title || r.label, text: r.label }) : el("span", { class: "rl", title: r.title || null, text: r.label }),
      el("span", { class: "n", text: r.n }),
      r.strength ? el("span", { class: "badge " + (STRENGTH_TONE[r.strength] || ""), text: r.strength }) : null)))
      : el("p", { class: "muted small", style: "margin:0", text: empty }));
  }
  function placeHash(name) { return "#/place?name=" + encodeURIComponent(name); }

  async function personRelationships(id, current) {
    const box = $("person-rel");
    box.replaceChildren(el("p", { class: "muted small", text: "Loading…" }));
    let g;
    try {
      g = await api("GET", "/relationships/person/" + encodeURIComponent(id));
    } catch (err) {
      if (current()) box.replaceChildren(el("div", { class: "alert", role: "alert", text: describe(err, "Could not work out who and what this person is connected with.") }));
      return;
    }
    if (!current()) return;
    const seen = (p) => p.first_seen_together ? "Together from " + formatDay(p.first_seen_together) + " to " + formatDay(p.last_seen_together) : "";
    box.replaceChildren(
      relList("Photographed with", (g.people || []).map((p) => ({ label: p.display_name, n: plural(p.shared_photos, "photo", "photos"), strength: p.strength, href: "#/person/" + p.cluster_id, title: seen(p) })),
        "Nobody else is in these photos."),
      relList("Places with this person", (g.locations || []).map((l) => ({ label: l.label || l.location, title: l.location, n: plural(l.count, "photo", "photos"), strength: l.strength, href: placeHash(l.location) })),
        "None of these photos carries a place."),
      relList("Years with this person", (g.years || []).map((y) => ({ label: String(y.year), n: plural(y.count, "photo", "photos"), href: tlHash(y.year) })),
        "None of these photos has a date."),
      relList("Seasons with this person", (g.seasons || []).map((x) => ({ label: x.season, n: plural(x.count, "photo", "photos"), strength: x.strength })),
        "None of these photos has a date."),
      relList("Collections with this person", (g.collections || []).map((c) => ({ label: c.name, n: plural(c.shared_photos, "photo", "photos"), strength: c.strength, href: "#/collections/" + c.collection_id })),
        "No collection you made holds these photos."));
  }

  VIEWS.place = {
    title: "Place",
    async show(args, params, current) {
      const name = (params.get("name") || "").trim();
      showViewError("place-error", "");
      $("place-title").textContent = name || "Place";
      $("place-lead").textContent = "";
      $("place-files").href = browseHash("location", name);
      const g = await loadForView("/relationships/location?" + new URLSearchParams({ name }), $("place-body"), "place-error",
        "Could not work out what this place is connected with.", current);
      if (!g) return;
      $("place-title").textContent = g.label || g.location;
      ui.viewTitle = g.label || g.location;
      setTitle();
      $("place-lead").textContent = plural(g.photo_count, "file", "files") + " from " + g.location + ".";
      $("place-body").replaceChildren(
        relList("People at this place", (g.people || []).map((p) => ({ label: p.display_name, n: plural(p.count, "file", "files"), strength: p.strength, href: "#/person/" + p.cluster_id })),
          "Nobody is recognised in the files from here."),
        relList("Collections with files from here", (g.collections || []).map((c) => ({ label: c.name, n: plural(c.shared_photos !== undefined ? c.shared_photos : c.count, "file", "files"), strength: c.strength, href: "#/collections/" + c.collection_id })),
          "No collection you made holds files from here."),
        relList("Years at this place", (g.years || []).map((y) => ({ label: String(y.year), n: plural(y.count, "file", "files"), href: tlHash(y.year) })),
          "None of the files from here has a date."));
      announceView((g.label || g.location) + ": " + plural(g.photo_count, "file", "files") + ".");
    },
  };

  // The other collections that share files with a fixed collection, shown in its head.
  async function collOverlaps(c) {
    const head = $("coll-head");
    const box = el("div", { class: "coll-overlaps", id: "coll-overlaps" });
    head.append(box);
    let g;
    try {
      g = await api("GET", "/relationships/collection/" + encodeURIComponent(c.id));
    } catch (err) {
      box.append(el("p", { class: "small muted", style: "margin:0", text: describe(err, "Could not read which collections share its files.") }));
      return;
    }
    if (!box.isConnected) return;
    const rows = g.overlaps || [];
    box.append(el("h4", { text: "Shares files with" }), rows.length
      ? el("ul", { class: "rel-list" }, ...rows.map((o) => el("li", {},
        el("a", { class: "rl", href: "#/collections/" + o.collection_id, text: o.name }),
        el("span", { class: "n", text: plural(o.shared_photos, "file", "files") + " · " + Math.round(100 * (o.overlap || 0)) + "% of the smaller" }),
        o.strength ? el("span", { class: "badge " + (STRENGTH_TONE[o.strength] || ""), text: o.strength }) : null)))
      : el("p", { class: "small muted", style: "margin:0", text: "No other collection holds any of its files." }));
  }
