// The two scripts injected into window "main", run as embedded (build settings written in, the
// platform and web origin filled in as the program fills them) against small fakes of the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';
import vm from 'node:vm';

function required(name) {
  const value = process.env[name];
  if (!value) {
    throw new Error(`${name} is not set: run this test through ctest`);
  }
  return value;
}

const scriptsDir = required('PELMORA_SCRIPTS_DIR');
const [firstApiHost, secondApiHost] = required('PELMORA_SCRIPT_API_HOSTS').split(',');
const webOrigin = required('PELMORA_WEB_ORIGIN');
const localOrigin = required('PELMORA_LOCAL_APP_ORIGIN');

// The same plain replacement as fill_platform_init_script: the platform first, then the origin.
const platformScript = fs.readFileSync(path.join(scriptsDir, 'platform_init.js'), 'utf8')
                           .split('__PLATFORM__')
                           .join('windows')
                           .split('__WEB_ORIGIN__')
                           .join(webOrigin);
const reporterScript =
    fs.readFileSync(path.join(scriptsDir, 'local_page_error_reporter.js'), 'utf8');

class FakeXMLHttpRequest {
  constructor() {
    this.headers = [];
    this.opened = null;
    this.sent = null;
  }
  open(...args) {
    this.opened = args;
    return 'open-result';
  }
  setRequestHeader(name, value) {
    this.headers.push([name, value]);
  }
  send(...args) {
    this.sent = args;
    return 'send-result';
  }
}

// A window for the platform script: the page's fetch records what reaches it.
function platformPage({ href = `${webOrigin}/dashboard`, fetch = true, xhr = true, prepare } = {}) {
  const sent = [];
  const win = { location: new URL(href), Request, Headers, URL };
  if (xhr) {
    win.XMLHttpRequest = class extends FakeXMLHttpRequest {};
  }
  if (fetch) {
    win.fetch = function(input, init) {
      sent.push({ receiver: this, input, init, count: arguments.length });
      return 'fetch-result';
    };
  }
  win.window = win;
  if (prepare) {
    prepare(win);
  }
  vm.createContext(win);
  vm.runInContext(platformScript, win);
  return { win, sent };
}

const apiUrlCases = [
  { name: 'first API host', url: `https://${firstApiHost}/upload/v1/presigned`, api: true },
  {
    name: 'second API host, other scheme and port',
    url: `http://${secondApiHost}:8443/x`,
    api: true
  },
  { name: 'scheme-relative URL to an API host', url: `//${secondApiHost}/file`, api: true },
  { name: 'API host in capitals', url: `https://${firstApiHost.toUpperCase()}/x`, api: true },
  {
    name: 'relative path on a document of an API host',
    href: `https://${firstApiHost}/docs/page`,
    url: '../v1/files',
    api: true,
  },
  { name: 'relative path on the web origin', url: '/v1/files', api: false },
  { name: 'the web origin itself', url: `${webOrigin}/api`, api: false },
  {
    name: 'API host as a prefix of another host',
    url: `https://${firstApiHost}.evil.test/`,
    api: false
  },
  {
    name: 'API host only in the query',
    url: `https://evil.test/?next=https://${firstApiHost}/`,
    api: false
  },
  { name: 'API host as user name', url: `https://${firstApiHost}@evil.test/`, api: false },
  { name: 'unparsable URL', url: 'http://[', api: false },
];

const platformHeader = ['X-App-Platform', 'windows'];

// A comparable picture of a fetch init, headers object included.
function snapshot(init) {
  if (init === undefined) {
    return undefined;
  }
  const headers = init.headers instanceof Headers ? [...init.headers] : init.headers;
  return JSON.stringify({...init, headers });
}

describe('platform_init_script: XMLHttpRequest', () => {
  for (const c of apiUrlCases) {
    test(`${c.name}: ${c.api ? 'marked' : 'not marked'}`, () => {
      const { win } = platformPage({ href: c.href });
      const request = new win.XMLHttpRequest();
      assert.equal(request.open('POST', c.url, true, 'user', 'secret'), 'open-result');
      assert.equal(request.send('body'), 'send-result');
      assert.deepEqual(request.opened, ['POST', c.url, true, 'user', 'secret']);
      assert.deepEqual(request.sent, ['body']);
      assert.deepEqual(request.headers, c.api ? [platformHeader] : []);
    });
  }

  test('a URL object or an object with a url is tested like its text', () => {
    const { win } = platformPage();
    for (const target
             of [new URL(`https://${firstApiHost}/x`), { url: `https://${secondApiHost}/y` }]) {
      const request = new win.XMLHttpRequest();
      request.open('GET', target);
      request.send();
      assert.deepEqual(request.headers, [platformHeader]);
      assert.equal(request.opened[1], target);
    }
  });

  test('a header that cannot be set still lets the request go out', () => {
    const { win } = platformPage();
    const request = new win.XMLHttpRequest();
    request.setRequestHeader = () => {
      throw new Error('InvalidStateError');
    };
    request.open('GET', `https://${firstApiHost}/x`);
    assert.equal(request.send(null), 'send-result');
    assert.deepEqual(request.sent, [null]);
  });

  test('a request reopened on another host loses the mark', () => {
    const { win } = platformPage();
    const request = new win.XMLHttpRequest();
    request.open('GET', `https://${firstApiHost}/x`);
    request.open('GET', 'https://cdn.example.test/x');
    request.send();
    assert.deepEqual(request.headers, []);
  });
});

describe('platform_init_script: fetch', () => {
  for (const c of apiUrlCases) {
    test(`string URL, ${c.name}: ${c.api ? 'marked' : 'not marked'}`, () => {
      const { win, sent } = platformPage({ href: c.href });
      const init = { method: 'POST', body: 'b' };
      assert.equal(win.fetch(c.url, init), 'fetch-result');
      assert.equal(sent.length, 1);
      assert.equal(sent[0].input, c.url);
      if (c.api) {
        assert.notEqual(sent[0].init, init);
        assert.equal(sent[0].init.method, 'POST');
        assert.equal(sent[0].init.body, 'b');
        assert.equal(sent[0].init.headers.get('X-App-Platform'), 'windows');
        assert.deepEqual(Object.keys(init), ['method', 'body'], 'the caller\'s init is untouched');
      } else {
        assert.equal(sent[0].init, init);
      }
    });
  }

  const initHeaderCases = [
    { name: 'no init', make: () => undefined },
    { name: 'init without headers', make: () => ({ credentials: 'include' }) },
    {
      name: 'headers object',
      make: () => ({ headers: new Headers({ Accept: 'application/json' }) })
    },
    { name: 'plain record', make: () => ({ headers: { Accept: 'application/json' } }) },
    { name: 'list of pairs', make: () => ({ headers: [['Accept', 'application/json']] }) },
  ];
  for (const c of initHeaderCases) {
    test(`API request with ${c.name}: the header joins a copy of the caller's headers`, () => {
      const { sent, win } = platformPage();
      const init = c.make();
      const before = snapshot(init);
      win.fetch(`https://${firstApiHost}/x`, init);
      assert.notEqual(sent[0].init, init);
      const headers = sent[0].init.headers;
      assert.equal(headers.get('X-App-Platform'), 'windows');
      if (init && init.headers) {
        assert.equal(headers.get('Accept'), 'application/json');
      }
      if (init && init.credentials) {
        assert.equal(sent[0].init.credentials, 'include');
      }
      assert.equal(snapshot(init), before, 'the caller\'s init and headers are untouched');
    });
  }

  test('a request object to an API host is replaced by a marked copy', () => {
    const { win, sent } = platformPage();
    const request =
        new Request(`https://${secondApiHost}/v1/x`, { headers: { Accept: 'text/plain' } });
    win.fetch(request);
    assert.notEqual(sent[0].input, request);
    assert.equal(sent[0].input.url, request.url);
    assert.equal(sent[0].input.headers.get('X-App-Platform'), 'windows');
    assert.equal(sent[0].input.headers.get('Accept'), 'text/plain');
    assert.equal(request.headers.get('X-App-Platform'), null, 'the caller\'s request is untouched');
    assert.equal(sent[0].init, undefined);
  });

  test('a request object with an init that carries headers: only the copy is marked', () => {
    const { win, sent } = platformPage();
    const request = new Request(`https://${firstApiHost}/v1/x`);
    const init = { headers: { Accept: 'text/plain' } };
    win.fetch(request, init);
    assert.equal(sent[0].input.headers.get('X-App-Platform'), 'windows');
    // The init goes on as it was; its headers replace the request's, so the mark is not sent.
    assert.equal(sent[0].init, init);
    assert.deepEqual(init, { headers: { Accept: 'text/plain' } });
    const effective = new Request(sent[0].input, sent[0].init);
    assert.equal(effective.headers.get('X-App-Platform'), null);
  });

  test('inputs that are not marked go through as given', () => {
    const cases = [
      { name: 'URL object to an API host', input: new URL(`https://${firstApiHost}/x`) },
      { name: 'request object to another host', input: new Request('https://cdn.example.test/x') },
      { name: 'no input', input: undefined },
    ];
    for (const c of cases) {
      const { win, sent } = platformPage();
      const init = { headers: { Accept: 'text/plain' } };
      win.fetch(c.input, init);
      assert.equal(sent[0].input, c.input, c.name);
      assert.equal(sent[0].init, init, c.name);
    }
  });

  test('a failure while marking sends the request as the caller gave it', () => {
    const { win, sent } = platformPage();
    // Headers refuses a number; the caller's fetch then meets the same input it would have.
    const init = { headers: 5 };
    assert.equal(win.fetch(`https://${firstApiHost}/x`, init), 'fetch-result');
    assert.equal(sent[0].input, `https://${firstApiHost}/x`);
    assert.equal(sent[0].init, init);
  });

  test('the page\'s fetch is called with the caller\'s receiver', () => {
    const { win, sent } = platformPage();
    const holder = { go: win.fetch };
    holder.go('https://cdn.example.test/x');
    assert.equal(sent[0].receiver, holder);
  });

  test('a page without fetch or XMLHttpRequest gets none', () => {
    const { win } = platformPage({ fetch: false, xhr: false });
    assert.equal(win.fetch, undefined);
    assert.equal(win.XMLHttpRequest, undefined);
    assert.equal(win.__PELMORA_APP_PLATFORM, 'windows');
  });
});

describe('platform_init_script: globals', () => {
  test('platform and web origin are fixed, hidden properties', () => {
    const { win } = platformPage();
    for (const [name, value] of [
             ['__PELMORA_APP_PLATFORM', 'windows'],
             ['__PELMORA_WEB_ORIGIN', webOrigin],
    ]) {
      assert.deepEqual(Object.getOwnPropertyDescriptor(win, name), {
        value,
        writable: false,
        enumerable: false,
        configurable: false,
      });
    }
    vm.runInContext(
        "window.__PELMORA_APP_PLATFORM = 'macos'; delete window.__PELMORA_WEB_ORIGIN;", win);
    assert.equal(win.__PELMORA_APP_PLATFORM, 'windows');
    assert.equal(win.__PELMORA_WEB_ORIGIN, webOrigin);
  });

  test('a property that cannot be defined is assigned instead', () => {
    const { win } = platformPage({
      prepare: (w) => Object.defineProperty(w, '__PELMORA_APP_PLATFORM', {
        value: 'old',
        writable: true,
        enumerable: true,
        configurable: false,
      }),
    });
    assert.equal(win.__PELMORA_APP_PLATFORM, 'windows');
  });

  test('a property that can be neither defined nor assigned stops nothing else', () => {
    const { win, sent } = platformPage({
      prepare: (w) => Object.defineProperty(w, '__PELMORA_APP_PLATFORM', {
        value: 'old',
        writable: false,
        enumerable: true,
        configurable: false,
      }),
    });
    assert.equal(win.__PELMORA_APP_PLATFORM, 'old');
    assert.equal(win.__PELMORA_WEB_ORIGIN, webOrigin);
    win.fetch(`https://${firstApiHost}/x`);
    assert.equal(sent[0].init.headers.get('X-App-Platform'), 'windows');
  });
});

// A window for the error reporter: records listeners and the commands the page invokes.
function reporterPage({ location, api = 'recording' } = {}) {
  const listeners = {};
  const invoked = [];
  const win = {
    addEventListener(type, listener) {
      (listeners[type] ??= []).push(listener);
    },
  };
  if (location !== undefined) {
    Object.defineProperty(
        win, 'location', typeof location === 'function' ? { get: location } : { value: location });
  }
  win.window = win;
  vm.createContext(win);
  if (api === 'recording') {
    win.host_api_global = {
      core: {
        invoke(command, args) {
          invoked.push({ command, args });
          return Promise.resolve();
        },
      },
    };
  } else if (api !== undefined) {
    win.host_api_global = api(win);
  }
  vm.runInContext(reporterScript, win);
  const fire = (type, event) => {
    for (const listener of listeners[type] ?? []) {
      listener(event);
    }
  };
  // Errors made inside the page, as the page's own scripts would make them.
  // Objects made inside the page have the page's prototypes: compare them as plain data.
  const pageError = (message) => vm.runInContext(`new Error(${JSON.stringify(message)})`, win);
  const reports = () => JSON.parse(JSON.stringify(invoked));
  return { win, listeners, invoked, reports, fire, pageError };
}

describe('local_page_error_reporter: which pages report', () => {
  const cases = [
    { href: `${localOrigin}/index.html`, local: true },
    { href: `${new URL(localOrigin).protocol}//elsewhere/index.html`, local: true },
    { href: 'http://localhost:8080/page', local: true },
    { href: 'https://127.0.0.1/page', local: true },
    { href: `${webOrigin}/index.html`, local: false },
    { href: 'file:///index.html', local: false },
    { href: 'http://127.0.0.2/page', local: false },
    { href: 'https://localhost.evil.test/page', local: false },
  ];
  for (const c of cases) {
    test(`${c.href}: ${c.local ? 'listens' : 'adds no listener'}`, () => {
      const { listeners } = reporterPage({ location: new URL(c.href) });
      assert.deepEqual(
          Object.keys(listeners).sort(), c.local ? ['error', 'unhandledrejection'] : []);
    });
  }

  test('a missing or failing location counts as not local', () => {
    for (const location
             of [undefined,
                 null,
                 () => {
                   throw new Error('no location');
                 },
    ]) {
      const { listeners } = reporterPage({ location });
      assert.deepEqual(Object.keys(listeners), []);
    }
  });
});

describe('local_page_error_reporter: what it reports', () => {
  const startPage = () => new URL(`${localOrigin}/index.html`);

  test('window errors', () => {
    const cases = [
      {
        name: 'thrown error',
        event: (p) => ({ message: 'Uncaught Error: boom', error: p.pageError('boom') }),
        message: 'Uncaught Error: boom',
        withStack: true,
      },
      {
        name: 'no message, no error',
        event: () => ({ message: '', error: null }),
        message: 'window.error'
      },
      {
        name: 'error with empty stack',
        event: () => ({ message: 'x', error: { stack: '' } }),
        message: 'x'
      },
      {
        name: 'non-error thrown',
        event: () => ({ message: 'Uncaught 7', error: 7 }),
        message: 'Uncaught 7'
      },
    ];
    for (const c of cases) {
      const page = reporterPage({ location: startPage() });
      const event = c.event(page);
      page.fire('error', event);
      assert.deepEqual(
          page.reports(),
          [
            {
              command: 'report_shell_error',
              args: {
                message: c.message,
                stack: c.withStack ? event.error.stack : null,
                page: '/index.html'
              },
            },
          ],
          c.name);
      if (c.withStack) {
        assert.match(page.invoked[0].args.stack, /boom/);
      }
    }
  });

  test('unhandled rejections', () => {
    const cases = [
      { name: 'error', reason: (p) => p.pageError('boom'), message: 'boom', withStack: true },
      {
        name: 'error without message',
        reason: (p) => p.pageError(''),
        message: 'unhandledrejection',
        withStack: true
      },
      { name: 'number', reason: () => 42, message: '42' },
      { name: 'text', reason: () => 'nope', message: 'nope' },
      { name: 'empty text', reason: () => '', message: 'unknown' },
      {
        name: 'error-like object',
        reason: () => ({ message: 'm', stack: 's' }),
        message: '[object Object]'
      },
      { name: 'undefined', reason: () => undefined, message: 'unhandledrejection' },
      { name: 'null', reason: () => null, message: 'unhandledrejection' },
    ];
    for (const c of cases) {
      const page = reporterPage({ location: startPage() });
      const reason = c.reason(page);
      page.fire('unhandledrejection', { reason });
      assert.deepEqual(
          page.reports(),
          [
            {
              command: 'report_shell_error',
              args: {
                message: c.message,
                stack: c.withStack ? reason.stack : null,
                page: '/index.html'
              },
            },
          ],
          c.name);
    }
  });

  test('a location without a path reports the empty page', () => {
    const location = { protocol: new URL(localOrigin).protocol, hostname: 'localhost' };
    const page = reporterPage({ location });
    page.fire('error', { message: 'boom', error: null });
    assert.equal(page.invoked[0].args.page, '');
  });

  test('a page without a usable invoke function reports nothing and raises nothing', () => {
    const apis = [
      undefined,
      () => ({}),
      () => ({ core: {} }),
      () => ({ core: { invoke: 'not a function' } }),
      () => ({
        core: {
          invoke() {
            throw new Error('bridge gone');
          },
        },
      }),
    ];
    for (const api of apis) {
      const page = reporterPage({ location: startPage(), api });
      assert.doesNotThrow(() => page.fire('error', { message: 'boom', error: null }));
      assert.doesNotThrow(() => page.fire('unhandledrejection', { reason: 1 }));
    }
  });

  test('a failed report raises no unhandled rejection of its own', async () => {
    const unhandled = [];
    const record = (reason) => unhandled.push(reason);
    process.on('unhandledRejection', record);
    try {
      const page = reporterPage({
        location: startPage(),
        api: (win) => ({
          core:
              { invoke: () => vm.runInContext("Promise.reject(new Error('report failed'))", win) },
        }),
      });
      page.fire('error', { message: 'boom', error: null });
      page.fire('unhandledrejection', { reason: 'again' });
      // Unhandled rejections are noticed once the microtask queue has drained.
      await new Promise((resolve) => setImmediate(resolve));
      await new Promise((resolve) => setImmediate(resolve));
    } finally {
      process.off('unhandledRejection', record);
    }
    assert.deepEqual(unhandled, []);
  });
});
