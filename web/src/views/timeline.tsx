import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { get, post } from '../api';
import { Chip, Empty, ErrorBox, Link, Loading, Notice, PlatformBadge } from '../components';
import {
  PLATFORMS,
  absoluteTime,
  formatDuration,
  parseTime,
  platformInfo,
  platformName,
  relativeTime,
  transcriptState,
} from '../format';
import { fetchMonitor, useFetchMonitor, useNow } from '../store';
import { messageFor, type UserMessage } from '../messages';
import { ItemDialog } from './item';
import type { Creator, Item, ReadAllAnswer, TimelineCounts } from '../types';

const PAGE = 100;
const VIEW_KEY = 'tw-timeline-view';
// Rows drawn beyond the window on each side, so a fast scroll rarely shows a gap.
const OVERSCAN = 8;
// How long the undo of "mark all read" stays offered.
const UNDO_MS = 10000;

type ViewMode = 'cards' | 'list';

function storedView(): ViewMode {
  try {
    return localStorage.getItem(VIEW_KEY) === 'list' ? 'list' : 'cards';
  } catch {
    return 'cards';
  }
}

// Covers are created only when their row comes near the window, and rows only exist near the window:
// a long timeline costs a few dozen elements however far the reader scrolls.
function Cover({ item }: { item: Item }) {
  const [failed, setFailed] = useState(false);
  const p = platformInfo(item.platform);
  const dur = formatDuration(item.duration_sec);
  return (
    <div class="cover" style={{ '--badge': p.color }}>
      {item.cover_url && !failed ? (
        <img
          src={item.cover_url}
          alt=""
          loading="lazy"
          decoding="async"
          referrerpolicy="no-referrer"
          onError={() => setFailed(true)}
        />
      ) : (
        <span class="cover-fallback" aria-hidden="true">
          {p.short}
        </span>
      )}
      {dur ? (
        <span class="cover-duration" title="时长">
          {dur}
        </span>
      ) : null}
    </div>
  );
}

// The search excerpt drawn from its text and <mark> parts only: nothing else of the HTML is taken.
function Snippet({ html }: { html: string }) {
  const parts = useMemo(() => {
    const out: { mark: boolean; text: string }[] = [];
    const body = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html').body;
    body.childNodes.forEach((n) => {
      const text = n.textContent ?? '';
      if (text) out.push({ mark: n.nodeName === 'MARK', text });
    });
    return out;
  }, [html]);
  return (
    <div class="row-snippet">
      {parts.map((x, i) => (x.mark ? <mark key={i}>{x.text}</mark> : <span key={i}>{x.text}</span>))}
    </div>
  );
}

interface RowProps {
  item: Item;
  index: number;
  mode: ViewMode;
  top: number;
  selected: boolean;
  now: number;
  menuOpen: boolean;
  error?: string;
  onFocus: () => void;
  onOpen: () => void;
  onToggleRead: () => void;
  onMenu: (open: boolean) => void;
  onFilterCreator: () => void;
  onDetail: () => void;
  onFilterPlatform: () => void;
}

// One item of the list: a single tab stop; its actions are on keys (Enter/o opens, m marks read, the
// menu key or "." opens the menu) and in the menu, which the mouse reaches through the "⋯" button.
function Row(p: RowProps) {
  const { item } = p;
  const published = parseTime(item.published_at);
  const ts = transcriptState(item.transcript_status, item.transcript_source);
  const menuRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (p.menuOpen) (menuRef.current?.querySelector('button') as HTMLButtonElement | null)?.focus();
  }, [p.menuOpen]);
  const title = item.title || '（无标题）';
  const onKey = (e: KeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === 'Enter') {
      e.preventDefault();
      p.onOpen();
      window.open(item.url, '_blank', 'noopener,noreferrer');
    } else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey) || e.key === '.') {
      e.preventDefault();
      p.onMenu(true);
    }
  };
  const act = (fn: () => void) => (e: Event) => {
    e.stopPropagation();
    p.onMenu(false);
    fn();
  };
  return (
    <article
      class={`row row-${p.mode}${p.selected ? ' selected' : ''}${item.is_read ? ' read' : ''}${item.snippet ? ' has-snippet' : ''}`}
      style={{ transform: `translateY(${p.top}px)` }}
      data-item-id={item.id}
      data-index={p.index}
      tabIndex={0}
      aria-label={`${title}，${item.creator_name || item.platform_uid}，${platformName(item.platform)}${
        item.is_read ? '，已读' : ''
      }`}
      onFocus={p.onFocus}
      onClick={p.onFocus}
      onKeyDown={onKey}
    >
      {p.mode === 'cards' ? (
        <a class="row-cover" href={item.url} target="_blank" rel="noopener noreferrer" tabIndex={-1} aria-hidden="true" onClick={p.onOpen}>
          <Cover item={item} />
        </a>
      ) : null}
      <div class="row-body">
        <div class="row-title">
          <a href={item.url} target="_blank" rel="noopener noreferrer" tabIndex={-1} onClick={p.onOpen}>
            {title}
          </a>
        </div>
        {p.mode === 'cards' && item.snippet ? <Snippet html={item.snippet} /> : null}
        <div class="row-meta">
          <PlatformBadge platform={item.platform} />
          <span class="creator-name">{item.creator_name || item.platform_uid}</span>
          <span class="dot" aria-hidden="true">
            ·
          </span>
          <time dateTime={item.published_at} title={absoluteTime(published)}>
            {relativeTime(published, p.now)}
          </time>
          {p.mode === 'list' && formatDuration(item.duration_sec) ? (
            <span class="row-duration">{formatDuration(item.duration_sec)}</span>
          ) : null}
          {p.mode === 'cards' ? (
            <Chip tone={ts.tone} title={`转写：${ts.text}`}>
              {ts.text}
            </Chip>
          ) : null}
        </div>
        {p.error ? <div class="row-error" role="alert">{p.error}</div> : null}
      </div>
      <button
        type="button"
        class="icon-btn row-menu-btn"
        tabIndex={-1}
        aria-haspopup="menu"
        aria-expanded={p.menuOpen}
        aria-label="更多操作"
        title="更多操作（.）"
        onClick={(e) => {
          e.stopPropagation();
          p.onMenu(!p.menuOpen);
        }}
      >
        ⋯
      </button>
      {p.menuOpen ? (
        <div
          class="row-menu"
          role="menu"
          ref={menuRef}
          onKeyDown={(e) => {
            const items = [...(menuRef.current?.querySelectorAll('button') ?? [])] as HTMLButtonElement[];
            const at = items.indexOf(document.activeElement as HTMLButtonElement);
            if (e.key === 'Escape') {
              e.preventDefault();
              e.stopPropagation();
              p.onMenu(false);
              (menuRef.current?.closest('.row') as HTMLElement | null)?.focus();
            } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
              e.preventDefault();
              e.stopPropagation();
              const next = (at + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length;
              items[next]?.focus();
            }
          }}
        >
          <button
            type="button"
            role="menuitem"
            onClick={act(() => {
              p.onOpen();
              window.open(item.url, '_blank', 'noopener,noreferrer');
            })}
          >
            打开原文<kbd>o</kbd>
          </button>
          <button type="button" role="menuitem" onClick={act(p.onToggleRead)}>
            {item.is_read ? '标为未读' : '标为已读'}
            <kbd>m</kbd>
          </button>
          <button type="button" role="menuitem" onClick={act(p.onFilterCreator)}>
            只看这位创作者
          </button>
          <button type="button" role="menuitem" onClick={act(p.onFilterPlatform)}>
            只看{platformName(item.platform)}
          </button>
          <button type="button" role="menuitem" onClick={act(p.onDetail)}>
            详情与文字稿<kbd>t</kbd>
          </button>
        </div>
      ) : null}
    </article>
  );
}

function isTyping(el: EventTarget | null): boolean {
  const t = el as HTMLElement | null;
  if (!t) return false;
  const tag = t.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || t.isContentEditable;
}

function filterQuery(platform: string, creator: string): string {
  const q = new URLSearchParams();
  if (platform) q.set('platform', platform);
  if (creator) q.set('creator_id', creator);
  return q.toString();
}

const fmt = (n: number) => n.toLocaleString('zh-CN');

export function Timeline() {
  const [unreadOnly, setUnreadOnly] = useState(true);
  const [platform, setPlatform] = useState('');
  const [creator, setCreator] = useState('');
  const [mode, setMode] = useState<ViewMode>(storedView);
  const [items, setItems] = useState<Item[] | null>(null);
  const [hasMore, setHasMore] = useState(false);
  const [loading, setLoading] = useState(true);
  const [loadingMore, setLoadingMore] = useState(false);
  const [error, setError] = useState<UserMessage | null>(null);
  const [countsAll, setCountsAll] = useState<TimelineCounts | null>(null);
  const [countsScoped, setCountsScoped] = useState<TimelineCounts | null>(null);
  const [creators, setCreators] = useState<Creator[]>([]);
  const [query, setQuery] = useState('');
  // Server-side search over titles, summaries and transcripts of the whole database.
  const [found, setFound] = useState<Item[] | null>(null);
  const [searchError, setSearchError] = useState<UserMessage | null>(null);
  const [searchBusy, setSearchBusy] = useState(false);
  const searchSeq = useRef(0);
  const [selected, setSelected] = useState(0);
  const [menuFor, setMenuFor] = useState<number | null>(null);
  const [detailFor, setDetailFor] = useState<Item | null>(null);
  const [itemErrors, setItemErrors] = useState<Record<number, string>>({});
  const [bulk, setBulk] = useState<{ running: boolean; ids: number[]; error?: UserMessage } | null>(null);
  const [range, setRange] = useState<[number, number]>([0, 30]);
  const [rowH, setRowH] = useState(mode === 'cards' ? 104 : 48);
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const measure = useRef<{ t0: number; req: number; count: number } | null>(null);
  const seq = useRef(0);
  const undoTimer = useRef<number>();
  const monitor = useFetchMonitor();
  const now = useNow(30000);

  const filters = filterQuery(platform, creator);

  // Counts asked for earlier can be answered later (the reload after a bulk mark racing the one after
  // its undo): only the newest request's answer is shown, never an older one over it.
  const countsSeq = useRef(0);
  const loadCounts = async () => {
    const my = ++countsSeq.current;
    try {
      const all = await get<TimelineCounts>('/api/timeline/counts');
      if (my !== countsSeq.current) return;
      setCountsAll(all);
      const scoped = platform ? await get<TimelineCounts>(`/api/timeline/counts?platform=${platform}`) : all;
      if (my !== countsSeq.current) return;
      setCountsScoped(scoped);
    } catch {
      /* the counts are a help, not the list: the list shows its own error */
    }
  };

  // The first page, replacing what is shown (a change of filter, a reload, a finished fetch).
  const load = async () => {
    const my = ++seq.current;
    setLoading(true);
    const tReq = performance.now();
    void loadCounts();
    get<Creator[]>('/api/creators')
      .then(setCreators)
      .catch(() => undefined);
    try {
      const data = await get<Item[]>(`/api/timeline?unread_only=${unreadOnly}&limit=${PAGE}${filters ? '&' + filters : ''}`);
      if (my !== seq.current) return;
      measure.current = { t0: performance.now(), req: performance.now() - tReq, count: data.length };
      setItems(data);
      setHasMore(data.length === PAGE);
      setError(null);
    } catch (e) {
      if (my === seq.current) setError(messageFor(e, '时间线加载失败'));
    } finally {
      if (my === seq.current) setLoading(false);
    }
  };

  // The next page after the last item shown; the server goes on from there in timeline order.
  const loadMore = async () => {
    if (!items || !items.length || loadingMore || !hasMore) return;
    const my = seq.current;
    setLoadingMore(true);
    const last = items[items.length - 1].id;
    try {
      const data = await get<Item[]>(
        `/api/timeline?unread_only=${unreadOnly}&limit=${PAGE}&before=${last}${filters ? '&' + filters : ''}`,
      );
      if (my !== seq.current) return;
      setItems((list) => {
        const have = new Set((list ?? []).map((i) => i.id));
        return [...(list ?? []), ...data.filter((i) => !have.has(i.id))];
      });
      setHasMore(data.length === PAGE);
    } catch (e) {
      // The last shown item may be gone (deleted meanwhile): start again from the top.
      if (my === seq.current) setError(messageFor(e, '加载更多失败'));
    } finally {
      setLoadingMore(false);
    }
  };

  useEffect(() => {
    setSelected(0);
    setMenuFor(null);
    void load();
  }, [unreadOnly, platform, creator]);

  useEffect(() => {
    try {
      localStorage.setItem(VIEW_KEY, mode);
    } catch {
      /* storage off: the choice lasts for this page only */
    }
  }, [mode]);

  // Reload when a fetch finished anywhere (this UI, the scheduler, a login's follow-up fetch).
  const version = useRef(monitor.version);
  useEffect(() => {
    if (monitor.version !== version.current) {
      version.current = monitor.version;
      void load();
    }
  }, [monitor.version]);

  // Time from the answer's arrival to the drawn list, kept as a performance measure so it can be read
  // from outside (the end-to-end run reports it).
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

  useEffect(() => {
    const q = query.trim();
    const my = ++searchSeq.current;
    if (!q) {
      setFound(null);
      setSearchError(null);
      setSearchBusy(false);
      return;
    }
    setSearchBusy(true);
    // Typing settles before the server is asked.
    const t = window.setTimeout(async () => {
      const params = new URLSearchParams({ q, limit: '200', unread_only: String(unreadOnly) });
      if (platform) params.set('platform', platform);
      if (creator) params.set('creator_id', creator);
      try {
        const r = await get<Item[]>(`/api/search?${params}`);
        if (my !== searchSeq.current) return;
        setFound(r);
        setSearchError(null);
      } catch (e) {
        if (my !== searchSeq.current) return;
        setFound([]);
        setSearchError(messageFor(e, '查找失败'));
      } finally {
        if (my === searchSeq.current) setSearchBusy(false);
      }
    }, 250);
    return () => window.clearTimeout(t);
  }, [query, unreadOnly, platform, creator]);

  const visible = query.trim() ? found ?? [] : items ?? [];

  // The window onto the list: which rows are near the viewport, from the scroll position and one
  // row's measured height (rows of one view all have the same height).
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const first = el.querySelector('.row') as HTMLElement | null;
    if (first) {
      const gap = mode === 'cards' ? 8 : 0;
      const h = first.offsetHeight + gap;
      if (h > 0 && Math.abs(h - rowH) > 0.5) setRowH(h);
    }
  });
  useEffect(() => {
    let frame = 0;
    const update = () => {
      frame = 0;
      const el = listRef.current;
      if (!el) return;
      const top = el.getBoundingClientRect().top;
      const from = Math.max(0, Math.floor(-top / rowH) - OVERSCAN);
      const to = Math.min(visible.length, Math.ceil((window.innerHeight - top) / rowH) + OVERSCAN);
      setRange((r) => (r[0] === from && r[1] === to ? r : [from, to]));
    };
    const onScroll = () => {
      if (!frame) frame = requestAnimationFrame(update);
    };
    update();
    window.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onScroll);
    return () => {
      window.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onScroll);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [rowH, visible.length]);

  // Load on as the reader nears the end of what is there.
  useEffect(() => {
    if (!query.trim() && hasMore && !loading && range[1] >= visible.length - OVERSCAN * 2) void loadMore();
  }, [range, hasMore, loading, visible.length, query]);

  const sel = Math.min(selected, Math.max(0, visible.length - 1));

  const setRead = async (item: Item, read: boolean, removeFromUnread: boolean) => {
    setItemErrors(({ [item.id]: _, ...rest }) => rest);
    const apply = (list: Item[] | null) =>
      (list ?? []).flatMap((it) =>
        it.id !== item.id ? [it] : removeFromUnread && read && unreadOnly ? [] : [{ ...it, is_read: read }],
      );
    try {
      if (read) await post(`/api/items/${item.id}/read`);
      else await post('/api/items/unread', { ids: [item.id] });
      setItems(apply);
      setFound((f) => (f ? apply(f) : f));
      void loadCounts();
    } catch (e) {
      setItemErrors((m) => ({ ...m, [item.id]: messageFor(e, read ? '标记已读失败' : '标记未读失败').text }));
    }
  };

  // Opening an item is reading it: it stays where it is, dimmed, so the reader keeps their place.
  const opened = (item: Item) => {
    if (!item.is_read) void setRead(item, true, false);
  };

  const markAllRead = async () => {
    if (!items || !items.length) return;
    window.clearTimeout(undoTimer.current);
    setBulk({ running: true, ids: [] });
    try {
      const body: Record<string, unknown> = { up_to: items[0].id };
      if (platform) body.platform = platform;
      if (creator) body.creator_id = Number(creator);
      const r = await post<ReadAllAnswer>('/api/items/read_all', body);
      setBulk({ running: false, ids: r.ids });
      undoTimer.current = window.setTimeout(() => setBulk(null), UNDO_MS);
      await load();
    } catch (e) {
      setBulk({ running: false, ids: [], error: messageFor(e, '全部标为已读失败') });
    }
  };

  const undoMarkAll = async () => {
    if (!bulk?.ids.length) return;
    window.clearTimeout(undoTimer.current);
    const ids = bulk.ids;
    setBulk({ running: true, ids });
    try {
      await post('/api/items/unread', { ids });
      setBulk(null);
      await load();
    } catch (e) {
      setBulk({ running: false, ids, error: messageFor(e, '撤销失败') });
    }
  };
  useEffect(() => () => window.clearTimeout(undoTimer.current), []);

  // The run's progress and what it came to are shown by the app's banner, on every screen.
  const fetchAll = () => void fetchMonitor.runAll().catch(() => undefined);

  const scrollToRow = (i: number) => {
    const el = listRef.current;
    if (!el) return;
    const top = el.getBoundingClientRect().top + window.scrollY + i * rowH;
    const header = 72;
    if (top < window.scrollY + header) window.scrollTo({ top: top - header });
    else if (top + rowH > window.scrollY + window.innerHeight) window.scrollTo({ top: top + rowH - window.innerHeight + 16 });
  };

  const focusRow = (i: number) => {
    setSelected(i);
    scrollToRow(i);
    requestAnimationFrame(() =>
      (listRef.current?.querySelector(`.row[data-index="${i}"]`) as HTMLElement | null)?.focus({ preventScroll: true }),
    );
  };

  // Keyboard: j/k move, o opens, m marks read, r reloads, v switches the view, / searches; Escape
  // leaves the search box.
  const keyState = useRef({ visible, sel });
  keyState.current = { visible, sel };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      if (isTyping(e.target)) {
        if (e.key === 'Escape') (e.target as HTMLElement).blur();
        return;
      }
      if ((e.target as HTMLElement | null)?.closest?.('.row-menu')) return;
      // An open dialog has the keyboard to itself.
      if (document.querySelector('dialog[open]')) return;
      const { visible: v, sel: s } = keyState.current;
      switch (e.key) {
        case 'j':
          focusRow(Math.min(s + 1, Math.max(0, v.length - 1)));
          break;
        case 'k':
          focusRow(Math.max(s - 1, 0));
          break;
        case 'o':
          if (v[s]) {
            opened(v[s]);
            window.open(v[s].url, '_blank', 'noopener,noreferrer');
          }
          break;
        case 'm':
          // The row may leave the unread view; focus stays at the same place in the list.
          if (v[s]) void setRead(v[s], !v[s].is_read, true).then(() => focusRow(s));
          break;
        case '.':
          if (v[s]) setMenuFor(v[s].id);
          break;
        case 'r':
          void load();
          break;
        case 't':
          if (v[s]) setDetailFor(v[s]);
          break;
        case 'v':
          setMode((m) => (m === 'cards' ? 'list' : 'cards'));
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

  // A click outside an open menu closes it.
  useEffect(() => {
    if (menuFor === null) return;
    const close = (e: MouseEvent) => {
      if (!(e.target as HTMLElement).closest('.row-menu, .row-menu-btn')) setMenuFor(null);
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [menuFor]);

  const creatorName = useMemo(() => new Map(creators.map((c) => [String(c.id), c.name])), [creators]);
  const platformOptions = PLATFORMS.filter((p) => (countsAll?.by_platform[p.id] ?? 0) > 0 || p.id === platform);
  const creatorOptions = useMemo(() => {
    const byCreator = countsScoped?.by_creator ?? {};
    const ids = new Set(Object.keys(byCreator));
    if (creator) ids.add(creator);
    return [...ids]
      .map((id) => ({ id, name: creatorName.get(id) ?? `#${id}`, n: byCreator[id] ?? 0 }))
      .sort((a, b) => a.name.localeCompare(b.name, 'zh'));
  }, [countsScoped, creatorName, creator]);

  // Unread under the current filters, from the server's counts (not from what happens to be loaded).
  const unreadHere = creator
    ? countsScoped?.by_creator[creator] ?? 0
    : platform
      ? countsAll?.by_platform[platform] ?? 0
      : countsAll?.unread ?? 0;
  const searching = !!query.trim();
  const fetching = monitor.runActive;
  const scopeName = creator ? creatorName.get(creator) ?? '这位创作者' : platform ? platformName(platform) : '';

  return (
    <div class="view timeline">
      <h1 class="view-title">时间线</h1>
      <div class="toolbar" role="search">
        <input
          ref={searchRef}
          type="search"
          class="input search"
          placeholder="查找标题、简介和文字稿（按 / 聚焦）"
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
          aria-label="查找"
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
          <option value="">全部平台{countsAll ? `（${fmt(countsAll.unread)} 未读）` : ''}</option>
          {platformOptions.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}（{fmt(countsAll?.by_platform[p.id] ?? 0)} 未读）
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
          {creatorOptions.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}（{fmt(c.n)} 未读）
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
            onChange={(e) => setUnreadOnly((e.target as HTMLInputElement).checked)}
          />
          <span class="switch-track" aria-hidden="true" />
          只看未读
        </label>
        <span class="count" aria-live="polite">
          {countsAll ? `${scopeName ? scopeName + ' ' : ''}未读 ${fmt(unreadHere)} 条` : ''}
          {items ? ` · 已载入 ${fmt(items.length)}${hasMore ? '+' : ''}` : ''}
          {searching ? (searchBusy ? ' · 查找中…' : ` · 找到 ${fmt(visible.length)}${visible.length >= 200 ? '+' : ''}`) : ''}
        </span>
        <div class="toolbar-actions">
          <div class="seg" role="group" aria-label="显示方式">
            <button type="button" class={`seg-btn${mode === 'cards' ? ' on' : ''}`} aria-pressed={mode === 'cards'} onClick={() => setMode('cards')}>
              卡片
            </button>
            <button type="button" class={`seg-btn${mode === 'list' ? ' on' : ''}`} aria-pressed={mode === 'list'} onClick={() => setMode('list')}>
              列表
            </button>
          </div>
          <button
            type="button"
            class="btn"
            disabled={unreadHere === 0 || !items?.length || loading || searching || !!bulk?.running}
            title={searching ? '查找时不做批量标记' : undefined}
            onClick={markAllRead}
          >
            全部标为已读{unreadHere ? `（${fmt(unreadHere)}）` : ''}
          </button>
          <button type="button" class="btn" onClick={() => void load()} disabled={loading} title="刷新（r）">
            刷新
          </button>
          <button type="button" class="btn btn-primary" onClick={fetchAll} disabled={fetching}>
            {fetching ? '抓取进行中…' : '立即抓取'}
          </button>
        </div>
      </div>
      <p class="shortcuts">
        快捷键：<kbd>j</kbd>/<kbd>k</kbd> 上下 · <kbd>Enter</kbd>/<kbd>o</kbd> 打开原文 · <kbd>m</kbd> 已读/未读 · <kbd>.</kbd> 更多 ·{' '}
        <kbd>t</kbd> 文字稿 · <kbd>v</kbd> 切换视图 · <kbd>r</kbd> 刷新 · <kbd>/</kbd> 查找
      </p>
      {bulk ? (
        bulk.error ? (
          <ErrorBox title="操作未完成" error={bulk.error} />
        ) : bulk.running ? (
          <Notice tone="info">正在处理…</Notice>
        ) : (
          <Notice tone="ok">
            <span class="undo-note">
              已将 {fmt(bulk.ids.length)} 条标为已读。
              <button type="button" class="btn btn-small" onClick={undoMarkAll} disabled={!bulk.ids.length}>
                撤销
              </button>
            </span>
          </Notice>
        )
      ) : null}
      <ErrorBox error={error} onRetry={() => void load()} />
      {items === null && loading ? <Loading /> : null}
      {items !== null && items.length === 0 && !error && !loading ? (
        unreadOnly && !(platform || creator) && (countsAll?.unread ?? 0) === 0 && creators.length === 0 ? (
          <Empty title="还没有订阅">
            到 <Link href="/subscriptions">订阅</Link> 页粘贴创作者主页地址，再抓取一次，内容就会出现在这里。
          </Empty>
        ) : unreadOnly ? (
          <Empty title={scopeName ? `${scopeName}的内容都读完了` : '全部读完了'}>
            没有未读内容。
            <button type="button" class="btn btn-small" onClick={() => setUnreadOnly(false)}>
              查看全部
            </button>
            {platform || creator ? (
              <button
                type="button"
                class="btn btn-small"
                onClick={() => {
                  setPlatform('');
                  setCreator('');
                }}
              >
                清除筛选
              </button>
            ) : null}
          </Empty>
        ) : (
          <Empty title="时间线还是空的">点「立即抓取」取回订阅账号的最新内容。</Empty>
        )
      ) : null}
      {searching ? <ErrorBox error={searchError} /> : null}
      {searching && found !== null && found.length === 0 && !searchBusy && !searchError ? (
        <Empty title={`没有找到「${query.trim()}」`}>
          <button type="button" class="btn btn-small" onClick={() => setQuery('')}>
            清除查找
          </button>
        </Empty>
      ) : null}
      <div
        class={`rows rows-${mode}`}
        ref={listRef}
        role="feed"
        aria-busy={loading || loadingMore}
        aria-label="时间线内容"
        style={{ height: `${visible.length * rowH}px` }}
      >
        {visible.slice(range[0], range[1]).map((it, k) => {
          const i = range[0] + k;
          return (
            <Row
              key={it.id}
              item={it}
              index={i}
              mode={mode}
              top={i * rowH}
              now={now}
              selected={i === sel}
              menuOpen={menuFor === it.id}
              error={itemErrors[it.id]}
              onFocus={() => setSelected(i)}
              onOpen={() => opened(it)}
              onToggleRead={() => void setRead(it, !it.is_read, true)}
              onDetail={() => setDetailFor(it)}
              onMenu={(open) => setMenuFor(open ? it.id : null)}
              onFilterCreator={() => {
                setPlatform('');
                setCreator(String(it.creator_id));
              }}
              onFilterPlatform={() => {
                setCreator('');
                setPlatform(it.platform);
              }}
            />
          );
        })}
      </div>
      {loadingMore ? <Loading text="加载更多…" /> : null}
      {detailFor ? (
        <ItemDialog
          item={detailFor}
          onClose={() => {
            setDetailFor(null);
            focusRow(sel);
          }}
          onChanged={(d) =>
            setItems((list) =>
              (list ?? []).map((it) =>
                it.id === d.id
                  ? { ...it, transcript_status: d.transcript_status, transcript_source: d.transcript_source, transcript_text: d.transcript_text }
                  : it,
              ),
            )
          }
        />
      ) : null}
      {items && items.length > 0 && !hasMore && !searching ? <p class="more-note">已经到底了，共 {fmt(items.length)} 条。</p> : null}
    </div>
  );
}
