// Runs second in every main-frame document of window "main": reports script errors and unhandled
// promise rejections of local pages through the command report_shell_error. Pages of the web
// application are never reported. The local page scheme and host are written in when the program
// is built, from config/local_origin.h.
(function() {
'use strict';
var isLocal = false;
try {
  var location = window.location;
  if (location) {
    // This program serves its local pages on one scheme only; there is no separate
    // file-serving scheme to recognise.
    isLocal = location.protocol === '@PELMORA_SCRIPT_LOCAL_APP_SCHEME@:' ||
        location.hostname === '@PELMORA_SCRIPT_LOCAL_APP_HOST@' ||
        location.hostname === 'localhost' || location.hostname === '127.0.0.1';
  }
} catch (e) {
  isLocal = false;
}
if (!isLocal) {
  return;
}

function ignore() {}

// The value as text, or the fallback when it is absent or its text is empty.
function textOr(value, fallback) {
  if (value === undefined || value === null) {
    return fallback;
  }
  var text = String(value);
  return text === '' ? fallback : text;
}

function report(message, stack) {
  try {
    var api = window.host_api_global;
    var invoke = api && api.core && api.core.invoke;
    if (typeof invoke !== 'function') {
      return;
    }
    var page = '';
    try {
      page = (window.location && window.location.pathname) || '';
    } catch (e) {
      page = '';
    }
    var pending = invoke.call(api.core, 'report_shell_error', {
      message: textOr(message, 'unknown'),
      stack: textOr(stack, null),
      page: String(page),
    });
    // A failed report must not come back as an unhandled rejection, which would report itself.
    if (pending && typeof pending.then === 'function') {
      pending.then(ignore, ignore);
    }
  } catch (e) {
    // Reporting never disturbs the page.
  }
}

window.addEventListener('error', function(event) {
  try {
    var error = event && event.error;
    var stack = error && error.stack ? error.stack : null;
    var message = event && event.message ? event.message : 'window.error';
    report(message, stack);
  } catch (e) {
    // Reporting never disturbs the page.
  }
});

window.addEventListener('unhandledrejection', function(event) {
  try {
    var reason = event ? event.reason : undefined;
    var message = 'unhandledrejection';
    var stack = null;
    if (reason instanceof Error) {
      if (reason.message) {
        message = reason.message;
      }
      if (reason.stack) {
        stack = reason.stack;
      }
    } else if (reason !== undefined && reason !== null) {
      message = String(reason);
    }
    report(message, stack);
  } catch (e) {
    // Reporting never disturbs the page.
  }
});
})();
