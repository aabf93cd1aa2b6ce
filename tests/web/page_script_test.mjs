// The page's script in node with a stand-in terminal, fit addon, websocket and document: the
// websocket it opens, the size messages, keystrokes as UTF-8 bytes, output written, the close.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../../web/qorzl.js', import.meta.url), 'utf8');

function load(href) {
  const made = { terms: [], sockets: [], fits: [] };
  class Terminal {
    constructor(options) {
      this.options = { ...options };
      this.cols = 80;
      this.rows = 24;
      this.written = [];
      this.on = {};
      made.terms.push(this);
    }
    loadAddon(addon) { addon.activate(this); }
    open(element) { this.element = element; }
    focus() { this.focused = true; }
    write(data) { this.written.push(data); }
    onData(f) { this.on.data = f; }
    onBinary(f) { this.on.binary = f; }
    onResize(f) { this.on.resize = f; }
  }
  class FitAddon {
    constructor() { this.fitted = 0; made.fits.push(this); }
    activate(term) { this.term = term; }
    fit() { this.fitted += 1; }
  }
  class WebSocket {
    static OPEN = 1;
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      this.listeners = {};
      made.sockets.push(this);
    }
    addEventListener(type, f) { (this.listeners[type] ||= []).push(f); }
    send(data) { this.sent.push(data); }
    fire(type, event = {}) {
      if (type === 'open') this.readyState = WebSocket.OPEN;
      if (type === 'close') this.readyState = 3;
      for (const f of this.listeners[type] || []) f(event);
    }
  }
  const names = new Set();
  const elements = {
    terminal: { id: 'terminal' },
    about: { textContent: 'qorzl on dir.example', classList: { add: (n) => names.add(n) } },
  };
  const onWindow = {};
  vm.runInNewContext(source, {
    Terminal, FitAddon: { FitAddon }, WebSocket, TextEncoder, URL, Uint8Array, ArrayBuffer, JSON,
    document: { getElementById: (id) => elements[id] },
    window: { location: { href }, addEventListener: (type, f) => { onWindow[type] = f; } },
  });
  return {
    term: made.terms[0], socket: made.sockets[0], fit: made.fits[0], elements, names, onWindow,
  };
}

const bytes = (data) => [...data];

test('the websocket beside the page, ws or wss as the page came', () => {
  for (const [href, url] of [
    ['http://127.0.0.1:8080/', 'ws://127.0.0.1:8080/ws'],
    ['http://127.0.0.1:8080/index.html?x=1', 'ws://127.0.0.1:8080/ws'],
    ['https://dir.example/qorzl/', 'wss://dir.example/qorzl/ws'],
  ]) {
    const page = load(href);
    assert.equal(page.socket.url, url, href);
    assert.equal(page.socket.binaryType, 'arraybuffer');
  }
});

test('the terminal fills its element and follows the window', () => {
  const page = load('http://h/');
  assert.equal(page.term.element.id, 'terminal');
  assert.equal(page.fit.term, page.term);
  assert.equal(page.fit.fitted, 1);
  assert.equal(page.term.options.convertEol, true);
  page.onWindow.resize();
  assert.equal(page.fit.fitted, 2);
});

test('the size goes out once open and after every resize', () => {
  const page = load('http://h/');
  page.term.on.resize({ cols: 90, rows: 30 });
  page.term.on.data('x');
  assert.deepEqual(page.socket.sent, []);
  page.socket.fire('open');
  assert.deepEqual(page.socket.sent, ['{"cols":80,"rows":24}']);
  assert.equal(page.term.focused, true);
  page.term.cols = 132;
  page.term.rows = 43;
  page.term.on.resize({ cols: 132, rows: 43 });
  assert.deepEqual(page.socket.sent.at(-1), '{"cols":132,"rows":43}');
});

test('keystrokes go out as UTF-8 bytes, binary input as its bytes', () => {
  const page = load('http://h/');
  page.socket.fire('open');
  page.socket.sent.length = 0;
  page.term.on.data('\u00e9\r');
  page.term.on.binary('\x1b[M\x80');
  assert.equal(page.socket.sent.length, 2);
  assert.ok(page.socket.sent.every((m) => m instanceof Uint8Array));
  assert.deepEqual(bytes(page.socket.sent[0]), [0xc3, 0xa9, 0x0d]);
  assert.deepEqual(bytes(page.socket.sent[1]), [0x1b, 0x5b, 0x4d, 0x80]);
});

test('what the host sends is written as it came', () => {
  const page = load('http://h/');
  page.socket.fire('open');
  page.socket.fire('message', { data: new Uint8Array([0x4e, 0xc3, 0xa9]).buffer });
  page.socket.fire('message', { data: 'text' });
  assert.deepEqual(bytes(page.term.written[0]), [0x4e, 0xc3, 0xa9]);
  assert.equal(page.term.written[1], 'text');
});

test('a closed websocket stops the input and says so', () => {
  const page = load('http://h/');
  page.socket.fire('open');
  page.socket.fire('close');
  assert.equal(page.term.options.disableStdin, true);
  assert.ok(page.names.has('closed'));
  assert.match(page.elements.about.textContent, /^Disconnected\. qorzl on dir\.example$/);
  const before = page.socket.sent.length;
  page.term.on.data('x');
  assert.equal(page.socket.sent.length, before);
});
