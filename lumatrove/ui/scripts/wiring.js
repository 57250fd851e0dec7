  /* ---------- Wiring ---------- */

  $("up").addEventListener("click", () => { if (ui.browsePath) browse(ui.browseParent); });
  $("show-hidden").addEventListener("change", () => browse(ui.browsePath));
  // "Choose this folder" right after opening one chooses the folder being opened.
  $("choose").addEventListener("click", async () => {
    if (ui.browsing) await ui.browsing;
    if (ui.browsePath) choose(ui.browsePath);
  });
  $("typed").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const path = $("typed-path").value.trim();
    if (path) pickerChoose(path);
  });
  $("start").addEventListener("click", startScan);
  $("dismiss-warnings").addEventListener("click", () => { ui.warningsDismissed = true; ui.noticesPinned = false; $("warnings").hidden = true; });
  $("stop").addEventListener("click", stopScan);

  setInterval(refreshHealth, HEALTH_EVERY);
