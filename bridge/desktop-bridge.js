(function () {
  if (window.__VELTO_DESKTOP_BRIDGE_INSTALLED__) return;
  window.__VELTO_DESKTOP_BRIDGE_INSTALLED__ = true;
  window.__VELTO_DESKTOP__ = true;
})();
