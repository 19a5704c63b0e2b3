// Adds host_api_global.notification: OS notifications from pages that may send them.
function command(name) {
  return function(args) {
    return invoke('plugin:notification|' + name, args);
  };
}
function Schedule() {}
Schedule.at = function(date, repeating, allowWhileIdle) {
  return { at: { date: date, repeating: !!repeating, allowWhileIdle: !!allowWhileIdle } };
};
Schedule.interval = function(interval, allowWhileIdle) {
  return { interval: { interval: interval, allowWhileIdle: !!allowWhileIdle } };
};
Schedule.every = function(kind, count, allowWhileIdle) {
  return { every: { interval: kind, count: count, allowWhileIdle: !!allowWhileIdle } };
};
var namespace = Object.freeze({
  Importance: Object.freeze({ None: 0, Min: 1, Low: 2, Default: 3, High: 4 }),
  Schedule: Schedule,
  ScheduleEvery: Object.freeze({
    Year: 'year',
    Month: 'month',
    TwoWeeks: 'twoWeeks',
    Week: 'week',
    Day: 'day',
    Hour: 'hour',
    Minute: 'minute',
    Second: 'second',
  }),
  Visibility: Object.freeze({ Secret: -1, Private: 0, Public: 1 }),
  active: function() {
    return command('get_active')();
  },
  cancel: function(notifications) {
    return command('cancel')({ notifications: notifications });
  },
  cancelAll: function() {
    return command('cancel')({ notifications: [] });
  },
  channels: function() {
    return command('list_channels')();
  },
  createChannel: function(channel) {
    return command('create_channel')(channel);
  },
  isPermissionGranted: function() {
    return command('is_permission_granted')();
  },
  onAction: function(handler) {
    return api.event.listen('notification://action-performed', function(event) {
      handler(event.payload);
    });
  },
  onNotificationReceived: function(handler) {
    return api.event.listen('notification://notification', function(event) {
      handler(event.payload);
    });
  },
  pending: function() {
    return command('get_pending')();
  },
  registerActionTypes: function(types) {
    return command('register_action_types')({ types: types });
  },
  removeActive: function(notifications) {
    return command('remove_active')({ notifications: notifications });
  },
  removeAllActive: function() {
    return command('remove_active')({});
  },
  removeChannel: function(id) {
    return command('delete_channel')({ id: id });
  },
  requestPermission: function() {
    return command('request_permission')();
  },
  sendNotification: function(options) {
    var settings = typeof options === 'string' ? { title: options } : options || {};
    return command('notify')({ options: settings });
  },
});
