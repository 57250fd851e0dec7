  /* ---------- Repositories ---------- */

  VIEWS.repositories = {
    title: "Repositories",
    async show(args, params, current) {
      showViewError("repos-error", "");
      const data = await loadForView("/repositories/status", $("repos"), "repos-error",
        "Could not load the repositories.", current);
      if (!data) return;
      renderRepos(data.repositories || []);
    },
  };

  function renderRepos(repos) {
    const box = $("repos");
    if (!repos.length) {
      box.replaceChildren(el("div", { class: "card empty" }, el("p", { text: "No repositories yet. Scanning a folder adds it here." }),
        el("a", { class: "btn primary", href: "#/scan", text: "Scan a folder" })));
      return;
    }
    box.replaceChildren(...repos.map(repoCard));
  }

  function repoCard(r) {
    const label = repoLabel(r);
    const pic = el("div", { class: "repo-pic" });
    if (r.image_path) pic.append(fallbackImage(["/repository-image/" + r.repository_id], "drive", ""));
    else pic.append(icon("drive"));
    const facts = [];
    const add = (k, v) => { if (v) facts.push(el("dt", { text: k }), el("dd", { text: v })); };
    add("Folder", r.root_path);
    add("Type", REPO_TYPE_LABEL[r.type] || r.type);
    add("Files", plural(r.total_files || 0, "file", "files") + " · " + formatBytes(r.total_size_bytes || 0));
    add("Last scan", r.last_scan_time ? formatWhen(r.last_scan_time) : "never completed");
    add("Last seen", r.status !== "ONLINE" && r.last_seen_at ? formatWhen(r.last_seen_at) : "");
    add("Kept at", r.physical_location);
    add("Notes", r.description);
    add("Looks like", r.appearance_notes);
    const msg = el("div", { class: "alert", role: "alert" });
    const body = el("div", {},
      el("h3", {}, el("span", { class: "repo-name", text: shortLabel(label) }), statusBadge(r.status)),
      el("dl", { class: "facts" }, ...facts),
      el("div", { class: "actions", style: "margin-top:12px" },
        el("a", { class: "btn small", href: browseHash("repository", String(r.repository_id)), text: "Browse files" }),
        el("button", { class: "btn small", type: "button", onclick: () => revealRepo(r, msg), text: "Open folder" }),
        el("button", { class: "btn small", type: "button", "aria-label": "Edit " + shortLabel(label), onclick: () => editRepo(r, section), text: "Edit" })),
      msg);
    const section = el("section", { class: "card repo", "data-repo": String(r.repository_id), "aria-label": shortLabel(label) }, pic, body);
    return section;
  }

  async function revealRepo(r, msg) {
    msg.className = "alert info";
    msg.textContent = "";
    try {
      const res = await api("GET", "/repositories/" + r.repository_id + "/reveal");
      if (res.revealed) msg.textContent = "Opened " + shortLabel(repoLabel(r)) + ".";
      else if (res.status && res.status !== "ONLINE") {
        msg.className = "alert";
        msg.textContent = "Could not open the folder: the drive is not connected. Connect it at " + (res.root_path || "its usual place") + " and try again.";
      }
      else { msg.className = "alert"; msg.textContent = "Could not open the folder. " + sentence(res.reason || res.note || "The computer did not say why"); }
    } catch (err) {
      msg.className = "alert";
      msg.textContent = describe(err, "Could not open the folder.", "This repository is not in the catalog any more.");
    }
  }

  const EDIT_FIELDS = [
    ["display_name", "Name", "input"], ["physical_location", "Where it is kept", "input"],
    ["appearance_notes", "What it looks like", "input"], ["description", "Notes", "textarea"],
  ];

  function editRepo(r, section) {
    const id = "e" + r.repository_id;
    const fields = EDIT_FIELDS.map(([key, label, tag]) => {
      const input = el(tag, { id: id + "-" + key, class: "field", name: key, autocomplete: "off" });
      input.value = r[key] || "";
      if (key === "display_name") input.placeholder = shortLabel(r.name || r.root_path || "");
      return el("div", { class: tag === "textarea" ? "wide" : "" }, el("label", { class: "block", for: input.id, text: label }), input);
    });
    const type = el("select", { id: id + "-type", class: "field", name: "repository_type" },
      ...REPO_TYPES.map(([v, l]) => el("option", { value: v, text: l })));
    type.value = r.type || "OTHER";
    fields.splice(1, 0, el("div", {}, el("label", { class: "block", for: type.id, text: "Type" }), type));
    const err = el("div", { class: "alert wide", role: "alert" });
    const save = el("button", { class: "btn primary", type: "submit", text: "Save" });
    const form = el("form", { class: "edit-form", "aria-label": "Edit " + shortLabel(repoLabel(r)) }, ...fields,
      el("div", { class: "actions wide", style: "margin-top:12px" }, save,
        el("button", { class: "btn", type: "button", onclick: () => section.replaceWith(repoCard(r)), text: "Cancel" })), err);
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const patch = {};
      for (const [key] of EDIT_FIELDS) {
        const v = form.elements[key].value.trim();
        if (v !== (r[key] || "")) patch[key] = v;
      }
      if (type.value !== (r.type || "OTHER")) patch.repository_type = type.value;
      if (!Object.keys(patch).length) { section.replaceWith(repoCard(r)); return; }
      save.disabled = true;
      save.textContent = "Saving…";
      try {
        const res = await api("PATCH", "/repositories/" + r.repository_id, patch);
        const updated = { ...r, ...res.repository, status: r.status };
        const fresh = repoCard(updated);
        section.replaceWith(fresh);
        fresh.querySelector("h3").setAttribute("tabindex", "-1");
        fresh.querySelector("h3").focus();
        announceView("Saved " + shortLabel(repoLabel(updated)) + ".");
      } catch (e) {
        save.disabled = false;
        save.textContent = "Save";
        err.textContent = describe(e, "Could not save the changes.", "This repository is not in the catalog any more.");
      }
    });
    const body = section.children[1];
    body.replaceChildren(el("h3", {}, el("span", { text: "Edit " + shortLabel(repoLabel(r)) })), form);
    form.elements.display_name.focus();
  }

  $("detect").addEventListener("click", async () => {
    const btn = $("detect");
    btn.disabled = true;
    btn.textContent = "Checking…";
    showViewError("repos-error", "");
    showViewError("repos-note", "");
    try {
      const res = await api("POST", "/repositories/detect", undefined, 60000);
      renderRepos(res.repositories || []);
      showViewError("repos-note", fmt(res.online) + " connected, " + fmt(res.offline) + " not connected, " + fmt(res.missing) + " never found.");
    } catch (err) {
      if (err.kind === "network") setOnline(false);
      showViewError("repos-error", describe(err, "Could not check the repositories."));
    } finally {
      btn.disabled = false;
      btn.textContent = "Check which are connected";
    }
  });
