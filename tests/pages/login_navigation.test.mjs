// The sign-in navigation that window "main" evaluates after an upload met a lapsed sign-in, run
// as embedded (the web origin filled in as the program fills it) against small fakes of the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import vm from 'node:vm';

function required(name) {
  const value = process.env[name];
  if (!value) {
    throw new Error(`${name} is not set: run this test through ctest`);
  }
  return value;
}

const webOrigin = required('PELMORA_WEB_ORIGIN');
const script =
    fs.readFileSync(path.join(required('PELMORA_SCRIPTS_DIR'), 'login_navigation.js'), 'utf8')
        .split('__WEB_ORIGIN__')
        .join(webOrigin);

// A page whose "#app" element is `app` (none: no such element), with `globals` on its window.
function run(app, globals = {}) {
  const win = {
    ...globals,
    location: { href: 'https://elsewhere.test/start' },
    document: { querySelector: (selector) => (selector === '#app' ? app ?? null : null) },
  };
  win.window = win;
  vm.createContext(win);
  vm.runInContext(script, win);
  return win;
}

function appWithClient(client) {
  return { __vue_app__: { config: { globalProperties: { $auth0: client } } } };
}

test('a page with its own sign-in client starts only that', () => {
  const calls = [];
  const client = {
    loginWithRedirect(...args) {
      calls.push(args);
      return new Promise(() => {});
    },
  };
  const win = run(appWithClient(client), { __PELMORA_WEB_ORIGIN: 'https://set.test' });
  assert.deepEqual(calls, [[]]);
  assert.equal(win.location.href, 'https://elsewhere.test/start');
});

test(
    'any other page goes to the dashboard of the origin it was given, else the built-in one',
    () => {
      const cases = [
        {
          name: 'no #app',
          app: undefined,
          globals: { __PELMORA_WEB_ORIGIN: 'https://set.test' },
          origin: 'https://set.test'
        },
        { name: 'no framework instance', app: {}, globals: {}, origin: webOrigin },
        {
          name: 'no client',
          app: appWithClient(undefined),
          globals: { __PELMORA_WEB_ORIGIN: '' },
          origin: webOrigin
        },
        {
          name: 'client without the call',
          app: appWithClient({ loginWithRedirect: 'no' }),
          globals: {},
          origin: webOrigin
        },
      ];
      for (const c of cases) {
        const win = run(c.app, c.globals);
        assert.equal(win.location.href, `${c.origin}/dashboard?source=app`, c.name);
      }
    });
