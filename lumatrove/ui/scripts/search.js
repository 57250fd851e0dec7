  /* ---------- Search ---------- */

  const SEARCH_PAGE = 24;
  const SEARCH_DEBOUNCE_MS = 250;
  const TYPE_FACETS = [
    ["image", "Images"], ["video", "Video"], ["pdf", "PDF"], ["audio", "Audio"],
    ["document", "Documents"], ["archive", "Archives"], ["other", "Other"],
  ];
  const TYPE_LABEL = Object.fromEntries(TYPE_FACETS);
  // The server's display groups of a results page and the category each one selects; library
  // internals are counted but have no chip of their own.
  const CATEGORY_GROUPS = [
    ["Photos", "photos"], ["Documents", "documents"], ["Design", "design"], ["Video", "video"],
    ["Audio", "audio"], ["Other", "other"],
  ];
  const CATEGORY_SELECTORS = ["all"].concat(CATEGORY_GROUPS.map(([, key]) => key));
  const MODES = ["classic", "intent_aware", "auto", "fulltext"];
  const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
  // The terms the search box understands, for the tips and the hints while typing.
  const TERM_TIPS = [
    ["type:", "type:image", "only files of a type: image, video, pdf, audio, document, archive or other; -type:… leaves a type out"],
    ["year:", "year:2021", "files of a year"],
    ["month:", "month:7", "files of a month (1 to 12), in every year unless a year is given too"],
    ["date:", "date:2021-07-14", "files of one day"],
    ["person:", 'person:"Ana Lima"', "files showing a person; quote names with blanks"],
    ["collection:", "collection:Trips", "files of a saved collection"],
    ["event:", 'event:"Lisbon 2021"', "files of an event of the Events view, by its title"],
    ["similar:", "similar:lisbon-tram.jpg", "images that look like a file, by its name or id"],
    ['"…"', '"custard tarts"', "the words as a phrase, in the Exact words search beside the box"],
  ];
  // How many pages of results the page reads at most to fill one page of the chosen types.
  const TYPE_WALK_PAGES = 8;
  const search = { ctrl: null, diagCtrl: null, timer: null, key: null, data: null, state: null, diagOpen: false, fromBox: false, prevOffsets: [] };

  // The terms of the query text, found by the same rules as the server's parsers, so that they
  // can be shown as chips and their mistakes pointed out before the search runs.
  function parseTerms(text) {
    const terms = [];
    const problems = [];
    const named = /(person|collection|event|similar):(?:"([^"]*)"|(\S+))/gi;
    for (const m of text.matchAll(named)) {
      const value = (m[2] !== undefined ? m[2] : m[3]).trim();
      const kind = m[1].toLowerCase();
      if (value) terms.push({ kind, value, raw: m[0] });
    }
    const dated = [
      [/(?<![A-Za-z0-9_])date:(\d{4})-(\d{1,2})-(\d{1,2})\b/gi, (m) => +m[2] >= 1 && +m[2] <= 12 && +m[3] >= 1 && +m[3] <= 31,
        (m) => +m[3] + " " + MONTHS[+m[2] - 1] + " " + m[1], "date: takes a day as YYYY-MM-DD, e.g. date:2021-07-14"],
      [/(?<![A-Za-z0-9_])year:(\d{1,4})\b/gi, (m) => +m[1] >= 1000, (m) => m[1], "year: takes a four-digit year, e.g. year:2021"],
      [/(?<![A-Za-z0-9_])month:(\d{1,2})\b/gi, (m) => +m[1] >= 1 && +m[1] <= 12, (m) => MONTHS[+m[1] - 1], "month: takes a month from 1 to 12"],
    ];
    for (const [re, valid, label, problem] of dated) {
      for (const m of text.matchAll(re)) {
        if (valid(m)) terms.push({ kind: m[0].slice(0, m[0].indexOf(":")).toLowerCase(), value: label(m), raw: m[0] });
        else problems.push(problem + "; “" + m[0] + "” is searched as words.");
      }
    }
    for (const m of text.matchAll(/(?<![A-Za-z0-9_])(date|year|month):(?=\s|$)/gi)) {
      problems.push(m[1].toLowerCase() + ": needs a value right after the colon.");
    }
    const types = { include: [], exclude: [] };
    for (const m of text.matchAll(/(?<![A-Za-z0-9_])(-?)type:(\S*)/gi)) {
      const names = m[2].toLowerCase().split(",").filter(Boolean);
      const bad = names.filter((n) => !TYPE_LABEL[n]);
      if (!names.length || bad.length) {
        problems.push("type: takes image, video, pdf, audio, document, archive or other" + (bad.length ? "; “" + bad.join(", ") + "” is not one of them" : "") + ".");
        continue;
      }
      for (const n of names) (m[1] ? types.exclude : types.include).push(n);
      terms.push({ kind: m[1] ? "not type" : "type", value: names.map((n) => TYPE_LABEL[n]).join(", "), raw: m[0], page: true });
    }
    return { terms, problems, types };
  }

  // The text sent to the server: `type:` terms become the type facets and leave the text.
  function serverQuery(text, parsed) {
    let q = text;
    for (const t of parsed.terms) if (t.page) q = q.replace(t.raw, " ");
    return q.replace(/\s+/g, " ").trim();
  }

  // Text with "**" around matched words, as marked elements; everything else stays plain text.
  function markedText(text) {
    const box = document.createDocumentFragment();
    const parts = String(text).split("**");
    // An unpaired marker is shown as it is.
    if (parts.length % 2 === 0) parts[parts.length - 2] += "**" + parts.pop();
    parts.forEach((part, i) => {
      if (!part) return;
      box.append(i % 2 ? el("mark", { text: part }) : document.createTextNode(part));
    });
    return box;
  }

  function searchHash(state) {
    const p = new URLSearchParams();
    if (state.q) p.set("q", state.q);
    if (state.mode && state.mode !== "classic") p.set("mode", state.mode);
    if (state.category && state.category !== "all") p.set("category", state.category);
    if (state.offset) p.set("offset", String(state.offset));
    const qs = p.toString();
    return "#/search" + (qs ? "?" + qs : "");
  }

  // Typing refines the current search in place; anything else is a step in the history.
  function searchGo(patch, replace) {
    const base = search.state || { q: "", mode: "classic", offset: 0, category: "all" };
    const hash = searchHash({ ...base, ...patch });
    if (replace && currentView === "search") {
      history.replaceState(null, "", hash);
      route();
    } else go(hash);
  }

  function searchTyped(immediate) {
    clearTimeout(search.timer);
    const q = $("search-q").value;
    // A new query starts afresh: no category or earlier page carries over to it.
    const fire = () => { search.fromBox = true; searchGo({ q: q.trim(), offset: 0, category: "all" }, true); };
    if (immediate) fire(); else search.timer = setTimeout(fire, SEARCH_DEBOUNCE_MS);
    renderHints(q);
    if (currentView === "search") {
      const parsed = parseTerms(q);
      renderTypeChips(parsed);
      renderTermChips(parsed);
    }
  }

  // A fetch that a newer search cancels through `signal`; a cancelled one rejects with "aborted".
  async function searchFetch(path, signal) {
    const ctrl = new AbortController();
    const stop = () => ctrl.abort();
    signal.addEventListener("abort", stop);
    const timer = setTimeout(stop, 30000);
    let res;
    try {
      res = await fetch(path, { signal: ctrl.signal, cache: "no-store" });
    } catch (e) {
      if (signal.aborted) throw new ApiError("aborted", 0, "aborted");
      throw new ApiError("network", 0, e && e.name === "AbortError" ? "timeout" : "unreachable");
    } finally {
      clearTimeout(timer);
      signal.removeEventListener("abort", stop);
    }
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    if (signal.aborted) throw new ApiError("aborted", 0, "aborted");
    if (!res.ok) throw new ApiError("http", res.status, data && typeof data.error === "string" ? data.error : "", null);
    return data || {};
  }

  function renderHints(text) {
    const box = $("search-hints");
    const lines = [];
    const parsed = parseTerms(text);
    for (const p of parsed.problems) lines.push(el("div", { class: "warn", text: p }));
    // The word being typed may be the start of a term.
    const last = (text.match(/(\S+)$/) || [])[1] || "";
    const word = last.replace(/^-/, "").toLowerCase();
    if (word.length >= 2 && !word.includes(":")) {
      for (const [key, example, what] of TERM_TIPS) {
        if (key.startsWith(word) && key !== word) lines.push(el("div", {}, el("code", { text: example }), " " + what));
      }
    } else if (/:$/.test(word)) {
      const tip = TERM_TIPS.find(([key]) => key === word);
      if (tip) lines.push(el("div", {}, el("code", { text: tip[1] }), " " + tip[2]));
    }
    box.replaceChildren(...lines);
  }

  function renderTypeChips(parsed) {
    const included = new Set(parsed.types.include);
    const chip = (key, label, pressed) => el("button", {
      class: "chip", type: "button", "aria-pressed": pressed ? "true" : "false", "data-type": key,
      onclick: () => toggleType(key),
    }, label);
    $("search-types").replaceChildren(chip("", "All types", !included.size && !parsed.types.exclude.length),
      ...TYPE_FACETS.map(([key, label]) => chip(key, label, included.has(key))));
  }

  // Type chips edit the `type:` term of the query text, so the box always shows what is searched.
  function toggleType(key) {
    const text = $("search-q").value;
    const parsed = parseTerms(text);
    const kept = parsed.terms.filter((t) => t.page);
    let rest = text;
    for (const t of kept) rest = rest.replace(t.raw, " ");
    rest = rest.replace(/\s+/g, " ").trim();
    let types = parsed.types.include.filter((n) => n !== key);
    if (key && !parsed.types.include.includes(key)) types.push(key);
    if (!key) types = [];
    const order = TYPE_FACETS.map(([k]) => k);
    types.sort((a, b) => order.indexOf(a) - order.indexOf(b));
    const typeTerm = types.length ? "type:" + types.join(",") : "";
    const q = [rest, typeTerm].filter(Boolean).join(" ");
    $("search-q").value = q;
    renderHints(q);
    searchGo({ q, offset: 0 }, false);
  }

  function renderTermChips(parsed) {
    const words = { person: "Person", collection: "Collection", event: "Event", similar: "Similar to", year: "Year", month: "Month", date: "Day", type: "Type", "not type": "Not" };
    $("search-terms").parentElement.hidden = !parsed.terms.length;
    $("search-terms").replaceChildren(...parsed.terms.map((t) => el("span", { class: "chip term-chip" },
      (words[t.kind] || t.kind) + ": " + t.value,
      el("button", {
        type: "button", "aria-label": "Remove " + (words[t.kind] || t.kind) + " " + t.value, text: "×",
        onclick: () => {
          const q = $("search-q").value.replace(t.raw, " ").replace(/\s+/g, " ").trim();
          $("search-q").value = q;
          renderHints(q);
          searchGo({ q, offset: 0 }, false);
        },
      }))));
  }

  function searchTips() {
    const rows = [];
    for (const [, example, what] of TERM_TIPS) {
      rows.push(el("dt", {}, el("button", {
        class: "linkish", type: "button", title: "Add to the search", text: example,
        onclick: () => {
          const q = [$("search-q").value.trim(), example].filter(Boolean).join(" ");
          $("search-q").value = q;
          renderHints(q);
          searchGo({ q, offset: 0 }, false);
          $("search-q").focus();
        },
      })), el("dd", { text: what }));
    }
    return el("div", { class: "card", style: "grid-column:1/-1" },
      el("h3", { class: "card-title", text: "What you can type" }),
      el("p", { class: "lead", text: "Words are looked for in file names, folders, the text inside documents, places, camera names and tags. Terms narrow the search:" }),
      el("dl", { class: "tips", id: "search-tips" }, ...rows));
  }

  VIEWS.search = {
    title: "Search",
    async show(args, params, current) {
      const q = params.get("q") || "";
      const mode = MODES.includes(params.get("mode")) ? params.get("mode") : "classic";
      const offset = Math.max(0, parseInt(params.get("offset") || "0", 10) || 0);
      const category = CATEGORY_SELECTORS.includes(params.get("category")) ? params.get("category") : "all";
      if (!search.state || search.state.q !== q || search.state.mode !== mode || offset === 0) search.prevOffsets = [];
      search.state = { q, mode, offset, category };
      const box = $("search-q");
      // While the person types the box is ahead of the address; leave it alone then.
      if (!search.fromBox) box.value = q;
      search.fromBox = false;
      renderSearchKind(mode);
      const parsed = parseTerms(q);
      renderTypeChips(parsed);
      renderTermChips(parsed);
      renderHints(box.value);
      showViewError("search-error", "");
      ui.viewTitle = q ? "Search: " + q : "Search";
      setTitle();
      if (search.ctrl) search.ctrl.abort();
      search.ctrl = null;
      const text = serverQuery(q, parsed);
      renderSyntaxNote(q, parsed, mode);
      if (!text && !parsed.types.include.length && !parsed.types.exclude.length) {
        search.key = null;
        search.data = null;
        $("search-lead").textContent = "Type in the search box above; results appear as you type.";
        $("search-status").textContent = "";
        $("search-results").replaceChildren(searchTips());
        renderCategoryChips(null, category);
        $("search-pager").hidden = true;
        renderDiag();
        return;
      }
      if (mode === "fulltext") {
        await showFulltext({ q, text, offset, parsed, category }, current);
        return;
      }
      if (!text) {
        await showTypeListing({ q, offset, parsed }, current);
        return;
      }
      const typed = parsed.types.include.length || parsed.types.exclude.length;
      const p = new URLSearchParams({ q: text, limit: String(SEARCH_PAGE), offset: String(offset), ranking_mode: mode });
      if (parsed.types.include.length) p.set("include_types", parsed.types.include.join(","));
      if (parsed.types.exclude.length) p.set("exclude_types", parsed.types.exclude.join(","));
      if (category !== "all") p.set("category", category);
      const key = p.toString();
      const data = await searchAnswer(key, "Searching…", current,
        (signal) => typed ? walkTyped(p, offset, signal) : searchFetch("/unified-search?" + key, signal),
        (err) => showViewError("search-error", describe(err, "Could not search.")));
      if (!data) return;
      renderResults(data, { q, text, offset, parsed, category });
      renderDiag();
    },
  };

  // The two searches: the fused one ("Best match", with its ranking modes) and the exact-words
  // search. The ranking chosen last is kept for the way back from the exact words.
  function renderSearchKind(mode) {
    const exact = mode === "fulltext";
    if (!exact) search.ranking = mode;
    for (const b of $("search-kind").querySelectorAll("button")) b.setAttribute("aria-pressed", String((b.dataset.kind === "exact") === exact));
    $("search-mode").value = exact ? (search.ranking || "classic") : mode;
    $("search-mode").hidden = exact;
  }

  function chooseSearchKind(kind) {
    const mode = kind === "exact" ? "fulltext" : (search.ranking || "classic");
    searchGo({ q: $("search-q").value.trim(), mode, offset: 0, category: "all" }, false);
  }

  // What the exact-words search is given for a text typed for the fused one: the same text, with
  // a leading minus written as the NOT the index understands (after the words it leaves out).
  function exactWordsText(text) {
    const tokens = text.match(/"[^"]*"?|\S+/g) || [];
    const keep = [];
    const drop = [];
    for (const t of tokens) {
      if (/^-[^\s:-]/.test(t) && !/^-type:/i.test(t)) drop.push(t.slice(1)); else keep.push(t);
    }
    if (!drop.length || !keep.length) return text;
    return keep.join(" ") + drop.map((t) => " NOT " + t).join("");
  }

  // The fused search reads quotes, AND, OR, NOT and a leading minus as plain words; when the text
  // holds any of them, say so and offer the exact-words search with the same text.
  function renderSyntaxNote(q, parsed, mode) {
    const box = $("search-syntax");
    let rest = q;
    for (const t of parsed.terms) rest = rest.replace(t.raw, " ");
    const found = [];
    if (rest.includes('"')) found.push("quotes");
    for (const op of ["AND", "OR", "NOT"]) if (new RegExp("(^|\\s)" + op + "(?=\\s|$)").test(rest)) found.push(op);
    if (/(^|\s)-[^\s:-]/.test(rest)) found.push("a leading minus");
    if (mode === "fulltext" || !found.length) { box.hidden = true; box.replaceChildren(); return; }
    const what = found.length > 1 ? found.slice(0, -1).join(", ") + " and " + found[found.length - 1] : found[0];
    const target = exactWordsText(q);
    box.replaceChildren(
      el("span", { text: "Best match reads " + what + " as plain words, so it finds files with any of these words in any order. The exact-words search reads them as you mean them." }),
      el("button", { class: "btn small primary", type: "button", id: "search-exact-offer",
        text: target === q ? "Search the exact words" : "Search the exact words: " + target,
        onclick: () => {
          $("search-q").value = target;
          renderHints(target);
          searchGo({ q: target, mode: "fulltext", offset: 0, category: "all" }, false);
        } }));
    box.hidden = false;
  }

  // One answer for the search view: the one kept under `key` when it is the same search, else
  // fetched while the results say they are busy, and kept. On a failure the results are cleared
  // and `failed` says why. Nothing when it failed, was stopped, or the view has moved on.
  async function searchAnswer(key, busyText, current, load, failed) {
    let data = search.key === key ? search.data : null;
    if (!data) {
      const ctrl = new AbortController();
      search.ctrl = ctrl;
      $("search-results").setAttribute("aria-busy", "true");
      $("search-status").textContent = busyText;
      try {
        data = await load(ctrl.signal);
      } catch (err) {
        if (err.kind === "aborted" || !current()) return null;
        if (err.kind === "network") setOnline(false);
        $("search-results").setAttribute("aria-busy", "false");
        $("search-status").textContent = "";
        $("search-results").replaceChildren();
        $("search-pager").hidden = true;
        failed(err);
        return null;
      } finally {
        if (search.ctrl === ctrl) search.ctrl = null;
      }
      if (!current()) return null;
      search.key = key;
      search.data = data;
    }
    $("search-results").setAttribute("aria-busy", "false");
    return data;
  }

  // The route narrows each page to the chosen types after ranking, so a page of 24 may keep only a
  // few; the page reads on until it has a full page of them or the results end, and says how far
  // it looked.
  async function walkTyped(p, offset, signal) {
    const rows = [];
    let at = offset;
    let last = null;
    let pages = 0;
    for (;;) {
      const step = new URLSearchParams(p);
      step.set("offset", String(at));
      last = await searchFetch("/unified-search?" + step, signal);
      pages += 1;
      rows.push(...(last.results || []));
      if (last.total_matched === undefined || rows.length >= SEARCH_PAGE || !last.has_more ||
          last.next_offset === null || last.next_offset === undefined || pages >= TYPE_WALK_PAGES) break;
      at = last.next_offset;
    }
    const seenTo = last.total_matched === undefined ? rows.length : Math.min(at + SEARCH_PAGE, last.total_matched);
    return { ...last, results: rows, count: rows.length, walk: { from: offset, to: seenTo, pages } };
  }

  // Type terms alone: the files of that type, in name order, as browsing by type lists them.
  async function showTypeListing(ctx, current) {
    const types = ctx.parsed.types;
    $("search-lead").textContent = "";
    if (types.include.length !== 1 || types.exclude.length) {
      search.key = null;
      search.data = null;
      $("search-results").replaceChildren(el("div", { class: "card empty", text:
        "A type term alone lists the files of one type; with several types, or a type left out, add a word or a date term to search for." }));
      $("search-status").textContent = "";
      $("search-pager").hidden = true;
      renderDiag();
      return;
    }
    const type = types.include[0];
    const q = new URLSearchParams({ dimension: "type", value: type, limit: String(SEARCH_PAGE), offset: String(ctx.offset) });
    const key = "type:" + q;
    const data = await searchAnswer(key, "Listing…", current,
      (signal) => searchFetch("/browse/files?" + q, signal),
      (err) => showViewError("search-error", describe(err, "Could not list the files.")));
    if (!data) return;
    const rows = data.results || [];
    rememberList(rows.map((r) => r.file_id));
    const label = (TYPE_LABEL[type] || type).toLowerCase();
    $("search-lead").textContent = "Every file of the type " + label + ", in name order. Add a word to search among them.";
    $("search-results").replaceChildren(...(rows.length ? rows.map(resultCard)
      : [el("div", { class: "card empty", text: "The catalog holds no file of the type " + label + "." })]));
    collDecorateSearch(ctx);
    const status = rows.length
      ? "Files " + fmt(ctx.offset + 1) + "–" + fmt(ctx.offset + rows.length) + " of " + fmt(data.total) + " of the type " + label + "."
      : "";
    $("search-status").textContent = status;
    setPager(ctx, !!data.has_more, data.next_offset, "");
    announceView(status || "No files of this type.");
    renderDiag();
  }

  // The exact-words search: the catalog's full-text index read with its query language (phrases,
  // AND, OR, NOT, NEAR, brackets, field:word, a trailing *), best match first.
  async function showFulltext(ctx, current) {
    // One row per set of exact copies; each kept row says how many copies it stands for.
    const p = new URLSearchParams({ q: ctx.text, limit: String(SEARCH_PAGE), offset: String(ctx.offset), collapse_duplicates: "1" });
    if (ctx.parsed.types.include.length) p.set("include_types", ctx.parsed.types.include.join(","));
    if (ctx.parsed.types.exclude.length) p.set("exclude_types", ctx.parsed.types.exclude.join(","));
    const key = "fulltext:" + p.toString();
    $("search-lead").textContent = "Files whose names and text match " + ctx.q + ", read as exact words.";
    const data = await searchAnswer(key, "Searching…", current, async (signal) => {
      const answer = await searchFetch("/search?" + p, signal);
      answer.fulltext = true;
      return answer;
    }, (err) => {
      search.key = null;
      search.data = null;
      showViewError("search-error", err.kind === "http" && err.status === 500 && err.message
        ? queryLanguageProblem(err.message) : describe(err, "Could not search."));
      renderDiag();
    });
    if (!data) return;
    const rows = data.results || [];
    rememberList(rows.map((r) => r.file_id));
    $("search-results").replaceChildren(...(rows.length ? rows.map((r) => resultCard(fulltextCard(r)))
      : [el("div", { class: "card empty", text: "Nothing matches “" + ctx.q + "” as exact words. Check the spelling, or use OR between words that need not all be there." })]));
    collDecorateSearch(ctx);
    renderCategoryChips(null, ctx.category);
    const status = rows.length ? "Results " + fmt(ctx.offset + 1) + "–" + fmt(ctx.offset + rows.length) + (data.has_more ? "; more follow." : ".") +
      (data.collapsed_count ? " " + plural(data.collapsed_count, "copy is", "copies are") + " shown on the card of the first copy." : "") : "";
    $("search-status").textContent = status;
    setPager(ctx, !!data.has_more, data.next_offset, "");
    announceView(status || "Nothing matches.");
    renderDiag();
  }

  const SNIPPET_SOURCES = { title: "Title", author: "Author", gps_location: "Place", insight_text: "Summary", filename: "File name", extracted_text: "Text" };

  // A row of the exact-words search in the shape of a result card: its snippet is the reason.
  function fulltextCard(r) {
    const label = SNIPPET_SOURCES[r.snippet_source] || "Text";
    const reasons = r.snippet ? [{ label, reason: "holds the words searched for", snippet: r.snippet }] : [];
    return { ...r, why: { badges: [{ label }], reasons, ranking: [] } };
  }

  // What the full-text index's refusal of a search means, in plain words, with its own text.
  function queryLanguageProblem(message) {
    let plain;
    let m;
    if (message === "unterminated string") {
      plain = "A double quote is not closed: end the phrase with a second \" or take the quote out.";
    } else if ((m = /^fts5: syntax error near "(.*)"$/.exec(message))) {
      plain = m[1]
        ? "The search cannot be read at “" + m[1] + "”: AND, OR, NOT and NEAR need words on both sides, brackets must come in pairs, and * goes at the end of a word."
        : "The search stops too soon: AND, OR, NOT and NEAR need a word after them, and every opening bracket needs a closing one.";
    } else if ((m = /^no such column: (.*)$/.exec(message))) {
      plain = "“" + m[1] + ":” is not a part of a file that can be searched. Use filename:, title:, author:, extracted_text:, insight_text: or gps_location:, or leave out the colon.";
    } else {
      plain = "The search could not be read.";
    }
    return plain + " Nothing was searched. (The index said: " + message + ".)";
  }

  // Photo-first category chips: the page's rows per display group, counted before the chosen
  // category hides the others, so every chip keeps its count whichever is pressed.
  function renderCategoryChips(data, category) {
    // One row of chips: the type chips above cover the whole search, so the category row, whose
    // counts covered only the current page, stays hidden unless an address asks for a category.
    const counts = data && category !== "all" && data.category_counts;
    const box = $("search-categories");
    box.parentElement.hidden = !counts;
    if (!counts) { box.replaceChildren(); return; }
    const total = CATEGORY_GROUPS.reduce((n, [group]) => n + (counts[group] || 0), 0);
    const chip = (key, label, n) => el("button", {
      class: "chip", type: "button", "aria-pressed": key === category ? "true" : "false", "data-category": key,
      onclick: () => searchGo({ category: key, offset: 0 }, false),
    }, label + " (" + fmt(n) + ")");
    box.replaceChildren(chip("all", "All", total),
      ...CATEGORY_GROUPS.filter(([group, key]) => counts[group] || key === category).map(([group, key]) => chip(key, group, counts[group] || 0)));
  }

  function renderResults(data, ctx) {
    const folded = foldCopies(data.results || []);
    const rows = folded.rows;
    const listing = data.total_matched === undefined;  // the answer of a terms-only query
    const filtered = ctx.parsed.types.include.length || ctx.parsed.types.exclude.length;
    $("search-lead").textContent = data.facets && data.facets.summary
      ? "Searched " + data.facets.summary.replace(/^terms: /, "for ").replace(/^no query terms; /, "") + "."
      : ctx.q ? "Files that match " + ctx.q + "." : "";
    rememberList(rows.map((r) => r.file_id));
    $("search-results").replaceChildren(...(rows.length ? rows.map(resultCard)
      : [el("div", { class: "card empty", text: noResultsText(data, ctx) })]));
    collDecorateSearch(ctx);
    renderCategoryChips(listing ? null : data, ctx.category);
    let status;
    const all = (data.results || []).length;
    if (listing && data.similar && !all) status = "";
    else if (listing) status = plural(all, "file matches", "files match") + " the terms.";
    else if (!rows.length) status = "";
    else if (filtered) {
      const walk = data.walk || { to: Math.min(ctx.offset + SEARCH_PAGE, data.total_matched), pages: 1 };
      status = plural(all, "result", "results") + " of the chosen types among results " + fmt(ctx.offset + 1) + "–" + fmt(walk.to) + " of " + fmt(data.total_matched) +
        (walk.pages > 1 ? " (looked through " + fmt(walk.pages) + " pages of results)" : "") + ".";
    }
    else status = "Results " + fmt(ctx.offset + 1) + "–" + fmt(ctx.offset + all) + " of " + fmt(data.total_matched) + ".";
    if (status && typeof data.elapsed_ms === "number" && !listing) status += " " + data.elapsed_ms + " ms.";
    if (data.ranking_mode_applied && data.ranking_changed_count) {
      status += " The " + (data.ranking_mode === "auto" ? "automatic" : "intent-aware") + " ranking moved " + plural(data.ranking_changed_count, "result", "results") + ".";
    }
    const hidden = data.photo_first && data.photo_first.suppressed_count;
    if (status && hidden) status += " " + plural(hidden, "result", "results") + " of other categories hidden.";
    if (status && folded.folded) status += " The counts include every copy; " + plural(folded.folded, "copy is", "copies are") + " shown on the card of the first.";
    if (data.vision && data.vision.status === "model_loading") status += " The image model is still loading, so images are found by name, text and place only for now.";
    else if (data.vision && /^(model_load_failed|provider_unavailable)$/.test(data.vision.status)) status += " Image search is off, so images are found by name, text and place only. " + (visionHelp() || visionFallbackText());
    $("search-status").textContent = status;
    // A term the server could not resolve stays in the text it searched.
    const kept = ctx.parsed.terms.filter((t) => !t.page && typeof data.query === "string" && data.query.includes(t.raw));
    if (kept.length) {
      const what = { person: "People", collection: "Collections", event: "Events", similar: "Similar-image search" };
      $("search-hints").append(...kept.map((t) => el("div", { class: "warn",
        text: (what[t.kind] || "This term") + " cannot be searched in this catalog right now, so “" + t.raw + "” was searched as words." })));
    }
    if (listing && !rows.length && ctx.parsed.terms.some((t) => t.kind === "event")) {
      $("search-hints").append(el("div", { class: "warn", id: "search-event-none",
        text: "No event matches every event: term here. event: finds the events of the Events view by their title, or a part of it." }));
    }
    if (listing && !rows.length && ctx.parsed.terms.some((t) => t.kind === "person")) {
      $("search-hints").append(el("div", { class: "warn", id: "search-person-none",
        text: "No photo shows everyone named here. person: finds the people of the People view: name a person there, or use their “Unknown #…” name." }));
    }
    const more = !listing && !!data.has_more;
    setPager(ctx, more, data.next_offset, rows.length && !listing && !filtered ? "Page " + fmt(Math.floor(ctx.offset / SEARCH_PAGE) + 1) + " of " + fmt(Math.max(1, Math.ceil(data.total_matched / SEARCH_PAGE))) : "");
    announceView(status || noResultsText(data, ctx));
  }

  // The pager under a page of results, shown while there is a page before or after this one.
  function setPager(ctx, more, nextOffset, range) {
    $("search-pager").hidden = !(more || ctx.offset > 0);
    $("search-range").textContent = range;
    $("search-prev").disabled = ctx.offset <= 0;
    $("search-next").disabled = !more;
    search.next = more ? nextOffset : null;
  }

  function noResultsText(data, ctx) {
    if (data.similar && visionOff()) return "Image search is off, so similar: cannot find images that look alike. " + (visionHelp() || "");
    if (data.similar && data.similar.message) return data.similar.message;
    if (!ctx.text) return "A type only narrows a search; add a word or a term to search for.";
    if (data.photo_first && data.photo_first.suppressed_count) return "No result on this page is of the chosen category; choose All or another category.";
    if (ctx.parsed.types.include.length && data.total_matched) {
      const to = data.walk ? data.walk.to : Math.min(ctx.offset + SEARCH_PAGE, data.total_matched);
      return "None of results " + fmt(ctx.offset + 1) + "–" + fmt(to) + " is of the chosen types." + (data.has_more ? " Next looks further." : " Try another type.");
    }
    return "Nothing matches " + (ctx.q ? "“" + ctx.q + "”" : "the search") + ". Check the spelling, use fewer words, or remove a term.";
  }

  // One result card: the link to the file is its one tab stop; its actions stand on one line
  // below it and are reached with the arrow keys from the link (cardItems).
  function resultCard(r) {
    const kind = kindOf(r.mime_type, r.path || r.filename);
    const thumb = el("div", { class: "thumb k-" + kind },
      fallbackImage(r.thumbnail_url && r.has_preview !== false ? [r.thumbnail_url] : [], kind, ""));
    if (r.repository_status && r.repository_status !== "ONLINE") {
      const b = statusBadge(r.repository_status); b.classList.add("avail"); thumb.append(b);
    }
    const sub = [];
    if (r.duration_secs) sub.push(formatDuration(r.duration_secs));
    else if (r.page_count) sub.push(plural(r.page_count, "page", "pages"));
    else if (r.width && r.height) sub.push(r.width + " × " + r.height);
    sub.push(formatBytes(r.size_bytes));
    const repo = r.repo_display_name || (r.repo_root_path ? baseName(r.repo_root_path) : "");
    if (repo) sub.push(repo);
    const why = r.why || { badges: [], reasons: [], ranking: [] };
    const withSnippet = (why.reasons || []).find((x) => x.snippet);
    const name = r.display_filename || r.filename || baseName(r.path);
    const link = el("a", { class: "card-link", href: "#/file/" + r.file_id, title: r.path || name },
      thumb, el("span", { class: "cap" }, el("span", { class: "fn", text: name }), el("span", { class: "sub", text: sub.join(" · ") })),
      withSnippet ? el("p", { class: "snippet" }, markedText(withSnippet.snippet)) : null);
    const score = typeof r.score_pct === "number" ? el("span", { class: "score", title: "Score " + r.score, text: r.score_pct + "%" }) : null;
    const badges = (why.badges || []).length || score
      ? el("div", { class: "badges", "aria-label": "Matched in" }, ...(why.badges || []).map((b) => el("span", { class: "badge info", text: b.label })), score)
      : null;
    const foot = el("div", { class: "foot", role: "group", "aria-label": "Actions for " + name });
    const card = el("article", { class: "result", "data-file": String(r.file_id), "aria-label": name }, link, badges, foot);
    if ((why.reasons || []).length || (why.ranking || []).length) {
      const panelId = "why-" + r.file_id;
      const panel = el("div", { class: "why", id: panelId, hidden: true }, whyList(why));
      const btn = el("button", { class: "act why-toggle", type: "button", tabindex: "-1", "aria-expanded": "false", "aria-controls": panelId,
        "aria-label": "Why this matched" }, el("span", { class: "long", text: "Why this matched" }), el("span", { class: "short", text: "Why?" }));
      btn.addEventListener("click", () => {
        const open = btn.getAttribute("aria-expanded") === "true";
        btn.setAttribute("aria-expanded", open ? "false" : "true");
        btn.setAttribute("aria-label", open ? "Why this matched" : "Hide reasons");
        btn.firstChild.textContent = open ? "Why this matched" : "Hide reasons";
        panel.hidden = open;
      });
      foot.append(btn);
      card.append(panel);
    }
    const copies = copiesButton(r, true);
    if (copies) { copies.tabIndex = -1; foot.append(copies); }
    link.setAttribute("aria-describedby", "card-keys");
    footWatch.observe(foot);
    return card;
  }

  // The labels shorten where the card is too narrow for them (the fonts decide, so it is measured).
  const footWatch = new ResizeObserver((entries) => { for (const e of entries) fitFoot(e.target); });
  function fitFoot(foot) {
    let fit = 0;
    foot.dataset.fit = "0";
    while (fit < 3 && foot.scrollWidth > foot.clientWidth + 1) foot.dataset.fit = String(++fit);
  }

  // Within a card the arrow keys walk from its link to its actions and back; Escape returns to
  // the link. Tab leaves the card, so a grid of cards is one tab stop a card.
  function cardItems(card) {
    const link = card.querySelector(":scope > a");
    const acts = [...card.querySelectorAll(":scope > .foot button, :scope > .foot input, :scope > .copies-btn")]
      .filter((n) => !n.disabled && n.offsetParent !== null);
    return link ? [link, ...acts] : acts;
  }
  document.addEventListener("keydown", (ev) => {
    if (ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
    const t = ev.target;
    const card = t && t.closest && t.closest(".result, .tile");
    if (!card || !/^(ArrowRight|ArrowLeft|Home|End|Escape)$/.test(ev.key)) return;
    const items = cardItems(card);
    const at = items.indexOf(t);
    if (at < 0) return;
    let to = null;
    if (ev.key === "ArrowRight") to = Math.min(items.length - 1, at + 1);
    else if (ev.key === "ArrowLeft") to = Math.max(0, at - 1);
    else if (ev.key === "Home" && at > 0) to = 0;
    else if (ev.key === "End" && at > 0) to = items.length - 1;
    else if (ev.key === "Escape" && at > 0) to = 0;
    if (to === null) return;
    ev.preventDefault();
    ev.stopPropagation();
    items[to].focus();
  }, true);

  function whyList(why) {
    const items = (why.reasons || []).map((x) => el("li", {},
      el("div", { class: "r-text" }, el("span", { class: "r-label", text: x.label + ": " }), x.reason),
      x.snippet ? el("div", { class: "r-more" }, markedText(x.snippet))
        : x.matched_text ? el("div", { class: "r-more mono", text: x.matched_text }) : null,
      x.detail ? el("div", { class: "r-more", text: x.detail }) : null));
    const box = document.createDocumentFragment();
    box.append(el("ul", { class: "reasons" }, ...items));
    if ((why.ranking || []).length) box.append(el("ul", { class: "ranking" }, ...why.ranking.map((t) => el("li", { text: t }))));
    return box;
  }

  /* Diagnostics: the answer's own counts, and the engine's per-provider breakdown on request. */

  async function renderDiag() {
    const box = $("search-diag");
    $("search-diag-toggle").setAttribute("aria-expanded", search.diagOpen ? "true" : "false");
    box.hidden = !search.diagOpen;
    if (!search.diagOpen) return;
    if (search.diagCtrl) search.diagCtrl.abort();
    const data = search.data;
    if (!data || data.total_matched === undefined) {
      box.replaceChildren(el("h3", { class: "card-title", text: "Diagnostics" }),
        el("p", { class: "muted small", text: data && data.fulltext ? "The exact-words search is ranked by the full-text index alone; the other rankings show the engine's breakdown."
          : data ? "A search made only of terms lists the files they select; nothing is ranked." : "Search for something to see how it was ranked." }));
      return;
    }
    const facts = [];
    const add = (k, v) => facts.push(el("dt", { text: k }), el("dd", { text: v }));
    const pl = data.pipeline || {};
    add("Time", data.elapsed_ms + " ms");
    add("Matched", fmt(data.total_matched) + " files");
    add("Page", [fmt(pl.engine_results) + " ranked", fmt(pl.after_type_filter) + " after type filter", fmt(pl.after_dedupe) + " after merging repeats", fmt(pl.after_weak_filter) + " after the weak-image gate", fmt(pl.final) + " shown"].join(" → "));
    const v = data.vision || {};
    add("Image search", v.status === "ok" ? "On (" + (v.model || "model") + "), " + fmt(v.returned) + " visual candidates"
      : v.status === "vision_disabled_on_server" || v.status === "model_load_failed" || v.status === "provider_unavailable" ? "Off. " + (visionHelp() || visionFallbackText())
      : v.status === "not_requested" ? "Not asked for" : String(v.status || "unknown").replace(/_/g, " "));
    if (data.weak_visual && data.weak_visual.suppressed_count) add("Weak image matches hidden", fmt(data.weak_visual.suppressed_count));
    if (data.photo_first && data.photo_first.suppressed_count) add("Hidden by category", fmt(data.photo_first.suppressed_count));
    if (data.deduped_count) add("Repeats merged", fmt(data.deduped_count));
    const table = el("div", { id: "search-explain" }, el("p", { class: "muted small", text: "Loading the engine's breakdown…" }));
    box.replaceChildren(el("h3", { class: "card-title", text: "Diagnostics" }), el("dl", { class: "facts", style: "margin-top:0" }, ...facts), table);
    const ctrl = new AbortController();
    search.diagCtrl = ctrl;
    const st = search.state;
    const p = new URLSearchParams({ q: data.query || "", limit: String(Math.min(200, st.offset + SEARCH_PAGE)), ranking_mode: st.mode });
    let ex;
    try {
      ex = await searchFetch("/search/explain?" + p, ctrl.signal);
    } catch (err) {
      if (err.kind === "aborted") return;
      table.replaceChildren(el("div", { class: "alert", role: "alert", text: describe(err, "Could not load the breakdown.") }));
      return;
    }
    const onPage = new Set((data.results || []).map((r) => r.file_id));
    const rows = (ex.explanations || []).filter((e) => onPage.has(e.file_id));
    const intent = ex.query_intent || {};
    const kids = [];
    if ((intent.explanations || []).length) kids.push(el("p", { class: "small", style: "margin:12px 0 0" }, el("strong", { text: "The text looks like: " }), intent.explanations.map(sentence).join(" ")));
    const weights = Object.entries(ex.weights || {}).map(([k, w]) => k + " " + w).join(", ");
    if (weights) kids.push(el("p", { class: "small muted", style: "margin:4px 0 0", text: "Provider weights: " + weights + "." }));
    kids.push(el("table", {},
      el("thead", {}, el("tr", {}, ...["Rank", "File", "Score", "Providers", "Summary"].map((h) => el("th", { text: h })))),
      el("tbody", {}, ...rows.map((e) => el("tr", {},
        el("td", { class: "num", text: e.rank === null || e.rank === undefined ? "–" : "#" + e.rank }),
        el("td", { class: "file", text: e.filename || "" }),
        el("td", { class: "num", text: e.score_pct + "%" }),
        el("td", {}, ...(e.contributions || []).map((c) => el("span", { class: "contrib", text: c.label + ": " + c.weighted_score.toFixed(3) + " (" + c.match_type + ")" }))),
        el("td", { text: e.summary || "" }))))));
    table.replaceChildren(...kids);
  }

  $("search-form").addEventListener("submit", (ev) => { ev.preventDefault(); searchTyped(true); });
  $("search-q").addEventListener("input", () => searchTyped(false));
  $("search-q").addEventListener("keydown", (ev) => {
    if (ev.key === "Escape" && $("search-q").value) { $("search-q").value = ""; searchTyped(true); }
  });
  $("search-mode").addEventListener("change", () => searchGo({ mode: $("search-mode").value, offset: 0 }, false));
  for (const b of $("search-kind").querySelectorAll("button")) b.addEventListener("click", () => chooseSearchKind(b.dataset.kind));
  $("search-diag-toggle").addEventListener("click", () => { search.diagOpen = !search.diagOpen; renderDiag(); });
  // A page of chosen types may span several pages of results, so Previous returns to where the
  // page before began.
  $("search-prev").addEventListener("click", () => searchGo({ offset: search.prevOffsets.length ? search.prevOffsets.pop() : Math.max(0, search.state.offset - SEARCH_PAGE) }, false));
  $("search-next").addEventListener("click", () => {
    if (search.next === null) return;
    search.prevOffsets.push(search.state.offset);
    searchGo({ offset: search.next }, false);
  });
