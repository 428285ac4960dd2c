import { useEffect, useState } from 'preact/hooks';
import { get, errorText } from './api';
import type { FetchStatus } from './types';

type Listener = () => void;

// Watches GET /api/fetch/status for the whole app: fast while anything is being fetched (by this UI, the
// scheduler or a login), slowly otherwise. `version` moves whenever a fetch has finished since the last
// look, which is how the timeline knows to reload itself after fetches it did not start.
class FetchMonitor {
  status: FetchStatus | null = null;
  error: string | null = null;
  version = 0;
  uiRunning = 0;
  private listeners = new Set<Listener>();
  private timer: number | undefined;
  private lastSeen: string | null = null;
  private inFlight = false;

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    if (this.listeners.size === 1) this.poll();
    return () => {
      this.listeners.delete(fn);
      if (this.listeners.size === 0) window.clearTimeout(this.timer);
    };
  }

  private emit() {
    for (const fn of this.listeners) fn();
  }

  get busy(): boolean {
    return this.uiRunning > 0 || (this.status?.in_progress_count ?? 0) > 0;
  }

  async poll(): Promise<void> {
    window.clearTimeout(this.timer);
    if (this.inFlight) return;
    this.inFlight = true;
    try {
      const s = await get<FetchStatus>('/api/fetch/status');
      this.status = s;
      this.error = null;
      const newest = s.recent?.[0];
      const sig = newest ? `${newest.ts}|${newest.account_id}|${newest.new_items}|${s.recent.length}` : '';
      if (this.lastSeen !== null && sig !== this.lastSeen) this.version++;
      this.lastSeen = sig;
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.inFlight = false;
    }
    this.emit();
    if (this.listeners.size > 0) {
      const delay = this.busy ? 1000 : document.hidden ? 60000 : 15000;
      this.timer = window.setTimeout(() => this.poll(), delay);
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
