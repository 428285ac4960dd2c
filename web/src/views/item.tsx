import { useEffect, useRef, useState } from 'preact/hooks';
import { get, post } from '../api';
import { Chip, ErrorBox, Link, Loading, Notice, PlatformBadge, useAction } from '../components';
import { absoluteTime, parseTime, platformName, transcriptExplain, transcriptState } from '../format';
import { messageFor, type UserMessage } from '../messages';
import type { Item } from '../types';

export interface Segment {
  start: number;
  end: number;
  text: string;
}

export interface ItemDetail extends Item {
  transcript_segments: Segment[];
}

interface ForcedAnswer {
  status: string;
  source: string;
  message: string;
}

// What a forced run came to, in words; recognition that is not set up points to where it is.
function forcedNotice(r: ForcedAnswer): { tone: 'ok' | 'info' | 'warn'; text: string; settings?: boolean } {
  if (r.status === 'no_asr_config')
    return { tone: 'warn', text: '没有字幕，也还没有开启语音识别：到设置里的「语音识别」选择识别方式后再转写。', settings: true };
  if (r.status === 'done') return { tone: 'ok', text: r.message || '转写完成。' };
  if (r.status === 'asr_queued') return { tone: 'info', text: r.message || '已交给云端识别，完成后自动更新。' };
  return { tone: 'warn', text: r.message || '这次没有得到文字稿。' };
}

// States the pipeline is still working on: the view keeps looking until they settle.
const MOVING = new Set(['pending', 'asr_queued', '']);

function clock(sec: number): string {
  const s = Math.max(0, Math.floor(sec));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${r}` : `${m}:${r}`;
}

// The original at a moment, where the platform's page takes a start time in its address.
export function urlAt(item: Item, sec: number): string | null {
  let u: URL;
  try {
    u = new URL(item.url);
  } catch {
    return null;
  }
  const t = Math.floor(sec);
  if (item.platform === 'bilibili') {
    u.searchParams.set('t', String(t));
    return u.toString();
  }
  if (item.platform === 'youtube') {
    u.searchParams.set('t', `${t}s`);
    return u.toString();
  }
  return null;
}

export function ItemDialog({ item, onClose, onChanged }: { item: Item; onClose: () => void; onChanged: (i: Item) => void }) {
  const [detail, setDetail] = useState<ItemDetail | null>(null);
  const [error, setError] = useState<UserMessage | null>(null);
  const [watching, setWatching] = useState(false);
  const ref = useRef<HTMLDialogElement>(null);
  const load = async () => {
    try {
      const d = await get<ItemDetail>(`/api/items/${item.id}`);
      setDetail(d);
      setError(null);
      onChanged(d);
      return d;
    } catch (e) {
      setError(messageFor(e, '读取内容失败'));
      return null;
    }
  };
  useEffect(() => {
    void load();
    const d = ref.current;
    if (d && !d.open) d.showModal();
    const back = document.activeElement as HTMLElement | null;
    return () => back?.focus?.();
  }, [item.id]);
  // After "transcribe" the state moves on the server; look every two seconds until it settles.
  useEffect(() => {
    if (!watching) return;
    let n = 0;
    const t = window.setInterval(async () => {
      const d = await load();
      if (++n > 90 || (d && !MOVING.has(d.transcript_status))) setWatching(false);
    }, 2000);
    return () => window.clearInterval(t);
  }, [watching]);
  // The user's own request: runs whatever the state and whether or not recognition runs by itself.
  const [forced, setForced] = useState<ForcedAnswer | null>(null);
  const transcribe = useAction(async () => {
    setForced(null);
    const r = await post<ForcedAnswer>(`/api/items/${item.id}/force_transcribe`);
    setForced(r);
    const d = await load();
    if (r.status === 'asr_queued' || (d && MOVING.has(d.transcript_status) && r.status !== 'no_asr_config')) setWatching(true);
  });
  const reset = useAction(async () => {
    setForced(null);
    await post(`/api/items/${item.id}/reset_transcript`);
    await load();
  });
  const d = detail ?? { ...item, transcript_segments: [] };
  const st = transcriptState(d.transcript_status, d.transcript_source);
  const published = parseTime(d.published_at);
  const busy = transcribe.running || reset.running || watching;
  return (
    <dialog
      class="item-dialog"
      ref={ref}
      aria-labelledby="item-dialog-title"
      onClose={onClose}
      onClick={(e) => {
        if (e.target === ref.current) ref.current?.close();
      }}
    >
      <div class="item-dialog-body">
        <header class="item-head">
          <h2 id="item-dialog-title">{d.title || '（无标题）'}</h2>
          <button type="button" class="icon-btn" aria-label="关闭" onClick={() => ref.current?.close()}>
            ✕
          </button>
        </header>
        <p class="row-meta item-meta">
          <PlatformBadge platform={d.platform} />
          <span>{d.creator_name || d.platform_uid}</span>
          <span class="dot" aria-hidden="true">
            ·
          </span>
          <time dateTime={d.published_at}>{absoluteTime(published) || '发布时间未知'}</time>
          <span class="dot" aria-hidden="true">
            ·
          </span>
          <a href={d.url} target="_blank" rel="noopener noreferrer">
            在{platformName(d.platform)}打开原文
          </a>
        </p>
        <ErrorBox error={error} onRetry={() => void load()} />
        <section class="item-transcript" aria-label="文字稿">
          <div class="item-state">
            <Chip tone={st.tone}>{st.text}</Chip>
            <span class="item-explain">{transcriptExplain(d.transcript_status, d.transcript_source)}</span>
          </div>
          <div class="item-actions">
            <button type="button" class="btn btn-small btn-primary" disabled={busy} onClick={() => void transcribe.run()}>
              {watching ? '处理中…' : transcribe.running ? '转写中…' : '转写'}
            </button>
            <button
              type="button"
              class="btn btn-small"
              disabled={busy || (d.transcript_status === 'pending' && !d.transcript_text)}
              onClick={() => void reset.run()}
              title="清除现有文字稿，重新排队转写"
            >
              重置
            </button>
          </div>
          <ErrorBox error={transcribe.error} title="转写失败" />
          {forced ? (
            <Notice tone={forcedNotice(forced).tone}>
              {forcedNotice(forced).text}
              {forcedNotice(forced).settings ? (
                <>
                  {' '}
                  <Link href="/settings#asr">去设置</Link>
                </>
              ) : null}
            </Notice>
          ) : null}
          <ErrorBox error={reset.error} title="重置失败" />
          {!detail && !error ? <Loading /> : null}
          {d.transcript_segments.length ? (
            <ol class="segments">
              {d.transcript_segments.map((s, i) => {
                const at = urlAt(d, s.start);
                return (
                  <li key={i} class="segment">
                    {at ? (
                      <a class="segment-time" href={at} target="_blank" rel="noopener noreferrer" title="从这里播放原文">
                        {clock(s.start)}
                      </a>
                    ) : (
                      <span class="segment-time">{clock(s.start)}</span>
                    )}
                    <span class="segment-text">{s.text}</span>
                  </li>
                );
              })}
            </ol>
          ) : d.transcript_text ? (
            <div class="transcript-text">{d.transcript_text}</div>
          ) : null}
        </section>
      </div>
    </dialog>
  );
}
