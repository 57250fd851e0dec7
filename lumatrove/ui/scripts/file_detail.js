  /* ---------- File detail ---------- */

  // The detail of one file, rendered into `container`; any list can open it through #/file/ID.
  const ORIENTATION_WORDS = { 2: "Mirrored horizontally", 3: "Rotated 180°", 4: "Mirrored vertically", 5: "Mirrored horizontally, rotated 270° clockwise",
    6: "Rotated 90° clockwise", 7: "Mirrored horizontally, rotated 90° clockwise", 8: "Rotated 270° clockwise" };
  const PDF_KIND_WORDS = { text_pdf: "Text", image_only_pdf: "Scanned pages", mixed_pdf: "Text and scanned pages",
    no_content_pdf: "No text or pictures", encrypted_pdf: "Locked with a password", corrupt_pdf: "Damaged" };
  const FileDetail = {
    async render(id, container, current) {
      showViewError("file-error", "");
      $("file-title").textContent = "File " + id;
      $("file-path").textContent = "";
      container.replaceChildren(el("p", { class: "muted", text: "Loading…" }));
      let d;
      try {
        d = await api("GET", "/files/" + encodeURIComponent(id));
      } catch (err) {
        if (!current()) return;
        if (err.kind === "network") setOnline(false);
        container.replaceChildren();
        showViewError("file-error", describe(err, "Could not show this file.",
          "This file is not in the catalog (any more). A later scan may have found it gone."));
        return;
      }
      if (!current()) return;
      const f = d.file || {};
      const m = d.metadata || {};
      const kind = kindOf(f.mime_type, f.path);
      $("file-title").textContent = f.filename || baseName(f.path) || "File " + id;
      $("file-path").textContent = f.path || "";
      ui.viewTitle = f.filename || "File";
      setTitle();

      const loc = d.location;
      const placeMatters = kind === "image" || kind === "video" || (loc && loc.coordinates_present);
      const side = el("div", { class: "stack" }, this.facts(d, kind), placeMatters ? this.place(loc, m) : null,
        kind === "archive" ? this.members(m) : null, PeopleTags.card(f.id, d), this.actions(f));
      const main = el("div", { class: "stack" }, this.stage(f, m, kind));
      const status = d.repository && d.repository.repository_id ? repoStatus(d.repository) : null;
      if (status && status !== "ONLINE") {
        main.append(el("p", { id: "stage-note", class: "alert info", style: "margin:0", text: "The drive holding this file is not connected, so only its stored preview can be shown. Connect " + shortLabel(repoLabel(d.repository)) + " to see the original." }));
      }
      const copies = d.duplicates && (d.duplicates.members || []).length > 1 ? this.duplicates(f, d.duplicates) : null;
      container.replaceChildren(el("div", { class: "stack" }, el("div", { class: "detail" }, main, side), copies));
      announceView("Showing " + (f.filename || "the file") + ".");
    },

    stage(f, m, kind) {
      const stage = el("div", { class: "stage", id: "stage" });
      const thumb = m && m.thumbnail_path ? "/thumbnail/" + f.id : null;
      if (kind === "video") {
        const v = el("video", { controls: true, preload: "metadata", src: "/media/" + f.id, poster: thumb, "aria-label": "Play " + f.filename });
        v.addEventListener("error", () => this.mediaFailed(f.id, stage));
        stage.append(v);
      } else if (kind === "audio") {
        stage.classList.add("audio");
        const wave = thumb ? fallbackImage([thumb], "audio", "Waveform of " + f.filename)
          : el("div", { class: "wave-icon" }, icon("audio"));
        const a = el("audio", { controls: true, preload: "metadata", src: "/media/" + f.id, id: "player", "aria-label": "Play " + f.filename });
        a.addEventListener("error", () => this.mediaFailed(f.id, stage));
        stage.append(wave, a, this.spectrogram(f.id));
      } else if (kind === "document" && m && m.extracted_text) {
        // A text file shows its opening lines instead of an icon.
        stage.classList.add("text-stage");
        stage.append(el("pre", { class: "opening-text", id: "opening-text", text: openingText(m.extracted_text) }));
      } else {
        const sources = kind === "image" || kind === "pdf" ? ["/preview/large/" + f.id + "?max=1400", thumb] : [thumb];
        const pic = fallbackImage(sources, kind, (kind === "pdf" ? "First page of " : "Preview of ") + f.filename);
        const img = pic.querySelector ? pic.querySelector("img") : null;
        if (img && sources.length > 1 && thumb) this.standIn(stage, img, thumb);
        stage.append(pic);
      }
      return stage;
    },

    // Until the large preview arrives the stage shows the stored thumbnail scaled up, with a note,
    // instead of a dark box.
    standIn(stage, img, thumb) {
      const note = el("span", { class: "loading-note", id: "stage-loading", role: "status", text: "Loading the large preview…" });
      stage.style.background = "#1f2430 url(\"" + thumb + "\") center / contain no-repeat";
      stage.classList.add("waiting");
      img.style.opacity = "0";
      const done = () => {
        stage.style.background = "";
        stage.classList.remove("waiting");
        note.remove();
      };
      img.addEventListener("load", () => { img.style.opacity = ""; done(); });
      // The fallback swaps the element for an icon when nothing loads; the stand-in goes with it.
      const watch = new MutationObserver(() => { if (!img.isConnected) { done(); watch.disconnect(); } });
      watch.observe(stage, { childList: true });
      stage.append(note);
    },

    // A spectrogram is made only on request; one made earlier is shown at once.
    spectrogram(id) {
      const box = el("div", { class: "spectro" });
      // While a spectrogram is made or loaded, a moving placeholder says that work is going on.
      const waiting = (text) => box.replaceChildren(el("div", { class: "spectro-wait", "aria-hidden": "true" }),
        el("span", { class: "loading-note", id: "spectrogram-wait", role: "status", text }));
      const show = () => {
        const img = el("img", { src: "/spectrogram/" + id + "?t=" + Date.now(), alt: "Spectrogram", id: "spectrogram" });
        img.style.position = "absolute";
        img.style.opacity = "0";
        img.addEventListener("load", () => { img.style.position = ""; img.style.opacity = ""; for (const n of box.querySelectorAll(".spectro-wait, .loading-note")) n.remove(); });
        if (!box.querySelector(".spectro-wait")) waiting("Loading the spectrogram…");
        box.append(img);
      };
      const msg = el("p", { class: "small", role: "status", style: "margin:0;color:#c9d1e0" });
      const btn = el("button", { class: "btn small", type: "button", id: "make-spectrogram", text: "Show spectrogram" });
      btn.addEventListener("click", async () => {
        btn.disabled = true;
        btn.textContent = "Making the spectrogram…";
        waiting("Making the spectrogram: the first time takes a few seconds…");
        try {
          await api("POST", "/spectrogram/" + id, undefined, 120000);
          show();
        } catch (err) {
          btn.disabled = false;
          btn.textContent = "Show spectrogram";
          box.replaceChildren(btn, msg);
          const words = {
            offline: "The drive holding this file is not connected, so no spectrogram can be made now.",
            missing: "The file is not at its catalogued place any more, so no spectrogram can be made.",
            unsupported: "Spectrograms can be made for audio files only.",
            failed: "The spectrogram could not be made from this file" + (err.message ? ": " + sentence(err.message) : "."),
          };
          msg.textContent = err.status === 409 ? "The spectrogram is being made already; try again in a moment."
            : words[err.code] || describe(err, "Could not make the spectrogram.");
        }
      });
      box.append(btn, msg);
      fetch("/spectrogram/" + id, { method: "GET" }).then((res) => { if (res.ok) show(); }).catch(() => {});
      return box;
    },

    // The media element hides the server's answer; ask again for one byte to learn why.
    async mediaFailed(id, stage) {
      if (stage.querySelector(".alert")) return;
      let text = "This browser cannot play this kind of file. Use Open to play it in another program.";
      try {
        const res = await fetch("/media/" + id, { headers: { Range: "bytes=0-0" }, cache: "no-store" });
        if (!res.ok) {
          let body = null;
          try { body = await res.json(); } catch (e) { body = null; }
          const code = body && body.code;
          if (code === "offline") text = "This file's drive is not connected. Connect it to play the file.";
          else if (code === "missing") text = "The file is not at its catalogued place any more; it may have been moved, renamed or deleted.";
          else if (code === "unknown") text = "This file is not in the catalog (any more).";
          else if (res.status === 415) text = "This is not an audio or video file that can be played here.";
          else text = describe(new ApiError("http", res.status, body && body.error || "", code), "Could not play the file.");
        }
      } catch (e) {
        text = describe(new ApiError("network", 0, "unreachable"), "Could not play the file.");
      }
      stage.append(el("div", { class: "alert", role: "alert", text }));
    },

    facts(d, kind) {
      const f = d.file || {};
      const m = d.metadata || {};
      const r = d.repository || {};
      const rows = [];
      const add = (k, v) => { if (v !== null && v !== undefined && v !== "") rows.push(el("dt", { text: k }), el("dd", {}, v)); };
      const num = (v) => typeof v === "number" && isFinite(v);
      add("Type", (f.mime_type || "unknown") + (f.extension ? " (" + f.extension + ")" : ""));
      add("Size", formatBytes(f.size_bytes));
      add("Modified", f.modified_at ? formatWhen(f.modified_at) : "");
      // Where the system keeps a birth time before the last change; a status-change time is not shown.
      add("Created", f.created_at && f.modified_at && f.created_at < f.modified_at ? formatWhen(f.created_at) : "");
      if (r.repository_id) {
        add("Repository", el("span", {}, shortLabel(repoLabel(r)) + " ", statusBadge(repoStatus(r))));
      }
      const cam = [m.camera_make, m.camera_model].filter(Boolean);
      // The model often repeats the make ("Canon" "Canon EOS R6").
      if (cam.length === 2 && cam[1].toLowerCase().startsWith(cam[0].toLowerCase())) cam.shift();
      add("Camera", cam.join(" "));
      if (kind === "image" && m.title) add("Description", m.title);
      const w = m.photo_width || m.video_width, h = m.photo_height || m.video_height;
      add(kind === "video" ? "Picture size" : "Dimensions", w && h ? w + " × " + h + " pixels" + (w * h >= 100000 ? " (" + (Math.round(w * h / 100000) / 10) + " MP)" : "") : "");
      add("Orientation", num(m.exif_orientation) && m.exif_orientation !== 1 ? ORIENTATION_WORDS[m.exif_orientation] || "EXIF value " + m.exif_orientation : "");
      add("Focal length", num(m.focal_length_mm) ? (Math.round(m.focal_length_mm * 10) / 10) + " mm" : "");
      add("Exposure", m.exposure_time ? String(m.exposure_time) + (/s$/.test(String(m.exposure_time)) ? "" : " s") : "");
      add("ISO", num(m.iso) ? fmt(m.iso) : "");
      if (num(m.gps_lat) && num(m.gps_lon)) {
        add("Coordinates", m.gps_lat.toFixed(5) + ", " + m.gps_lon.toFixed(5));
        add("Altitude", num(m.gps_altitude) ? Math.round(m.gps_altitude) + " m" : "");
      }
      add("Duration", m.duration_secs ? formatDuration(m.duration_secs) : "");
      add("Video codec", m.video_codec || "");
      add("Pages", m.pdf_page_count ? fmt(m.pdf_page_count) : "");
      add("Pages that are pictures", m.pdf_image_page_count ? fmt(m.pdf_image_page_count) : "");
      add("Kind of PDF", PDF_KIND_WORDS[m.pdf_classification] || m.pdf_classification || "");
      if (kind === "audio" || m.track_title || m.track_artist) {
        add("Title", m.track_title || m.title || "");
        add("Artist", m.track_artist || m.author || "");
        add("Album", m.track_album || "");
        add("Year", m.track_year ? String(m.track_year) : "");
        add("Genre", m.track_genre || "");
      } else if (kind !== "image") {
        add("Title", m.title || "");
        add("Author", m.author || "");
      } else {
        add("Author", m.author || "");
      }
      add("Words", typeof m.word_count === "number" && m.word_count > 0 ? fmt(m.word_count) : "");
      add("Language", m.language || "");
      add("Members", typeof m.archive_member_count === "number" ? fmt(m.archive_member_count) : "");
      // A photo's summary made from its EXIF is the camera again.
      add("Summary", m.insight_text && m.insight_source !== "exif" ? m.insight_text + (m.insight_source === "ocr" ? " (recognised text)" : "") : "");
      add("Read", f.extracted_at && f.status === "extracted" ? formatWhen(f.extracted_at) : "");
      const note = this.readingNote(d, kind);
      return card("Details", el("dl", { class: "facts", id: "file-facts" }, ...rows), note);
    },

    // Why a file's contents are missing from its facts, and how to have it read (again).
    readingNote(d, kind) {
      const f = d.file || {};
      const m = d.metadata || {};
      const r = d.repository || {};
      const where = r.root_path || r.mount_path || "";
      const repoName = shortLabel(repoLabel(r)) || "its folder";
      const rescan = (force) => where ? el("a", { class: "btn small", id: "file-rescan", href: "#/scan?" + new URLSearchParams(force ? { path: where, reextract: "1" } : { path: where }),
        text: force ? "Scan " + repoName + " reading every file again" : "Scan " + repoName + " again" }) : null;
      const box = (tone, ...kids) => el("div", { class: "alert " + tone + " fact-note", id: "file-reading", role: "note" }, ...kids);
      const said = f.last_error_message ? sentence(String(f.last_error_message)) : "";
      if (/^(error|timeout|io_error)$/.test(f.status || "")) {
        // A time-out, or a reader that did not start or died, says nothing about the file itself.
        const passing = f.status === "timeout" || /did not start|timed out|time-out|crashed|died|killed|exited/i.test(f.last_error_message || "");
        const why = f.status === "timeout" ? "Reading this file took too long and was stopped."
          : f.status === "io_error" ? "The file could not be read from its drive."
          : "Lumatrove could not read this file.";
        return box("", el("p", {}, el("strong", { text: why + " " }), said ? "The reader said: " + said : ""),
          passing ? el("p", { text: "This does not mean the file is damaged: the computer was probably busy. The next scan of " + repoName + " tries it again by itself (a few times in all)." })
            : f.status === "io_error" ? el("p", { text: "Check that the drive is connected, then scan " + repoName + " again." })
            : el("p", {}, "It is tried again when the file changes or Lumatrove is updated. To try now, scan " + repoName + " with “Read every file again”, or run ",
              el("code", { class: "mono", text: "lumatrove scan --force-reextract " + (where || "FOLDER") }), "."),
          el("div", { class: "actions" }, rescan(!passing && f.status !== "io_error")));
      }
      if (f.status === "unsupported") {
        return box("info", el("p", { text: "Lumatrove does not read the contents of this kind of file, so only its name, size and dates are catalogued." }));
      }
      if (kind === "video" && !m.duration_secs && !m.video_width && !m.video_codec && f.status === "extracted") {
        const caps = (ui.health && ui.health.capabilities) || {};
        return box("info", el("p", {}, el("strong", { text: "Video facts are off. " }),
          "Scans keep a frame of each video but do not read its length, picture size, codec, camera or place."),
          el("p", { text: caps.video_metadata === false
            ? "Reading them needs ffprobe, which comes with FFmpeg and is not installed on this computer; install FFmpeg, and video facts can be read once scans offer to read them."
            : "Reading them is a scan setting that is off for every scan; neither the page's scans nor lumatrove scan turn it on in this version." }));
      }
      if (/^(cataloged|hashed)$/.test(f.status || "")) {
        return box("info", el("p", { text: "This file has not been read yet: only its name, size and dates are catalogued. A scan of " + repoName + " reads it." }),
          el("div", { class: "actions" }, rescan(false)));
      }
      return null;
    },

    // The archive's member names, as the scan stored them.
    members(m) {
      const names = String(m.archive_member_list || "").split(" ").filter(Boolean);
      if (!names.length) return null;
      const count = typeof m.archive_member_count === "number" ? m.archive_member_count : names.length;
      return card("Inside this archive",
        el("p", { class: "lead", text: plural(count, "member", "members") + (names.length < count ? "; the first " + fmt(names.length) + " are listed." : ".") }),
        el("ol", { class: "members mono", id: "archive-members" }, ...names.map((n) => el("li", { text: n }))));
    },

    place(loc, m) {
      const body = el("div", { id: "file-place" });
      if (!loc) {
        body.append(el("p", { class: "muted small", text: "The place could not be worked out for this file." }));
      } else if (loc.state === "resolved") {
        body.append(el("p", { style: "margin:0;font-weight:600", text: placeLine(loc, m) }));
      } else {
        body.append(el("p", { class: "muted small", style: "margin:0", text: loc.message || "" }));
      }
      if (loc && loc.coordinates_present && typeof loc.latitude === "number") {
        const coords = loc.latitude.toFixed(5) + ", " + loc.longitude.toFixed(5) + (typeof loc.altitude === "number" ? " · " + Math.round(loc.altitude) + " m" : "");
        body.append(el("p", { class: "small muted mono", style: "margin:4px 0 0", text: coords }));
        if (loc.state === "resolved" && loc.search_text) {
          body.append(el("p", { class: "small", style: "margin:4px 0 0;display:flex;gap:14px;flex-wrap:wrap" },
            el("a", { href: browseHash("location", loc.search_text), text: "Other files from this place" }),
            el("a", { id: "file-place-rel", href: placeHash(loc.search_text), text: "People and years of this place" })));
        }
      }
      return card("Place", body);
    },

    actions(f) {
      const msg = el("div", { id: "file-action-msg", class: "alert info", role: "status", "aria-live": "polite" });
      const run = async (path, verb, done) => {
        msg.className = "alert info";
        msg.textContent = "";
        try {
          const r = await api("GET", path);
          const ok = r.opened === true || r.revealed === true;
          if (ok) msg.textContent = done;
          else if (r.status && r.status !== "ONLINE") {
            msg.className = "alert";
            msg.textContent = "Could not " + verb + ": the drive holding it is not connected. Connect " + shortLabel(r.repository_name || "") + " (" + (r.mount_path || "") + ") and try again.";
          }
          else {
            msg.className = "alert";
            msg.textContent = "Could not " + verb + ". " + sentence(r.reason || r.note || "The computer did not say why");
          }
        } catch (err) {
          msg.className = "alert";
          msg.textContent = describe(err, "Could not " + verb + ".", "This file is not in the catalog (any more).");
        }
      };
      return card("Open",
        el("div", { class: "actions" },
          el("button", { class: "btn primary", type: "button", id: "file-open", onclick: () => run("/open/" + f.id, "open the file", "Opened in its usual program."), text: "Open" }),
          el("button", { class: "btn", type: "button", id: "file-reveal", onclick: () => run("/reveal/" + f.id, "show the file in its folder", "Shown in its folder."), text: "Show in folder" })),
        msg);
    },

    duplicates(f, dup) {
      const members = dup.members || [];
      const list = el("div", { class: "member-grid" }, ...members.map((mem) => {
        const here = mem.file_id === f.id;
        return el("div", { class: "member" + (here ? " current" : "") },
          el("div", { class: "cap" },
            el("span", { class: "fn", text: baseName(mem.path) + (here ? " (this file)" : "") }),
            el("span", { class: "small muted mono", style: "overflow-wrap:anywhere", text: mem.path }),
            el("span", { class: "drive" }, icon("drive"), el("span", { text: shortLabel(mem.repository_name) }), statusBadge(mem.repository_status)),
            mem.status === "removed" ? el("span", { class: "badge bad", text: "Gone from disk" }) : null,
            here ? null : el("a", { href: "#/file/" + mem.file_id, text: "Open this copy" })));
      }));
      return card("Copies of this file",
        el("p", { class: "lead", text: "The same content is stored " + plural(members.length, "time", "times") + ". " }, el("a", { href: "#/duplicates", text: "All duplicates" })),
        list);
    },
  };

  // The place as the catalog holds it: the named spot, then its locality, region and country,
  // each once.
  function placeLine(loc, m) {
    const parts = [];
    const seen = new Set();
    const first = String(loc.display_name || "").split(",")[0].trim();
    // The stored record also knows the town or district above the nearest place (Paris above
    // Quinze-Vingts), which the payload's display name leaves out.
    let area = null;
    try { area = m && m.location_place ? JSON.parse(m.location_place).admin2 : null; } catch (e) { area = null; }
    for (const p of [first, loc.locality, area, loc.region, loc.country]) {
      const t = String(p || "").trim();
      if (t && !seen.has(t.toLowerCase())) { seen.add(t.toLowerCase()); parts.push(t); }
    }
    return parts.length ? parts.join(", ") : loc.display_name || loc.search_text || "";
  }

  function repoStatus(r) {
    if (r.status) return r.status;
    if (r.is_connected) return "ONLINE";
    return r.last_seen_at !== null && r.last_seen_at !== undefined ? "OFFLINE" : "MISSING";
  }

  VIEWS.file = {
    title: "File",
    async show(args, params, current) {
      const id = args[0] || "";
      ui.detailId = id;
      renderWalk(id);
      await FileDetail.render(id, $("file-body"), current);
    },
  };
  $("file-back").addEventListener("click", () => go(ui.listHash || "#/browse"));
