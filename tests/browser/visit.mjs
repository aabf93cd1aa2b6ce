// A visit to the directory's page in a real browser: Debian's chromium, headless, driven by
// playwright-core, with no network beyond loopback. It logs in as Sysop, selects the category
// Plumbers, lists it, adds the entry "Pipe Dreams" and leaves, each step waiting on the text
// in xterm's buffer; it saves a screenshot of the category's menu as OUTDIR/web-menu.png and
// checks the menu in the rendered rows. Exits 0 when every step went as expected.
//
// usage: node visit.mjs PORT PASSWORD OUTDIR
//
// The server's messages begin with "@N@" (N the message's number), so steps wait for
// messages by number. QORZL_CHROMIUM names another chromium than /usr/bin/chromium.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { chromium } from 'playwright-core';

const [port, password, outdir] = process.argv.slice(2);
if (!port || !password || !outdir) {
  console.error('usage: node visit.mjs PORT PASSWORD OUTDIR');
  process.exit(2);
}
const origin = `http://127.0.0.1:${port}`;
const kStep = 20_000;  // ms a step may take; generous, for two busy cores
const kWhole = 50_000;  // the whole visit, start-up of the browser included

// Keeps hold of the page's Terminal as xterm.js publishes it, so its buffer can be read
// (scrollback included, which the rendered rows are not), by qorzlBufferText(): the whole
// buffer as text, wrapped rows joined; "" before the terminal is made. It runs before the
// page's scripts, outside the page's Content-Security-Policy.
function keepTerminal() {
  globalThis.qorzlBufferText = () => {
    const term = globalThis.qorzlTerminal;
    if (!term) return '';
    const buffer = term.buffer.active;
    let text = '';
    for (let i = 0; i < buffer.length; i++) {
      const line = buffer.getLine(i);
      if (i > 0 && !line.isWrapped) text += '\n';
      text += line.translateToString(true);
    }
    return text;
  };
  let wrapped;
  Object.defineProperty(globalThis, 'Terminal', {
    configurable: true,
    get: () => wrapped,
    set: (Real) => {
      wrapped = class extends Real {
        constructor(...args) {
          super(...args);
          globalThis.qorzlTerminal = this;
        }
      };
    },
  });
}

let browser;
let page;
let cursor = 0;  // in the buffer's text: where the last awaited text ended

// Waits until needle appears after the last match, as the C++ tests' clients do.
async function expect(needle) {
  const handle = await page
    .waitForFunction(
      ([n, from]) => {
        const at = globalThis.qorzlBufferText().indexOf(n, from);
        return at < 0 ? false : at + n.length;
      },
      [needle, cursor],
      { timeout: kStep, polling: 'raf' },
    )
    .catch(async (e) => {
      const text = await page.evaluate(() => globalThis.qorzlBufferText());
      throw new Error(`waiting for ${JSON.stringify(needle)}: ${e.message}\n` +
                      `after the last match:\n${text.slice(cursor).trimEnd()}`);
    });
  const end = await handle.jsonValue();
  const got = (await page.evaluate(() => globalThis.qorzlBufferText())).slice(cursor, end);
  cursor = end;
  return got;
}

// Types a line as a person does, Enter included, and waits for message n.
async function say(line, n) {
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
  return expect(`@${n}@`);
}

function check(ok, what, shown) {
  if (!ok) throw new Error(`${what}; shown:\n${shown}`);
}

async function visit() {
  browser = await chromium.launch({
    executablePath: process.env.QORZL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',  // the tests run as root
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      '--no-proxy-server',
    ],
  });
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  // Nothing but the host is fetched, whatever the page asked for.
  await context.route('**/*', (route) =>
    new URL(route.request().url()).hostname === '127.0.0.1' ? route.continue() : route.abort());
  await context.addInitScript(keepTerminal);
  page = await context.newPage();
  const failures = [];
  page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
  // A failed load is told by its response (the browser's own favicon request is no fault).
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) {
      failures.push(`console: ${m.text()}`);
    }
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && new URL(r.url()).pathname !== '/favicon.ico') {
      failures.push(`${r.status()} for ${r.url()}`);
    }
  });

  await page.goto(`${origin}/`);
  await page.locator('.xterm-rows').waitFor();
  const about = await page.locator('#about').textContent();
  check(about.includes(`telnet 127.0.0.1:`), 'the line under the terminal names no telnet address', about);

  await expect('Name');
  await expect(': ');
  await page.keyboard.type('Sysop');
  await page.keyboard.press('Enter');
  await expect('Password: ');
  await page.keyboard.type(password);
  await page.keyboard.press('Enter');
  await expect('@11@');

  await say('s', 39);
  const menu = await say('plumbers', 42);
  check(menu.includes('@40@') && menu.includes('moderator: Moderator'), 'no category menu', menu);
  // The menu as drawn: the rendered rows, and a picture of them. xterm.js draws at its next
  // animation frame, after the buffer holds the text, so the rows are waited for too.
  const drawn = await page
    .waitForFunction(
      (needles) => {
        const rows = document.querySelector('.xterm-rows');
        return rows !== null && needles.every((n) => rows.innerText.includes(n));
      },
      ['@40@', 'Plumbers'],
      { timeout: kStep, polling: 'raf' },
    )
    .then(() => true, () => false);
  const rows = await page.locator('.xterm-rows').innerText();
  check(drawn, 'the menu is not on the screen', rows);
  mkdirSync(outdir, { recursive: true });
  await page.screenshot({ path: join(outdir, 'web-menu.png') });

  const list = await say('l', 42);
  check(list.includes('@45@') && list.indexOf("Joe's Pipes") >= 0 &&
        list.indexOf("Joe's Pipes") < list.indexOf('Drain Masters'), 'the list is not whole', list);

  await say('a', 52);
  await say('Pipe Dreams', 53);
  await say('555-0199', 54);
  await say('by the hour', 55);
  const confirmed = await say('yes', 57);
  check(confirmed.includes('@56@'), 'the entry was not added', confirmed);
  await say('no', 42);

  await say('x', 11);
  await page.keyboard.type('x');
  await page.keyboard.press('Enter');
  // The host closes the websocket; the page says so under the terminal.
  await page.locator('#about.closed').waitFor({ timeout: kStep });
  check(failures.length === 0, 'the page reported errors', failures.join('\n'));
}

const bound = setTimeout(() => {
  console.error(`the visit took longer than ${kWhole} ms`);
  process.exit(1);
}, kWhole);
try {
  await visit();
  console.log('visit done');
} catch (e) {
  console.error(e.message);
  process.exitCode = 1;
} finally {
  clearTimeout(bound);
  if (browser) await browser.close();
}
