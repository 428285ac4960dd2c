import { useMemo, useState } from 'preact/hooks';
import { del, get, post } from '../api';
import { ConfirmButton, Empty, ErrorBox, Loading, Notice, PlatformBadge, Section, useAction, useLoad } from '../components';
import { PLATFORMS, absoluteTime, parseTime, platformName, relativeTime } from '../format';
import { fetchMonitor } from '../store';
import type { Account, AccountFetchResult, AddByUrlResult, Creator } from '../types';

interface Data {
  creators: Creator[];
  accounts: Account[];
}

async function loadAll(): Promise<Data> {
  const [creators, accounts] = await Promise.all([get<Creator[]>('/api/creators'), get<Account[]>('/api/accounts')]);
  return { creators, accounts };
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

function AccountRow({ account, onChanged }: { account: Account; onChanged: () => void }) {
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
  const last = parseTime(account.last_fetched_at);
  const err = fetchOne.error || enable.error || remove.error;
  return (
    <li class={`account${account.enabled ? '' : ' disabled'}`} data-account-id={account.id}>
      <div class="account-main">
        <PlatformBadge platform={account.platform} />
        <span class="account-name">{account.display_name || account.platform_uid}</span>
        <code class="account-uid" title="平台上的账号 ID">
          {account.platform_uid}
        </code>
        {account.enabled ? null : <span class="chip chip-muted">已停用</span>}
      </div>
      <div class="account-sub">
        <span title={absoluteTime(last)}>{last ? `上次抓取 ${relativeTime(last)}` : '尚未抓取'}</span>
        {note ? <span class="account-note">· {note}</span> : null}
      </div>
      <div class="account-actions">
        <button type="button" class="btn btn-small" disabled={fetchOne.running} onClick={() => void fetchOne.run()}>
          {fetchOne.running ? '抓取中…' : '抓取'}
        </button>
        {account.enabled ? null : (
          <button type="button" class="btn btn-small" disabled={enable.running} onClick={() => void enable.run()}>
            启用
          </button>
        )}
        <ConfirmButton
          label="删除"
          confirmLabel="确认删除账号及其内容"
          disabled={remove.running}
          onConfirm={() => void remove.run()}
        />
      </div>
      {err ? <ErrorBox error={err} /> : null}
    </li>
  );
}

function CreatorCard({ creator, accounts, onChanged }: { creator: Creator; accounts: Account[]; onChanged: () => void }) {
  const remove = useAction(async () => {
    await del(`/api/creators/${creator.id}`);
    onChanged();
  });
  const created = parseTime(creator.created_at);
  return (
    <div class="creator" data-creator-id={creator.id}>
      <header class="creator-head">
        <div>
          <h3 class="creator-name">{creator.name}</h3>
          <div class="creator-sub">
            {accounts.length} 个账号 · 添加于 {absoluteTime(created) || '未知'}
            {creator.note ? ` · ${creator.note}` : ''}
          </div>
        </div>
        <ConfirmButton
          label="删除创作者"
          confirmLabel="确认删除全部账号和内容"
          disabled={remove.running}
          onConfirm={() => void remove.run()}
        />
      </header>
      <ErrorBox error={remove.error} />
      {accounts.length ? (
        <ul class="accounts">
          {accounts.map((a) => (
            <AccountRow key={a.id} account={a} onChanged={onChanged} />
          ))}
        </ul>
      ) : (
        <p class="muted">这位创作者还没有账号，下次启动时会被清理。</p>
      )}
    </div>
  );
}

export function Subscriptions() {
  const { data, error, loading, reload } = useLoad(loadAll);
  const [filter, setFilter] = useState('');
  const byCreator = useMemo(() => {
    const m = new Map<number, Account[]>();
    for (const a of data?.accounts ?? []) {
      const l = m.get(a.creator_id) ?? [];
      l.push(a);
      m.set(a.creator_id, l);
    }
    return m;
  }, [data]);
  const q = filter.trim().toLowerCase();
  const creators = (data?.creators ?? []).filter(
    (c) =>
      !q ||
      c.name.toLowerCase().includes(q) ||
      (byCreator.get(c.id) ?? []).some(
        (a) => a.platform_uid.toLowerCase().includes(q) || a.display_name.toLowerCase().includes(q) || platformName(a.platform).includes(q),
      ),
  );
  return (
    <div class="view subscriptions">
      <Section title="按地址添加订阅" id="add-url">
        <p class="hint">主页、视频、笔记或短链都可以，系统会识别平台和账号。</p>
        <AddByUrl onAdded={() => void reload()} />
      </Section>
      <Section title="按平台和 ID 添加" id="add-id">
        <AddById creators={data?.creators ?? []} onAdded={() => void reload()} />
      </Section>
      <Section
        title={`我的订阅${data ? `（${data.creators.length} 位创作者，${data.accounts.length} 个账号）` : ''}`}
        id="subs"
        actions={
          <button type="button" class="btn btn-small" onClick={() => void reload()} disabled={loading}>
            刷新
          </button>
        }
      >
        {data && data.creators.length > 5 ? (
          <input
            type="search"
            class="input"
            placeholder="筛选创作者、账号或平台"
            value={filter}
            onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
            aria-label="筛选订阅"
          />
        ) : null}
        <ErrorBox error={error} title="订阅加载失败" onRetry={() => void reload()} />
        {!data && loading ? <Loading /> : null}
        {data && data.creators.length === 0 ? (
          <Empty title="还没有订阅">在上面粘贴一个创作者的主页地址就能开始。</Empty>
        ) : null}
        {data && data.creators.length > 0 && creators.length === 0 ? <Empty title="没有匹配的订阅" /> : null}
        <div class="creators">
          {creators.map((c) => (
            <CreatorCard key={c.id} creator={c} accounts={byCreator.get(c.id) ?? []} onChanged={() => void reload()} />
          ))}
        </div>
      </Section>
    </div>
  );
}

