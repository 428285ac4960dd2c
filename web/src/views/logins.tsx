import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../api';
import { Chip, Empty, ErrorBox, Loading, Notice, PlatformBadge, Section, useAction, useLoad } from '../components';
import { LOGIN_PLATFORMS, absoluteTime, formatElapsed, fromUnix, loginState, platformInfo, platformName, relativeTime } from '../format';
import { useNow } from '../store';
import type { Account, DeepCheckAnswer, DiagnoseAnswer, LoginRow, LoginStartAnswer, LoginStatusAnswer, PoolStats } from '../types';

const RELOGIN_WATCH_SEC = 600;

// A re-login counts as finished when the card reads `ok` with a deep check stamped after the start.
function reloginDone(row: LoginRow | undefined, startedAt: number): boolean {
  return !!row && row.status === 'ok' && (row.deep_checked_at ?? 0) >= Math.floor(startedAt) - 2;
}

// The action says what it will do: a first login when there never was one, a new one when it lapsed.
function loginActionLabel(row: LoginRow): string {
  return !row.profile_exists || row.status === 'no_profile' ? '扫码登录' : '重新登录';
}

function LoginCard({
  row,
  subscribed,
  watching,
  now,
  onRelogin,
  onChanged,
}: {
  row: LoginRow;
  subscribed: boolean | undefined;
  watching: number | undefined;
  now: number;
  onRelogin: (p: string) => Promise<void>;
  onChanged: () => void;
}) {
  let st = loginState(row.status);
  // A missing or lapsed login only matters for platforms the user follows someone on.
  if (subscribed === false && st.tone === 'bad')
    st = { ...st, tone: 'muted', hint: '没有订阅这个平台的账号，暂时不需要登录。' };
  const interactive = LOGIN_PLATFORMS.includes(row.platform);
  const [deep, setDeep] = useState<DeepCheckAnswer | null>(null);
  const relogin = useAction(() => onRelogin(row.platform));
  const deepCheck = useAction(async () => {
    setDeep(null);
    const r = await post<DeepCheckAnswer>(`/api/login/deep-check/${row.platform}`);
    setDeep(r);
    onChanged();
  });
  const clear = useAction(async () => {
    await post(`/api/login/clear-failure/${row.platform}`);
    onChanged();
  });
  const deepAt = fromUnix(row.deep_checked_at);
  const failAt = fromUnix(row.last_failure_ts);
  const deepState = deep ? loginState(deep.status) : null;
  return (
    <div class={`login-card tone-${st.tone}`} data-platform={row.platform}>
      <header class="login-head">
        <span class="platform-dot" style={{ '--badge': platformInfo(row.platform).color }} aria-hidden="true" />
        <h3>{platformName(row.platform)}</h3>
        <Chip tone={st.tone}>{st.text}</Chip>
      </header>
      <p class="login-hint">{st.hint}</p>
      <dl class="login-facts">
        <dt>登录资料</dt>
        <dd>{row.profile_exists ? '已有' : '没有'}</dd>
        <dt>深度检测</dt>
        <dd title={absoluteTime(deepAt)}>{deepAt ? relativeTime(deepAt, now) : '从未'}</dd>
        {failAt ? (
          <>
            <dt>最近失败</dt>
            <dd title={absoluteTime(failAt)}>{relativeTime(failAt, now)}</dd>
          </>
        ) : null}
      </dl>
      {watching !== undefined ? (
        <Notice tone="info">
          已打开扫码登录窗口，请用手机 App 扫码。等待登录完成…（{formatElapsed(now / 1000 - watching)}）
        </Notice>
      ) : null}
      {deep && deepState ? (
        <Notice tone={deepState.tone}>
          深度检测：{deepState.text}
          {deep.detail ? `（${deep.detail}）` : ''}
        </Notice>
      ) : null}
      <ErrorBox error={relogin.error || deepCheck.error || clear.error} />
      {interactive ? (
        <div class="login-actions">
          <button
            type="button"
            class={`btn btn-small${row.status === 'ok' || subscribed === false ? '' : ' btn-primary'}`}
            disabled={relogin.running || watching !== undefined}
            onClick={() => void relogin.run()}
          >
            {watching !== undefined ? '等待扫码…' : loginActionLabel(row)}
          </button>
          <button type="button" class="btn btn-small" disabled={deepCheck.running} onClick={() => void deepCheck.run()}>
            {deepCheck.running ? '检测中…' : '深度检测'}
          </button>
          {row.last_failure_ts ? (
            <button type="button" class="btn btn-small btn-ghost" disabled={clear.running} onClick={() => void clear.run()}>
              清除失败标记
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

function Diagnose() {
  const [report, setReport] = useState<DiagnoseAnswer | null>(null);
  const [copied, setCopied] = useState(false);
  const action = useAction(async () => {
    setReport(null);
    setReport(await post<DiagnoseAnswer>('/api/login/diagnose'));
  });
  return (
    <Section
      title="登录诊断"
      id="diagnose"
      actions={
        <button type="button" class="btn btn-small" disabled={action.running} onClick={() => void action.run()}>
          {action.running ? '诊断中…' : '运行诊断'}
        </button>
      }
    >
      <p class="hint">逐个平台打开登录页面并记录页面特征，可复制发给开发者。需要几分钟。</p>
      {action.running ? <Loading text="正在诊断各平台，请稍候…" /> : null}
      <ErrorBox error={action.error} title="诊断失败" />
      {report ? (
        <div class="report">
          <div class="report-actions">
            <button
              type="button"
              class="btn btn-small"
              onClick={() => {
                navigator.clipboard?.writeText(report.text).then(
                  () => setCopied(true),
                  () => setCopied(false),
                );
              }}
            >
              {copied ? '已复制' : '复制报告'}
            </button>
          </div>
          <pre class="report-text">{report.text || '（空报告）'}</pre>
        </div>
      ) : null}
    </Section>
  );
}

function Pool() {
  const stats = useLoad(() => get<PoolStats>('/api/browser/pool/stats'));
  const [closed, setClosed] = useState<number | null>(null);
  const quit = useAction(async () => {
    setClosed(null);
    const r = await post<{ ok: boolean; closed: number }>('/api/browser/pool/quit-all');
    setClosed(r.closed);
    void stats.reload();
  });
  const s = stats.data;
  return (
    <Section
      title="浏览器池"
      id="pool"
      actions={
        <>
          <button type="button" class="btn btn-small" onClick={() => void stats.reload()} disabled={stats.loading}>
            刷新
          </button>
          <button type="button" class="btn btn-small btn-danger" disabled={quit.running} onClick={() => void quit.run()}>
            全部关闭
          </button>
        </>
      }
    >
      <ErrorBox error={stats.error} title="读取浏览器池失败" onRetry={() => void stats.reload()} />
      <ErrorBox error={quit.error} title="关闭失败" />
      {closed !== null ? <Notice tone="ok">已关闭 {closed} 个浏览器。</Notice> : null}
      {!s && stats.loading ? <Loading /> : null}
      {s ? (
        s.instances.length === 0 ? (
          <Empty title="池中没有浏览器">抓取需要登录的平台时会按需启动，空闲一段时间后自动关闭。</Empty>
        ) : (
          <div class="table-wrap">
            <p class="muted">活跃平台：{s.platforms_active}</p>
            <table class="table">
              <thead>
                <tr>
                  <th>平台</th>
                  <th class="num">空闲</th>
                  <th class="num">进程</th>
                  <th>状态</th>
                </tr>
              </thead>
              <tbody>
                {s.instances.map((i, n) => (
                  <tr key={`${i.platform}-${n}`}>
                    <td>
                      <PlatformBadge platform={i.platform} /> {platformName(i.platform)}
                    </td>
                    <td class="num">{formatElapsed(i.idle_seconds)}</td>
                    <td class="num">{i.pid ?? '—'}</td>
                    <td>{i.alive ? <span class="ok-text">运行中</span> : <span class="bad-text">已退出</span>}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )
      ) : null}
    </Section>
  );
}

export function Logins() {
  const status = useLoad(() => get<LoginStatusAnswer>('/api/login/status'));
  const accounts = useLoad(() => get<Account[]>('/api/accounts'));
  const subscribedPlatforms = accounts.data ? new Set(accounts.data.map((a) => a.platform as string)) : null;
  const [watching, setWatching] = useState<Record<string, number>>({});
  const [timedOut, setTimedOut] = useState<string[]>([]);
  const now = useNow(1000);
  const watchingAny = Object.keys(watching).length > 0;

  // While a QR login is open, re-read the status every few seconds until the card turns `ok`.
  useEffect(() => {
    if (!watchingAny) return;
    const t = window.setInterval(() => void status.reload(), 3000);
    return () => window.clearInterval(t);
  }, [watchingAny]);

  useEffect(() => {
    const rows = status.data?.platforms ?? [];
    const left: Record<string, number> = {};
    const expired: string[] = [];
    for (const [p, at] of Object.entries(watching)) {
      if (reloginDone(rows.find((r) => r.platform === p), at)) continue;
      if (Date.now() / 1000 - at > RELOGIN_WATCH_SEC) expired.push(p);
      else left[p] = at;
    }
    if (Object.keys(left).length !== Object.keys(watching).length) {
      setWatching(left);
      if (expired.length) setTimedOut((t) => [...t, ...expired]);
    }
  }, [status.data, now]);

  const onRelogin = async (p: string) => {
    const r = await post<LoginStartAnswer>(`/api/login/start/${p}`);
    if (r.started || r.already_running) {
      setTimedOut((t) => t.filter((x) => x !== p));
      setWatching((w) => ({ ...w, [p]: w[p] ?? Date.now() / 1000 }));
    }
  };

  const data = status.data;
  const sum = data?.summary ?? {};
  // Cards for the platforms that matter (someone followed there, or a login exists, or one is being
  // made); the rest fold away. Before the accounts are known every platform counts as relevant.
  const relevant = (row: LoginRow) =>
    !subscribedPlatforms || subscribedPlatforms.has(row.platform) || row.profile_exists || watching[row.platform] !== undefined;
  const rows = [...(data?.platforms ?? [])].sort(
    (a, b) => Number(!!subscribedPlatforms?.has(b.platform)) - Number(!!subscribedPlatforms?.has(a.platform)),
  );
  const shown = rows.filter(relevant);
  const folded = rows.filter((r) => !relevant(r));
  return (
    <div class="view logins">
      <h1 class="view-title">登录</h1>
      <Section
        title="登录状态"
        id="login-status"
        actions={
          <button type="button" class="btn btn-small" onClick={() => void status.reload()} disabled={status.loading}>
            刷新
          </button>
        }
      >
        <ErrorBox error={status.error} title="读取登录状态失败" onRetry={() => void status.reload()} />
        {!data && status.loading ? <Loading /> : null}
        {data ? (
          <p class={`login-summary${sum.needs_login_count ? ' bad-text' : ''}`}>
            {sum.needs_login_count
              ? `有 ${sum.needs_login_count} 个已订阅的平台需要登录。`
              : '已订阅的平台都不需要重新登录。'}{' '}
            <span class="muted">
              已登录 {sum.ok ?? 0} · 已失效 {sum.expired ?? 0} · 未确认 {sum.unknown ?? 0} · 未登录过 {sum.no_profile ?? 0}
            </span>
          </p>
        ) : null}
        {timedOut.length ? (
          <Notice tone="warn">{timedOut.map(platformName).join('、')}：十分钟内没有检测到登录完成，请重试。</Notice>
        ) : null}
        <div class="login-grid">
          {shown.map((row) => (
            <LoginCard
              key={row.platform}
              row={row}
              subscribed={subscribedPlatforms ? subscribedPlatforms.has(row.platform) : undefined}
              now={now}
              watching={watching[row.platform]}
              onRelogin={onRelogin}
              onChanged={() => void status.reload()}
            />
          ))}
        </div>
        {data && shown.length === 0 ? (
          <Empty title="还没有需要登录的平台">订阅了需要登录的平台（如 B 站、小红书）的账号后，它们会出现在这里。</Empty>
        ) : null}
        {folded.length ? (
          <details class="login-others">
            <summary>其他平台（{folded.length} 个：没有订阅，也没有登录过）</summary>
            <div class="login-grid">
              {folded.map((row) => (
                <LoginCard
                  key={row.platform}
                  row={row}
                  subscribed={false}
                  now={now}
                  watching={watching[row.platform]}
                  onRelogin={onRelogin}
                  onChanged={() => void status.reload()}
                />
              ))}
            </div>
          </details>
        ) : null}
      </Section>
      <Diagnose />
      <Pool />
    </div>
  );
}

