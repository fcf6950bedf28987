// Title band: a 32-pixel strip across the top of the page in place of the system title bar.
// The windows-overlay buttons call window commands that need grants in
// capabilities/kavuno-web*.json; a refused command is ignored and the band stays as it is.
var host = null;
var maxButton = null;

var BAND_CSS =
  ":host{all:initial;position:fixed;top:0;left:0;right:0;height:32px;z-index:2147483647;display:block}" +
  ".bar{height:32px;display:flex;align-items:stretch;box-sizing:border-box;background:var(--kavuno-titlebar-bg,#F3F0E9);" +
  "box-shadow:inset 0 -1px 0 var(--kavuno-titlebar-line,#E8E3D8);user-select:none;-webkit-user-select:none;cursor:default;" +
  'font:650 12px/1 "Pretendard Variable",Pretendard,"Segoe UI Variable Text","Segoe UI",system-ui,sans-serif}' +
  ".title{flex:1;display:flex;align-items:center;padding-left:84px;color:var(--kavuno-titlebar-label,#736E64)}" +
  "button{all:unset;width:46px;display:grid;place-items:center;color:var(--kavuno-titlebar-ink,#4A463E)}" +
  "button:hover{background:rgba(27,26,23,.07)}" +
  "button:active{background:rgba(27,26,23,.12)}" +
  "button.close:hover{background:#C42B1C;color:#fff}" +
  "button.close:active{background:#B3261A;color:#fff}" +
  "svg{width:10px;height:10px;fill:none;stroke:currentColor;stroke-width:1;vector-effect:non-scaling-stroke}" +
  ".inactive .title,.inactive button:not(:hover){opacity:.55}";

var ICONS = {
  min: '<svg viewBox="0 0 10 10"><path d="M0 5.5h10"/></svg>',
  max: '<svg viewBox="0 0 10 10"><rect x=".5" y=".5" width="9" height="9"/></svg>',
  restore:
    '<svg viewBox="0 0 10 10"><rect x=".5" y="2.5" width="7" height="7"/><path d="M2.5 2.5v-2h7v7h-2"/></svg>',
  close: '<svg viewBox="0 0 10 10"><path d="M.5.5l9 9M9.5.5l-9 9"/></svg>',
};

// Every call acts on the window showing this page. A missing bridge counts as a refusal.
function invoke(command) {
  try {
    return Promise.resolve(window.__KAVUNO_IPC__.invoke("plugin:window|" + command));
  } catch (e) {
    return Promise.reject(e);
  }
}

function ignore() {}

function setButton(button, label, icon) {
  button.setAttribute("aria-label", label);
  button.title = label;
  button.innerHTML = ICONS[icon];
}

function makeButton(cls, label, icon, command) {
  var button = document.createElement("button");
  button.className = cls;
  button.tabIndex = -1;
  setButton(button, label, icon);
  button.addEventListener("click", function () {
    invoke(command).catch(ignore);
  });
  return button;
}

function syncMaximized() {
  invoke("is_maximized").then(function (maximized) {
    if (maximized === true) setButton(maxButton, "이전 크기로", "restore");
    else if (maximized === false) setButton(maxButton, "최대화", "max");
  }, ignore);
}

function build() {
  host = document.createElement("kavuno-titlebar");
  var shadow = host.attachShadow({ mode: "open" });
  var style = document.createElement("style");
  style.textContent = BAND_CSS;
  var bar = document.createElement("div");
  bar.className = "bar";
  bar.setAttribute("role", "presentation");
  var title = document.createElement("div");
  title.className = "title";
  title.setAttribute("data-kavuno-drag-region", "");

  // The mode is read once, when the band is built.
  var overlay = document.documentElement.getAttribute("data-kavuno-desktop") === "windows-overlay";
  if (overlay) title.textContent = "로미네";

  bar.appendChild(title);
  shadow.appendChild(style);
  shadow.appendChild(bar);

  window.addEventListener("blur", function () {
    bar.classList.add("inactive");
  });
  window.addEventListener("focus", function () {
    bar.classList.remove("inactive");
  });

  if (!overlay) return;

  maxButton = makeButton("max", "최대화", "max", "internal_toggle_maximize");
  bar.appendChild(makeButton("min", "최소화", "min", "minimize"));
  bar.appendChild(maxButton);
  bar.appendChild(makeButton("close", "닫기", "close", "close"));

  var resizeTimer = null;
  window.addEventListener("resize", function () {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(syncMaximized, 80);
  });
  syncMaximized();
}

function mount() {
  if (!document.body) return;
  if (!host) build();
  if (!host.isConnected) document.body.appendChild(host);
}

function start() {
  var body = document.body;
  if (!body) return;
  mount();
  // Put the band back whenever the page takes it out of the body.
  new MutationObserver(mount).observe(body, { childList: true });
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
