#!/usr/bin/env node
// End-to-end run of the web UI: a real tarnwicket-server (mock sources, private data directories, a free
// port) serving web/dist, driven through headless Chromium with playwright-core.
//
//   node web/e2e/run.mjs [path/to/tarnwicket-server]
//
// The server comes from the first argument or TARNWICKET_SERVER. Screenshots of every screen, wide and
// narrow, go to TARNWICKET_SCREENSHOT_DIR (default build/web-screenshots at the top of the checkout),
// with figures.json beside them (first-load size, time to draw a 500-item timeline).
//
// Exit codes: 0 all scenarios passed; 1 a scenario failed; 77 nothing failed but something was skipped
// (no Chromium, or an endpoint the scenario needs is missing on this server), each skip with its reason.

import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const WEB_DIR = path.resolve(HERE, '..');
const REPO = path.resolve(WEB_DIR, '..');
const DIST = path.resolve(process.env.TARNWICKET_FRONTEND_DIST_UNDER_TEST || path.join(WEB_DIR, 'dist'));
const SHOTS = path.resolve(process.env.TARNWICKET_SCREENSHOT_DIR || path.join(REPO, 'build', 'web-screenshots'));
const CHROMIUM = process.env.TARNWICKET_E2E_CHROMIUM || '/usr/bin/chromium';
const SERVER_ARG = process.argv[2] || process.env.TARNWICKET_SERVER || '';
const SERVER = SERVER_ARG ? path.resolve(SERVER_ARG) : '';

// Chromium must never look up or reach any host but loopback.
const NO_OUTSIDE_ARGS = [
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-default-apps',
  '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1',
];

const PLATFORM_FLAGS = ['BILIBILI', 'XIAOHONGSHU', 'DOUYIN', 'KUAISHOU', 'WEIBO', 'ZHIHU', 'XIAOYUZHOU', 'YOUTUBE', 'TIKTOK', 'CCTV'];

// Mock fetches give this many items per account, so one subscription fills a 500-item timeline.
const PAGE_SIZE = 500;
const WIDE = { width: 1280, height: 800 };
const NARROW = { width: 390, height: 844 };

const log = (...a) => console.log(...a);

class Skip extends Error {}
const skip = (reason) => {
  throw new Skip(reason);
};

function fail(msg) {
  throw new Error(msg);
}

function eq(actual, expected, what) {
  if (actual !== expected) fail(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

// ---------- local peers ----------

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Stands in for the placeholder-image host (mock covers) and the example host (mock items' own pages),
// so covers draw and "open original" lands somewhere on this machine.
async function startFixtureSite() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const seed = url.pathname.match(/^\/seed\/([^/]+)\//);
    if (seed) {
      const h = createHash('md5').update(seed[1]).digest();
      const hue = h[0] * 1.4;
      const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="360" height="240" viewBox="0 0 360 240">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="hsl(${hue},70%,62%)"/>
<stop offset="1" stop-color="hsl(${(hue + 60) % 360},70%,42%)"/></linearGradient></defs>
<rect width="360" height="240" fill="url(#g)"/><circle cx="180" cy="120" r="34" fill="rgba(255,255,255,.85)"/>
<path d="M170 102 L198 120 L170 138 Z" fill="hsl(${hue},60%,40%)"/></svg>`;
      res.writeHead(200, { 'Content-Type': 'image/svg+xml', 'Cache-Control': 'max-age=3600' });
      res.end(svg);
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><meta charset="utf-8"><title>原文 ${url.pathname}</title><h1>原文页面</h1><p>${url.pathname}</p>`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// Stands in for the cloud service: the calls the client makes, with a record of each (path and the
// bearer token it carried).
const CLOUD_TOKEN = 'tok-e2e-7f3a9c';
const PAIRED_TOKEN = 'tok-e2e-paired-51d2';
async function startFakeCloud() {
  const calls = [];
  // The pairing page's confirmation, as the user would give it in the browser.
  const pairing = { code: 'E2E-4821', confirmed: false };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      calls.push({ method: req.method, path: url.pathname, auth: req.headers.authorization ?? '', body });
      const send = (status, obj) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(obj));
      };
      const authed = [CLOUD_TOKEN, PAIRED_TOKEN].some((t) => req.headers.authorization === `Bearer ${t}`);
      const origin = `http://127.0.0.1:${server.address().port}`;
      if (url.pathname === '/api/health') return send(200, { ok: true });
      if (req.method === 'POST' && url.pathname === '/api/auth/device-link/init')
        return send(200, { code: pairing.code, pair_url: `${origin}/pair?code=${pairing.code}` });
      if (req.method === 'GET' && url.pathname === '/api/auth/device-link/poll') {
        if (url.searchParams.get('code') !== pairing.code) return send(200, { status: 'expired' });
        return send(200, pairing.confirmed ? { status: 'confirmed', token: PAIRED_TOKEN } : { status: 'pending' });
      }
      if (!authed) return send(401, { detail: 'unauthorized' });
      switch (`${req.method} ${url.pathname}`) {
        case 'GET /api/client/me':
          return send(200, {
            email: 'e2e@example.test',
            plan: 'pro',
            effective_plan: 'pro',
            max_sources: 100,
            warnings: ['订阅数接近套餐上限（95 / 100）'],
          });
        case 'POST /api/client/heartbeat':
          return send(200, { latest_client_version: '9.9.9', min_client_version: '0.0.1', download_url: `${origin}/download` });
        case 'GET /api/client/credits':
          return send(200, { balance_cny: 12.5, total_contributed_cny: 20, total_redeemed_cny: 7.5, rate_per_min: 0.045 });
        case 'POST /api/client/report-content': {
          let n = 0;
          try {
            n = JSON.parse(body).items.length;
          } catch {
            return send(400, { detail: 'bad body' });
          }
          return send(200, { created: n, updated: 0, skipped: 0 });
        }
        case 'POST /api/client/articles/mark-read':
          return send(200, { ok: true });
        default:
          return send(404, { detail: 'Not Found' });
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, calls, pairing, origin: `http://127.0.0.1:${server.address().port}` };
}

async function startServer(fixtureOrigin, { env: extraEnv = {}, settings = null, hostMap = {} } = {}) {
  const root = mkdtempSync(path.join(os.tmpdir(), 'tarnwicket-web-e2e-'));
  if (settings) {
    mkdirSync(path.join(root, 'config'), { recursive: true });
    writeFileSync(path.join(root, 'config', 'settings.json'), JSON.stringify(settings), { mode: 0o600 });
  }
  const port = await freePort();
  // Keep-awake runs systemd-inhibit; the servers get a stand-in of it, so no run touches this machine's
  // power settings. It holds like the real one and lists itself while it holds.
  const bin = path.join(root, 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(
    path.join(bin, 'systemd-inhibit'),
    `#!/bin/sh
if [ "$1" = "--list" ]; then
  echo "WHO          UID  USER PID   COMM  WHAT       WHY                               MODE"
  if [ -e "${root}/inhibit.pid" ] && kill -0 "$(cat "${root}/inhibit.pid")" 2>/dev/null; then
    echo "tarnwicket   0    root $(cat "${root}/inhibit.pid") sleep idle:sleep Fetch/ASR/transcript tasks running block"
  fi
  exit 0
fi
echo $$ > "${root}/inhibit.pid"
# Holds while its server lives; ends with it even when the server is killed outright.
parent=$PPID
sleep 100000 &
held=$!
trap 'kill "$held" 2>/dev/null; exit 0' TERM INT HUP
while kill -0 "$held" 2>/dev/null && [ "$(cut -d' ' -f4 /proc/$$/stat)" = "$parent" ]; do sleep 0.5; done
kill "$held" 2>/dev/null
`,
    { mode: 0o755 },
  );
  // Pages the server opens "in the user's browser" are only written down: no browser starts.
  writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> "${root}/opened.txt"\n`, { mode: 0o755 });
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (k.endsWith('_USE_REAL') || k.startsWith('TARNWICKET_')) delete env[k];
  Object.assign(env, {
    HOST: '127.0.0.1',
    PORT: String(port),
    TARNWICKET_DATA_DIR: path.join(root, 'data'),
    TARNWICKET_CONFIG_DIR: path.join(root, 'config'),
    TARNWICKET_CACHE_DIR: path.join(root, 'cache'),
    TARNWICKET_LOG_DIR: path.join(root, 'logs'),
    TARNWICKET_TEMP_DIR: path.join(root, 'cache', 'tmp'),
    TARNWICKET_CHROME_CACHE_DIR: path.join(root, 'cache', 'chrome'),
    TARNWICKET_FRONTEND_DIST: DIST,
    XDG_CONFIG_HOME: path.join(root, 'xdg'),
    PATH: `${bin}:${process.env.PATH}`,
    TARNWICKET_BROWSER_EXTRA_ARGS: JSON.stringify(NO_OUTSIDE_ARGS),
    TARNWICKET_PAUSE_SCALE: '0.05',
    TARNWICKET_HOST_MAP: JSON.stringify({ 'mock.placeholder_image': fixtureOrigin, 'mock.example': fixtureOrigin, ...hostMap }),
    FETCH_PAGE_SIZE: String(PAGE_SIZE),
    // Slow enough that a run over 30 accounts can be watched counting up.
    TARNWICKET_TEST_MOCK_FETCH_DELAY_MS: '250',
    LOG_LEVEL: 'INFO',
  });
  delete env.DATABASE_URL;
  for (const p of PLATFORM_FLAGS) env[`${p}_USE_REAL`] = '0';
  Object.assign(env, extraEnv);

  const child = spawn(SERVER, [], { env, cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
  // An interrupted run (Ctrl+C, ctest's time limit) must not leave the server behind.
  for (const sig of ['SIGINT', 'SIGTERM'])
    process.once(sig, () => {
      child.kill('SIGTERM');
      rmSync(root, { recursive: true, force: true });
      process.exit(1);
    });
  let output = '';
  child.on('error', (e) => (output += `spawn failed: ${e.message}\n`));
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((r) => child.once('exit', (code, sig) => r({ code, sig })));
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30000;
  for (;;) {
    if (child.exitCode !== null) fail(`tarnwicket-server exited at start (${child.exitCode}):\n${output}`);
    try {
      const r = await fetch(`${base}/api/health`);
      if (r.ok) break;
    } catch {
      /* not listening yet */
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      fail(`tarnwicket-server did not answer /api/health within 30 s:\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    base,
    root,
    output: () => output,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 10000);
        await exited;
        clearTimeout(t);
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// ---------- figures ----------

function firstLoadSize() {
  const html = readFileSync(path.join(DIST, 'index.html'), 'utf8');
  const files = [{ name: 'index.html', bytes: Buffer.from(html) }];
  for (const m of html.matchAll(/(?:src|href)="(\/assets\/[^"]+\.(?:js|css))"/g))
    files.push({ name: m[1], bytes: readFileSync(path.join(DIST, m[1])) });
  const rows = files.map((f) => ({ name: f.name, raw: f.bytes.length, gzip: gzipSync(f.bytes, { level: 9 }).length }));
  return { files: rows, gzip_total: rows.reduce((a, r) => a + r.gzip, 0), raw_total: rows.reduce((a, r) => a + r.raw, 0) };
}

// ---------- the run ----------

async function main() {
  if (!SERVER || !existsSync(SERVER)) {
    console.error(`tarnwicket-server not found (argument or TARNWICKET_SERVER): '${SERVER}'`);
    process.exit(1);
  }
  if (!existsSync(path.join(DIST, 'index.html'))) {
    console.error(`${DIST}/index.html is missing: build the UI first (npm run build, or the 'web' CMake target)`);
    process.exit(1);
  }
  if (!existsSync(CHROMIUM)) {
    log(`SKIP all: no Chromium at ${CHROMIUM}`);
    process.exit(77);
  }
  const { chromium } = await import('playwright-core');
  mkdirSync(SHOTS, { recursive: true });

  const figures = { first_load: firstLoadSize() };
  log(`first load: ${figures.first_load.gzip_total} bytes gzip (${figures.first_load.raw_total} raw)`);
  if (figures.first_load.gzip_total >= 200 * 1024) fail(`first load is ${figures.first_load.gzip_total} bytes compressed, over 200 KB`);

  const fixture = await startFixtureSite();
  const srv = await startServer(fixture.origin);
  log(`server at ${srv.base} (data in ${srv.root})`);
  const args = [...NO_OUTSIDE_ARGS];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  const context = await browser.newContext({ viewport: WIDE, locale: 'zh-CN', colorScheme: 'light' });
  context.setDefaultTimeout(15000);
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));

  const results = [];
  const passed = new Set();
  const api = async (method, p, body) => {
    const r = await fetch(srv.base + p, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return { status: r.status, json, text };
  };
  // A scenario that needs an endpoint the server does not have yet is skipped, naming it.
  const requireEndpoint = async (method, p, body) => {
    const r = await api(method, p, body);
    if (r.status === 404 && r.json?.detail === 'Not Found') skip(`endpoint ${method} ${p.split('?')[0]} is missing on this server`);
    return r;
  };
  const go = async (p) => {
    await page.goto(srv.base + p);
    await page.locator('.topbar').waitFor();
  };

  async function scenario(name, deps, fn) {
    const missing = deps.filter((d) => !passed.has(d));
    if (missing.length) {
      results.push({ name, status: 'skip', reason: `needs: ${missing.join(', ')}` });
      log(`SKIP ${name} — needs: ${missing.join(', ')}`);
      return;
    }
    const t0 = Date.now();
    try {
      await fn();
      passed.add(name);
      results.push({ name, status: 'pass' });
      log(`PASS ${name} (${Date.now() - t0} ms)`);
    } catch (e) {
      if (e instanceof Skip) {
        results.push({ name, status: 'skip', reason: e.message });
        log(`SKIP ${name} — ${e.message}`);
        return;
      }
      results.push({ name, status: 'fail', reason: e.stack || String(e) });
      log(`FAIL ${name}\n  ${String(e.stack || e).split('\n').join('\n  ')}`);
      await page.screenshot({ path: path.join(SHOTS, `FAILED-${name.replace(/[^a-z0-9]+/gi, '-')}.png`), fullPage: true }).catch(() => {});
    }
  }

  const ADDRESS = 'https://space.bilibili.com/12345';
  const titleOf = (i) => `[bilibili] 12345 模拟内容 #${i}`;
  // The row whose title is exactly item #i of the first account (a plain text match of #1 would also
  // take #10 to #19, and other accounts' items).
  const row = (i, extra = '') =>
    page.locator(`.row${extra}`).filter({ has: page.locator('.row-title', { hasText: new RegExp(`12345 模拟内容 #${i}$`) }) });

  try {
    await scenario('ui loads in Chinese', [], async () => {
      await go('/');
      eq(await page.locator('html').getAttribute('lang'), 'zh-CN', 'document language');
      const nav = await page.locator('.nav .nav-link').allTextContents();
      eq(nav.join(','), '时间线,搜索,订阅,抓取,登录,云端,设置', 'navigation');
      // The theme button cycles system → light → dark → system; a chosen theme survives a reload.
      const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      const themeIs = (want, what) =>
        page
          .waitForFunction((w) => (document.documentElement.dataset.theme ?? null) === w, want, { timeout: 5000 })
          .catch(async () => fail(`${what}: expected ${want}, got ${await page.locator('html').getAttribute('data-theme')}`));
      const toggle = page.locator('.theme-toggle');
      const systemBg = await bg();
      await toggle.click();
      await themeIs('light', 'theme after one click');
      await toggle.click();
      await themeIs('dark', 'theme after two clicks');
      const darkBg = await bg();
      if (darkBg === systemBg) fail(`dark theme did not change the background (${darkBg})`);
      await page.reload();
      await themeIs('dark', 'theme after a reload');
      await toggle.click();
      await themeIs(null, 'back to the system theme');
      eq(await bg(), systemBg, 'background back to the system theme');
      // A client-side route survives a reload because the server answers it with index.html.
      await go('/settings');
      eq(await page.locator('.nav-link.active').textContent(), '设置', 'active tab after loading /settings');
    });

    await scenario('unknown address shows the 400 message', ['ui loads in Chinese'], async () => {
      await requireEndpoint('GET', '/api/creators');
      await go('/subscriptions');
      eq(await page.locator('h1').allTextContents().then((t) => t.join('|')), '订阅', 'one h1 on the screen');
      eq(await page.locator('.nav-link[aria-current=page]').textContent(), '订阅', 'navigation marks the current page');
      // With nothing followed yet the add form is open by itself.
      await page.locator('.add-url input[name=url]').fill('https://example.org/x');
      await page.locator('.add-url button[type=submit]').click();
      const err = page.locator('.add-url .error-box');
      await err.waitFor();
      const text = await err.locator('.error-detail').textContent();
      const direct = await api('POST', '/api/accounts/add_by_url', { url: 'https://example.org/x' });
      eq(direct.status, 400, 'status of the unknown address');
      eq(text, direct.json.detail, 'a server detail already in Chinese is shown as is');
      if (!text.startsWith('无法识别这个 URL')) fail(`unexpected detail: ${text}`);
      eq((await api('GET', '/api/creators')).json.length, 0, 'creators after the failed add');
    });

    await scenario('add a subscription by address', ['ui loads in Chinese'], async () => {
      await requireEndpoint('GET', '/api/creators');
      await go('/subscriptions');
      await page.locator('.add-url input[name=url]').fill(ADDRESS);
      await page.locator('.add-url button[type=submit]').click();
      const ok = page.locator('.add-url .notice-ok');
      await ok.waitFor();
      const text = await ok.textContent();
      if (!text.includes('哔哩哔哩') || !text.includes('12345')) fail(`resolved platform and id not shown: ${text}`);
      const group = page.locator('.sub-group', { hasText: 'bilibili-12345' });
      await group.waitFor();
      const acc = group.locator('.sub-row');
      eq(await acc.count(), 1, 'accounts listed under the new creator');
      if (!(await acc.textContent()).includes('12345')) fail('account id missing from the list');
      // The same address again: the server keeps its own words, the user reads Chinese with a link to it.
      await page.locator('.add-url input[name=url]').fill(ADDRESS);
      await page.locator('.add-url button[type=submit]').click();
      const dup = page.locator('.add-url .error-box');
      await dup.waitFor();
      eq(await dup.locator('.error-detail').textContent(), '这个账号已经订阅过了：哔哩哔哩 12345。', 'duplicate subscription message');
      eq(await dup.locator('.error-raw code').textContent(), 'account already exists: bilibili/12345', 'server text kept, folded');
      eq(await dup.locator('.error-raw').getAttribute('open'), null, 'raw text folded away');
      await dup.getByRole('link', { name: '去订阅列表查看' }).click();
      await page.waitForFunction(() => location.search === '?q=12345');
      eq(await page.locator('input[aria-label=筛选订阅]').inputValue(), '12345', 'the link filters the list to the account');
      eq(await page.locator('.sub-row').count(), 1, 'rows under that filter');
    });

    await scenario('fetch the subscription', ['add a subscription by address'], async () => {
      await requireEndpoint('GET', '/api/fetch/status');
      await requireEndpoint('GET', '/api/fetch/logs?limit=1');
      await go('/subscriptions');
      const row = page.locator('.sub-row', { hasText: '12345' });
      await row.getByRole('button', { name: '抓取', exact: true }).click();
      await row.locator('.account-note').waitFor({ timeout: 60000 });
      const note = await row.locator('.account-note').textContent();
      if (!note.includes(`新增 ${PAGE_SIZE} 条`)) fail(`fetch result: ${note}`);
      await row.locator('.sub-unread', { hasText: String(PAGE_SIZE) }).waitFor();
      await go('/fetch');
      const recent = page.locator('#fetch-recent tbody tr').first();
      await recent.waitFor();
      const t = await recent.textContent();
      if (!t.includes('成功') || !t.includes(String(PAGE_SIZE))) fail(`recent fetch result row: ${t}`);
      await page.locator('#fetch-log tbody tr').first().waitFor();
      await page.getByRole('button', { name: '全部抓取' }).click();
      await page.locator('#fetch-run .notice-ok', { hasText: '抓取完成：1 个账号，新增 0 条' }).waitFor({ timeout: 60000 });
      // What the run came to stays after a page change inside the app.
      await page.locator('.nav-link', { hasText: '登录' }).click();
      await page.locator('.view.logins').waitFor();
      await page.locator('.nav-link', { hasText: '抓取' }).click();
      await page.locator('#fetch-run .notice-ok', { hasText: '抓取完成：1 个账号，新增 0 条' }).waitFor();
      await page.locator('#fetch-run .run-line', { hasText: '已完成 1 / 1' }).waitFor();
    });

    await scenario('add by platform and id, then delete with confirmation', ['fetch the subscription'], async () => {
      await requireEndpoint('GET', '/api/accounts');
      await go('/subscriptions');
      await page.getByRole('button', { name: '添加订阅' }).click();
      await page.locator('.add-more summary').click();
      const form = page.locator('.add-id');
      await form.locator('select[name=platform]').selectOption('youtube');
      await form.locator('input[name=platform_uid]').fill('e2e-channel');
      await form.locator('input[name=name]').fill('测试频道');
      await form.getByRole('button', { name: '添加账号' }).click();
      await form.locator('.notice-ok').waitFor();
      const group = page.locator('.sub-group', { hasText: '测试频道' });
      await group.waitFor();
      if (!(await group.locator('.sub-row').textContent()).includes('YouTube')) fail('platform badge of the new account');
      // Adding the same account again is refused and leaves no stray creator behind.
      const before = (await api('GET', '/api/creators')).json.length;
      await form.locator('select[name=platform]').selectOption('youtube');
      await form.locator('input[name=platform_uid]').fill('e2e-channel');
      await form.getByRole('button', { name: '添加账号' }).click();
      eq(await form.locator('.error-box .error-detail').textContent(), '这个账号已经订阅过了：YouTube e2e-channel。', 'duplicate account');
      eq((await api('GET', '/api/creators')).json.length, before, 'creators after the refused add');
      // Delete asks once in place; only the second click deletes.
      await group.getByRole('button', { name: '删除创作者' }).click();
      eq(await page.locator('.sub-group', { hasText: '测试频道' }).count(), 1, 'creator still there after the first click');
      await group.getByRole('button', { name: '确认删除全部账号和内容' }).click();
      await page.locator('.sub-group', { hasText: '测试频道' }).waitFor({ state: 'detached' });
      const left = (await api('GET', '/api/accounts')).json.filter((a) => a.platform_uid === 'e2e-channel');
      eq(left.length, 0, 'accounts left after deleting the creator');
    });

    await scenario('fetched items appear in the timeline', ['fetch the subscription'], async () => {
      await go('/');
      eq(await page.locator('h1').allTextContents().then((t) => t.join('|')), '时间线', 'one h1 on the screen');
      await page.locator('.row').first().waitFor();
      const first = row(1);
      await first.waitFor();
      eq(await page.locator('.row').first().getAttribute('data-index'), '0', 'newest item first');
      const meta = await first.locator('.row-meta').textContent();
      for (const want of ['B站', 'bilibili-12345']) if (!meta.includes(want)) fail(`row meta lacks ${want}: ${meta}`);
      eq(await first.locator('.cover-duration').textContent(), '1:00', 'length of the newest mock item (60 s)');
      eq(await first.locator('.chip').textContent(), '待转写', 'transcript state in words');
      const rel = await first.locator('time').textContent();
      if (!/刚刚|分钟前/.test(rel)) fail(`relative publish time: ${rel}`);
      // The cover comes from the stand-in image host and actually draws.
      await page.waitForFunction(() => {
        const img = document.querySelector('.row img');
        return img && img.complete && img.naturalWidth > 0;
      });
      const href = await first.locator('.row-title a').getAttribute('href');
      if (!href.startsWith(fixture.origin + '/bilibili/12345/')) fail(`original address: ${href}`);
      // Only rows near the window are in the page, although a whole page of the list is loaded.
      const drawn = await page.locator('.row').count();
      if (drawn >= 100 || drawn < 5) fail(`rows in the DOM with 100 loaded: ${drawn}`);
      // One tab stop per row: its link and menu button are out of the tab order.
      eq(await first.locator('[tabindex="0"], a:not([tabindex="-1"]), button:not([tabindex="-1"])').count(), 0, 'tab stops inside a row');
      eq(await first.getAttribute('tabindex'), '0', 'the row itself is the tab stop');
      // The search asks the server; no match shows the empty state, clearing brings the rows back.
      await page.keyboard.press('/');
      await page.keyboard.type('没有这种标题');
      await page.getByText('没有找到「没有这种标题」').waitFor();
      await page.getByRole('button', { name: '清除查找' }).click();
      await first.waitFor();
      await page.locator('select[aria-label=按平台筛选]').selectOption('bilibili');
      await page.locator('.count', { hasText: `哔哩哔哩 未读 ${PAGE_SIZE} 条` }).waitFor();
      await page.locator('select[aria-label=按平台筛选]').selectOption('');
      // The list view is remembered across a reload.
      await page.locator('.seg-btn', { hasText: '列表' }).click();
      await page.locator('.row.row-list').first().waitFor();
      await page.reload();
      await page.locator('.row.row-list').first().waitFor();
      await page.locator('.seg-btn', { hasText: '卡片' }).click();
      await page.locator('.row.row-cards').first().waitFor();
    });

    await scenario('search finds items through the server', ['fetched items appear in the timeline'], async () => {
      await go('/search');
      await page.locator('input[aria-label=搜索词]').fill('模拟内容 #7');
      await page.getByRole('button', { name: '搜索' }).click();
      await page.waitForFunction(() => new URLSearchParams(location.search).get('q') === '模拟内容 #7');
      const hit = page.locator('.search-hit').filter({ has: page.locator('a', { hasText: /12345 模拟内容 #7$/ }) });
      await hit.waitFor();
      // The matched words are drawn marked, as text.
      eq(await hit.locator('mark').first().textContent(), '模拟内容', 'first marked word');
      eq(await hit.locator('mark').nth(1).textContent(), '#7', 'second marked word');
      // Two characters that never stand side by side find nothing.
      await page.locator('input[aria-label=搜索词]').fill('容模');
      await page.getByRole('button', { name: '搜索' }).click();
      await page.getByText('没有找到').waitFor();
    });

    await scenario('mark read by key and menu, open marks read', ['fetched items appear in the timeline'], async () => {
      await go('/');
      await row(1).waitFor();
      // Keyboard: the first row takes focus, m marks it read and it leaves the unread view.
      await row(1).focus();
      await page.keyboard.press('m');
      await row(1).waitFor({ state: 'detached' });
      await page.locator('.row[data-index="0"]', { hasText: titleOf(2) }).waitFor();
      // j moves to the next row, m marks it read.
      await row(2).focus();
      await page.keyboard.press('j');
      await row(3, '.selected').waitFor();
      await page.keyboard.press('m');
      await row(3).waitFor({ state: 'detached' });
      await row(4, '.selected').waitFor();
      // The menu: "." opens it on the selected row, arrows move, Escape closes and returns to the row.
      await page.keyboard.press('.');
      const menu = row(4).locator('.row-menu');
      await menu.waitFor();
      await page.keyboard.press('ArrowDown');
      eq(await page.evaluate(() => document.activeElement?.textContent?.replace(/[a-z.]$/, '')), '标为已读', 'second menu entry');
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      eq(await page.evaluate(() => document.activeElement?.classList.contains('row')), true, 'focus back on the row');
      // Opening the original (o) opens a tab and marks the item read in place: it stays, dimmed.
      const href4 = await row(4).locator('.row-title a').getAttribute('href');
      const [tab] = await Promise.all([context.waitForEvent('page'), page.keyboard.press('o')]);
      await tab.waitForLoadState();
      eq(tab.url(), href4, 'page opened by o');
      await tab.close();
      await row(4, '.read').waitFor();
      // A click on the title does the same for #5.
      const [tab2] = await Promise.all([context.waitForEvent('page'), row(5).locator('.row-title a').click()]);
      await tab2.close();
      await row(5, '.read').waitFor();
      const unread = (await api('GET', '/api/timeline?unread_only=true&limit=500')).json;
      for (const i of [1, 3, 4, 5])
        eq(unread.some((it) => it.title === titleOf(i)), false, `server lists #${i} as unread`);
      // After a reload the read ones are gone from the unread view and shown as read in the full one.
      await page.reload();
      await row(2).waitFor();
      eq(await row(4).count(), 0, '#4 absent from the unread view');
      await page.locator('label.switch').click();
      await row(1, '.read').waitFor();
      await page.locator('label.switch').click();
      await row(2).waitFor();
    });

    await scenario('item detail shows the transcript in words and by time', ['mark read by key and menu, open marks read'], async () => {
      await requireEndpoint('GET', '/api/items/1');
      await go('/');
      await row(2).waitFor();
      const id = Number(await row(2).getAttribute('data-item-id'));
      // Nothing transcribed yet: the state and what would get a text, in words.
      await row(2).focus();
      await page.keyboard.press('t');
      const dialog = page.locator('dialog.item-dialog[open]');
      await dialog.waitFor();
      eq(await dialog.locator('h2').textContent(), titleOf(2), 'dialog title');
      eq(await dialog.locator('.item-state .chip').textContent(), '待转写', 'state in words');
      if (!(await dialog.locator('.item-explain').textContent()).includes('还没有处理')) fail('explanation of a pending item');
      // Transcribing with no platform subtitle and recognition not set up says so and where to set it up.
      await dialog.getByRole('button', { name: '转写', exact: true }).click();
      await dialog.locator('.notice-warn', { hasText: '还没有开启语音识别' }).waitFor({ timeout: 60000 });
      eq(await dialog.getByRole('link', { name: '去设置' }).getAttribute('href'), '/settings#asr', 'link to the setting');
      eq(await dialog.locator('.item-state .chip').textContent(), '待转写', 'nothing stored by the refused run');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      eq(await page.evaluate(() => document.activeElement?.getAttribute('data-item-id')), String(id), 'focus back on the row');
      // A finished transcript (written the way the pipeline stores one): segments with time stamps that
      // open the original at that moment.
      const db = path.join(srv.root, 'data', 'tarnwicket.db');
      const segs = JSON.stringify([
        { start: 0, end: 3.2, text: '大家好，欢迎收看。' },
        { start: 75.5, end: 80, text: '今天说说抓取。' },
      ]);
      execFileSync('sqlite3', [
        db,
        `UPDATE items SET transcript_status = 'done', transcript_source = 'subtitle', transcript_text = '大家好，欢迎收看。今天说说抓取。', transcript_segments = '${segs}' WHERE id = ${id}`,
      ]);
      await row(2).focus();
      await page.keyboard.press('.');
      await row(2).getByRole('menuitem', { name: /详情与文字稿/ }).click();
      await dialog.waitFor();
      eq(await dialog.locator('.item-state .chip').textContent(), '已转写·字幕', 'state of a subtitle transcript');
      eq(await dialog.locator('.item-explain').textContent(), '文字来自平台自带的字幕。', 'source in words');
      eq(await dialog.locator('.segment').count(), 2, 'segments shown');
      eq(await dialog.locator('.segment').nth(1).locator('.segment-time').textContent(), '1:15', 'time stamp');
      const at = await dialog.locator('.segment').nth(1).locator('a.segment-time').getAttribute('href');
      eq(new URL(at).searchParams.get('t'), '75', 'the original opens at that moment');
      await page.screenshot({ path: path.join(SHOTS, 'item-detail-wide.png') });
      await dialog.getByRole('button', { name: '关闭' }).click();
      await dialog.waitFor({ state: 'detached' });
      // Reset clears it and queues the item again; the transcript is written back for the search below.
      await row(2).focus();
      await page.keyboard.press('t');
      await dialog.getByRole('button', { name: '重置' }).click();
      await dialog.locator('.item-state .chip', { hasText: '待转写' }).waitFor();
      eq(await dialog.locator('.segment').count(), 0, 'segments after the reset');
      execFileSync('sqlite3', [
        db,
        `UPDATE items SET transcript_status = 'done', transcript_source = 'subtitle', transcript_text = '大家好，欢迎收看。今天说说抓取。', transcript_segments = '${segs}' WHERE id = ${id}`,
      ]);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await page.reload();
      await row(2).waitFor();
      await row(2).focus();
      await page.keyboard.press('t');
      await dialog.locator('.segment').first().waitFor();
      await dialog.getByRole('button', { name: '关闭' }).click();
      await dialog.waitFor({ state: 'detached' });
      // The row shows the new state too.
      eq(await row(2).locator('.chip').textContent(), '已转写·字幕', 'row state after the detail was read');
      // What was said is found by the search, with the words marked where they stand.
      await page.keyboard.press('/');
      await page.keyboard.type('欢迎收看');
      await page.locator('.count', { hasText: '找到 1' }).waitFor();
      eq(await page.locator('.row').count(), 1, 'rows found by a transcript word');
      eq(await page.locator('.row .row-snippet mark').first().textContent(), '欢迎收看', 'marked word in the excerpt');
      eq(await page.locator('.row .row-title').textContent(), titleOf(2), 'the item whose transcript says it');
      await page.locator('input[aria-label=查找]').fill('');
      await page.locator('.row').nth(5).waitFor();
    });

    // 29 more accounts over several platforms, 500 mock items each: 15,000 items in all.
    const MORE = 29;
    const MORE_PLATFORMS = ['bilibili', 'youtube', 'zhihu', 'weibo', 'douyin', 'kuaishou'];
    await scenario('a run over all accounts shows its progress', ['mark read by key and menu, open marks read'], async () => {
      await requireEndpoint('GET', '/api/fetch/progress');
      for (let k = 0; k < MORE; k++) {
        const c = await api('POST', '/api/creators', { name: `作者${String(k).padStart(2, '0')}`, note: '' });
        eq(c.status, 200, 'creator made');
        const a = await api('POST', `/api/creators/${c.json.id}/accounts`, {
          platform: MORE_PLATFORMS[k % MORE_PLATFORMS.length],
          platform_uid: `e2e${k}`,
          display_name: `作者${String(k).padStart(2, '0')}`,
        });
        eq(a.status, 200, 'account made');
      }
      await go('/');
      await page.getByRole('button', { name: '立即抓取' }).click();
      const count = page.locator('.banner .run-count');
      await count.waitFor({ timeout: 10000 });
      // The count moves while the run lasts (the mock source is slowed for this run by a test setting).
      const seen = new Set();
      let looked = false;
      const t0 = Date.now();
      for (;;) {
        const txt = await count.textContent({ timeout: 1000 }).catch(() => null);
        if (txt === null) break;
        const m = txt.match(/已完成 (\d+) \/ (\d+)/);
        if (!m) fail(`progress text: ${txt}`);
        eq(m[2], String(MORE + 1), 'accounts in the run');
        seen.add(m[1]);
        if (seen.size === 2 && !looked) {
          looked = true;
          eq(await page.getByRole('button', { name: '抓取进行中…' }).isDisabled(), true, 'second run button disabled');
          // The fetching page lists the accounts' results as they arrive; the banner is on every screen.
          await page.locator('.nav-link', { hasText: '抓取' }).click();
          await page.locator('#fetch-run .run-progress tbody tr').first().waitFor();
          await page.locator('.nav-link', { hasText: '订阅' }).click();
          await page.locator('.view.subscriptions').waitFor();
        }
        if (Date.now() - t0 > 120000) fail('run did not end within 2 minutes');
        await page.waitForTimeout(150);
      }
      if (seen.size < 2) fail(`progress count did not move: saw ${[...seen].join(', ')}`);
      await page.locator('.banner', { hasText: `抓取完成：${MORE + 1} 个账号，新增 ${MORE * PAGE_SIZE} 条` }).waitFor({ timeout: 30000 });
      figures.progress_counts_seen = [...seen].map(Number).sort((a, b) => a - b);
    });

    const num = (s) => Number(String(s).replace(/[^\d]/g, ''));
    await scenario('counts match the database', ['a run over all accounts shows its progress'], async () => {
      const c = (await api('GET', '/api/timeline/counts')).json;
      const total = (await api('GET', '/api/timeline?limit=1')).status;
      eq(total, 200, 'timeline answers');
      eq(Object.values(c.by_platform).reduce((a, b) => a + b, 0), c.unread, 'per-platform counts add up');
      eq(c.unread, 15000 - 4, 'unread after the run (15,000 items, #1, #3, #4 and #5 read)');
      await go('/');
      await page.locator('.count', { hasText: `未读 ${c.unread.toLocaleString('zh-CN')} 条` }).waitFor({ timeout: 10000 });
      for (const [p, n] of Object.entries(c.by_platform)) {
        const opt = await page.locator(`select[aria-label=按平台筛选] option[value=${p}]`).textContent();
        eq(num(opt.match(/（(.*) 未读）/)[1]), n, `count shown for ${p}`);
      }
    });

    await scenario('scroll past 500 items', ['counts match the database'], async () => {
      await go('/');
      await page.locator('.row').first().waitFor();
      const maxIndex = () => page.evaluate(() => Math.max(-1, ...[...document.querySelectorAll('.row')].map((r) => Number(r.dataset.index))));
      let most = 0;
      for (let target = 600; ; ) {
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        await page.waitForTimeout(60);
        const drawn = await page.locator('.row').count();
        most = Math.max(most, drawn);
        const at = await maxIndex();
        if (at >= target) {
          if (target === 600) {
            const t = await page.locator('.row', { has: page.locator('.row-title') }).last().locator('.row-title').textContent();
            if (!/模拟内容 #\d+$/.test(t)) fail(`row past 500: ${t}`);
            target = 2000;
            continue;
          }
          break;
        }
      }
      figures.dom_nodes_at_2000 = await page.evaluate(() => document.getElementsByTagName('*').length);
      figures.rows_in_dom_max = most;
      log(`2,000 items loaded: ${figures.dom_nodes_at_2000} DOM nodes, at most ${most} rows drawn`);
      if (most > 80) fail(`${most} rows in the DOM at once`);
      // Navigation to a drawn first screen, and to 500 items loaded by scrolling.
      const samples = [];
      for (let k = 0; k < 3; k++) {
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.reload();
        const m = await page.waitForFunction(() => {
          const e = performance.getEntriesByName('tw:timeline-render')[0];
          return e ? { drawn_ms: e.startTime + e.duration, request_ms: e.detail.requestMs } : null;
        });
        const first = await m.jsonValue();
        const t500 = await page.evaluate(async () => {
          const t = performance.now();
          for (;;) {
            window.scrollTo(0, document.documentElement.scrollHeight);
            await new Promise((r) => requestAnimationFrame(() => r()));
            const rows = [...document.querySelectorAll('.row')].map((r) => Number(r.dataset.index));
            if (Math.max(...rows) >= 499) return performance.now() - t;
            if (performance.now() - t > 30000) return -1;
          }
        });
        samples.push({ ...first, to_500_ms: t500 });
      }
      const med = (k) => samples.map((x) => x[k]).sort((a, b) => a - b)[1];
      figures.timeline = { samples, median_first_screen_ms: med('drawn_ms'), median_scroll_to_500_ms: med('to_500_ms') };
      log(`timeline: navigation to first screen ${med('drawn_ms').toFixed(0)} ms; scrolled to item 500 in ${med('to_500_ms').toFixed(0)} ms (median of 3)`);
    });

    await scenario('mark all read under a filter, then undo', ['counts match the database'], async () => {
      // The page's own undo request, answered: the server has then put the items back, so the
      // counts are asked for only after it (an async predicate in page.waitForFunction settles on
      // its first answer, true or false, so it cannot wait on the server).
      const undoAnswer = (timeout) =>
        page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/items/unread', { timeout });
      const checkUndo = async (answer, n, what) => {
        eq(answer.status(), 200, `status of ${what}`);
        eq((await answer.json()).count, n, `items ${what} marked unread`);
        const after = (await api('GET', '/api/timeline/counts')).json;
        eq(after.unread, before.unread, `unread after ${what}`);
        eq(JSON.stringify(after.by_platform), JSON.stringify(before.by_platform), `unread by platform after ${what}`);
      };
      const before = (await api('GET', '/api/timeline/counts')).json;
      await go('/');
      await page.locator('select[aria-label=按平台筛选]').selectOption('youtube');
      const ny = before.by_platform.youtube;
      const btn = page.getByRole('button', { name: `全部标为已读（${ny.toLocaleString('zh-CN')}）` });
      await btn.click();
      await page.locator('.notice', { hasText: `已将 ${ny.toLocaleString('zh-CN')} 条标为已读` }).waitFor();
      const mid = (await api('GET', '/api/timeline/counts')).json;
      eq(mid.by_platform.youtube ?? 0, 0, 'youtube unread after mark all');
      for (const [p, n] of Object.entries(before.by_platform)) if (p !== 'youtube') eq(mid.by_platform[p], n, `${p} left unread`);
      let answer = undoAnswer();
      await page.getByRole('button', { name: '撤销' }).click();
      await checkUndo(await answer, ny, 'the undo');
      await btn.waitFor();
      // Everything at once: 15,000 items in one request, timed from the click to the answer shown.
      // The answer to the counts the page asks for on marking is held back until the page has had
      // those it asks for on the undo: it must go on showing the newer ones.
      let holding = false;
      const held = [];
      const passed = new Set();
      const hold = (route) => {
        if (!holding) {
          passed.add(route.request());
          void route.continue();
          return;
        }
        // The server answers now; the page gets that answer only when it is let through.
        held.push(route.fetch().then(async (answer) => ({ route, answer, unread: (await answer.json()).unread })));
      };
      await page.route('**/api/timeline/counts*', hold);
      try {
        await page.locator('select[aria-label=按平台筛选]').selectOption('');
        const all = page.getByRole('button', { name: `全部标为已读（${before.unread.toLocaleString('zh-CN')}）` });
        await all.waitFor();
        holding = true;
        const t0 = Date.now();
        await all.click();
        await page.locator('.notice', { hasText: `已将 ${before.unread.toLocaleString('zh-CN')} 条标为已读` }).waitFor({ timeout: 30000 });
        figures.mark_all_read_ms = Date.now() - t0;
        eq((await api('GET', '/api/timeline/counts')).json.unread, 0, 'unread after marking everything');
        // Every counts request made while holding is held, also one the page made before the marking
        // was answered (its filter change may still be asking); at least one must carry the marking's
        // figures (nothing unread), or the late answers below would prove nothing.
        const deadline = Date.now() + 30000;
        for (;;) {
          const got = await Promise.all(held);
          if (got.some((h) => h.unread === 0)) break;
          if (Date.now() > deadline) fail(`no counts answer held after marking everything (held: ${got.map((h) => h.unread).join(', ') || 'none'})`);
          await new Promise((r) => setTimeout(r, 50));
        }
        const t1 = Date.now();
        answer = undoAnswer(30000);
        const fresh = page.waitForResponse((r) => passed.has(r.request()), { timeout: 30000 });
        holding = false;
        await page.getByRole('button', { name: '撤销' }).click();
        await checkUndo(await answer, before.unread, 'the undo of everything');
        await all.waitFor({ timeout: 30000 });
        figures.undo_all_ms = Date.now() - t1;
        await fresh;
        for (const { route, answer: late } of await Promise.all(held)) {
          const shown = page.waitForResponse((r) => r.request() === route.request());
          await route.fulfill({ response: late });
          await (await shown).finished();
        }
        // Let the page take in the late answers and draw.
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
        eq(await all.count(), 1, 'unread count shown after a late answer from before the undo');
      } finally {
        await page.unroute('**/api/timeline/counts*', hold);
      }
      log(`mark ${before.unread} items read: ${figures.mark_all_read_ms} ms; undo: ${figures.undo_all_ms} ms`);
    });

    await scenario('the cloud screen shows a configured connection', ['ui loads in Chinese'], async () => {
      await requireEndpoint('GET', '/api/cloud/status');
      const cloud = await startFakeCloud();
      const srv2 = await startServer(fixture.origin, {
        env: { TARNWICKET_CLOUD_ENDPOINT: cloud.origin },
        hostMap: { 'cloud.production': cloud.origin },
        settings: { cloud_endpoint: cloud.origin, cloud_token: CLOUD_TOKEN },
      });
      try {
        const api2 = (method, p, body) =>
          fetch(srv2.base + p, {
            method,
            headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
            body: body === undefined ? undefined : JSON.stringify(body),
          }).then(async (r) => ({ status: r.status, json: await r.json().catch(() => undefined) }));
        eq((await api2('POST', '/api/accounts/add_by_url', { url: ADDRESS })).status, 200, 'subscription on the second server');
        eq((await api2('POST', '/api/fetch/run')).status, 200, 'fetch on the second server');
        // The first heartbeat comes a few seconds after start.
        const deadline = Date.now() + 30000;
        while (!(await api2('GET', '/api/cloud/status')).json.connected) {
          if (Date.now() > deadline) fail('no heartbeat reached the fake cloud within 30 s');
          await new Promise((r) => setTimeout(r, 250));
        }
        await page.goto(srv2.base + '/cloud');
        eq(await page.locator('h1').allTextContents().then((t) => t.join('|')), '云端', 'one h1 on the screen');
        const card = page.locator('#cloud-connection');
        await card.locator('.chip', { hasText: '已连接' }).waitFor();
        await card.locator('.cloud-plan', { hasText: '套餐：pro' }).waitFor();
        await card.getByText('订阅数接近套餐上限（95 / 100）').waitFor();
        await page.locator('.notice', { hasText: '有新版本 9.9.9' }).waitFor();
        await page.locator('#cloud-credits .credit-balance', { hasText: '¥12.50' }).waitFor();
        await card.getByRole('button', { name: '测试连接' }).click();
        await card.locator('.notice-ok', { hasText: '已连接 — 用户 e2e@example.test · 套餐 pro · 订阅上限 100' }).waitFor();
        // What is still to report is listed; pushing now reports a batch with the bearer token.
        const before = (await api2('GET', '/api/cloud/status')).json.pending_count;
        if (!(before > 0)) fail(`nothing pending after a fetch of ${PAGE_SIZE} items: ${before}`);
        await page.locator('#cloud-pending tbody tr').first().waitFor();
        await card.getByRole('button', { name: '立即推送' }).click();
        await card.locator('.notice', { hasText: /已推送 \d+ 条|没有待推送的内容/ }).waitFor({ timeout: 30000 });
        const after = (await api2('GET', '/api/cloud/status')).json.pending_count;
        if (!(after < before)) fail(`pending count did not fall: ${before} → ${after}`);
        const pushes = cloud.calls.filter((c) => c.path === '/api/client/report-content');
        if (!pushes.length) fail('no push reached the fake cloud');
        eq(pushes.every((c) => c.auth === `Bearer ${CLOUD_TOKEN}`), true, 'pushes carry the bearer token');
        if ((await page.content()).includes(CLOUD_TOKEN)) fail('the token appears in the page');
        // Binding again through the pairing page: the code shows, the page is opened, the user confirms.
        const pair = page.locator('#cloud-pair');
        await requireEndpoint('GET', '/api/cloud/pair/status');
        eq(await pair.locator('input[name=endpoint]').inputValue(), cloud.origin, 'endpoint offered for pairing');
        await pair.getByRole('button', { name: '开始绑定' }).click();
        await pair.locator('.pair-code', { hasText: 'E2E-4821' }).waitFor();
        eq(await pair.getByRole('link', { name: '打开配对页面' }).getAttribute('href'), `${cloud.origin}/pair?code=E2E-4821`, 'pairing page link');
        const opened = path.join(srv2.root, 'opened.txt');
        for (let k = 0; k < 50 && !existsSync(opened); k++) await new Promise((r) => setTimeout(r, 100));
        eq(readFileSync(opened, 'utf8').trim(), `${cloud.origin}/pair?code=E2E-4821`, 'page opened in the browser');
        cloud.pairing.confirmed = true;
        await pair.locator('.notice-ok', { hasText: '绑定成功' }).waitFor({ timeout: 20000 });
        await card.locator('.chip', { hasText: '已连接' }).waitFor();
        const stored = JSON.parse(readFileSync(path.join(srv2.root, 'config', 'settings.json'), 'utf8'));
        eq(stored.cloud_token, PAIRED_TOKEN, 'the new token stored');
        if ((await page.content()).includes(PAIRED_TOKEN)) fail('the new token appears in the page');
        for (const [size, vp] of [['wide', WIDE], ['narrow', NARROW]]) {
          await page.setViewportSize(vp);
          await page.reload();
          await card.locator('.chip', { hasText: '已连接' }).waitFor();
          await page.screenshot({ path: path.join(SHOTS, `cloud-connected-${size}.png`), fullPage: true });
        }
        await page.setViewportSize(WIDE);
      } finally {
        await srv2.stop().catch(() => {});
        cloud.server.close();
      }
    });

    await scenario('keep-awake and start at login', ['ui loads in Chinese'], async () => {
      await requireEndpoint('GET', '/api/keepalive');
      await requireEndpoint('GET', '/api/autostart/status');
      await go('/settings');
      const ka = page.locator('#keepalive');
      await ka.locator('.chip').waitFor();
      const st = (await api('GET', '/api/keepalive')).json;
      eq(await ka.locator('.chip').textContent(), st.sleep_blocked ? '正在阻止休眠' : '未启用', 'keep-awake state in words');
      // Switch it off and on again through the UI; the system's own record follows.
      if (st.sleep_blocked) {
        await ka.getByRole('button', { name: '停用' }).click();
        await ka.locator('.chip', { hasText: '未启用' }).waitFor();
      }
      await ka.getByRole('button', { name: '启用' }).click();
      await ka.locator('.chip', { hasText: '正在阻止休眠' }).waitFor();
      await ka.getByRole('button', { name: '查看系统记录' }).click();
      await ka.locator('.notice-ok', { hasText: '系统确认：休眠已被阻止' }).waitFor();
      if (!(await ka.locator('.report-text').textContent()).includes('tarnwicket')) fail('evidence text');
      await ka.getByRole('button', { name: '停用' }).click();
      await ka.locator('.chip', { hasText: '未启用' }).waitFor();
      eq((await api('GET', '/api/keepalive')).json.sleep_blocked, false, 'keep-awake off on the server');
      // The start-up choice is stored.
      const box = ka.locator('input[name=keepalive_auto_start]');
      const was = await box.isChecked();
      for (const want of [!was, was]) {
        const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/api/keepalive/auto_start');
        await box.click();
        eq((await saved).status(), 200, 'status of saving the start-up choice');
        eq((await api('GET', '/api/keepalive')).json.auto_start, want, 'start-up choice on the server');
      }
      // Start at login writes and removes the desktop's autostart entry (in this run's own folder).
      const as = page.locator('#autostart');
      await as.locator('.chip', { hasText: '未开启' }).waitFor();
      await as.getByRole('button', { name: '开启' }).click();
      await as.locator('.chip', { hasText: '已开启' }).waitFor();
      await as.locator('.notice-ok').waitFor();
      eq((await api('GET', '/api/autostart/status')).json.enabled, true, 'start at login on the server');
      await as.getByRole('button', { name: '关闭' }).click();
      await as.locator('.chip', { hasText: '未开启' }).waitFor();
      eq((await api('GET', '/api/autostart/status')).json.enabled, false, 'start at login off again');
    });

    await scenario('working hours are kept after a reload', ['ui loads in Chinese'], async () => {
      await requireEndpoint('GET', '/api/settings');
      await requireEndpoint('PUT', '/api/settings/schedule', {});
      await go('/settings');
      const form = page.locator('.settings-schedule');
      await form.waitFor();
      await form.locator('input[name=schedule_enabled]').check();
      await form.locator('select[name=start_hour]').selectOption('22');
      await form.locator('select[name=end_hour]').selectOption('7');
      await form.getByRole('button', { name: '保存', exact: true }).click();
      await form.locator('.notice-ok').waitFor();
      if (!(await form.locator('.schedule-summary').textContent()).includes('跨夜')) fail('overnight summary missing');
      await page.reload();
      await form.waitFor();
      eq(await form.locator('input[name=schedule_enabled]').isChecked(), true, 'enabled after reload');
      eq(await form.locator('select[name=start_hour]').inputValue(), '22', 'start hour after reload');
      eq(await form.locator('select[name=end_hour]').inputValue(), '7', 'end hour after reload');
      const s = (await api('GET', '/api/settings')).json.schedule;
      eq(JSON.stringify(s), JSON.stringify({ enabled: true, start_hour: 22, end_hour: 7 }), 'stored schedule');
    });

    await scenario('settings errors show the server detail', ['ui loads in Chinese'], async () => {
      await requireEndpoint('GET', '/api/settings');
      await go('/settings');
      const form = page.locator('.settings-asr');
      await form.waitFor();
      await form.locator('select[name=asr_mode]').selectOption('user_key');
      await form.getByRole('button', { name: '保存', exact: true }).click();
      const err = await form.locator('.error-box .error-detail').textContent();
      eq(err, '选择「自有密钥识别」时需要填写语音识别的 API Key。', 'ASR validation message in Chinese');
      eq(
        await form.locator('.error-box .error-raw code').textContent(),
        'asr.api_key required when mode=user_key and provider=dashscope',
        'server text kept, folded',
      );
      await page.reload();
      await form.waitFor();
      eq(await form.locator('select[name=asr_mode]').inputValue(), 'off', 'mode unchanged after the refused save');
      // The key is never shown back: after saving one, the page only says that one is stored.
      await form.locator('input[name=asr_key]').fill('sk-e2e-secret-123');
      await form.locator('select[name=asr_mode]').selectOption('user_key');
      await form.getByRole('button', { name: '保存', exact: true }).click();
      await form.locator('.notice-ok').waitFor();
      await page.reload();
      await form.waitFor();
      eq(await form.locator('input[name=asr_key]').inputValue(), '', 'key field after reload');
      if ((await page.content()).includes('sk-e2e-secret-123')) fail('the stored key appears in the page');
      if (!(await form.textContent()).includes('已保存一个密钥')) fail('has_key not shown');
      await form.locator('select[name=asr_mode]').selectOption('off');
      await form.getByRole('button', { name: '保存', exact: true }).click();
      await form.locator('.notice-ok').waitFor();
    });

    await scenario('login screen shows cards or the error text', ['ui loads in Chinese'], async () => {
      await go('/logins');
      const status = await api('GET', '/api/login/status');
      if (status.status === 200) {
        await page.locator('.login-card').first().waitFor();
        eq(await page.locator('.login-card').count(), status.json.platforms.length, 'login cards, shown and folded');
        // Platforms someone is followed on (or with a login) get a card; the others fold away.
        const subscribed = new Set((await api('GET', '/api/accounts')).json.map((a) => a.platform));
        for (const r of status.json.platforms) {
          const folded = await page.locator(`details.login-others .login-card[data-platform=${r.platform}]`).count();
          eq(folded, subscribed.has(r.platform) || r.profile_exists ? 0 : 1, `${r.platform} folded`);
        }
        eq(await page.locator('details.login-others').getAttribute('open'), null, 'the others start folded');
        const cctv = page.locator('.login-card[data-platform=cctv]');
        if (await cctv.count()) eq(await cctv.locator('.chip').textContent(), '无需登录', 'CCTV status words');
        // Bilibili is subscribed and has never been logged in: shown first, as a problem, with a first login.
        const rows = Object.fromEntries(status.json.platforms.map((r) => [r.platform, r.status]));
        eq(await page.locator('.login-card').first().getAttribute('data-platform'), 'bilibili', 'first login card');
        if (rows.bilibili === 'no_profile') {
          const bili = page.locator('.login-card[data-platform=bilibili]');
          eq(await bili.locator('.chip').textContent(), '未登录过', 'bilibili status words');
          eq(await page.locator('.login-card[data-platform=bilibili].tone-bad').count(), 1, 'bilibili card marked as a problem');
          eq(await bili.locator('.login-actions .btn').first().textContent(), '扫码登录', 'action named by the state');
        }
      } else {
        const err = page.locator('#login-status .error-box');
        await err.waitFor();
        if (!(await err.textContent()).includes(status.json?.detail ?? String(status.status)))
          fail(`login error box lacks the server detail: ${await err.textContent()}`);
      }
      await page.locator('#pool .error-box, #pool .empty, #pool table').first().waitFor();
    });

    await scenario('screenshots of every screen', ['ui loads in Chinese'], async () => {
      const screens = [
        ['timeline', '/'],
        ['search', '/search?q=' + encodeURIComponent('模拟内容')],
        ['subscriptions', '/subscriptions'],
        ['fetch', '/fetch'],
        ['logins', '/logins'],
        ['cloud', '/cloud'],
        ['settings', '/settings'],
      ];
      for (const [scheme, suffix] of [['light', ''], ['dark', '-dark']]) {
        await page.emulateMedia({ colorScheme: scheme });
        for (const [size, vp] of [['wide', WIDE], ['narrow', NARROW]]) {
          await page.setViewportSize(vp);
          for (const [name, p] of screens) {
            await go(p);
            await page.waitForLoadState('networkidle').catch(() => {});
            await page.locator('.loading').first().waitFor({ state: 'detached', timeout: 10000 }).catch(() => {});
            await page.evaluate(() => document.fonts.ready);
            // Nothing may stick out sideways at either width.
            const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
            if (overflow > 0) fail(`${name} at ${vp.width}px is ${overflow}px wider than the window`);
            await page.screenshot({ path: path.join(SHOTS, `${name}-${size}${suffix}.png`), fullPage: name !== 'timeline' });
          }
        }
      }
      await page.emulateMedia({ colorScheme: 'light' });
      await page.setViewportSize(WIDE);
    });

    if (pageErrors.length) results.push({ name: 'no script errors in the page', status: 'fail', reason: pageErrors.join('\n') });
  } finally {
    await browser.close().catch(() => {});
    await srv.stop().catch(() => {});
    fixture.server.close();
  }

  writeFileSync(path.join(SHOTS, 'figures.json'), JSON.stringify({ ...figures, results }, null, 2));
  const failed = results.filter((r) => r.status === 'fail');
  const skipped = results.filter((r) => r.status === 'skip');
  log(`\n${results.length - failed.length - skipped.length} passed, ${failed.length} failed, ${skipped.length} skipped; screenshots in ${SHOTS}`);
  for (const s of skipped) log(`  skipped: ${s.name} — ${s.reason}`);
  for (const f of failed) log(`  failed: ${f.name}\n    ${f.reason.split('\n')[0]}`);
  if (failed.length) {
    log('\nserver output (tail):\n' + srv.output().split('\n').slice(-40).join('\n'));
    process.exit(1);
  }
  process.exit(skipped.length ? 77 : 0);
}

main().catch((e) => {
  console.error(e.stack || e);
  process.exit(1);
});
