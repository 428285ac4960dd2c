import { useEffect, useState } from 'preact/hooks';
import { get } from '../api';
import { Empty, ErrorBox, Loading, PlatformBadge } from '../components';
import { absoluteTime, parseTime, relativeTime } from '../format';
import { navigate, useSearchParam } from '../router';
import { useNow } from '../store';
import type { Item } from '../types';

export interface SearchHit extends Item {
  snippet: string;
}

const ENTITIES: Record<string, string> = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'" };

function unescapeText(s: string): string {
  return s.replace(/&(amp|lt|gt|quot|#39);/g, (m) => ENTITIES[m] ?? m);
}

// The server's excerpt is escaped text with the matches inside <mark>: it is drawn as text and <mark>
// elements, never handed to the page as markup.
export function Snippet({ html }: { html: string }) {
  const parts = html.split(/(<mark>[\s\S]*?<\/mark>)/);
  return (
    <p class="snippet">
      {parts.map((p, i) =>
        p.startsWith('<mark>') && p.endsWith('</mark>') ? <mark key={i}>{unescapeText(p.slice(6, -7))}</mark> : unescapeText(p),
      )}
    </p>
  );
}

export function Search() {
  const q = useSearchParam('q') ?? '';
  const [text, setText] = useState(q);
  const [unreadOnly, setUnreadOnly] = useState(false);
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(false);
  const now = useNow();

  useEffect(() => setText(q), [q]);
  useEffect(() => {
    if (!q.trim()) {
      setHits(null);
      setError(null);
      return;
    }
    let live = true;
    setLoading(true);
    get<SearchHit[]>(`/api/search?q=${encodeURIComponent(q)}&limit=100&unread_only=${unreadOnly}`)
      .then((h) => {
        if (!live) return;
        setHits(h);
        setError(null);
      })
      .catch((e) => {
        if (live) setError(e);
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
    };
  }, [q, unreadOnly]);

  const submit = (e: Event) => {
    e.preventDefault();
    navigate('/search?q=' + encodeURIComponent(text.trim()));
  };

  return (
    <section>
      <h1 class="view-title">搜索</h1>
      <form class="toolbar" role="search" onSubmit={submit}>
        <input
          type="search"
          class="input search"
          name="q"
          value={text}
          maxLength={200}
          placeholder="标题、摘要和转写里的词"
          aria-label="搜索词"
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
        />
        <label>
          <input type="checkbox" checked={unreadOnly} onChange={(e) => setUnreadOnly((e.target as HTMLInputElement).checked)} />
          只看未读
        </label>
        <button type="submit" class="btn btn-primary" disabled={!text.trim()}>
          搜索
        </button>
      </form>
      {error ? <ErrorBox error={error} /> : null}
      {loading && !hits ? <Loading text="搜索中…" /> : null}
      {hits && hits.length === 0 && !error ? <Empty title="没有找到">换个词试试，或去掉“只看未读”。</Empty> : null}
      {hits && hits.length > 0 ? (
        <ol class="search-results" aria-label={`搜索结果 ${hits.length} 条`}>
          {hits.map((h) => {
            const t = parseTime(h.published_at);
            return (
              <li key={h.id} class={h.is_read ? 'search-hit read' : 'search-hit'} data-item-id={h.id}>
                <div class="search-hit-head">
                  <PlatformBadge platform={h.platform} />
                  <a href={h.url} target="_blank" rel="noopener noreferrer">
                    {h.title}
                  </a>
                </div>
                <div class="search-hit-meta">
                  {h.creator_name}
                  {t ? <span title={absoluteTime(t)}> · {relativeTime(t, now)}</span> : null}
                </div>
                {h.snippet ? <Snippet html={h.snippet} /> : null}
              </li>
            );
          })}
        </ol>
      ) : null}
    </section>
  );
}
