// Start page: shows the application's name, version and whether the local server answers.
(function () {
  const statusEl = document.getElementById("health-status");
  const versionEl = document.getElementById("app-version");
  const schemaEl = document.getElementById("api-schema");
  const bridgeEl = document.getElementById("bridge-state");

  async function checkHealth() {
    try {
      const response = await fetch("/api/health", { cache: "no-store" });
      if (!response.ok) throw new Error("HTTP " + response.status);
      const health = await response.json();
      versionEl.textContent = health.version;
      schemaEl.textContent = String(health.api_schema_version);
      statusEl.textContent = health.status === "ok" ? "en marcha" : health.status;
      statusEl.dataset.state = health.status === "ok" ? "ok" : "error";
    } catch (err) {
      statusEl.textContent = "sin respuesta";
      statusEl.dataset.state = "error";
    }
  }

  bridgeEl.textContent = window.corvaneBridge ? "Aplicación de escritorio" : "Navegador";
  checkHealth();
})();
