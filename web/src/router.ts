import { useEffect, useState } from 'preact/hooks';

// The server answers every non-API path with index.html, so screens have real paths (/settings) that
// survive a reload.
export const ROUTES = [
  { path: '/', label: '时间线', title: '时间线' },
  { path: '/search', label: '搜索', title: '搜索' },
  { path: '/subscriptions', label: '订阅', title: '订阅' },
  { path: '/fetch', label: '抓取', title: '抓取' },
  { path: '/logins', label: '登录', title: '登录' },
  { path: '/cloud', label: '云端', title: '云端' },
  { path: '/settings', label: '设置', title: '设置' },
] as const;

export type RoutePath = (typeof ROUTES)[number]['path'];

function current(): RoutePath {
  const p = window.location.pathname.replace(/\/+$/, '') || '/';
  return (ROUTES.find((r) => r.path === p)?.path ?? '/') as RoutePath;
}

const listeners = new Set<() => void>();

export function navigate(path: string) {
  if (path !== window.location.pathname) window.history.pushState(null, '', path);
  listeners.forEach((fn) => fn());
}

window.addEventListener('popstate', () => listeners.forEach((fn) => fn()));

export function useRoute(): RoutePath {
  const [route, setRoute] = useState<RoutePath>(current());
  useEffect(() => {
    const fn = () => setRoute(current());
    listeners.add(fn);
    return () => void listeners.delete(fn);
  }, []);
  return route;
}

export function linkHandler(path: string) {
  return (e: MouseEvent) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    navigate(path);
  };
}

// One query parameter of the address, kept current across in-app navigation and history moves.
export function useSearchParam(name: string): string | null {
  const read = () => new URLSearchParams(window.location.search).get(name);
  const [value, setValue] = useState<string | null>(read());
  useEffect(() => {
    const fn = () => setValue(read());
    listeners.add(fn);
    return () => void listeners.delete(fn);
  }, [name]);
  return value;
}
