import { useEffect } from 'preact/hooks';
import { Link } from './components';
import { ROUTES, useRoute } from './router';
import { useFetchMonitor } from './store';
import { THEME_LABEL, useTheme } from './theme';
import { Timeline } from './views/timeline';
import { Subscriptions } from './views/subscriptions';
import { Fetching } from './views/fetching';
import { Logins } from './views/logins';
import { SettingsView } from './views/settings';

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
  const running = monitor.status?.in_progress_count ?? 0;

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
              <Link key={r.path} href={r.path} class={`nav-link${route === r.path ? ' active' : ''}`}>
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
        {route === '/' && <Timeline />}
        {route === '/subscriptions' && <Subscriptions />}
        {route === '/fetch' && <Fetching />}
        {route === '/logins' && <Logins />}
        {route === '/settings' && <SettingsView />}
      </main>
    </div>
  );
}
