import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { get, post, errorText } from '../api';
import { Chip, Empty, ErrorBox, Link, Loading, Notice, PlatformBadge } from '../components';
import { absoluteTime, formatDuration, parseTime, platformInfo, platformName, relativeTime, transcriptState } from '../format';
import { fetchMonitor, useFetchMonitor, useNow } from '../store';
import type { Account, FetchRunResult, Item } from '../types';

const PAGE = 100;
const MAX_LIMIT = 500;
const LIMIT_KEY = 'tw-timeline-limit';

// How many items the user asked to see stays for the browser session, so a reload keeps the long list.
function storedLimit(): number {
  try {
    const n = Number(sessionStorage.getItem(LIMIT_KEY));
    return Number.isInteger(n) && n >= PAGE && n <= MAX_LIMIT ? n : PAGE;
  } catch {
    return PAGE;
  }
}

// Covers are created only when their card comes near the window: a long timeline then costs one
// observer entry per card instead of an image per card (cached images are decoded as soon as they
// are attached, which made reloading a 500-item list several times slower).
const nearby = new Map<Element, () => void>();
let observer: IntersectionObserver | null = null;
function watchNearby(el: Element, onNear: () => void): () => void {
  if (typeof IntersectionObserver === 'undefined') {
    onNear();
    return () => undefined;
  }
  observer ??= new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        nearby.get(e.target)?.();
        nearby.delete(e.target);
        observer?.unobserve(e.target);
      }
    },
    { rootMargin: '600px 0px' },
  );
  nearby.set(el, onNear);
  observer.observe(el);
  return () => {
    nearby.delete(el);
    observer?.unobserve(el);
  };
}

function Cover({ item }: { item: Item }) {
  const [failed, setFailed] = useState(false);
  const [near, setNear] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => (near || !ref.current ? undefined : watchNearby(ref.current, () => setNear(true))), [near]);
  const p = platformInfo(item.platform);
  const dur = formatDuration(item.duration_sec);
  return (
    <div class="cover" style={{ '--badge': p.color }} ref={ref}>
      {item.cover_url && !failed && near ? (
        <img
          src={item.cover_url}
          alt=""
          loading="lazy"
          decoding="async"
          referrerpolicy="no-referrer"
          onError={() => setFailed(true)}
        />
      ) : !item.cover_url || failed ? (
        <span class="cover-fallback" aria-hidden="true">
          {p.short}
        </span>
      ) : null}
      {dur ? (
        <span class="cover-duration" title="时长">
          {dur}
        </span>
      ) : null}
    </div>
  );
}

interface CardProps {
  item: Item;
  selected: boolean;
  now: number;
  busy: boolean;
  error?: string;
  onSelect: () => void;
  onRead: () => void;
  onFilterCreator: () => void;
  onFilterPlatform: () => void;
}

function Card({ item, selected, now, busy, error, onSelect, onRead, onFilterCreator, onFilterPlatform }: CardProps) {
  const published = parseTime(item.published_at);
  const ts = transcriptState(item.transcript_status, item.transcript_source);
  return (
    <article
      class={`card${selected ? ' selected' : ''}${item.is_read ? ' read' : ''}`}
      data-item-id={item.id}
      aria-current={selected ? 'true' : undefined}
      onClick={onSelect}
    >
      <a class="card-cover-link" href={item.url} target="_blank" rel="noopener noreferrer" tabIndex={-1} aria-hidden="true">
        <Cover item={item} />
      </a>
      <div class="card-body">
        <h3 class="card-title">
          <a href={item.url} target="_blank" rel="noopener noreferrer">
            {item.title || '（无标题）'}
          </a>
        </h3>
        <div class="card-meta">
          <button type="button" class="plain" onClick={onFilterPlatform} title={`只看${platformName(item.platform)}`}>
            <PlatformBadge platform={item.platform} />
          </button>
          <button type="button" class="plain creator-link" onClick={onFilterCreator} title="只看这位创作者">
            {item.creator_name || item.platform_uid}
          </button>
          <span class="dot" aria-hidden="true">·</span>
          <time dateTime={item.published_at} title={absoluteTime(published)}>
            {relativeTime(published, now)}
          </time>
        </div>
        <div class="card-foot">
          <Chip tone={ts.tone} title={`转写状态：${item.transcript_status || 'pending'}${item.transcript_source ? ' / ' + item.transcript_source : ''}`}>
            {ts.text}
          </Chip>
          <div class="card-actions">
            {item.is_read ? (
              <span class="read-mark">已读</span>
            ) : (
              <button type="button" class="btn btn-small" disabled={busy} onClick={(e) => (e.stopPropagation(), onRead())}>
                {busy ? '标记中…' : '标为已读'}
              </button>
            )}
            <a class="btn btn-small btn-ghost" href={item.url} target="_blank" rel="noopener noreferrer">
              打开原文
            </a>
          </div>
        </div>
        {error ? <ErrorBox error={error} title="标记已读失败" /> : null}
      </div>
    </article>
  );
}

function isTyping(el: EventTarget | null): boolean {
  const t = el as HTMLElement | null;
  if (!t) return false;
  const tag = t.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || t.isContentEditable;
}

export function Timeline() {
  const [unreadOnly, setUnreadOnly] = useState(true);
  const [limit, setLimit] = useState(storedLimit);
  const [items, setItems] = useState<Item[] | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [platform, setPlatform] = useState('');
  const [creator, setCreator] = useState('');
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const [busy, setBusy] = useState<Set<number>>(new Set());
  const [itemErrors, setItemErrors] = useState<Record<number, string>>({});
  const [bulk, setBulk] = useState<{ done: number; total: number; failed: string[] } | null>(null);
  const [fetchNote, setFetchNote] = useState<{ tone: 'ok' | 'bad'; text: string } | null>(null);
  const [hasAccounts, setHasAccounts] = useState<boolean | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const measure = useRef<{ t0: number; req: number; count: number } | null>(null);
  const seq = useRef(0);
  const monitor = useFetchMonitor();
  const now = useNow(30000);

  const load = async () => {
    const my = ++seq.current;
    setLoading(true);
    const tReq = performance.now();
    try {
      const data = await get<Item[]>(`/api/timeline?unread_only=${unreadOnly}&limit=${limit}`);
      if (my !== seq.current) return;
      measure.current = { t0: performance.now(), req: performance.now() - tReq, count: data.length };
      setItems(data);
      setError(null);
      if (data.length === 0) {
        get<Account[]>('/api/accounts')
          .then((a) => setHasAccounts(a.length > 0))
          .catch(() => setHasAccounts(null));
      }
    } catch (e) {
      if (my === seq.current) setError(errorText(e));
    } finally {
      if (my === seq.current) setLoading(false);
    }
  };

  useEffect(() => {
    void load();
    try {
      sessionStorage.setItem(LIMIT_KEY, String(limit));
    } catch {
      /* storage off: the limit lasts for this page only */
    }
  }, [unreadOnly, limit]);

  // Reload when a fetch finished anywhere (this UI, the scheduler, a login's follow-up fetch).
  const version = useRef(monitor.version);
  useEffect(() => {
    if (monitor.version !== version.current) {
      version.current = monitor.version;
      void load();
    }
  }, [monitor.version]);

  // Time from the answer's arrival to the drawn list, kept as a performance measure so it can be read
  // from outside (the end-to-end run reports it for a 500-item timeline).
  useLayoutEffect(() => {
    const m = measure.current;
    if (!m) return;
    measure.current = null;
    const commitMs = performance.now() - m.t0;
    requestAnimationFrame(() =>
      setTimeout(() => {
        try {
          performance.measure('tw:timeline-render', {
            start: m.t0,
            end: performance.now(),
            detail: { count: m.count, requestMs: m.req, commitMs },
          });
        } catch {
          /* older engines without measure options */
        }
      }, 0),
    );
  }, [items]);

  const platforms = useMemo(() => {
    const seen = new Map<string, number>();
    for (const it of items ?? []) seen.set(it.platform, (seen.get(it.platform) ?? 0) + 1);
    return [...seen.entries()];
  }, [items]);

  const creators = useMemo(() => {
    const seen = new Map<string, { name: string; n: number }>();
    for (const it of items ?? []) {
      if (platform && it.platform !== platform) continue;
      const k = String(it.creator_id);
      const c = seen.get(k);
      if (c) c.n++;
      else seen.set(k, { name: it.creator_name || it.platform_uid, n: 1 });
    }
    return [...seen.entries()].sort((a, b) => a[1].name.localeCompare(b[1].name, 'zh'));
  }, [items, platform]);

  const visible = useMemo(() => {
    const q = query.trim().toLowerCase();
    return (items ?? []).filter(
      (it) =>
        (!platform || it.platform === platform) &&
        (!creator || String(it.creator_id) === creator) &&
        (!q || it.title.toLowerCase().includes(q) || (it.creator_name ?? '').toLowerCase().includes(q)),
    );
  }, [items, platform, creator, query]);

  const sel = Math.min(selected, Math.max(0, visible.length - 1));

  const markRead = async (item: Item): Promise<string | null> => {
    setBusy((b) => new Set(b).add(item.id));
    setItemErrors(({ [item.id]: _, ...rest }) => rest);
    try {
      await post(`/api/items/${item.id}/read`);
      setItems((list) =>
        (list ?? []).flatMap((it) => (it.id !== item.id ? [it] : unreadOnly ? [] : [{ ...it, is_read: true }])),
      );
      return null;
    } catch (e) {
      const msg = errorText(e);
      setItemErrors((m) => ({ ...m, [item.id]: msg }));
      return msg;
    } finally {
      setBusy((b) => {
        const n = new Set(b);
        n.delete(item.id);
        return n;
      });
    }
  };

  const markAllVisible = async () => {
    const todo = visible.filter((it) => !it.is_read);
    if (todo.length === 0) return;
    const state = { done: 0, total: todo.length, failed: [] as string[] };
    setBulk({ ...state });
    let next = 0;
    const worker = async () => {
      while (next < todo.length) {
        const it = todo[next++];
        const err = await markRead(it);
        state.done++;
        if (err) state.failed.push(`「${it.title}」：${err}`);
        setBulk({ ...state, failed: [...state.failed] });
      }
    };
    await Promise.all(Array.from({ length: Math.min(6, todo.length) }, worker));
    if (state.failed.length === 0) setBulk(null);
  };

  const fetchAll = async () => {
    setFetchNote(null);
    try {
      const r = await fetchMonitor.track(post<FetchRunResult>('/api/fetch/run'));
      const vals = Object.values(r.results ?? {});
      const added = vals.filter((v) => v > 0).reduce((a, b) => a + b, 0);
      const failed = vals.filter((v) => v < 0).length;
      setFetchNote({
        tone: failed ? 'bad' : 'ok',
        text: `抓取完成：${vals.length} 个账号，新增 ${added} 条${failed ? `，${failed} 个失败（详见「抓取」页）` : ''}`,
      });
    } catch (e) {
      setFetchNote({ tone: 'bad', text: errorText(e) });
    }
  };

  // Keyboard: j/k move, o opens, m marks read, r reloads, / searches; Escape leaves the search box.
  const keyState = useRef({ visible, sel, unreadOnly });
  keyState.current = { visible, sel, unreadOnly };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      if (isTyping(e.target)) {
        if (e.key === 'Escape') (e.target as HTMLElement).blur();
        return;
      }
      const { visible: v, sel: s } = keyState.current;
      switch (e.key) {
        case 'j':
          setSelected(Math.min(s + 1, Math.max(0, v.length - 1)));
          break;
        case 'k':
          setSelected(Math.max(s - 1, 0));
          break;
        case 'o':
          if (v[s]) window.open(v[s].url, '_blank', 'noopener,noreferrer');
          break;
        case 'm':
          if (v[s] && !v[s].is_read) void markRead(v[s]);
          break;
        case 'r':
          void load();
          break;
        case '/':
          searchRef.current?.focus();
          break;
        default:
          return;
      }
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  useEffect(() => {
    const el = listRef.current?.querySelector('.card.selected');
    if (el) (el as HTMLElement).scrollIntoView({ block: 'nearest' });
  }, [sel]);

  const filtered = !!(platform || creator || query.trim());
  const unreadVisible = visible.filter((it) => !it.is_read).length;
  const fetching = monitor.busy;

  return (
    <div class="view timeline">
      <div class="toolbar" role="search">
        <input
          ref={searchRef}
          type="search"
          class="input search"
          placeholder="搜索标题或创作者（按 / 聚焦）"
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
          aria-label="搜索"
        />
        <select
          class="input"
          value={platform}
          onChange={(e) => {
            setPlatform((e.target as HTMLSelectElement).value);
            setCreator('');
          }}
          aria-label="按平台筛选"
        >
          <option value="">全部平台</option>
          {platforms.map(([p, n]) => (
            <option key={p} value={p}>
              {platformName(p)}（{n}）
            </option>
          ))}
        </select>
        <select
          class="input"
          value={creator}
          onChange={(e) => setCreator((e.target as HTMLSelectElement).value)}
          aria-label="按创作者筛选"
        >
          <option value="">全部创作者</option>
          {creators.map(([id, c]) => (
            <option key={id} value={id}>
              {c.name}（{c.n}）
            </option>
          ))}
        </select>
      </div>
      <div class="toolbar toolbar-second">
        <label class="switch">
          <input
            type="checkbox"
            role="switch"
            checked={unreadOnly}
            onChange={(e) => {
              setUnreadOnly((e.target as HTMLInputElement).checked);
              setSelected(0);
            }}
          />
          <span class="switch-track" aria-hidden="true" />
          只看未读
        </label>
        <span class="count" aria-live="polite">
          {items ? `${filtered ? `${visible.length} / ` : ''}${items.length} 条` : ''}
        </span>
        <div class="toolbar-actions">
          <button type="button" class="btn" disabled={unreadVisible === 0 || !!bulk} onClick={markAllVisible}>
            全部标为已读{unreadVisible ? `（${unreadVisible}）` : ''}
          </button>
          <button type="button" class="btn" onClick={() => void load()} disabled={loading} title="刷新（r）">
            刷新
          </button>
          <button type="button" class="btn btn-primary" onClick={fetchAll} disabled={fetching}>
            {fetching ? '抓取中…' : '立即抓取'}
          </button>
        </div>
      </div>
      <p class="shortcuts">
        快捷键：<kbd>j</kbd>/<kbd>k</kbd> 上下 · <kbd>o</kbd> 打开原文 · <kbd>m</kbd> 标为已读 · <kbd>r</kbd> 刷新 ·{' '}
        <kbd>/</kbd> 搜索
      </p>
      {fetchNote ? <Notice tone={fetchNote.tone}>{fetchNote.text}</Notice> : null}
      {bulk ? (
        bulk.failed.length ? (
          <ErrorBox
            title={`${bulk.failed.length} 条标记失败`}
            error={bulk.failed.slice(0, 3).join('；')}
            onRetry={() => void markAllVisible()}
          />
        ) : (
          <Notice tone="info">
            正在标记已读 {bulk.done}/{bulk.total}…
          </Notice>
        )
      ) : null}
      <ErrorBox error={error} title="时间线加载失败" onRetry={() => void load()} />
      {items === null && loading ? <Loading /> : null}
      {items !== null && items.length === 0 && !error ? (
        unreadOnly ? (
          hasAccounts === false ? (
            <Empty title="还没有订阅">
              到 <Link href="/subscriptions">订阅</Link> 页粘贴创作者主页地址，再抓取一次，内容就会出现在这里。
            </Empty>
          ) : (
            <Empty title="全部读完了">
              没有未读内容。
              <button type="button" class="btn btn-small" onClick={() => setUnreadOnly(false)}>
                查看全部
              </button>
            </Empty>
          )
        ) : (
          <Empty title="时间线还是空的">
            {hasAccounts === false ? (
              <>
                先到 <Link href="/subscriptions">订阅</Link> 页添加创作者。
              </>
            ) : (
              <>点「立即抓取」取回订阅账号的最新内容。</>
            )}
          </Empty>
        )
      ) : null}
      {items !== null && items.length > 0 && visible.length === 0 ? (
        <Empty title="没有符合筛选条件的内容">
          <button
            type="button"
            class="btn btn-small"
            onClick={() => {
              setPlatform('');
              setCreator('');
              setQuery('');
            }}
          >
            清除筛选
          </button>
        </Empty>
      ) : null}
      <div class="cards" ref={listRef}>
        {visible.map((it, i) => (
          <Card
            key={it.id}
            item={it}
            now={now}
            selected={i === sel}
            busy={busy.has(it.id)}
            error={itemErrors[it.id]}
            onSelect={() => setSelected(i)}
            onRead={() => void markRead(it)}
            onFilterCreator={() => {
              setPlatform('');
              setCreator(String(it.creator_id));
            }}
            onFilterPlatform={() => {
              setCreator('');
              setPlatform(it.platform);
            }}
          />
        ))}
      </div>
      {items && items.length >= limit && limit < MAX_LIMIT ? (
        <div class="more">
          <button type="button" class="btn" disabled={loading} onClick={() => setLimit((l) => Math.min(MAX_LIMIT, l + PAGE))}>
            {loading ? '加载中…' : `加载更多（已显示 ${items.length} 条）`}
          </button>
        </div>
      ) : null}
      {items && items.length >= MAX_LIMIT ? <p class="more-note">最多显示最新的 {MAX_LIMIT} 条。</p> : null}
    </div>
  );
}
