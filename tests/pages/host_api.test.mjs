// The host's page-side scripts as embedded (local origin written in): host_api_global, the six
// namespace scripts and the link handling, run against a small fake page whose "bridge" answers
// through the same DOM events as the host's.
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

const scriptsDir = path.join(required('PELMORA_BINARY_DIR'), 'generated', 'host_page_scripts');
const localOrigin = required('PELMORA_LOCAL_APP_ORIGIN');
const read = (name) => fs.readFileSync(path.join(scriptsDir, `${name}.js`), 'utf8');
const apiScript = read('api_global');
const namespaceScripts = {
  deepLink: read('api_deep_link'),
  dialog: read('api_dialog'),
  log: read('api_log'),
  notification: read('api_notification'),
  opener: read('api_opener'),
  updater: read('api_updater'),
};
const linkScript = read('link_handling');
// As the host fills it in for a window.
const labelScript = (label) =>
    read('window_label').replace('__PELMORA_WINDOW_LABEL_VALUE__', JSON.stringify(label));
// Values made inside the page's realm, compared by content.
const plain = (value) => JSON.parse(JSON.stringify(value));

// A page with a document that carries DOM events, and a bridge that answers each call with
// `answer(cmd, args)`: {ok, value}, or undefined for no answer at all.
function page(
    { href = `${localOrigin}/index.html`, answer = () => ({ ok: true, value: null }) } = {}) {
  const document = new EventTarget();
  const win = new EventTarget();
  Object.assign(win, { document, CustomEvent, Promise, Map, URL, location: new URL(href) });
  win.window = win;
  const calls = [];
  document.addEventListener('pelmora-bridge-call', (event) => {
    const call = JSON.parse(event.detail);
    calls.push({ cmd: call.cmd, args: call.args });
    const reply = answer(call.cmd, call.args);
    if (reply === undefined) {
      return;
    }
    queueMicrotask(() => {
      document.dispatchEvent(
          new CustomEvent('pelmora-bridge-answer', {
            detail: JSON.stringify({ id: call.id, ok: reply.ok, value: reply.value }),
          }),
      );
    });
  });
  const context = vm.createContext(win);
  return {
    win,
    calls,
    run(source) {
      vm.runInContext(source, context);
    },
  };
}

function allScripts(p) {
  p.run(apiScript);
  for (const source of Object.values(namespaceScripts)) {
    p.run(source);
  }
}

describe('host_api_global', () => {
  test('the namespace scripts add nothing and raise nothing without the global', () => {
    const p = page();
    for (const source of Object.values(namespaceScripts)) {
      assert.doesNotThrow(() => p.run(source));
    }
    assert.equal(p.win.host_api_global, undefined);
  });

  test('the namespace scripts add nothing to a global without a callable invoke', () => {
    const globals = [
      ['no core', {}],
      ['a core without invoke', { core: {} }],
      ['an invoke that is no function', { core: { invoke: 'plugin:app|version' } }],
    ];
    for (const [what, global] of globals) {
      const p = page();
      p.win.host_api_global = global;
      for (const source of Object.values(namespaceScripts)) {
        assert.doesNotThrow(() => p.run(source), what);
      }
      for (const name of Object.keys(namespaceScripts)) {
        assert.equal(Object.getOwnPropertyDescriptor(global, name), undefined, `${what}: ${name}`);
      }
    }
  });

  test('each namespace is a fixed, hidden property the page cannot replace or remove', () => {
    const p = page();
    allScripts(p);
    const api = p.win.host_api_global;
    assert.deepEqual(Object.keys(api), [
      'app',
      'core',
      'dpi',
      'event',
      'image',
      'menu',
      'mocks',
      'path',
      'tray',
      'webview',
      'webviewWindow',
      'window',
    ]);
    for (const name of Object.keys(namespaceScripts)) {
      const descriptor = Object.getOwnPropertyDescriptor(api, name);
      assert.ok(descriptor, name);
      assert.equal(descriptor.enumerable, false, name);
      assert.equal(descriptor.writable, false, name);
      assert.equal(descriptor.configurable, false, name);
      const before = api[name];
      p.run(`'use strict'; try { host_api_global.${name} = {}; } catch (e) {}
             try { delete host_api_global.${name}; } catch (e) {}`);
      assert.equal(api[name], before, name);
    }
    p.run('try { window.host_api_global = null; } catch (e) {}');
    assert.equal(p.win.host_api_global, api);
    // Run again (a second injection) the scripts keep the first objects and raise nothing.
    const first =
        Object.fromEntries(Object.keys(namespaceScripts).map((name) => [name, api[name]]));
    assert.doesNotThrow(() => allScripts(p));
    assert.equal(p.win.host_api_global, api);
    for (const name of Object.keys(namespaceScripts)) {
      assert.equal(api[name], first[name], name);
    }
  });

  test('a call settles with the plain value the host answered, a rejection included', async () => {
    const answers = {
      'plugin:app|version': { ok: true, value: '2.1.3' },
      'plugin:window|set_title': {
        ok: false,
        value: 'Command plugin:window|set_title not allowed by ACL',
      },
      native_auth_status:
          { ok: true, value: { authenticated: false, email: null, expires_at: null } },
    };
    const p = page({ answer: (cmd) => answers[cmd] });
    allScripts(p);
    const invoke = p.win.host_api_global.core.invoke;
    assert.equal(await invoke('plugin:app|version'), '2.1.3');
    assert.deepEqual(plain(await invoke('native_auth_status')), answers.native_auth_status.value);
    await assert.rejects(invoke('plugin:window|set_title', { title: 'x' }), (error) => {
      assert.equal(error, 'Command plugin:window|set_title not allowed by ACL');
      return true;
    });
    assert.deepEqual(p.calls[2], { cmd: 'plugin:window|set_title', args: { title: 'x' } });
    // A call the host drops stays pending; an answer for an unknown call changes nothing.
    let settled = false;
    invoke('dropped').then(() => (settled = true), () => (settled = true));
    p.win.document.dispatchEvent(
        new CustomEvent('pelmora-bridge-answer', { detail: JSON.stringify({ id: 999, ok: true }) }),
    );
    await new Promise((resolve) => setTimeout(resolve, 10));
    assert.equal(settled, false);
  });

  test(
      'the window label is fixed for the page, and the web view answers in physical pixels',
      async () => {
        const answers = {
          'plugin:webview|webview_size': { ok: true, value: { width: 1040, height: 1520 } },
          'plugin:webview|webview_position': { ok: true, value: { x: 0, y: 54 } },
          'plugin:window|inner_size': { ok: true, value: { width: 1040, height: 1520 } },
        };
        const p = page({ answer: (cmd) => answers[cmd] });
        p.run(labelScript('upload-settings'));
        allScripts(p);
        p.run(`'use strict'; try { window.__PELMORA_WINDOW_LABEL = 'main'; } catch (e) {}
           try { delete window.__PELMORA_WINDOW_LABEL; } catch (e) {}`);
        const api = p.win.host_api_global;
        const webview = api.webview.getCurrentWebview();
        assert.equal(webview.label, 'upload-settings');
        assert.equal(api.window.getCurrentWindow().label, 'upload-settings');
        const size = await webview.size();
        assert.deepEqual(plain(size), { type: 'Physical', width: 1040, height: 1520 });
        assert.deepEqual(plain(size.toLogical(2)), { type: 'Logical', width: 520, height: 760 });
        const position = await webview.position();
        assert.deepEqual(plain(position), { type: 'Physical', x: 0, y: 54 });
        assert.deepEqual(plain(position.toLogical(2)), { type: 'Logical', x: 0, y: 27 });
        // The current window's own commands name no label: the host answers for the caller's
        // window.
        await api.window.getCurrentWindow().innerSize();
        assert.deepEqual(
            p.calls.map((c) => [c.cmd, c.args]),
            [
              ['plugin:webview|webview_size', {}],
              ['plugin:webview|webview_position', {}],
              ['plugin:window|inner_size', {}],
            ],
        );
      });

  test('namespaces call the facility commands the host checks', async () => {
    const p = page();
    allScripts(p);
    const api = p.win.host_api_global;
    await api.opener.openUrl('https://pelmora.test/');
    await api.deepLink.getCurrent();
    await api.notification.sendNotification({ title: 't', body: 'b' });
    await api.log.info('hello');
    await api.app.getVersion();
    assert.deepEqual(
        p.calls.map((c) => [c.cmd, c.args]),
        [
          ['plugin:opener|open_url', { url: 'https://pelmora.test/' }],
          ['plugin:deep-link|get_current', {}],
          ['plugin:notification|notify', { options: { title: 't', body: 'b' } }],
          ['plugin:log|log', { level: 3, message: 'hello' }],
          ['plugin:app|version', {}],
        ],
    );
  });

  test('events reach the listener that asked for them, and unlisten tells the host', async () => {
    let nextId = 40;
    const p = page({
      answer: (cmd) => ({ ok: true, value: cmd === 'plugin:event|listen' ? nextId++ : null }),
    });
    allScripts(p);
    const seen = [];
    const stop = await p.win.host_api_global.event.listen('upload-confirmed', (e) => seen.push(e));
    const handler = p.calls[0].args.handler;
    assert.equal(p.calls[0].args.event, 'upload-confirmed');
    const deliver = (message) => p.win.document.dispatchEvent(
        new CustomEvent('pelmora-bridge-event', { detail: JSON.stringify(message) }),
    );
    deliver({ event: 'upload-confirmed', id: 40, handler, payload: { zip: true } });
    deliver({ event: 'upload-confirmed', id: 41, handler: handler + 1, payload: 'not mine' });
    assert.deepEqual(plain(seen), [{ event: 'upload-confirmed', id: 40, payload: { zip: true } }]);
    await stop();
    assert.deepEqual(p.calls[1], {
      cmd: 'plugin:event|unlisten',
      args: { event: 'upload-confirmed', eventId: 40 },
    });
    deliver({ event: 'upload-confirmed', id: 40, handler, payload: 'late' });
    assert.equal(seen.length, 1);
  });
});

describe('link handling', () => {
  // Clicks a link built from `link` with `click` settings; returns the page's opener calls and
  // whether the click's default action was prevented.
  function click({ href = `${localOrigin}/index.html`, link = {}, event = {} } = {}) {
    const p = page({ href });
    allScripts(p);
    p.run(linkScript);
    const anchor = {
      nodeType: 1,
      tagName: 'A',
      href: 'https://pelmora.test/s/1',
      target: '_blank',
      parentNode: null,
      ...link,
    };
    const clickEvent = new Event('click', { cancelable: true });
    Object.assign(
        clickEvent, { button: 0, metaKey: false, altKey: false, ctrlKey: false, shiftKey: false });
    Object.defineProperty(clickEvent, 'target', { value: anchor });
    for (const [key, value] of Object.entries(event)) {
      Object.defineProperty(clickEvent, key, { value });
    }
    if (event.prevented) {
      clickEvent.preventDefault();
    }
    p.win.dispatchEvent(clickEvent);
    return {
      opened: p.calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url),
      prevented: clickEvent.defaultPrevented,
    };
  }

  const cases = [
    ['a _blank https link on a local page', {}, ['https://pelmora.test/s/1']],
    [
      'a mailto link opened with Ctrl',
      { link: { href: 'mailto:a@pelmora.test', target: '' }, event: { ctrlKey: true } },
      ['mailto:a@pelmora.test']
    ],
    [
      'a tel link opened with Shift',
      { link: { href: 'tel:1', target: '' }, event: { shiftKey: true } }, ['tel:1']
    ],
    ['a plain click on a same-window link', { link: { target: '' } }, []],
    ['a remote page', { href: 'https://pelmora.test/app' }, []],
    ['a file link', { link: { href: 'file:///etc/passwd' } }, []],
    ['a click the page already handled', { event: { prevented: true } }, []],
    ['the middle button', { event: { button: 1 } }, []],
    ['with Meta held', { event: { metaKey: true } }, []],
    ['with Alt held', { event: { altKey: true } }, []],
  ];
  for (const [name, settings, expected] of cases) {
    test(name, () => {
      const outcome = click(settings);
      assert.deepEqual(outcome.opened, expected);
      if (!settings.event?.prevented) {
        assert.equal(outcome.prevented, expected.length > 0);
      }
    });
  }
});
