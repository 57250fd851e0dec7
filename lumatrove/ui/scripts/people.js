  /* ---------- People: face clusters, the face scan, a person's page ---------- */

  const people = { timer: null, status: null, repos: null, faces: new Map() };
  const PEOPLE_SORTS = ["most_photos", "newest", "oldest", "alphabetical"];

  // A face cut out of its photo's thumbnail by the stored box; the whole thumbnail when the
  // photo's size is not known, an icon without a thumbnail.
  function peopleFace(url, face, big) {
    const side = big ? 160 : 112;
    const box = el("div", { class: "face" + (big ? " big" : ""), "aria-hidden": "true" });
    if (!url) { box.append(icon("image")); return box; }
    if (face && face.image_width && face.image_height && face.w > 0 && face.h > 0) {
      // The box made square around its middle, with a little room.
      const s = Math.max(face.w, face.h) * 1.3;
      const cx = face.x + face.w / 2, cy = face.y + face.h / 2;
      const scale = side / s;
      box.style.backgroundImage = "url(\"" + url + "\")";
      box.style.backgroundSize = Math.round(face.image_width * scale) + "px " + Math.round(face.image_height * scale) + "px";
      box.style.backgroundPosition = Math.round(side / 2 - cx * scale) + "px " + Math.round(side / 2 - cy * scale) + "px";
      box.dataset.crop = "box";
      return box;
    }
    box.append(el("img", { alt: "", loading: "lazy", src: url }));
    return box;
  }

  function peopleYears(p) {
    const y = (t) => (typeof t === "number" ? new Date(t * 1000).getUTCFullYear() : null);
    const a = y(p.first_seen), b = y(p.last_seen);
    if (a === null) return "no date";
    return a === b ? String(a) : a + "–" + b;
  }

  function peopleCard(p) {
    const named = p.name !== null && p.name !== undefined && p.name !== "";
    return el("a", { class: "person-card", href: "#/person/" + p.cluster_id, "data-cluster": p.cluster_id },
      peopleFace(p.thumbnail_url, p.representative_face, false),
      el("span", { class: "pname" + (named ? "" : " unnamed"), text: p.display_name }),
      el("span", { class: "sub", text: plural(p.image_count, "photo", "photos") + " · " + peopleYears(p) }),
      named ? null : el("span", { class: "sub", text: "Give a name" }));
  }

  function peopleScanText(s) {
    const made = plural(s.clusters_touched || 0, "new person", "new people");
    const faces = plural(s.faces_found || 0, "face", "faces");
    switch (s.state) {
      case "running":
        return s.total ? "Looking at photo " + fmt(Math.min(s.processed + 1, s.total)) + " of " + fmt(s.total) + " · " + faces + " found · " + made
          : "Finding the photos to look at…";
      case "done":
        return s.total ? "Finished: looked at " + plural(s.processed, "photo", "photos") + ", found " + faces + " (" + made + ")."
          : "Finished: there were no new photos to look at.";
      case "cancelled":
        return "Stopped after " + plural(s.processed, "photo", "photos") + " (" + faces + " found). Find faces again to go on where it stopped.";
      case "failed":
        return "The face scan stopped with a problem: " + sentence(s.error || "no reason was given");
      default:
        return s.enabled ? "No faces have been looked for yet." : "";
    }
  }

  function peopleShowStatus(s) {
    people.status = s;
    const running = s.state === "running";
    $("people-consent").checked = !!s.enabled;
    $("people-consent").disabled = running;
    $("people-start").hidden = running;
    $("people-start").disabled = !s.enabled;
    $("people-start").title = s.enabled ? "" : "Turn on face recognition first";
    $("people-stop").hidden = !running;
    $("people-reset").disabled = running;
    const box = $("people-progress");
    box.replaceChildren(el("span", { id: "people-progress-text", text: peopleScanText(s) }));
    if (running && s.total) {
      box.append(el("div", { class: "people-meter", "aria-hidden": "true" },
        el("span", { style: "width:" + Math.round(100 * s.processed / s.total) + "%" })));
    }
  }

  async function peopleRefreshStatus() {
    try {
      const s = await api("GET", "/enrichment/faces/status");
      const wasRunning = people.status && people.status.state === "running";
      peopleShowStatus(s);
      if (s.state === "running") peopleSchedule();
      else if (wasRunning) peopleLoadGrid();
    } catch (err) {
      $("people-msg").textContent = describe(err, "Could not read the face scan's progress.");
    }
  }

  function peopleSchedule() {
    clearTimeout(people.timer);
    people.timer = setTimeout(() => {
      if (currentView === "people") peopleRefreshStatus();
    }, 1000);
  }

  async function peopleLoadGrid() {
    const sort = $("people-sort").value;
    const grid = $("people-grid");
    showViewError("people-error", "");
    const data = await loadForView("/people?sort=" + encodeURIComponent(sort), grid, "people-error",
      "Could not load the people.", () => currentView === "people");
    if (!data) return;
    $("people-notice").textContent = data.notice || "";
    const list = data.people || [];
    if (!list.length) {
      grid.replaceChildren(el("p", { class: "empty muted", text: data.notice ? "" :
        people.status && people.status.enabled ? "No people yet. Find faces to group the people in your photos."
          : "No people yet. Turn on face recognition above, then find faces." }));
      return;
    }
    for (const p of list) people.faces.set(p.cluster_id, p.representative_face);
    grid.replaceChildren(...list.map(peopleCard));
    announceView(plural(data.count, "person", "people") + " shown.");
  }

  function peopleFailure(err, action) {
    if (err.code === "consent-required") return "Turn on face recognition first; everything stays on this computer.";
    if (err.code === "busy") return "A face scan is running. Stop it first, or let it finish.";
    if (err.code === "unavailable") return action + " " + sentence(err.message || "The face engine cannot run here");
    return describe(err, action);
  }

  async function peopleConsent(ev) {
    const on = ev.target.checked;
    $("people-msg").textContent = "";
    try {
      await api("POST", "/enrichment/faces/consent", { enabled: on });
    } catch (err) {
      ev.target.checked = !on;
      $("people-msg").textContent = peopleFailure(err, "Could not change the setting.");
    }
    peopleRefreshStatus();
  }

  async function peopleStart() {
    $("people-msg").textContent = "";
    try {
      await api("POST", "/enrichment/faces/start");
      // A short scan may end before the next status read: the grid still follows it.
      people.status = Object.assign({}, people.status, { state: "running" });
    } catch (err) {
      $("people-msg").textContent = peopleFailure(err, "Could not start finding faces.");
    }
    peopleRefreshStatus();
  }

  async function peopleStop() {
    try { await api("POST", "/enrichment/faces/cancel"); } catch (err) {
      $("people-msg").textContent = describe(err, "Could not stop the face scan.");
    }
    peopleRefreshStatus();
  }

  async function peopleReset() {
    $("people-reset-confirm").hidden = true;
    $("people-msg").textContent = "";
    let deleted = false;
    try {
      await api("POST", "/enrichment/faces/reset");
      deleted = true;
    } catch (err) {
      $("people-msg").textContent = peopleFailure(err, "Could not delete the face data.");
    }
    try { peopleShowStatus(await api("GET", "/enrichment/faces/status")); } catch (err) { /* shown on the next refresh */ }
    if (deleted) $("people-progress").replaceChildren(el("span", { id: "people-progress-text", text: "All face data was deleted from this computer." }));
    await peopleLoadGrid();
  }

  VIEWS.people = {
    title: "People",
    async show(args, params, current) {
      const sort = PEOPLE_SORTS.includes(params.get("sort")) ? params.get("sort") : "most_photos";
      $("people-sort").value = sort;
      $("people-reset-confirm").hidden = true;
      $("people-msg").textContent = "";
      await peopleRefreshStatus();
      if (current()) await peopleLoadGrid();
    },
  };

  async function peopleRepositories() {
    if (people.repos) return people.repos;
    try {
      const data = await api("GET", "/repositories/status");
      const list = Array.isArray(data) ? data : data.repositories || [];
      people.repos = new Map(list.map((r) => [r.repository_id || r.id, r]));
    } catch (err) {
      people.repos = new Map();
    }
    return people.repos;
  }

  function personFactList(title, rows, empty) {
    return card(title, rows.length ? el("ul", {}, ...rows.map(([label, n, href]) => el("li", {},
      href ? el("a", { href, text: label }) : el("span", { text: label }), el("span", { class: "n", text: fmt(n) }))))
      : el("p", { class: "muted small", style: "margin:0", text: empty }));
  }

  VIEWS.person = {
    title: "Person",
    async show(args, params, current) {
      const id = args[0] || "";
      showViewError("person-error", "");
      $("person-name-msg").textContent = "";
      $("person-title").textContent = "Person";
      $("person-lead").textContent = "";
      $("person-facts").replaceChildren();
      $("person-rel").replaceChildren();
      const d = await loadForView("/people/" + encodeURIComponent(id), $("person-photos"), "person-error",
        "Could not show this person.", current);
      if (!d) return;
      const repos = await peopleRepositories();
      if (!current()) return;
      this.fill(d, repos);
      await personRelationships(d.cluster_id, current);
    },

    fill(d, repos) {
      $("person-title").textContent = d.display_name;
      ui.viewTitle = d.display_name;
      setTitle();
      $("person-face").replaceChildren(peopleFace(d.thumbnail_url, people.faces.get(d.cluster_id), true));
      const years = d.timeline || [];
      $("person-lead").textContent = plural(d.image_count, "photo", "photos") +
        (years.length ? " · " + (years.length === 1 ? years[0].year : years[0].year + "–" + years[years.length - 1].year) : "");
      $("person-name").value = d.name || "";
      $("person-name").dataset.cluster = d.cluster_id;
      const term = d.name ? 'person:"' + d.name + '"' : 'person:"' + d.display_name + '"';
      $("person-search").href = "#/search?q=" + encodeURIComponent(term);
      $("person-facts").replaceChildren(
        personFactList("Years", years.map((t) => [t.year, t.count, browseHash("year", t.year)]), "None of the photos has a date."),
        personFactList("Places", (d.repositories || []).map((r) => {
          const repo = repos.get(r.drive_id);
          return [repo ? shortLabel(repoLabel(repo)) : "Repository " + r.drive_id, r.count, null];
        }), "Not known."),
        personFactList("Seen with", (d.co_occurring || []).map((c) => [c.display_name, c.count, "#/person/" + c.cluster_id]), "Nobody else in these photos."));
      const files = d.files || [];
      $("person-photos").replaceChildren(...(files.length ? files.map((f) => el("a", { class: "tile", href: "#/file/" + f.file_id, title: f.file_path || "" },
        el("div", { class: "thumb k-image" }, fallbackImage([f.thumbnail_url], "image", "")),
        el("span", { class: "cap" }, el("span", { class: "fn", text: baseName(f.file_path || "") || "File " + f.file_id }),
          el("span", { class: "sub", text: f.appeared_at ? formatDay(f.appeared_at) : "No date" }))))
        : [el("p", { class: "empty muted", text: "No photos." })]));
      announceView("Showing " + d.display_name + ".");
    },
  };

  $("people-sort").addEventListener("change", () => go("#/people?sort=" + $("people-sort").value));
  $("people-consent").addEventListener("change", peopleConsent);
  $("people-start").addEventListener("click", peopleStart);
  $("people-stop").addEventListener("click", peopleStop);
  $("people-reset").addEventListener("click", () => { $("people-reset-confirm").hidden = false; $("people-reset-no").focus(); });
  $("people-reset-no").addEventListener("click", () => { $("people-reset-confirm").hidden = true; $("people-reset").focus(); });
  $("people-reset-yes").addEventListener("click", peopleReset);
  $("person-name-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const id = $("person-name").dataset.cluster;
    const name = $("person-name").value;
    try {
      const r = await api("POST", "/people/" + id + "/name", { name: name.trim() ? name : null });
      $("person-name-msg").textContent = r.name ? "Saved: this person is now called " + r.name + "." : "The name was removed; this person shows as " + r.display_name + " again.";
      const d = await api("GET", "/people/" + id);
      VIEWS.person.fill(d, await peopleRepositories());
    } catch (err) {
      $("person-name-msg").textContent = describe(err, "Could not save the name.", "This person is not known (any more).");
    }
  });

  /* ---------- People tagged on a file by hand ---------- */

  const PeopleTags = {
    card(fileId, d) {
      const body = el("div", { id: "file-people" });
      const list = el("ul", { class: "tag-list", id: "file-people-list", "aria-label": "People in this file" });
      const msg = el("p", { class: "small muted", role: "status", style: "margin:6px 0 0" });
      const known = el("datalist", { id: "file-people-known" });
      const input = el("input", { class: "field", id: "file-people-name", type: "text", list: "file-people-known", placeholder: "Name", "aria-label": "Add a person to this file", maxlength: "200" });
      const form = el("form", { class: "tag-form", autocomplete: "off" }, input,
        el("button", { class: "btn", type: "submit", text: "Add" }), known);
      const fillKnown = (people) => known.replaceChildren(...(people || []).map((p) => el("option", { value: p.name }, p.relationship ? p.relationship : null)));
      const show = (tagged) => {
        list.replaceChildren(...tagged.map((p) => el("li", { class: "chip", "data-person": p.person_id },
          el("span", { text: p.name + (p.relationship ? " (" + p.relationship + ")" : "") }),
          el("button", { type: "button", "aria-label": "Remove " + p.name + " from this file", text: "×", onclick: () => remove(p) }))));
        if (!tagged.length) list.append(el("li", { class: "muted small", text: "Nobody is tagged on this file yet." }));
      };
      const remove = async (p) => {
        try {
          const r = await api("DELETE", "/file-people/" + fileId + "/" + p.person_id);
          show(r.people || []);
          msg.textContent = p.name + " was removed from this file.";
        } catch (err) {
          msg.textContent = describe(err, "Could not remove " + p.name + ".", "That person was not tagged on this file any more.");
        }
      };
      let typed = 0;
      input.addEventListener("input", async () => {
        const ticket = ++typed;
        try {
          const r = await api("GET", "/people-tags?limit=20&prefix=" + encodeURIComponent(input.value.trim()));
          if (ticket === typed) fillKnown(r.people);
        } catch (err) { /* the list stays as it was */ }
      });
      form.addEventListener("submit", async (ev) => {
        ev.preventDefault();
        const name = input.value.trim();
        if (!name) { msg.textContent = "Type a name first."; return; }
        try {
          const r = await api("POST", "/file-people/" + fileId, { name });
          show(r.people || []);
          fillKnown(r.people_known);
          input.value = "";
          msg.textContent = r.person.name + " was added.";
        } catch (err) {
          msg.textContent = err.status === 409 && err.code !== "other-catalog" ? sentence(err.message) : describe(err, "Could not add " + name + ".");
        }
      });
      if (d.people === null || d.people === undefined) {
        body.append(el("p", { class: "muted small", style: "margin:0", text: d.people_notice || "The people tagged on this file cannot be shown right now." }));
      } else {
        show(d.people);
        fillKnown(d.people_known);
        body.append(list, form, msg);
      }
      return card("People", body);
    },
  };

  window.addEventListener("hashchange", route);
