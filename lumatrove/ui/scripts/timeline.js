  /* ---------- Timeline: years, months, days, and the files of one day by the hour ---------- */

  const TL_DAY_PAGE = 200;
  const tl = { prevOffsets: [], day: null };

  function tlHash(y, m, d) {
    return "#/timeline" + [y, m, d].filter((x) => x !== undefined && x !== null).map((x) => "/" + encodeURIComponent(x)).join("");
  }
  function monthName(m) { return MONTHS[Number(m) - 1] || String(m); }
  // "2021-07-14" as "14 July 2021"; other text as it is.
  function isoDay(iso) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(iso || ""));
    return m ? Number(m[3]) + " " + monthName(Number(m[2])) + " " + m[1] : String(iso || "");
  }
  // Epoch seconds as "14 July 2021, 10:05", in UTC as the timeline places files.
  function utcWhen(epoch) {
    const d = new Date(epoch * 1000);
    const two = (n) => String(n).padStart(2, "0");
    return d.getUTCDate() + " " + MONTHS[d.getUTCMonth()] + " " + d.getUTCFullYear() + ", " + two(d.getUTCHours()) + ":" + two(d.getUTCMinutes());
  }
  function filesAndSize(n, bytes) { return plural(n, "file", "files") + " · " + formatBytes(bytes); }

  // Up to four pictures of a bucket; an empty frame says it has no pictures.
  // `at` ([year, month] or [year, month, day]) lets a bucket without pictures show the frames
  // of its videos (or the pages of its PDFs) where previews exist, read when the card is seen.
  function thumbMosaic(thumbs, at) {
    const list = (thumbs || []).slice(0, 4);
    const box = el("div", { class: "tl-mosaic", "data-n": String(list.length), "aria-hidden": "true" });
    if (!list.length) box.append(el("div", {}, icon("file")));
    for (const t of list) box.append(el("div", {}, fallbackImage([t.thumbnail_url], "image", "")));
    if (!list.length && at && "IntersectionObserver" in window) {
      const seen = new IntersectionObserver((entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        seen.disconnect();
        bucketFrames(box, at);
      });
      seen.observe(box);
    }
    return box;
  }
  async function bucketFrames(box, at) {
    const [y, m] = at;
    let d = at[2];
    const base = "/browse/timeline/" + encodeURIComponent(y) + "/" + encodeURIComponent(m);
    try {
      if (d === undefined) {
        const month = await api("GET", base);
        const first = (month.days || [])[0];
        if (!first) return;
        d = first.day;
      }
      const day = await api("GET", base + "/" + encodeURIComponent(d) + "?limit=24");
      const files = (day.groups || []).flatMap((g) => g.files || []).filter((f) => f.thumbnail_url && f.has_preview).slice(0, 4);
      if (!files.length) return;
      box.dataset.n = String(files.length);
      box.replaceChildren(...files.map((f) => el("div", {}, fallbackImage([f.thumbnail_url], kindOf(f.mime_type, f.path), ""))));
    } catch (err) {
      // The icon stays; the card still opens the bucket.
    }
  }
  function tlCard(href, title, sub, thumbs, at) {
    return el("a", { class: "tl-card", href, "aria-label": title + ": " + sub },
      thumbMosaic(thumbs, at), el("span", { class: "cap" }, el("span", { class: "t", text: title }), el("span", { class: "sub", text: sub })));
  }

  function renderTlCrumbs(y, m, d) {
    const items = [["All years", tlHash()]];
    if (y !== undefined) items.push([String(y), tlHash(y)]);
    if (m !== undefined) items.push([monthName(m), tlHash(y, m)]);
    if (d !== undefined) items.push([d + " " + monthName(m) + " " + y, tlHash(y, m, d)]);
    const nodes = [];
    items.forEach(([label, href], i) => {
      if (i) nodes.push(el("span", { class: "sep", "aria-hidden": "true", text: "›" }));
      nodes.push(i === items.length - 1 ? el("span", { "aria-current": "page", text: label }) : el("a", { href, text: label }));
    });
    $("timeline-crumbs").replaceChildren(...nodes);
  }

  VIEWS.timeline = {
    title: "Timeline",
    async show(args, params, current) {
      const parts = args.slice(0, 3);
      const [y, m, d] = parts;
      showViewError("timeline-error", "");
      $("timeline-pager").hidden = true;
      renderTlCrumbs(y, m, d);
      const body = $("timeline-body");
      const offset = Math.max(0, parseInt(params.get("offset") || "0", 10) || 0);
      if (parts.length < 3 || offset === 0) tl.prevOffsets = [];
      let path = "/browse/timeline" + parts.map((x) => "/" + encodeURIComponent(x)).join("");
      if (parts.length === 3) path += "?" + new URLSearchParams({ limit: String(TL_DAY_PAGE), offset: String(offset) });
      const data = await loadForView(path, body, "timeline-error", "Could not load the timeline.", current);
      if (!data) return;
      if (parts.length === 0) this.years(data, body);
      else if (parts.length === 1) this.months(data, body);
      else if (parts.length === 2) this.days(data, body);
      else this.day(data, body, parts, offset);
    },

    years(data, body) {
      const span = data.span || {};
      const years = data.years || [];
      const lead = span.dated_files
        ? plural(span.dated_files, "dated file", "dated files") + (span.oldest_year === span.newest_year ? " from " + span.oldest_year : " from " + span.oldest_year + " to " + span.newest_year) + "."
        : "No file has a date yet.";
      const undated = span.undated_files
        ? " " + plural(span.undated_files, "file has", "files have") + " no date and " + (span.undated_files === 1 ? "is" : "are") + " counted apart."
        : "";
      const peak = Math.max(1, ...years.map((x) => x.file_count || 0));
      body.replaceChildren(el("p", { id: "timeline-span", class: "tl-summary", text: lead + undated }),
        el("div", { class: "tl-grid", id: "timeline-years" }, ...(years.length ? years.map((x) => el("a", {
          class: "tl-card tl-year", href: tlHash(x.year), "aria-label": x.year + ": " + filesAndSize(x.file_count, x.total_size),
        }, el("span", { class: "t", text: String(x.year) }),
          el("span", { class: "meter", "aria-hidden": "true" }, el("span", { style: "width:" + (100 * (x.file_count || 0)) / peak + "%" })),
          el("span", { class: "sub", text: filesAndSize(x.file_count, x.total_size) })))
          : [el("p", { class: "empty", text: span.total_files ? "None of the files has a date." : "Nothing is catalogued yet. Scan a folder first." })])));
      announceView("Timeline: " + plural(years.length, "year", "years") + ".");
    },

    months(data, body) {
      const months = data.months || [];
      const total = months.reduce((n, x) => n + (x.file_count || 0), 0);
      body.replaceChildren(el("p", { class: "tl-summary", text: data.year + ": " + plural(total, "file", "files") + " in " + plural(months.length, "month", "months") + "." }),
        el("div", { class: "tl-grid", id: "timeline-months" }, ...(months.length
          ? months.map((x) => tlCard(tlHash(data.year, x.month), x.label || monthName(x.month), filesAndSize(x.file_count, x.total_size), x.thumbnails, [data.year, x.month]))
          : [el("p", { class: "empty", text: "No file is dated in " + data.year + "." })])));
      announceView(data.year + ": " + plural(months.length, "month", "months") + " with files.");
    },

    days(data, body) {
      const days = data.days || [];
      const label = (data.label || monthName(data.month)) + " " + data.year;
      const total = days.reduce((n, x) => n + (x.file_count || 0), 0);
      body.replaceChildren(el("p", { class: "tl-summary", text: label + ": " + plural(total, "file", "files") + " on " + plural(days.length, "day", "days") + "." }),
        el("div", { class: "tl-grid", id: "timeline-days" }, ...(days.length
          ? days.map((x) => tlCard(tlHash(data.year, data.month, x.day), x.day + " " + (data.label || monthName(data.month)), x.weekday + " · " + filesAndSize(x.file_count, x.total_size), x.thumbnails, [data.year, data.month, x.day]))
          : [el("p", { class: "empty", text: "No file is dated in " + label + "." })])));
      announceView(label + ": " + plural(days.length, "day", "days") + " with files.");
    },

    day(data, body, parts, offset) {
      const groups = data.groups || [];
      const ids = [];
      const sections = groups.map((g) => {
        const tiles = (g.files || []).map((f) => {
          ids.push(f.file_id);
          const t = fileTile({ ...f, modified_at: null });
          const sub = t.querySelector(".sub");
          if (sub && f.time) sub.textContent = f.time + " · " + sub.textContent;
          return t;
        });
        return el("section", { class: "tl-hour", "aria-label": g.label }, el("h3", {}, el("span", { text: g.label }),
          el("span", { class: "small muted", text: plural((g.files || []).length, "file", "files") })), el("div", { class: "tiles" }, ...tiles));
      });
      rememberList(ids);
      const when = isoDay(data.date);
      body.replaceChildren(el("p", { class: "tl-summary", text: when + ": " + plural(data.file_count, "file", "files") + (groups.length ? ", by the hour they were modified (UTC)." : ".") }),
        ...(sections.length ? sections : [el("p", { class: "empty", text: data.file_count ? "No more files on this day." : "No file is dated on " + when + "." })]));
      const shown = data.returned || 0;
      $("timeline-pager").hidden = !(data.has_more || offset > 0);
      $("timeline-range").textContent = shown ? "Files " + fmt(offset + 1) + "–" + fmt(offset + shown) + " of " + fmt(data.file_count) : "";
      $("timeline-prev").disabled = offset <= 0;
      $("timeline-next").disabled = !data.has_more;
      tl.day = { parts, offset, next: offset + shown };
      announceView(when + ": " + plural(data.file_count, "file", "files") + ".");
    },
  };

  $("timeline-next").addEventListener("click", () => {
    const d = tl.day;
    if (!d) return;
    tl.prevOffsets.push(d.offset);
    go(tlHash(...d.parts) + "?offset=" + d.next);
  });
  $("timeline-prev").addEventListener("click", () => {
    const d = tl.day;
    if (!d) return;
    const prev = tl.prevOffsets.length ? tl.prevOffsets.pop() : Math.max(0, d.offset - TL_DAY_PAGE);
    go(tlHash(...d.parts) + (prev ? "?offset=" + prev : ""));
  });

  /* ---------- Events worked out from the catalog, and the stored timeline events ---------- */

  const EVENT_TONE = { certain: "ok", strong: "info", probable: "", weak: "warn" };
  const SIGNAL_WORDS = { time: "time", gps: "place", people: "people", collection: "collection", visual: "look-alike pictures" };
  const SHARED_WORDS = { people: "same people", place: "same place", name: "similar name" };
  const EVENT_MIN = [["", "Any confidence"], ["certain", "Certain only"], ["strong", "Strong or better"], ["probable", "Probable or better"]];
  const STORED_PAGE = 50;
  const STORED_FILES_PAGE = 100;
  const STORED_SOURCES = { exif_date: "photo dates", folder_name: "folder names", gps_cluster: "places", collection: "saved searches" };
  const STORED_CONFIDENCE = [["", "Any confidence"], ["high", "High"], ["medium", "Medium"], ["low", "Low"]];
  const STORED_KINDS = [["", "Automatic and manual"], ["1", "Automatic only"], ["0", "Manual only"]];
  const STRENGTH_TONE = { "Very Strong": "ok", "Strong": "info", "Moderate": "", "Weak": "warn" };
  const evState = { stored: null, storedPrev: [], files: null, filesPrev: [], note: "" };

  function confidenceBadge(word) {
    return el("span", { class: "badge " + (EVENT_TONE[word] || ""), text: "Confidence: " + (word || "none") });
  }
  function signalsText(signals) {
    const words = (signals || []).map((x) => SIGNAL_WORDS[x] || x);
    return words.length ? "Signals: " + words.join(", ") : "";
  }
  function eventDates(e) {
    const from = isoDay(e.start_date), to = isoDay(e.end_date);
    return from === to || !e.end_date ? from : from + " – " + to;
  }
  function eventHash(id) { return "#/event/" + encodeURIComponent(id); }
  function eventSearchHash(title) { return searchHash({ q: 'event:"' + title + '"' }); }

  function eventCard(e, extra) {
    // The representative is the first picture, else the first file, whose kind the icon shows.
    const kind = e.image_count ? "image" : kindOf("", e.representative_file_path);
    const facts = [plural(e.file_count, "file", "files") + (e.image_count ? " (" + plural(e.image_count, "image", "images") + ")" : "")];
    const places = (e.locations || []).slice(0, 3).map((l) => l.label);
    if (places.length) facts.push(places.join(", "));
    const who = (e.people || []).slice(0, 3).map((p) => p.display_name);
    if (who.length) facts.push(who.join(", ") + ((e.people || []).length > 3 ? " and others" : ""));
    const signals = signalsText(e.signals);
    return el("article", { class: "ev-card", "data-event": e.event_id, "aria-label": e.title },
      el("a", { href: eventHash(e.event_id), tabindex: "-1", "aria-hidden": "true" },
        el("div", { class: "thumb k-" + kind }, fallbackImage(e.representative_thumbnail_url ? [e.representative_thumbnail_url] : [], kind, ""))),
      el("div", { class: "ev-main" },
        el("a", { class: "ev-title", href: eventHash(e.event_id), text: e.title }),
        el("span", { class: "sub", text: eventDates(e) }),
        el("span", { class: "sub", text: facts.join(" · ") }),
        el("div", { class: "badges" }, confidenceBadge(e.confidence), signals ? el("span", { class: "badge", text: signals }) : null),
        extra || null));
  }

  function renderEventTabs(which) {
    const tabs = [["list", "Newest first", "#/events"], ["months", "By month", "#/events/months"], ["stored", "Stored timeline events", "#/events/stored"]];
    $("events-tabs").replaceChildren(...tabs.map(([key, label, href]) => el("a", { href, "aria-current": key === which ? "page" : null, text: label })));
  }

  function selectField(id, label, options, value, onchange) {
    const sel = el("select", { class: "field", id, "aria-label": label });
    for (const [v, text] of options) sel.append(el("option", { value: v, text }));
    sel.value = value;
    sel.addEventListener("change", () => onchange(sel.value));
    return sel;
  }

  VIEWS.events = {
    title: "Events",
    async show(args, params, current) {
      const which = args[0] === "months" ? "months" : args[0] === "stored" ? "stored" : "list";
      renderEventTabs(which);
      $("events-lead").textContent = which === "stored"
        ? "Groups of files found from photo dates, folder names, places and saved searches, kept in the catalog until the next rebuild, and events entered by hand."
        : "Files made close together in time, grouped into what happened. Each event is graded by how many signals agree: time, place, people, a collection and look-alike pictures.";
      showViewError("events-error", "");
      $("events-status").textContent = "";
      $("events-pager").hidden = true;
      if (which === "stored" && args[1]) return storedDetail(args[1], params, current);
      if (which === "stored") return storedList(params, current);
      const body = $("events-body");
      if (which === "months") {
        $("events-bar").replaceChildren();
        const data = await loadForView("/events/timeline?limit=200", body, "events-error", "Could not load the events.", current);
        if (!data) return;
        const months = data.months || [];
        const count = months.reduce((n, g) => n + (g.event_count || 0), 0);
        $("events-status").textContent = months.length ? plural(count, "event", "events") + " in " + plural(months.length, "month", "months") + "." : "";
        body.replaceChildren(...(months.length ? months.map((g) => el("section", { class: "ev-month", "aria-label": g.label },
          el("h3", {}, g.label + " ", el("span", { class: "small muted", text: plural(g.event_count, "event", "events") })),
          el("div", { class: "ev-list" }, ...(g.events || []).map((e) => eventCard(e)))))
          : [el("div", { class: "card empty", text: noEventsText() })]));
        announceView(plural(count, "event", "events") + " by month.");
        return;
      }
      const min = EVENT_MIN.some(([v]) => v && v === params.get("confidence")) ? params.get("confidence") : "";
      $("events-bar").replaceChildren(selectField("events-confidence", "Confidence", EVENT_MIN, min,
        (v) => go("#/events" + (v ? "?confidence=" + v : ""))));
      const q = new URLSearchParams({ limit: "200" });
      if (min) q.set("min_confidence", min);
      const data = await loadForView("/events?" + q, body, "events-error", "Could not load the events.", current);
      if (!data) return;
      const events = data.events || [];
      $("events-status").textContent = events.length
        ? plural(events.length, "event", "events") + (min ? " graded " + min + (min === "certain" ? "" : " or better") : "") + ", newest first" + (events.length >= 200 ? " (the newest 200)." : ".")
        : "";
      body.replaceChildren(events.length ? el("div", { class: "ev-list", id: "events-list" }, ...events.map((e) => eventCard(e)))
        : el("div", { class: "card empty", text: min ? "No event is graded " + min + (min === "certain" ? "." : " or better.") : noEventsText() }));
      announceView($("events-status").textContent || noEventsText());
    },
  };

  function noEventsText() {
    return "No events yet. An event is three or more dated files with no gap of more than two days between them; scan folders with dated files to find some.";
  }

  VIEWS.event = {
    title: "Event",
    async show(args, params, current) {
      const id = args[0] || "";
      showViewError("event-error", "");
      showViewError("event-msg", "");
      $("event-title").textContent = "Event";
      $("event-lead").textContent = "";
      $("event-actions").replaceChildren();
      const e = await loadForView("/events/" + encodeURIComponent(id), $("event-body"), "event-error",
        "Could not show this event.", current, "This event is not there any more: the catalog changed since it was listed. Open the events again.");
      if (!e) return;
      const repos = await peopleRepositories();
      if (!current()) return;
      this.fill(e, repos);
    },

    fill(e, repos) {
      $("event-title").textContent = e.title;
      ui.viewTitle = e.title;
      setTitle();
      $("event-lead").textContent = eventDates(e) + " · " + plural(e.file_count, "file", "files") + (e.image_count ? " (" + plural(e.image_count, "image", "images") + ")" : "");
      $("event-actions").replaceChildren(
        el("button", { class: "btn primary", type: "button", id: "event-make-collection", onclick: () => eventMakeCollection(e), text: "Make a collection from this event" }),
        el("a", { class: "btn", id: "event-search", href: eventSearchHash(e.title), text: "Search its files" }));
      const files = e.files || [];
      rememberList(files.map((f) => f.file_id));
      const tiles = files.map((f) => {
        const t = fileTile({ ...f, size_bytes: undefined });
        const sub = t.querySelector(".sub");
        if (sub) sub.textContent = typeof f.eff === "number" ? utcWhen(f.eff) : "No date";
        return t;
      });
      const signals = signalsText(e.signals);
      const filesCard = card("Files of this event",
        files.length < e.file_count ? el("p", { class: "lead", text: "The first " + fmt(files.length) + " of " + plural(e.file_count, "file", "files") + " are shown." }) : null,
        el("div", { class: "tiles", id: "event-files" }, ...(tiles.length ? tiles : [el("p", { class: "empty", text: "No files." })])));
      const days = relList("Day by day", (e.timeline || []).map((t) => {
        const [y, m, d] = String(t.date).split("-").map(Number);
        return { label: isoDay(t.date), n: plural(t.count, "file", "files"), href: y ? tlHash(y, m, d) : null };
      }), "No day is known.");
      const who = relList("People in this event", (e.people || []).map((p) => ({ label: p.display_name, n: plural(p.count, "file", "files"), href: "#/person/" + p.cluster_id })),
        "Nobody is recognised in these files.");
      const where = relList("Places in this event", (e.locations || []).map((l) => ({ label: l.label, n: plural(l.count, "file", "files"), href: "#/place?name=" + encodeURIComponent(l.label) })),
        "None of the files carries a place.");
      const drives = relList("Drives holding it", (e.repositories || []).map((r) => {
        const repo = repos.get(r.drive_id);
        return { label: repo ? shortLabel(repoLabel(repo)) : "Repository " + r.drive_id, n: plural(r.count, "file", "files") };
      }), "Not known.");
      const colls = (e.collections || []).length ? relList("Collections holding its files", e.collections.map((c) => ({
        label: c.name, n: plural(c.shared, "file", "files") + " · " + Math.round(100 * (c.overlap || 0)) + "%", href: "#/collections/" + c.collection_id,
      })), "") : null;
      const related = card("Related events", (e.related || []).length
        ? el("div", { class: "ev-list", id: "event-related" }, ...e.related.map((r) => eventCard(r,
          el("span", { class: "sub", text: "Shares: " + (r.shared || []).map((x) => SHARED_WORDS[x] || x).join(", ") }))))
        : el("p", { class: "muted small", style: "margin:0", text: "No other event shares its people, places or name." }));
      $("event-body").replaceChildren(
        el("div", { class: "ev-badges" }, confidenceBadge(e.confidence), signals ? el("span", { class: "badge", text: signals }) : null),
        el("div", { class: "detail" }, el("div", { class: "stack" }, filesCard, related),
          el("div", { class: "stack" }, days, who, where, drives, colls)));
      announceView("Showing the event " + e.title + ".");
    },
  };

  // Asks for the new collection's name (the event's title to start with); a name already taken
  // is said plainly in the same dialog, so another can be typed.
  async function eventMakeCollection(e) {
    let name = e.title;
    let problem = "";
    for (;;) {
      const asked = collAsk("Make a collection from “" + e.title + "”", [{ name: "name", label: "Name of the new collection", value: name }],
        "Make collection", collNeedsName);
      if (problem) $("coll-dialog-error").textContent = problem;
      const v = await asked;
      if (!v) return;
      name = v.name.trim();
      try {
        const r = await api("POST", "/events/" + encodeURIComponent(e.event_id) + "/collection", { name });
        showViewError("event-error", "");
        $("event-msg").replaceChildren("Made the collection ", el("a", { href: "#/collections/" + r.collection_id, text: r.name }),
          " with " + plural(r.member_count, "file", "files") + ". It keeps these files even when the event changes later.");
        announceView("Made the collection " + r.name + ".");
        return;
      } catch (err) {
        if (err.status === 409 && err.code !== "setup-required") {
          problem = (err.message ? sentence(err.message) : "That name is taken.") + " Choose another name.";
          continue;
        }
        showViewError("event-error", describe(err, "Could not make the collection.",
          "This event is not there any more: the catalog changed since it was shown. Open the events again."));
        return;
      }
    }
  }

  /* Stored timeline events: kept in the catalog until the next rebuild; manual ones stay. */

  function storedHash(patch) {
    const p = new URLSearchParams(evState.storedParams || "");
    for (const [k, v] of Object.entries(patch)) { if (v === "" || v === null || v === 0) p.delete(k); else p.set(k, String(v)); }
    const qs = p.toString();
    return "#/events/stored" + (qs ? "?" + qs : "");
  }
  function storedDates(ev) {
    if (!ev.start_date) return "No date";
    const from = isoDay(String(ev.start_date).slice(0, 10)), to = isoDay(String(ev.end_date || ev.start_date).slice(0, 10));
    return from === to ? from : from + " – " + to;
  }
  function storedSources(ev) {
    const found = (ev.source_list || []).filter((x) => x !== "manual").map((x) => STORED_SOURCES[x] || x);
    const byHand = (ev.source_list || []).includes("manual");
    return [found.length ? "Found by " + found.join(", ") : "", byHand ? "Entered by hand" : ""].filter(Boolean).join("; ");
  }
  function storedKindBadge(ev) {
    return ev.is_auto === 0 ? el("span", { class: "badge info", text: "Manual" }) : el("span", { class: "badge", text: "Automatic" });
  }

  async function storedDelete(ev, after) {
    const v = await collAsk("Delete the stored event “" + ev.title + "”? Its files stay in the catalog." +
      (ev.is_auto === 0 ? " It was entered by hand, so a rebuild does not bring it back." : " A rebuild may find it again."), [], "Delete");
    if (!v) return;
    try {
      await api("DELETE", "/timeline/" + encodeURIComponent(ev.id));
      evState.note = "Deleted “" + ev.title + "”.";
      after();
    } catch (err) {
      showViewError("events-error", describe(err, "Could not delete the event.", "This stored event is gone already; a rebuild may have replaced it."));
    }
  }

  async function storedRebuild(btn) {
    btn.disabled = true;
    btn.textContent = "Rebuilding…";
    showViewError("events-error", "");
    try {
      const r = await api("POST", "/timeline/rebuild", undefined, 300000);
      evState.note = "Rebuilt: " + plural(r.events_created, "event was", "events were") + " detected. Manual events were kept.";
      evState.storedPrev = [];
      if (location.hash === storedHash({ offset: 0 })) route(); else go(storedHash({ offset: 0 }));
    } catch (err) {
      btn.disabled = false;
      btn.textContent = "Rebuild";
      showViewError("events-error", describe(err, "Could not rebuild the stored events."));
    }
  }

  async function storedList(params, current) {
    const confidence = STORED_CONFIDENCE.some(([v]) => v && v === params.get("confidence")) ? params.get("confidence") : "";
    const kind = ["0", "1"].includes(params.get("kind")) ? params.get("kind") : "";
    const offset = Math.max(0, parseInt(params.get("offset") || "0", 10) || 0);
    evState.storedParams = new URLSearchParams({ ...(confidence ? { confidence } : {}), ...(kind ? { kind } : {}), ...(offset ? { offset: String(offset) } : {}) }).toString();
    if (!offset) evState.storedPrev = [];
    const rebuild = el("button", { class: "btn primary", type: "button", id: "stored-rebuild", text: "Rebuild" });
    rebuild.addEventListener("click", () => storedRebuild(rebuild));
    $("events-bar").replaceChildren(
      selectField("stored-confidence", "Confidence", STORED_CONFIDENCE, confidence, (v) => { evState.storedPrev = []; go(storedHash({ confidence: v, offset: 0 })); }),
      selectField("stored-kind", "Automatic or manual", STORED_KINDS, kind, (v) => { evState.storedPrev = []; go(storedHash({ kind: v, offset: 0 })); }),
      rebuild,
      el("span", { class: "small muted", text: "Rebuilding finds the automatic events afresh; manual ones stay." }));
    const q = new URLSearchParams({ limit: String(STORED_PAGE), offset: String(offset) });
    if (confidence) q.set("confidence", confidence);
    if (kind) q.set("is_auto", kind);
    const body = $("events-body");
    const data = await loadForView("/timeline?" + q, body, "events-error", "Could not load the stored events.", current);
    if (!data) return;
    const events = data.events || [];
    const note = evState.note;
    evState.note = "";
    const filtered = confidence || kind;
    $("events-status").textContent = (note ? note + " " : "") + (data.count
      ? plural(data.count, "stored event", "stored events") + " in all" + (filtered ? "; " + plural(events.length, "matches", "match") + " the choice on this page." : ".")
      : "");
    body.replaceChildren(events.length ? el("div", { class: "ev-list", id: "stored-list" }, ...events.map((ev) => el("article", { class: "ev-card", "data-stored": String(ev.id), "aria-label": ev.title, style: "grid-template-columns:minmax(0,1fr)" },
      el("div", { class: "ev-main" },
        el("a", { class: "ev-title", href: "#/events/stored/" + encodeURIComponent(ev.id), text: ev.title || "Untitled event" }),
        el("span", { class: "sub", text: storedDates(ev) + " · " + plural(ev.file_count, "file", "files") }),
        el("span", { class: "sub", text: storedSources(ev) }),
        el("div", { class: "badges" }, el("span", { class: "badge " + ({ high: "ok", medium: "info", low: "warn" }[ev.confidence] || ""), text: "Confidence: " + (ev.confidence || "unknown") }), storedKindBadge(ev)),
        el("div", { class: "ev-actions" }, el("button", { class: "btn small danger", type: "button", text: "Delete",
          "aria-label": "Delete " + (ev.title || "this event"), onclick: () => storedDelete(ev, () => route()) }))))))
      : el("div", { class: "card empty", text: data.count ? "No stored event matches this choice." + (offset ? " Go back a page." : "")
        : "No stored events yet. Rebuild to find them from photo dates, folder names, places and saved searches." }));
    $("events-pager").hidden = !(offset > 0 || events.length >= STORED_PAGE);
    $("events-range").textContent = events.length ? "Events " + fmt(offset + 1) + "–" + fmt(offset + events.length) : "";
    $("events-prev").disabled = offset <= 0;
    $("events-next").disabled = events.length < STORED_PAGE;
    evState.pager = {
      next: () => { evState.storedPrev.push(offset); go(storedHash({ offset: offset + events.length })); },
      prev: () => go(storedHash({ offset: evState.storedPrev.length ? evState.storedPrev.pop() : Math.max(0, offset - STORED_PAGE) })),
    };
    announceView($("events-status").textContent || "No stored events.");
  }

  async function storedDetail(id, params, current) {
    const offset = Math.max(0, parseInt(params.get("offset") || "0", 10) || 0);
    if (!offset) evState.filesPrev = [];
    $("events-bar").replaceChildren(el("a", { class: "btn small", href: storedHash({}), text: "← All stored events" }));
    const body = $("events-body");
    const d = await loadForView("/timeline/" + encodeURIComponent(id), body, "events-error", "Could not show this stored event.", current,
      "This stored event is gone: it was deleted, or a rebuild gave the automatic events new ids.");
    if (!d) return;
    const files = await loadForView("/timeline/" + encodeURIComponent(id) + "/files?" + new URLSearchParams({ limit: String(STORED_FILES_PAGE), offset: String(offset) }),
      body, "events-error", "Could not load the files of this stored event.", current);
    if (!files) return;
    const ev = d.event || {};
    ui.viewTitle = ev.title || "Stored event";
    setTitle();
    const rows = files.files || [];
    rememberList(rows.map((f) => f.id));
    const head = el("section", { class: "card coll-head", id: "stored-head" },
      el("h3", { text: ev.title || "Untitled event" }),
      el("p", { class: "small muted", style: "margin:0", text: [storedDates(ev), plural(ev.file_count, "file", "files"), storedSources(ev)].filter(Boolean).join(" · ") }),
      ev.description ? el("p", { style: "margin:0", text: ev.description }) : null,
      el("div", { class: "badges", style: "display:flex;gap:6px;flex-wrap:wrap" }, el("span", { class: "badge", text: ev.confidence_label || "Unknown" }), storedKindBadge(ev)),
      el("div", { class: "coll-actions" }, el("button", { class: "btn small danger", type: "button", id: "stored-delete", text: "Delete this event",
        onclick: () => storedDelete(ev, () => go(storedHash({}))) })));
    body.replaceChildren(head, el("div", { class: "tiles", id: "stored-files" }, ...(rows.length
      ? rows.map((f) => fileTile({ ...f, file_id: f.id, has_preview: !!f.thumbnail_url }))
      : [el("p", { class: "empty", text: offset ? "No more files." : "None of its files is in the catalog any more." })])));
    $("events-status").textContent = "";
    $("events-pager").hidden = !(offset > 0 || rows.length >= STORED_FILES_PAGE);
    $("events-range").textContent = rows.length ? "Files " + fmt(offset + 1) + "–" + fmt(offset + rows.length) + " of " + fmt(files.count) : "";
    $("events-prev").disabled = offset <= 0;
    $("events-next").disabled = rows.length < STORED_FILES_PAGE;
    const here = "#/events/stored/" + encodeURIComponent(id);
    evState.pager = {
      next: () => { evState.filesPrev.push(offset); go(here + "?offset=" + (offset + rows.length)); },
      prev: () => { const p = evState.filesPrev.length ? evState.filesPrev.pop() : Math.max(0, offset - STORED_FILES_PAGE); go(here + (p ? "?offset=" + p : "")); },
    };
    announceView("Showing the stored event " + (ev.title || "") + ".");
  }

  $("events-next").addEventListener("click", () => evState.pager && evState.pager.next());
  $("events-prev").addEventListener("click", () => evState.pager && evState.pager.prev());
