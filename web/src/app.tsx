import { useEffect } from 'preact/hooks';
import { Link } from './components';
import { ROUTES, useRoute } from './router';
import { useFetchMonitor, useNow } from './store';
import { platformName } from './format';
import { RunBar } from './views/fetching';
import { THEME_LABEL, useTheme } from './theme';
import { Search } from './views/search';
import { Timeline } from './views/timeline';
import { Subscriptions } from './views/subscriptions';
import { Fetching } from './views/fetching';
import { Logins } from './views/logins';
import { Cloud } from './views/cloud';
import { SettingsView } from './views/settings';

// Shown on every screen while anything is being fetched, and for a while after a run the user started.
function FetchBanner({ route }: { route: string }) {
  const m = useFetchMonitor();
  const now = useNow(5000);
  if (m.unreachable)
    return (
      <div class="banner banner-bad" role="alert">
        无法连接 tarnwicket 本地服务：请确认程序仍在运行（托盘里的图标）。正在每 3 秒重试…
      </div>
    );
  const run = m.run;
  const names = (m.status?.in_progress ?? []).map((p) => `${platformName(p.platform)} ${p.creator_name || p.account_id}`);
  const current = names.length ? `正在抓取 ${names.slice(0, 3).join('、')}${names.length > 3 ? ` 等 ${names.length} 个` : ''}` : '';
  if (run?.running)
    return (
      <div class="banner banner-info" role="status" aria-live="polite">
        <RunBar run={run} />
        <span class="banner-text">
          <strong class="run-count">
            已完成 {run.done} / {run.total}
          </strong>
          {run.failed ? `，失败 ${run.failed} 个` : ''}
          {current ? ` · ${current}` : ''}
        </span>
        {route !== '/fetch' ? <Link href="/fetch">查看详情</Link> : null}
      </div>
    );
  if (current)
    return (
      <div class="banner banner-info" role="status" aria-live="polite">
        <span class="spinner" aria-hidden="true" />
        <span class="banner-text">{current}</span>
        {route !== '/fetch' ? <Link href="/fetch">查看详情</Link> : null}
      </div>
    );
  const summary = m.recentSummary(now);
  if (summary && route !== '/fetch')
    return (
      <div class={`banner banner-${summary.tone}`} role="status">
        <span class="banner-text">{summary.text}</span>
        <button type="button" class="btn btn-small" onClick={() => m.dismissSummary()}>
          知道了
        </button>
      </div>
    );
  return null;
}

function ThemeIcon({ theme }: { theme: string }) {
  if (theme === 'dark')
    return (
      <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
        <path fill="currentColor" d="M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z" />
      </svg>
    );
  if (theme === 'light')
    return (
      <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
        <circle cx="12" cy="12" r="4.5" fill="currentColor" />
        <g stroke="currentColor" stroke-width="2" stroke-linecap="round">
          <path d="M12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" />
        </g>
      </svg>
    );
  return (
    <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
      <circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="2" />
      <path fill="currentColor" d="M12 3a9 9 0 0 1 0 18z" />
    </svg>
  );
}

export function App() {
  const route = useRoute();
  const [theme, nextTheme] = useTheme();
  const monitor = useFetchMonitor();
  const running = monitor.busy ? 1 : 0;

  useEffect(() => {
    const r = ROUTES.find((x) => x.path === route);
    document.title = `tarnwicket · ${r?.title ?? '时间线'}`;
  }, [route]);

  return (
    <div class="app">
      <header class="topbar">
        <div class="topbar-inner">
          <Link href="/" class="brand">
            <span class="brand-mark" aria-hidden="true">
              TW
            </span>
            <span class="brand-name">tarnwicket</span>
          </Link>
          <nav class="nav" aria-label="主导航">
            {ROUTES.map((r) => (
              <Link
                key={r.path}
                href={r.path}
                class={`nav-link${route === r.path ? ' active' : ''}`}
                aria-current={route === r.path ? 'page' : undefined}
              >
                {r.label}
                {r.path === '/fetch' && (running > 0 || monitor.uiRunning > 0) ? (
                  <span class="nav-dot" title="抓取进行中" aria-label="抓取进行中" />
                ) : null}
              </Link>
            ))}
          </nav>
          <button
            type="button"
            class="icon-btn theme-toggle"
            onClick={nextTheme}
            title={`主题：${THEME_LABEL[theme]}（点击切换）`}
            aria-label={`切换主题，当前：${THEME_LABEL[theme]}`}
            data-theme-choice={theme}
          >
            <ThemeIcon theme={theme} />
          </button>
        </div>
      </header>
      <main class="main">
        <FetchBanner route={route} />
        {route === '/' && <Timeline />}
        {route === '/search' && <Search />}
        {route === '/subscriptions' && <Subscriptions />}
        {route === '/fetch' && <Fetching />}
        {route === '/logins' && <Logins />}
        {route === '/cloud' && <Cloud />}
        {route === '/settings' && <SettingsView />}
      </main>
    </div>
  );
}
