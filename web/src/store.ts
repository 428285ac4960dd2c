import { useEffect, useState } from 'preact/hooks';
import { ApiError, get, post, errorText } from './api';
import type { FetchLogEntry, FetchProgress, FetchRun, FetchRunResult, FetchStatus } from './types';

type Listener = () => void;

// What the last run the user started here came to; kept by the monitor so it outlives a page change.
export interface RunSummary {
  at: number;
  tone: 'ok' | 'warn' | 'bad';
  text: string;
}

// Watches GET /api/fetch/status and GET /api/fetch/progress for the whole app: every second while
// anything is being fetched (by this UI, the scheduler or after a login), slowly otherwise, and every few
// seconds while the server cannot be reached. `version` moves whenever a fetch has finished since the
// last look, which is how the timeline knows to reload itself after fetches it did not start.
class FetchMonitor {
  status: FetchStatus | null = null;
  run: FetchRun | null = null;
  error: string | null = null;
  // The server did not answer at all (not an error answer): the app says so and keeps retrying.
  unreachable = false;
  version = 0;
  uiRunning = 0;
  summary: RunSummary | null = null;
  private dismissedRun: number | null = null;
  private listeners = new Set<Listener>();
  private timer: number | undefined;
  private lastSeen: string | null = null;
  private inFlight = false;

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    if (this.listeners.size === 1) void this.poll();
    return () => {
      this.listeners.delete(fn);
      if (this.listeners.size === 0) window.clearTimeout(this.timer);
    };
  }

  private emit() {
    for (const fn of this.listeners) fn();
  }

  get busy(): boolean {
    return this.uiRunning > 0 || (this.status?.in_progress_count ?? 0) > 0 || this.run?.running === true;
  }

  // A run over all accounts is going on (anyone's): buttons that would start another one wait.
  get runActive(): boolean {
    return this.uiRunning > 0 || this.run?.running === true;
  }

  // The per-account results of the current (or last) run over all accounts, newest first.
  runResults(): FetchLogEntry[] {
    const r = this.run;
    if (!r || !this.status) return [];
    return this.status.recent.filter((e) => {
      const t = Date.parse(e.ts) / 1000;
      return t >= r.started_at - 1 && (r.finished_at === null || t <= r.finished_at + 1);
    });
  }

  async poll(): Promise<void> {
    window.clearTimeout(this.timer);
    if (this.inFlight) return;
    this.inFlight = true;
    try {
      const [s, p] = await Promise.all([
        get<FetchStatus>('/api/fetch/status'),
        get<FetchProgress>('/api/fetch/progress'),
      ]);
      this.status = s;
      this.run = p.run;
      this.error = null;
      this.unreachable = false;
      const newest = s.recent?.[0];
      const sig = newest ? `${newest.ts}|${newest.account_id}|${newest.new_items}|${s.recent.length}` : '';
      if (this.lastSeen !== null && sig !== this.lastSeen) this.version++;
      this.lastSeen = sig;
    } catch (e) {
      this.error = errorText(e);
      this.unreachable = e instanceof ApiError && e.status === 0;
    } finally {
      this.inFlight = false;
    }
    this.emit();
    if (this.listeners.size > 0) {
      const delay = this.busy ? 1000 : this.unreachable ? 3000 : document.hidden ? 60000 : 15000;
      this.timer = window.setTimeout(() => void this.poll(), delay);
    }
  }

  // Runs a fetch request the user started, watching progress closely while it lasts.
  async track<T>(p: Promise<T>): Promise<T> {
    this.uiRunning++;
    this.emit();
    void this.poll();
    try {
      return await p;
    } finally {
      this.uiRunning--;
      this.version++;
      this.emit();
      void this.poll();
    }
  }

  // Starts a run over all accounts and keeps what it came to for every screen.
  async runAll(): Promise<void> {
    this.summary = null;
    try {
      const r = await this.track(post<FetchRunResult>('/api/fetch/run'));
      const vals = Object.values(r.results ?? {});
      const added = vals.filter((v) => v > 0).reduce((a, b) => a + b, 0);
      const failed = vals.filter((v) => v < 0).length;
      this.summary = {
        at: Date.now(),
        tone: vals.length === 0 ? 'warn' : failed ? 'warn' : 'ok',
        text:
          vals.length === 0
            ? '没有启用的账号可抓取。'
            : `抓取完成：${vals.length} 个账号，新增 ${added} 条${failed ? `，${failed} 个失败（见「抓取」页）` : ''}。`,
      };
    } catch (e) {
      this.summary = { at: Date.now(), tone: 'bad', text: `抓取没有完成：${errorText(e)}` };
      throw e;
    } finally {
      this.emit();
    }
  }

  // What the latest run came to, for the banner: the answer of a run started here, else the server's
  // record of a run that ended in the last minute (started by the scheduler, or before a reload).
  recentSummary(now: number): RunSummary | null {
    if (this.summary) return now - this.summary.at < 60000 ? this.summary : null;
    const r = this.run;
    if (!r || r.running || r.finished_at === null || r.finished_at === this.dismissedRun) return null;
    if (now / 1000 - r.finished_at > 60) return null;
    return {
      at: r.finished_at * 1000,
      tone: r.failed ? 'warn' : 'ok',
      text: `抓取完成：${r.total} 个账号，新增 ${r.new_items} 条${r.failed ? `，${r.failed} 个失败（见「抓取」页）` : ''}。`,
    };
  }

  dismissSummary() {
    this.summary = null;
    this.dismissedRun = this.run?.finished_at ?? null;
    this.emit();
  }
}

export const fetchMonitor = new FetchMonitor();

export function useFetchMonitor(): FetchMonitor {
  const [, setTick] = useState(0);
  useEffect(() => fetchMonitor.subscribe(() => setTick((t) => t + 1)), []);
  return fetchMonitor;
}

// A clock that ticks every `ms` for relative times and elapsed counters.
export function useNow(ms = 1000): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = window.setInterval(() => setNow(Date.now()), ms);
    return () => window.clearInterval(t);
  }, [ms]);
  return now;
}
