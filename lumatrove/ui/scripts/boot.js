  // A server in setup mode shows the first-run screen before any view asks for the catalog.
  async function boot() {
    let doc = null;
    try { doc = await api("GET", "/setup/status", undefined, 5000); } catch (err) { doc = null; }
    if (doc && doc.setup_required) await enterSetup(doc);
    refreshHealth();
    browse(null);
    pollStatus();
    route();
  }
  boot();
