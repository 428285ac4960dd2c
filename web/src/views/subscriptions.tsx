import { useEffect, useMemo, useState } from 'preact/hooks';
import { del, get, post } from '../api';
import { ConfirmButton, Empty, ErrorBox, Loading, Notice, PlatformBadge, Section, useAction, useLoad } from '../components';
import { PLATFORMS, absoluteTime, parseTime, platformName, relativeTime } from '../format';
import { fetchFailureText } from '../messages';
import { useSearchParam } from '../router';
import { fetchMonitor, useFetchMonitor } from '../store';
import type { Account, AccountFetchResult, AddByUrlResult, Creator, FetchLogEntry, TimelineCounts } from '../types';

interface Data {
  creators: Creator[];
  accounts: Account[];
  // Extras that only decorate the table: the list still shows when they cannot be had.
  counts: TimelineCounts | null;
  logs: FetchLogEntry[] | null;
}

async function loadAll(): Promise<Data> {
  const [creators, accounts, counts, logs] = await Promise.all([
    get<Creator[]>('/api/creators'),
    get<Account[]>('/api/accounts'),
    get<TimelineCounts>('/api/timeline/counts').catch(() => null),
    get<FetchLogEntry[]>('/api/fetch/logs?limit=100').catch(() => null),
  ]);
  return { creators, accounts, counts, logs };
}

function AddByUrl({ onAdded }: { onAdded: () => void }) {
  const [url, setUrl] = useState('');
  const [name, setName] = useState('');
  const [result, setResult] = useState<AddByUrlResult | null>(null);
  const action = useAction(async () => {
    setResult(null);
    const r = await post<AddByUrlResult>('/api/accounts/add_by_url', { url: url.trim(), creator_name: name.trim() });
    setResult(r);
    setUrl('');
    setName('');
    onAdded();
    return r;
  });
  return (
    <form
      class="form add-url"
      onSubmit={(e) => {
        e.preventDefault();
        if (url.trim()) void action.run();
      }}
    >
      <label class="field field-wide">
        <span class="label">地址</span>
        <input
          class="input"
          name="url"
          type="text"
          inputMode="url"
          autoComplete="off"
          placeholder="粘贴创作者主页、视频、笔记或短链地址"
          value={url}
          onInput={(e) => setUrl((e.target as HTMLInputElement).value)}
          required
        />
      </label>
      <label class="field">
        <span class="label">名称（可选）</span>
        <input
          class="input"
          name="creator_name"
          type="text"
          placeholder="默认用平台上的名字"
          value={name}
          onInput={(e) => setName((e.target as HTMLInputElement).value)}
        />
      </label>
      <div class="form-actions">
        <button type="submit" class="btn btn-primary" disabled={action.running || !url.trim()}>
          {action.running ? '识别中…' : '添加订阅'}
        </button>
      </div>
      <ErrorBox error={action.error} title="添加失败" />
      {result ? (
        <Notice tone="ok">
          已添加「{result.name}」：<PlatformBadge platform={result.platform} /> {platformName(result.platform)} 账号{' '}
          <code>{result.account_id}</code>
        </Notice>
      ) : null}
    </form>
  );
}

function AddById({ creators, onAdded }: { creators: Creator[]; onAdded: () => void }) {
  const [platform, setPlatform] = useState('bilibili');
  const [uid, setUid] = useState('');
  const [creatorId, setCreatorId] = useState('new');
  const [name, setName] = useState('');
  const [done, setDone] = useState<string | null>(null);
  const action = useAction(async () => {
    setDone(null);
    const displayName = name.trim() || creators.find((c) => String(c.id) === creatorId)?.name || uid.trim();
    let cid = Number(creatorId);
    let created = false;
    if (creatorId === 'new') {
      const c = await post<Creator>('/api/creators', { name: displayName, note: '' });
      cid = c.id;
      created = true;
    }
    try {
      await post<Account>(`/api/creators/${cid}/accounts`, {
        platform,
        platform_uid: uid.trim(),
        display_name: displayName,
      });
    } catch (e) {
      // A creator made only for this account must not stay behind without it.
      if (created) await del(`/api/creators/${cid}`).catch(() => undefined);
      throw e;
    }
    setDone(`已添加 ${platformName(platform)} 账号 ${uid.trim()}`);
    setUid('');
    setName('');
    onAdded();
  });
  return (
    <form
      class="form add-id"
      onSubmit={(e) => {
        e.preventDefault();
        if (uid.trim()) void action.run();
      }}
    >
      <label class="field">
        <span class="label">平台</span>
        <select class="input" name="platform" value={platform} onChange={(e) => setPlatform((e.target as HTMLSelectElement).value)}>
          {PLATFORMS.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span class="label">平台上的账号 ID</span>
        <input
          class="input"
          name="platform_uid"
          type="text"
          maxLength={100}
          placeholder="如 B 站 UID"
          value={uid}
          onInput={(e) => setUid((e.target as HTMLInputElement).value)}
          required
        />
      </label>
      <label class="field">
        <span class="label">归入创作者</span>
        <select class="input" name="creator" value={creatorId} onChange={(e) => setCreatorId((e.target as HTMLSelectElement).value)}>
          <option value="new">新建创作者</option>
          {creators.map((c) => (
            <option key={c.id} value={String(c.id)}>
              {c.name}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span class="label">名称{creatorId === 'new' ? '（默认用 ID）' : '（可选）'}</span>
        <input
          class="input"
          name="name"
          type="text"
          maxLength={200}
          value={name}
          onInput={(e) => setName((e.target as HTMLInputElement).value)}
        />
      </label>
      <div class="form-actions">
        <button type="submit" class="btn" disabled={action.running || !uid.trim()}>
          {action.running ? '添加中…' : '添加账号'}
        </button>
      </div>
      <ErrorBox error={action.error} title="添加失败" />
      {done ? <Notice tone="ok">{done}</Notice> : null}
    </form>
  );
}

// The newest fetch-log line of each account: what its last fetch came to, while the server remembers it.
function lastResults(logs: FetchLogEntry[] | null): Map<number, FetchLogEntry> {
  const m = new Map<number, FetchLogEntry>();
  for (const e of logs ?? []) if (!m.has(e.account_id)) m.set(e.account_id, e);
  return m;
}

function AccountRow({
  account,
  creator,
  first,
  span,
  unread,
  last,
  onChanged,
}: {
  account: Account;
  creator: Creator;
  first: boolean;
  span: number;
  unread: number;
  last: FetchLogEntry | undefined;
  onChanged: () => void;
}) {
  const [note, setNote] = useState<string | null>(null);
  const fetchOne = useAction(async () => {
    setNote(null);
    const r = await fetchMonitor.track(post<AccountFetchResult>(`/api/accounts/${account.id}/fetch`));
    setNote(`新增 ${r.new_items} 条`);
    onChanged();
  });
  const enable = useAction(async () => {
    await post(`/api/accounts/${account.id}/enable`);
    onChanged();
  });
  const remove = useAction(async () => {
    await del(`/api/accounts/${account.id}`);
    onChanged();
  });
  const removeCreator = useAction(async () => {
    await del(`/api/creators/${creator.id}`);
    onChanged();
  });
  const fetched = parseTime(account.last_fetched_at);
  const err = fetchOne.error || enable.error || remove.error || removeCreator.error;
  return (
    <>
      <tr class={`sub-row${account.enabled ? '' : ' disabled'}${first ? ' first' : ''}`} data-account-id={account.id}>
        {first ? (
          <th scope="rowgroup" rowSpan={span} class="sub-creator" data-creator-id={creator.id}>
            <div class="sub-creator-head">
              <span class="sub-creator-name">{creator.name}</span>
              <ConfirmButton
                label="删除创作者"
                confirmLabel="确认删除全部账号和内容"
                disabled={removeCreator.running}
                onConfirm={() => void removeCreator.run()}
              />
            </div>
            {creator.note ? <span class="sub-creator-note">{creator.note}</span> : null}
          </th>
        ) : null}
        <td class="sub-account">
          <PlatformBadge platform={account.platform} />
          <span class="account-name">{account.display_name || account.platform_uid}</span>
          <code class="account-uid" title="平台上的账号 ID">
            {account.platform_uid}
          </code>
          {account.enabled ? null : <span class="chip chip-muted">已停用</span>}
        </td>
        <td class="num sub-unread" title="未读条数">
          <span class="narrow-only">未读 </span>
          {unread}
        </td>
        <td class="sub-last">
          <span title={absoluteTime(fetched)}>{fetched ? relativeTime(fetched) : '尚未抓取'}</span>
          {note ? <span class="ok-text account-note"> · {note}</span> : null}
          {last && !last.ok ? (
            <div class="bad-text sub-error" title={last.error}>
              {fetchFailureText(last)}
            </div>
          ) : null}
        </td>
        <td class="sub-actions">
          <button type="button" class="btn btn-small" disabled={fetchOne.running} onClick={() => void fetchOne.run()}>
            {fetchOne.running ? '抓取中…' : '抓取'}
          </button>
          {account.enabled ? null : (
            <button type="button" class="btn btn-small" disabled={enable.running} onClick={() => void enable.run()}>
              启用
            </button>
          )}
          <ConfirmButton label="删除" confirmLabel="确认删除账号及其内容" disabled={remove.running} onConfirm={() => void remove.run()} />
        </td>
      </tr>
      {err ? (
        <tr class="sub-error-row">
          <td colSpan={4}>
            <ErrorBox error={err} />
          </td>
        </tr>
      ) : null}
    </>
  );
}

function AddForms({ creators, onAdded }: { creators: Creator[]; onAdded: () => void }) {
  return (
    <div class="add-forms">
      <h3 class="add-title">按地址添加</h3>
      <p class="hint">主页、视频、笔记或短链都可以，系统会识别平台和账号。</p>
      <AddByUrl onAdded={onAdded} />
      <details class="add-more">
        <summary>按平台和账号 ID 添加</summary>
        <AddById creators={creators} onAdded={onAdded} />
      </details>
    </div>
  );
}

export function Subscriptions() {
  const monitor = useFetchMonitor();
  const { data, error, loading, reload } = useLoad(loadAll, [monitor.version]);
  const q0 = useSearchParam('q');
  const [filter, setFilter] = useState(q0 ?? '');
  useEffect(() => {
    if (q0 !== null) setFilter(q0);
  }, [q0]);
  const [adding, setAdding] = useState(false);
  const byCreator = useMemo(() => {
    const m = new Map<number, Account[]>();
    for (const a of data?.accounts ?? []) {
      const l = m.get(a.creator_id) ?? [];
      l.push(a);
      m.set(a.creator_id, l);
    }
    return m;
  }, [data]);
  const last = useMemo(() => lastResults(data?.logs ?? null), [data]);
  const q = filter.trim().toLowerCase();
  const creators = (data?.creators ?? []).filter(
    (c) =>
      !q ||
      c.name.toLowerCase().includes(q) ||
      (byCreator.get(c.id) ?? []).some(
        (a) => a.platform_uid.toLowerCase().includes(q) || a.display_name.toLowerCase().includes(q) || platformName(a.platform).includes(q),
      ),
  );
  const none = !!data && data.creators.length === 0;
  // With nothing followed yet the form is the page; it stays open after the first add so its result shows.
  useEffect(() => {
    if (none) setAdding(true);
  }, [none]);
  return (
    <div class="view subscriptions">
      <div class="view-head">
        <h1 class="view-title">订阅</h1>
        <div class="view-actions">
          <button type="button" class="btn btn-small" onClick={() => void reload()} disabled={loading}>
            刷新
          </button>
          <button
            type="button"
            class="btn btn-primary"
            aria-expanded={adding}
            aria-controls="add-subscription"
            onClick={() => setAdding(!adding)}
          >
            {adding ? '收起' : '添加订阅'}
          </button>
        </div>
      </div>
      {adding ? (
        <Section title="添加订阅" id="add-subscription">
          <AddForms creators={data?.creators ?? []} onAdded={() => void reload()} />
        </Section>
      ) : null}
      <ErrorBox error={error} title="订阅加载失败" onRetry={() => void reload()} />
      {!data && loading ? <Loading /> : null}
      {none ? <Empty title="还没有订阅">在上面粘贴一个创作者的主页地址就能开始。</Empty> : null}
      {data && data.creators.length > 0 ? (
        <>
          <div class="toolbar">
            <input
              type="search"
              class="input search"
              placeholder="筛选创作者、账号或平台"
              value={filter}
              onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
              aria-label="筛选订阅"
            />
            <span class="count">
              {data.creators.length} 位创作者，{data.accounts.length} 个账号
              {data.counts ? `，${data.counts.unread} 条未读` : ''}
            </span>
          </div>
          {creators.length === 0 ? <Empty title="没有匹配的订阅" /> : null}
          {creators.length ? (
            <div class="table-wrap">
              <table class="table sub-table">
                <thead>
                  <tr>
                    <th scope="col">创作者</th>
                    <th scope="col">账号</th>
                    <th scope="col" class="num">
                      未读
                    </th>
                    <th scope="col">上次抓取</th>
                    <th scope="col">
                      <span class="visually-hidden">操作</span>
                    </th>
                  </tr>
                </thead>
                {creators.map((c) => {
                  const accts = byCreator.get(c.id) ?? [];
                  return (
                    <tbody key={c.id} class="sub-group">
                      {accts.length === 0 ? (
                        <tr class="sub-row first">
                          <th scope="rowgroup" class="sub-creator" data-creator-id={c.id}>
                            <span class="sub-creator-name">{c.name}</span>
                          </th>
                          <td colSpan={4} class="muted">
                            还没有账号，下次启动时会被清理。
                          </td>
                        </tr>
                      ) : (
                        accts.map((a, i) => (
                          <AccountRow
                            key={a.id}
                            account={a}
                            creator={c}
                            first={i === 0}
                            span={accts.length}
                            unread={data.counts?.by_account[String(a.id)] ?? 0}
                            last={last.get(a.id)}
                            onChanged={() => void reload()}
                          />
                        ))
                      )}
                    </tbody>
                  );
                })}
              </table>
            </div>
          ) : null}
        </>
      ) : null}
    </div>
  );
}
