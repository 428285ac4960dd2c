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

import { spawn } from 'node:child_process';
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

async function startServer(fixtureOrigin) {
  const root = mkdtempSync(path.join(os.tmpdir(), 'tarnwicket-web-e2e-'));
  const port = await freePort();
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
    TARNWICKET_BROWSER_EXTRA_ARGS: JSON.stringify(NO_OUTSIDE_ARGS),
    TARNWICKET_PAUSE_SCALE: '0.05',
    TARNWICKET_HOST_MAP: JSON.stringify({ 'mock.placeholder_image': fixtureOrigin, 'mock.example': fixtureOrigin }),
    FETCH_PAGE_SIZE: String(PAGE_SIZE),
    LOG_LEVEL: 'INFO',
  });
  delete env.DATABASE_URL;
  for (const p of PLATFORM_FLAGS) env[`${p}_USE_REAL`] = '0';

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
  // The card whose title is exactly item #i (a plain text match of #1 would also take #10 to #19...).
  const card = (i, extra = '') =>
    page.locator(`.card${extra}`).filter({ has: page.locator('.card-title', { hasText: new RegExp(`模拟内容 #${i}$`) }) });

  try {
    await scenario('ui loads in Chinese', [], async () => {
      await go('/');
      eq(await page.locator('html').getAttribute('lang'), 'zh-CN', 'document language');
      const nav = await page.locator('.nav .nav-link').allTextContents();
      eq(nav.join(','), '时间线,订阅,抓取,登录,设置', 'navigation');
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
      await page.locator('.add-url input[name=url]').fill('https://example.org/x');
      await page.locator('.add-url button[type=submit]').click();
      const err = page.locator('.add-url .error-box');
      await err.waitFor();
      const text = await err.locator('.error-detail').textContent();
      const direct = await api('POST', '/api/accounts/add_by_url', { url: 'https://example.org/x' });
      eq(direct.status, 400, 'status of the unknown address');
      eq(text, direct.json.detail, 'the error shown is the server detail, as is');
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
      const creator = page.locator('.creator', { hasText: 'bilibili-12345' });
      await creator.waitFor();
      const acc = creator.locator('.account');
      eq(await acc.count(), 1, 'accounts listed under the new creator');
      if (!(await acc.textContent()).includes('12345')) fail('account id missing from the list');
      // The same address again is refused with the server's own words.
      await page.locator('.add-url input[name=url]').fill(ADDRESS);
      await page.locator('.add-url button[type=submit]').click();
      const dup = await page.locator('.add-url .error-box .error-detail').textContent();
      eq(dup, 'account already exists: bilibili/12345', 'duplicate subscription message');
    });

    await scenario('fetch the subscription', ['add a subscription by address'], async () => {
      await requireEndpoint('GET', '/api/fetch/status');
      await requireEndpoint('GET', '/api/fetch/logs?limit=1');
      await go('/subscriptions');
      const row = page.locator('.account', { hasText: '12345' });
      await row.getByRole('button', { name: '抓取' }).click();
      await row.locator('.account-note').waitFor({ timeout: 60000 });
      const note = await row.locator('.account-note').textContent();
      if (!note.includes(`新增 ${PAGE_SIZE} 条`)) fail(`fetch result: ${note}`);
      await go('/fetch');
      const recent = page.locator('#fetch-recent tbody tr').first();
      await recent.waitFor();
      const t = await recent.textContent();
      if (!t.includes('成功') || !t.includes(String(PAGE_SIZE))) fail(`recent fetch result row: ${t}`);
      await page.locator('#fetch-log tbody tr').first().waitFor();
      await page.getByRole('button', { name: '全部抓取' }).click();
      await page.locator('#fetch-run .notice-ok', { hasText: '完成：1 个账号，新增 0 条' }).waitFor({ timeout: 60000 });
    });

    await scenario('add by platform and id, then delete with confirmation', ['ui loads in Chinese'], async () => {
      await requireEndpoint('GET', '/api/accounts');
      await go('/subscriptions');
      const form = page.locator('.add-id');
      await form.locator('select[name=platform]').selectOption('youtube');
      await form.locator('input[name=platform_uid]').fill('e2e-channel');
      await form.locator('input[name=name]').fill('测试频道');
      await form.getByRole('button', { name: '添加账号' }).click();
      await form.locator('.notice-ok').waitFor();
      const creator = page.locator('.creator', { hasText: '测试频道' });
      await creator.waitFor();
      if (!(await creator.locator('.account').textContent()).includes('YouTube')) fail('platform badge of the new account');
      // Adding the same account again answers 400 and leaves no stray creator behind.
      const before = (await api('GET', '/api/creators')).json.length;
      await form.locator('select[name=platform]').selectOption('youtube');
      await form.locator('input[name=platform_uid]').fill('e2e-channel');
      await form.getByRole('button', { name: '添加账号' }).click();
      eq(await form.locator('.error-box .error-detail').textContent(), 'account already exists: youtube/e2e-channel', 'duplicate account');
      eq((await api('GET', '/api/creators')).json.length, before, 'creators after the refused add');
      // Delete asks once in place; only the second click deletes.
      await creator.getByRole('button', { name: '删除创作者' }).click();
      eq(await page.locator('.creator', { hasText: '测试频道' }).count(), 1, 'creator still there after the first click');
      await creator.getByRole('button', { name: '确认删除全部账号和内容' }).click();
      await page.locator('.creator', { hasText: '测试频道' }).waitFor({ state: 'detached' });
      const left = (await api('GET', '/api/accounts')).json.filter((a) => a.platform_uid === 'e2e-channel');
      eq(left.length, 0, 'accounts left after deleting the creator');
    });

    await scenario('fetched items appear in the timeline', ['fetch the subscription'], async () => {
      await go('/');
      await page.locator('.card').first().waitFor();
      eq(await page.locator('.card').count(), 100, 'cards on the first page');
      const first = page.locator('.card').first();
      eq(await first.locator('.card-title').textContent(), titleOf(1), 'newest item first');
      const meta = await first.locator('.card-meta').textContent();
      for (const want of ['B站', 'bilibili-12345']) if (!meta.includes(want)) fail(`card meta lacks ${want}: ${meta}`);
      eq(await first.locator('.cover-duration').textContent(), '1:00', 'length of the newest mock item (60 s)');
      eq(await first.locator('.chip').textContent(), '待转写', 'transcript state');
      const rel = await first.locator('time').textContent();
      if (!/刚刚|分钟前/.test(rel)) fail(`relative publish time: ${rel}`);
      // The cover comes from the stand-in image host and actually draws.
      await page.waitForFunction(() => {
        const img = document.querySelector('.card img');
        return img && img.complete && img.naturalWidth > 0;
      });
      const href = await first.locator('.card-title a').getAttribute('href');
      if (!href.startsWith(fixture.origin + '/bilibili/12345/')) fail(`original address: ${href}`);
      // Client-side filters: a search with no match shows the empty state; clearing brings the cards back.
      await page.keyboard.press('/');
      await page.keyboard.type('没有这种标题');
      await page.getByText('没有符合筛选条件的内容').waitFor();
      await page.getByRole('button', { name: '清除筛选' }).click();
      await first.waitFor();
      await page.locator('select[aria-label=按平台筛选]').selectOption('bilibili');
      eq(await page.locator('.card').count(), 100, 'cards with the platform filter');
    });

    await scenario('mark read leaves the unread view', ['fetched items appear in the timeline'], async () => {
      await go('/');
      const card1 = card(1);
      await card1.getByRole('button', { name: '标为已读' }).click();
      await card1.waitFor({ state: 'detached' });
      eq(await page.locator('.card').first().locator('.card-title').textContent(), titleOf(2), 'first card after marking #1');
      // Keyboard: j moves to the next card, m marks it read.
      await page.locator('body').click({ position: { x: 2, y: 300 } });
      await page.keyboard.press('j');
      await card(3, '.selected').waitFor();
      await page.keyboard.press('m');
      await card(3).waitFor({ state: 'detached' });
      // The selection stays in place, now on #4; o opens its original page in a new tab.
      await card(4, '.selected').waitFor();
      const href4 = await page.locator('.card.selected .card-title a').getAttribute('href');
      const [tab] = await Promise.all([context.waitForEvent('page'), page.keyboard.press('o')]);
      await tab.waitForLoadState();
      eq(tab.url(), href4, 'page opened by o');
      await tab.close();
      // Still gone after a reload, and shown as read when the switch shows everything.
      await page.reload();
      await page.locator('.card').first().waitFor();
      eq(await page.locator('.card').first().locator('.card-title').textContent(), titleOf(2), 'first unread card after reload');
      eq(await card(3).count(), 0, '#3 absent from the unread view');
      await page.locator('label.switch').click();
      const read1 = card(1, '.read');
      await read1.waitFor();
      eq(await read1.locator('.read-mark').textContent(), '已读', 'read mark in the full view');
      const unread = (await api('GET', '/api/timeline?unread_only=true&limit=500')).json;
      eq(unread.some((i) => i.title === titleOf(1) || i.title === titleOf(3)), false, 'server still lists a read item as unread');
      await page.locator('label.switch').click();
      await page.locator('.card').first().waitFor();
    });

    await scenario('500-item timeline draws', ['fetched items appear in the timeline'], async () => {
      await go('/');
      await page.locator('label.switch').click(); // everything, read or not: all 500
      await page.locator('.card.read').first().waitFor();
      for (let n = 200; n <= 500; n += 100) {
        await page.getByRole('button', { name: /加载更多/ }).click();
        await page.waitForFunction((want) => document.querySelectorAll('.card').length === want, n, { timeout: 30000 });
      }
      eq(await page.getByRole('button', { name: /加载更多/ }).count(), 0, 'no "more" button at 500');
      await page.getByText('最多显示最新的 500 条').waitFor();
      // A fresh draw of 500 unread cards: a second subscription brings 500 more unread items, and a reload
      // keeps the raised limit for the session.
      const add = await api('POST', '/api/accounts/add_by_url', { url: 'https://space.bilibili.com/67890' });
      eq(add.status, 200, 'second subscription');
      // "立即抓取" fetches every account; the open timeline reloads by itself once the fetch is done.
      await page.locator('label.switch').click();
      await page.getByRole('button', { name: '立即抓取' }).click();
      await page.locator('.notice', { hasText: '抓取完成' }).waitFor({ timeout: 60000 });
      if (!(await page.locator('.notice', { hasText: '抓取完成' }).textContent()).includes(`新增 ${PAGE_SIZE} 条`))
        fail('fetch-all summary on the timeline');
      await page.locator('.card-title', { hasText: /^\[bilibili\] 67890 模拟内容 #1$/ }).waitFor();
      const samples = [];
      for (let k = 0; k < 3; k++) {
        await page.reload();
        await page.waitForFunction(() => document.querySelectorAll('.card').length === 500, null, { timeout: 30000 });
        const m = await page.waitForFunction(() => {
          const e = performance.getEntriesByName('tw:timeline-render').find((x) => x.detail && x.detail.count === 500);
          return e ? { render_ms: e.duration, commit_ms: e.detail.commitMs, request_ms: e.detail.requestMs } : null;
        });
        samples.push(await m.jsonValue());
      }
      const med = (k) => samples.map((x) => x[k]).sort((a, b) => a - b)[1];
      figures.timeline_500 = { samples, median_render_ms: med('render_ms'), median_commit_ms: med('commit_ms'), median_request_ms: med('request_ms') };
      log(
        `500-item timeline (median of 3 reloads): answer to drawn ${med('render_ms').toFixed(1)} ms ` +
          `(DOM built in ${med('commit_ms').toFixed(1)} ms), request ${med('request_ms').toFixed(1)} ms`,
      );
      eq(await page.locator('label.switch input').isChecked(), true, 'a reload starts in the unread view');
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
      eq(err, 'asr.api_key required when mode=user_key and provider=dashscope', 'ASR validation message');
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
        eq(await page.locator('.login-card').count(), status.json.platforms.length, 'login cards');
        const cctv = page.locator('.login-card[data-platform=cctv]');
        if (await cctv.count()) eq(await cctv.locator('.chip').textContent(), '无需登录', 'CCTV status words');
        // Bilibili is subscribed and has never been logged in: shown first and as a problem. Douyin,
        // with nobody followed there, is shown quietly.
        const rows = Object.fromEntries(status.json.platforms.map((r) => [r.platform, r.status]));
        eq(await page.locator('.login-card').first().getAttribute('data-platform'), 'bilibili', 'first login card');
        if (rows.bilibili === 'no_profile') {
          eq(await page.locator('.login-card[data-platform=bilibili] .chip').textContent(), '未登录过', 'bilibili status words');
          eq(await page.locator('.login-card[data-platform=bilibili].tone-bad').count(), 1, 'bilibili card marked as a problem');
        }
        if (rows.douyin === 'no_profile') await page.locator('.login-card[data-platform=douyin].tone-muted').waitFor({ timeout: 5000 });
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
        ['subscriptions', '/subscriptions'],
        ['fetch', '/fetch'],
        ['logins', '/logins'],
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
