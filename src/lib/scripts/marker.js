// Runs at document start in the main frame of every page. Only the app page and pages of the
// web origin are marked; every other page is left untouched.
(function () {
  var assetOrigin = {0};
  var webOrigin = {1};
  var startUrl = {2};
  var bandMode = {3};

  var app = location.protocol + "//" + location.host === assetOrigin;
  if (location.origin !== webOrigin && !app) return;

  if (app) window.__KAVUNO_START__ = startUrl;

  function mark() {
    var root = document.documentElement;
    if (!root) return false;
    root.setAttribute("data-kavuno-desktop", bandMode);
    return true;
  }

  // At document start the root element may not exist yet: retry on every change of the document.
  if (!mark()) {
    var marker = new MutationObserver(function () {
      if (mark()) marker.disconnect();
    });
    marker.observe(document, { childList: true });
  }

{4}
})();
