// The directory in the browser: xterm.js fitted to the window and joined to the host's
// websocket. Keystrokes go out as binary messages, the window size as a text message
// {"cols":N,"rows":M}; what the host sends is written to the terminal as it comes.
'use strict';

(() => {
  const about = document.getElementById('about');
  const term = new Terminal({
    convertEol: true,
    cursorBlink: true,
    fontFamily: 'monospace',
    fontSize: 15,
    scrollback: 2000,
  });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(document.getElementById('terminal'));
  fit.fit();

  // The websocket beside the page, so it works the same behind a proxy at any path.
  const url = new URL('ws', window.location.href);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  const socket = new WebSocket(url.href);
  socket.binaryType = 'arraybuffer';
  const encoder = new TextEncoder();

  const open = () => socket.readyState === WebSocket.OPEN;
  const sendSize = () => {
    if (open()) socket.send(JSON.stringify({ cols: term.cols, rows: term.rows }));
  };

  socket.addEventListener('open', () => {
    sendSize();
    term.focus();
  });
  socket.addEventListener('message', (event) => {
    if (event.data instanceof ArrayBuffer) {
      term.write(new Uint8Array(event.data));
    } else {
      term.write(event.data);
    }
  });
  socket.addEventListener('close', () => {
    term.options.disableStdin = true;
    term.options.cursorBlink = false;
    about.classList.add('closed');
    about.textContent = 'Disconnected. ' + about.textContent;
  });

  term.onData((data) => {
    if (open()) socket.send(encoder.encode(data));
  });
  // Mouse reports of the oldest kind are bytes, not text.
  term.onBinary((data) => {
    if (open()) socket.send(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff));
  });
  term.onResize(sendSize);
  window.addEventListener('resize', () => fit.fit());
})();
