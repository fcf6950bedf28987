// The drag script, in the shell's own script world after the bridge: a press on an element marked
// data-kavuno-drag-region moves the window, and a double press toggles maximise. Looks through
// open shadow roots via the composed path.
(function () {
  'use strict';
  var ATTR = 'data-kavuno-drag-region';
  var TAGS = { A: 1, BUTTON: 1, INPUT: 1, SELECT: 1, TEXTAREA: 1, LABEL: 1, SUMMARY: 1 };
  var ROLES = { button: 1, link: 1, menuitem: 1, tab: 1, checkbox: 1, radio: 1, switch: 1, option: 1 };

  function clickable(el) {
    if (TAGS[el.tagName]) return true;
    var editable = el.getAttribute('contenteditable');
    if (editable !== null && editable !== 'false') return true;
    var tabindex = el.getAttribute('tabindex');
    if (tabindex !== null && tabindex !== '-1') return true;
    var role = el.getAttribute('role');
    return !!(role && ROLES.hasOwnProperty(role));
  }

  function inDragRegion(event) {
    var path = event.composedPath();
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (!el || el.nodeType !== 1) continue;
      var value = el.getAttribute(ATTR);
      if (value === 'false') return false;
      if (value === 'deep') return true;
      if (value === '' || value === 'true') {
        if (i === 0) return true;
        continue;
      }
      if (clickable(el)) return false;
    }
    return false;
  }

  function invoke(command) {
    window.__kavunoInvoke('plugin:window|' + command).catch(function () {});
  }

  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || !inDragRegion(event)) return;
    if (event.detail === 1) {
      event.preventDefault();
      event.stopImmediatePropagation();
      invoke('start_dragging');
    } else if (event.detail === 2) {
      invoke('internal_toggle_maximize');
    }
  }, true);
})();
