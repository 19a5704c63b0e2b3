// Runs first in every main-frame document of window "main": tells the page which platform and web
// origin the shell has, and marks the web application's requests to the service's API hosts.
// The platform and web origin are filled in when the window is built, the API hosts when the
// program is built.
(function() {
'use strict';
var platform = '__PLATFORM__';
var webOrigin = '__WEB_ORIGIN__';
var headerName = 'X-App-Platform';
var apiHosts = ['@PELMORA_SCRIPT_FIRST_API_HOST@', '@PELMORA_SCRIPT_SECOND_API_HOST@'];

// Taken now, so that a page replacing them later cannot change how requests are prepared.
var RequestClass = window.Request;
var HeadersClass = window.Headers;
var URLClass = window.URL;

function defineFixed(name, value) {
  try {
    Object.defineProperty(window, name, {
      value: value,
      enumerable: false,
      writable: false,
      configurable: false,
    });
  } catch (e) {
    try {
      window[name] = value;
    } catch (ignored) {
      // Nothing more to do: the page keeps running without the global.
    }
  }
}

defineFixed('__PELMORA_APP_PLATFORM', platform);
defineFixed('__PELMORA_WEB_ORIGIN', webOrigin);

// Only the host name decides: scheme, port and path do not.
function isApiUrl(u) {
  try {
    var text;
    if (typeof u === 'string') {
      text = u;
    } else if (u !== undefined && u !== null && u.url) {
      text = String(u.url);
    } else {
      text = u === undefined || u === null ? '' : String(u);
    }
    var host = new URLClass(text, window.location.href).hostname;
    return apiHosts.indexOf(host) !== -1;
  } catch (e) {
    return false;
  }
}

try {
  var xhrPrototype = window.XMLHttpRequest && window.XMLHttpRequest.prototype;
  if (xhrPrototype) {
    var savedOpen = xhrPrototype.open;
    var savedSend = xhrPrototype.send;
    xhrPrototype.open = function() {
      try {
        this._pelmoraApi = isApiUrl(arguments[1]);
      } catch (e) {
        // A request object that refuses the flag simply goes out unmarked.
      }
      return savedOpen.apply(this, arguments);
    };
    xhrPrototype.send = function() {
      if (this._pelmoraApi === true) {
        try {
          this.setRequestHeader(headerName, platform);
        } catch (e) {
          // The request goes out as the page made it.
        }
      }
      return savedSend.apply(this, arguments);
    };
  }
} catch (e) {
  // XMLHttpRequest stays as it was.
}

try {
  if (typeof window.fetch === 'function') {
    var savedFetch = window.fetch;
    window.fetch = function(input, init) {
      var sentInput = input;
      var sentInit = init;
      try {
        var url = '';
        if (typeof input === 'string') {
          url = input;
        } else if (input !== undefined && input !== null && input.url) {
          url = input.url;
        }
        // Any other input (a URL object, for example) carries no address of its own here and is
        // never marked.
        if (url !== '' || typeof input === 'string') {
          if (isApiUrl(url)) {
            if (RequestClass && input instanceof RequestClass) {
              var requestHeaders = new HeadersClass(input.headers);
              requestHeaders.set(headerName, platform);
              sentInput = new RequestClass(input, { headers: requestHeaders });
            } else {
              var initCopy = Object.assign({}, init);
              var initHeaders = new HeadersClass(
                  init !== undefined && init !== null && init.headers !== undefined ? init.headers :
                                                                                      undefined);
              initHeaders.set(headerName, platform);
              initCopy.headers = initHeaders;
              sentInit = initCopy;
            }
          }
        }
      } catch (e) {
        // The request goes out as the caller gave it.
        sentInput = input;
        sentInit = init;
      }
      return savedFetch.call(this, sentInput, sentInit);
    };
  }
} catch (e) {
  // fetch stays as it was.
}
})();
