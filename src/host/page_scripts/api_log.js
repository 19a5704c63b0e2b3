// Adds host_api_global.log: page log lines written through the host's log facility.
var LogLevel = Object.freeze({ Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 });
function writer(level) {
  return function(message, options) {
    return invoke('plugin:log|log', {
      level: level,
      message: String(message),
      keyValues: options && options.keyValues,
    });
  };
}
function attachLogger(handler) {
  return api.event.listen('log://log', function(event) {
    handler(event.payload);
  });
}
var consoleFunctions = { 1: 'trace', 2: 'debug', 3: 'info', 4: 'warn', 5: 'error' };
var namespace = Object.freeze({
  LogLevel: LogLevel,
  attachConsole: function() {
    return attachLogger(function(record) {
      var name = consoleFunctions[record && record.level] || 'log';
      console[name](record && record.message);
    });
  },
  attachLogger: attachLogger,
  debug: writer(LogLevel.Debug),
  error: writer(LogLevel.Error),
  info: writer(LogLevel.Info),
  trace: writer(LogLevel.Trace),
  warn: writer(LogLevel.Warn),
});
