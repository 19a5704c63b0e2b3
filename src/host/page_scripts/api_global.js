// The page-side API object host_api_global, installed at the start of every main-frame document.
// Calls travel as DOM events to the host's bridge script; answers and events come back the same
// way. A rejection is the host's plain value (a text for every refusal), never an Error.
(function() {
'use strict';
if (window.host_api_global) {
  return;
}
var doc = document;
var parse = JSON.parse;
var stringify = JSON.stringify;
var CustomEventClass = window.CustomEvent;
var PromiseClass = window.Promise;
var MapClass = window.Map;
var pending = new MapClass();
var callbacks = new MapClass();
var nextCall = 1;
var nextCallback = 1;

doc.addEventListener('pelmora-bridge-answer', function(event) {
  var answer;
  try {
    answer = parse(String(event.detail));
  } catch (e) {
    return;
  }
  var entry = answer && pending.get(answer.id);
  if (!entry) {
    return;
  }
  pending.delete(answer.id);
  if (answer.ok === true) {
    entry.resolve(answer.value);
  } else {
    entry.reject(answer.value);
  }
});

doc.addEventListener('pelmora-bridge-event', function(event) {
  var message;
  try {
    message = parse(String(event.detail));
  } catch (e) {
    return;
  }
  var callback = message && callbacks.get(message.handler);
  if (callback) {
    callback({ event: message.event, id: message.id, payload: message.payload });
  }
});

function invoke(cmd, args) {
  return new PromiseClass(function(resolve, reject) {
    var id = nextCall++;
    var text;
    try {
      text = stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      reject(String(e));
      return;
    }
    pending.set(id, { resolve: resolve, reject: reject });
    doc.dispatchEvent(new CustomEventClass('pelmora-bridge-call', { detail: text }));
  });
}

function transformCallback(callback, once) {
  var id = nextCallback++;
  callbacks.set(id, function(value) {
    if (once) {
      callbacks.delete(id);
    }
    if (typeof callback === 'function') {
      callback(value);
    }
  });
  return id;
}

function unregisterCallback(id) {
  callbacks.delete(id);
}

function eventTarget(target) {
  if (target === undefined || target === null) {
    return { kind: 'Any' };
  }
  if (typeof target === 'string') {
    return { kind: 'WebviewWindow', label: target };
  }
  return target;
}

function listen(name, handler, options) {
  var callbackId = transformCallback(handler, false);
  return invoke('plugin:event|listen', {
           event: name,
           target: eventTarget(options && options.target),
           handler: callbackId,
         })
      .then(
          function(eventId) {
            return function() {
              unregisterCallback(callbackId);
              return invoke('plugin:event|unlisten', { event: name, eventId: eventId });
            };
          },
          function(error) {
            unregisterCallback(callbackId);
            throw error;
          },
      );
}

function once(name, handler, options) {
  var unlisten = null;
  return listen(
             name,
             function(event) {
               if (unlisten) {
                 unlisten();
               }
               handler(event);
             },
             options,
             )
      .then(function(stop) {
        unlisten = stop;
        return stop;
      });
}

function emit(name, payload) {
  return invoke('plugin:event|emit', { event: name, payload: payload }).then(function() {});
}

function emitTo(target, name, payload) {
  return invoke('plugin:event|emit_to', {
           target: eventTarget(target),
           event: name,
           payload: payload,
         })
      .then(function() {});
}

function LogicalSize(width, height) {
  this.type = 'Logical';
  this.width = width;
  this.height = height;
}
function PhysicalSize(width, height) {
  this.type = 'Physical';
  this.width = width;
  this.height = height;
}
PhysicalSize.prototype.toLogical = function(scale) {
  return new LogicalSize(this.width / scale, this.height / scale);
};
LogicalSize.prototype.toPhysical = function(scale) {
  return new PhysicalSize(this.width * scale, this.height * scale);
};
function LogicalPosition(x, y) {
  this.type = 'Logical';
  this.x = x;
  this.y = y;
}
function PhysicalPosition(x, y) {
  this.type = 'Physical';
  this.x = x;
  this.y = y;
}
PhysicalPosition.prototype.toLogical = function(scale) {
  return new LogicalPosition(this.x / scale, this.y / scale);
};
LogicalPosition.prototype.toPhysical = function(scale) {
  return new PhysicalPosition(this.x * scale, this.y * scale);
};

function currentLabel() {
  return window.__PELMORA_WINDOW_LABEL || null;
}

// Without a label the host answers for the calling page's own window.
function windowHandle(label) {
  function call(command) {
    return invoke('plugin:window|' + command, label ? { label: label } : {});
  }
  function size(command) {
    return call(command).then(function(value) {
      return new PhysicalSize(value.width, value.height);
    });
  }
  return {
    label: label || currentLabel(),
    title: function() {
      return call('title');
    },
    isVisible: function() {
      return call('is_visible');
    },
    innerSize: function() {
      return size('inner_size');
    },
    outerSize: function() {
      return size('outer_size');
    },
    scaleFactor: function() {
      return call('scale_factor');
    },
    listen: function(name, handler) {
      return listen(name, handler, { target: label || undefined });
    },
    emit: emit,
    emitTo: emitTo,
  };
}

function pathCommand(command) {
  return function(args) {
    return invoke('plugin:path|' + command, args);
  };
}
function directory(name) {
  return function() {
    return invoke('plugin:path|resolve_directory', { directory: name });
  };
}

var api = {
  app: {
    getVersion: function() {
      return invoke('plugin:app|version');
    },
    getName: function() {
      return invoke('plugin:app|name');
    },
    getIdentifier: function() {
      return invoke('plugin:app|identifier');
    },
    getHostVersion: function() {
      return invoke('plugin:app|host_version');
    },
  },
  core: {
    invoke: invoke,
    transformCallback: transformCallback,
  },
  dpi: {
    LogicalSize: LogicalSize,
    PhysicalSize: PhysicalSize,
    LogicalPosition: LogicalPosition,
    PhysicalPosition: PhysicalPosition,
  },
  event: { listen: listen, once: once, emit: emit, emitTo: emitTo },
  image: {},
  menu: {},
  mocks: {},
  path: {
    appDataDir: directory('AppData'),
    appLogDir: directory('AppLog'),
    appCacheDir: directory('AppCache'),
    homeDir: directory('Home'),
    tempDir: directory('Temp'),
    join: function() {
      return pathCommand('join')({ paths: Array.prototype.slice.call(arguments) });
    },
    basename: function(path) {
      return pathCommand('basename')({ path: path });
    },
    dirname: function(path) {
      return pathCommand('dirname')({ path: path });
    },
    extname: function(path) {
      return pathCommand('extname')({ path: path });
    },
    isAbsolute: function(path) {
      return pathCommand('is_absolute')({ path: path });
    },
  },
  tray: {},
  webview: {
    // The web view of the calling page; sizes and positions in physical pixels, the position
    // within its window (below the menu bar).
    getCurrentWebview: function() {
      return {
        label: currentLabel(),
        size: function() {
          return invoke('plugin:webview|webview_size', {}).then(function(value) {
            return new PhysicalSize(value.width, value.height);
          });
        },
        position: function() {
          return invoke('plugin:webview|webview_position', {}).then(function(value) {
            return new PhysicalPosition(value.x, value.y);
          });
        },
      };
    },
  },
  webviewWindow: {
    getCurrentWebviewWindow: function() {
      return windowHandle(null);
    },
  },
  window: {
    getCurrentWindow: function() {
      return windowHandle(null);
    },
  },
};

var names = Object.keys(api);
for (var i = 0; i < names.length; i++) {
  Object.freeze(api[names[i]]);
}
// Fixed, so that a page script can neither replace nor remove it; the namespace scripts that
// follow still add theirs.
Object.defineProperty(window, 'host_api_global', {
  value: api,
  enumerable: false,
  writable: false,
  configurable: false,
});
})();
