// Runs first in the page's world of every top-frame document: names the window that holds the
// page, for host_api_global. The label is filled in when the window is built, as a JSON string,
// and fixed, so that a page script can neither replace nor remove it.
(function() {
'use strict';
var label = __PELMORA_WINDOW_LABEL_VALUE__;
try {
  Object.defineProperty(window, '__PELMORA_WINDOW_LABEL', {
    value: label,
    enumerable: false,
    writable: false,
    configurable: false,
  });
} catch (e) {
  try {
    window.__PELMORA_WINDOW_LABEL = label;
  } catch (ignored) {
    // Nothing more to do: the page runs without the label.
  }
}
})();
